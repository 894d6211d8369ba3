// The one outbound HTTP(S) client of the system, over libcurl. Every call is a fresh
// transfer (nothing is reused between calls) with a connect limit, TCP keep-alive, a total
// limit that covers reading the body and a cap on the body read; sockets can be bound to
// a device; redirects are answered as they are unless the caller asks to follow them, and
// then each hop passes the caller's check, as does every address before it is dialled.
// Nothing here logs a request or a response. What an answer means is the caller's.
//
//   auto request = httpclient::NewRequest("GET", url);
//   if (!request) return std::unexpected(request.error());   // could not be built
//   request->body_limit = 256;
//   httpclient::Client client({.device = "wan0"});
//   auto response = client.Do(ctx, *request);                 // transport failures
//   auto body = response->LimitedBody();                      // "response exceeds 256 bytes"
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr/ip.h"
#include "base/netaddr/url.h"

namespace corvane::httpclient {

using Header = std::pair<std::string, std::string>;

struct BasicAuth {
  std::string username{};
  std::string password{};
};

inline constexpr size_t kDefaultBodyLimit = size_t{1} << 20;

// A request that NewRequest built; callers add headers, credentials and the body limit.
struct Request {
  std::string method{};  // "GET", "POST", ...
  netaddr::URL url{};    // absolute, http or https, with a host
  std::vector<Header> headers{};
  std::optional<BasicAuth> basic_auth{};  // HTTP Basic, sent only to the request's own host
  std::string body{};
  // At most this many bytes of the answer's body are kept; one byte more is read to tell
  // an answer that is longer (Response::body_exceeded).
  size_t body_limit = kDefaultBodyLimit;
};

// The request for `url`, or why it cannot be built: the URL parser's error unchanged
// (`parse "x": ...`), `unsupported protocol scheme "ftp"`, "http: no Host in request URL",
// `invalid method "G T"`.
[[nodiscard]] std::expected<Request, base::Error> NewRequest(std::string_view method,
                                                             std::string_view url,
                                                             std::string body = {});

struct Response {
  int status = 0;
  std::string url{};              // the URL that gave this answer (after followed redirects)
  std::vector<Header> headers{};  // of this answer, names as sent
  std::string body{};             // at most body_limit bytes
  size_t body_limit = 0;
  bool body_exceeded = false;  // the server had more than body_limit bytes to send

  // The body, or "response exceeds %d bytes" (the limit) when it was longer.
  [[nodiscard]] std::expected<std::string_view, base::Error> LimitedBody() const;
  // The first value of header `name` (any letter case); empty when absent.
  [[nodiscard]] std::string HeaderValue(std::string_view name) const;
};

enum class Proxy {
  kEnvironment,  // https_proxy, http_proxy, all_proxy and no_proxy as the process has them
  kNone,  // no proxy, whatever the environment says
};

// Refuses a redirect hop: the hop's absolute URL and the number of requests the chain
// already holds (1 before the first redirect). Its error ends the call unchanged.
using RedirectCheck = std::function<base::Status(const netaddr::URL& next, int requests)>;
// Refuses an address before a socket is made for it (the proxy's, when one is used); curl
// then tries the next address of the name. When every address was refused, the call
// fails with the last refusal unchanged.
using DialCheck = std::function<base::Status(const netaddr::Addr& address, uint16_t port)>;

struct Options {
  // The connect limit covers the name lookup, the TCP connect and the TLS handshake.
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds total_timeout{15000};  // the whole call, body included
  std::chrono::seconds keepalive{30};
  std::chrono::milliseconds expect_continue_timeout{1000};
  // Trimmed; when not empty every socket is bound to this device (SO_BINDTODEVICE) before
  // it connects, and a failure to bind fails the call.
  std::string device{};
  std::string ca_bundle{};  // a PEM file of trusted CAs; empty: the platform's store
  Proxy proxy = Proxy::kEnvironment;
  // Offer every content coding curl can decode (gzip, deflate, ...) and decode the answer,
  // so that the body, its limit included, is the decoded one.
  bool decode_content = false;
  // Redirects are followed only when this is set; a chain ends with "stopped after %d
  // redirects" at kMaxRedirects whatever the check says. A hop to another host drops
  // Authorization, Cookie and the Basic credentials; 301, 302 and 303 turn the request
  // into a GET without body (HEAD stays HEAD), 307 and 308 keep it.
  RedirectCheck redirect_check{};
  DialCheck dial_check{};
};

inline constexpr int kMaxRedirects = 10;

// Safe to use from any number of threads; each Do is independent.
class Client {
 public:
  explicit Client(Options options = {}) : options_(std::move(options)) {}

  // The answer, of any status, with its body capped. Failures read
  // `GET "https://host/path?q": <cause>` (a password in the URL shown as "xxxxx"), the cause
  // being the transport's own text ("Connection timed out after 15001 milliseconds"), the
  // context's error when the context ended first (Is(err, base::kCanceled)), "bind socket
  // to device wan0: No such device", "invalid header field value for \"X\"" or "stopped
  // after 10 redirects". The dial check's and the redirect check's errors come unchanged.
  [[nodiscard]] std::expected<Response, base::Error> Do(const base::Context& ctx,
                                                        const Request& request) const;

 private:
  Options options_;
};

}  // namespace corvane::httpclient
