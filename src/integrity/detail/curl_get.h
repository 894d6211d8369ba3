// One GET over libcurl as the HTTP probes and the DNS-over-HTTPS lookup make it: HTTP/1.1
// only, TLS 1.2 minimum with the configured roots, the probe's socket hook on every
// connection, a proxy only when named (never one from the environment), a capped body.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "integrity/dial.h"

namespace corvane::integrity::detail {

inline constexpr size_t kBodyLimit = 65536;

struct GetRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string connect_to;            // "address:port" every connection goes to; "" none
  std::string proxy;                 // "" for none
  int follow_redirects = 0;          // at most this many, by curl; 0 follows none
  bool path_as_is = false;           // send the URL's path exactly as written
};

struct GetResponse {
  int status = 0;
  std::string body;            // at most kBodyLimit bytes
  bool body_exceeded = false;  // the server had more to send
  bool over_tls = false;       // the answer came over TLS
  std::string redirect_url;    // the absolute Location of a 3xx answer
};

// The answer of any status, or `Get "<url>": <reason>` with the reasons of error_texts.h.
// Bounded by the context, `timeout` for the whole exchange and the dialer's connect limit.
[[nodiscard]] std::expected<GetResponse, base::Error> Get(const base::Context& ctx,
                                                          const GetRequest& request,
                                                          const Dialer& dialer,
                                                          std::chrono::milliseconds timeout,
                                                          const Settings& settings);

}  // namespace corvane::integrity::detail
