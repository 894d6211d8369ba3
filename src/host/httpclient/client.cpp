// The transfer over libcurl: one easy handle per request and hop, redirects followed here
// (never by curl) so that the caller's check sees each hop, and sockets made here so that
// the dial check sees each address and the device binding happens before connect.

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "host/httpclient/detail/request_checks.h"
#include "host/httpclient/httpclient.h"

namespace corvane::httpclient {

namespace {

// More header bytes than any real answer sends; beyond it the answer is refused.
constexpr size_t kMaxHeaderBytes = 256 * 1024;

// libcurl's global setup has to come before the first easy handle. The once_flag makes threads
// that enter Client::Do together wait for a single setup, and later calls pass straight through.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
// Frees the list from its head through every node, so a List must hold the head and no node may
// have a second owner.
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// What the callbacks of one transfer share.
struct Transfer {
  // Both references are borrowed from the caller of Perform. curl keeps a bare pointer to the
  // Transfer for its callbacks, so it has to stay at one address until curl_easy_perform returns.
  const Options& options;
  const base::Context& ctx;
  std::string device{};
  size_t body_limit = 0;
  std::string body{};
  size_t announced_length = 0;  // Content-Length, a hint for the body's room only
  bool body_exceeded = false;
  std::vector<Header> headers{};
  size_t header_bytes = 0;
  bool headers_exceeded = false;
  // Counts the sockets that were really opened. Perform reads zero together with a refusal as "no
  // address got past the dial check".
  int sockets = 0;
  // Holds the latest refusal only: when a name has several addresses, a later refused one
  // overwrites the earlier.
  std::optional<base::Error> refusal{};
  std::optional<base::Error> bind_error{};
};

// Any return value other than n makes curl end the transfer with CURLE_WRITE_ERROR. Perform tells
// a full body from a real failure by body_exceeded, so the flag must be set before the 0 is
// returned.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Cannot wrap below zero, as no append here takes the body past body_limit. With a limit of 1024
  // and 1000 bytes held, room is 24: a chunk of 100 adds 24 bytes and sets the flag, while a chunk
  // of 24 fills the body and is still a complete answer.
  const size_t room = t.body_limit - t.body.size();
  // Room for the announced body at once (never past the limit): a large body is then
  // copied once rather than again at each doubling.
  if (t.body.empty() && t.announced_length > n) {
    t.body.reserve(std::min(t.announced_length, t.body_limit));
  }
  if (n > room) {
    t.body.append(data, room);
    t.body_exceeded = true;
    return 0;  // stops the transfer: one byte past the limit is all it takes to know
  }
  t.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The count runs on over all answers of one transfer, although the headers themselves are
  // cleared at each status line. A long row of interim answers therefore meets the same limit.
  t.header_bytes += n;
  if (t.header_bytes > kMaxHeaderBytes) {
    t.headers_exceeded = true;
    return 0;
  }
  const std::string_view line(data, n);
  // Each answer (an interim 100, a proxy's CONNECT answer, the final one) starts afresh.
  if (line.starts_with("HTTP/")) {
    t.headers.clear();
    return n;
  }
  const size_t colon = line.find(':');
  // A line without a colon, such as the blank one that ends the headers, is not kept. It must
  // still be reported as consumed, or curl would abort.
  if (colon == std::string_view::npos) return n;
  if (base::AsciiEqualFold(line.substr(0, colon), "content-length")) {
    const std::string_view value = base::TrimSpace(line.substr(colon + 1));
    size_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The whole value has to be a number that fits: "1024" gives 1024, while "10, 10", an empty
    // value or an overflow gives 0, and OnBody then reserves nothing ahead.
    t.announced_length = ec == std::errc() && end == value.data() + value.size() ? length : 0;
  }
  // A repeated header gets an entry for each time it arrives, in the order of arrival; nothing is
  // merged.
  t.headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(base::TrimSpace(line.substr(colon + 1))));
  return n;
}

// curl also calls this while no data moves, which is how a cancelled context ends a silent
// transfer. The 1 aborts it, and FailureCause then takes the context's error in place of curl's.
int OnProgress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
               curl_off_t /*ulnow*/) {
  return static_cast<Transfer*>(user)->ctx.Err() ? 1 : 0;
}

// Turns curl's raw address into the form the dial check takes. The length is tested before each
// copy, and memcpy avoids reading the bytes through a pointer of another struct type. Address
// bytes stay in network order; only the port is converted.
std::optional<std::pair<netaddr::Addr, uint16_t>> SocketAddress(const curl_sockaddr& address) {
  if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, &address.addr, sizeof(in));
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return std::pair{netaddr::AddrFrom4(bytes), ntohs(in.sin_port)};
  }
  if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address.addr, sizeof(in6));
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return std::pair{netaddr::AddrFrom16(bytes), ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

// curl calls this for each address it tries, after the name lookup, so the dial check judges the
// address that is about to be connected and not a name that could resolve differently later.
// Behind a proxy that address is the proxy's. A bad socket makes curl go on to the next address,
// or fail with CURLE_COULDNT_CONNECT when none is left.
curl_socket_t OnOpenSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.options.dial_check) {
    // An address that cannot be shown to the check is refused, so no family gets around it.
    // Without a check, any family curl offers is tried.
    auto target = SocketAddress(*address);
    if (!target) {
      t.refusal = base::Errorf("refused address family %d", static_cast<int64_t>(address->family));
      return CURL_SOCKET_BAD;
    }
    if (auto ok = t.options.dial_check(target->first, target->second); !ok) {
      t.refusal = ok.error();
      return CURL_SOCKET_BAD;
    }
  }
  // SOCK_CLOEXEC is set in the same call that makes the socket, so a program started by another
  // thread at that moment cannot inherit it.
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) ++t.sockets;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Runs between the making of the socket and its connect. The binding has to be in place by then,
// because connect picks the route and the source address.
int OnSocketOptions(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto& t = *static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || t.device.empty()) return CURL_SOCKOPT_OK;
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, t.device.c_str(),
                   static_cast<socklen_t>(t.device.size() + 1)) != 0) {
    // Saved at once, since the formatting calls that follow may change errno.
    const int err = errno;
    t.bind_error = base::Errorf("bind socket to device %s: %s", t.device, std::strerror(err));
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::ranges::any_of(headers,
                             [&](const Header& h) { return base::AsciiEqualFold(h.first, name); });
}

// Builds curl's list from the caller's headers, in their order, after the check has passed them.
// The result must outlive the transfer, because curl keeps the pointer and not a copy.
std::expected<List, base::Error> HeaderList(const Request& request) {
  if (auto ok = detail::CheckHeaders(request.headers); !ok) return std::unexpected(ok.error());
  List list;
  auto append = [&list](const std::string& line) {
    // On success the returned pointer heads the same nodes, so the old owner lets go before the
    // new one takes over; a plain reset would free the list just extended. On failure the old list
    // is untouched and still owned.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return std::unexpected(base::Error("out of memory"));
    }
  }
  // curl would label a body as a form; without a type of the caller's, none is sent.
  const bool has_body = !request.body.empty() || request.method == "POST";
  // A name with a bare colon tells curl to leave out the header it would add itself. An empty POST
  // needs this too, hence has_body is true for it.
  if (has_body && !HasHeader(request.headers, "Content-Type") &&
      !append("Content-Type:")) {
    return std::unexpected(base::Error("out of memory"));
  }
  return list;
}

// The first chain picks how curl runs the exchange, the second only changes the word on the
// request line. A PUT with a body is set up as a POST and then renamed; a DELETE without one keeps
// curl's default GET handling and is renamed. HEAD needs NOBODY, or curl would wait for a body
// that does not come.
void SetMethod(CURL* curl, const Request& request) {
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST" || !request.body.empty()) {
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes at once. The other
    // way round curl would measure the text itself and stop at a NUL byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
  }
  if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET" && !request.body.empty()) {
    // The body made this a POST for curl, so the method is put back by name.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
  }
}

void SetLimits(CURL* curl, const Options& options, std::chrono::milliseconds total) {
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  // curl reads 0 as "no limit", so the value is held at 1 ms or more.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(total.count(), 1)));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepalive.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepalive.count()));
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(options.expect_continue_timeout.count()));
}

// Ties the handle to this transfer. The Transfer and the error buffer are handed over as pointers,
// so both must last for the whole of curl_easy_perform.
void SetTransport(CURL* curl, const Options& options, Transfer& t, char* error_buffer) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // threads, not SIGALRM, time name lookups
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (options.proxy == Proxy::kNone) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // The star matches every host, so proxy variables in the environment have no effect either.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  // OnBody receives decoded bytes, so body_limit then counts the unpacked size, while
  // Content-Length still tells the packed one.
  if (options.decode_content) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (!options.ca_bundle.empty()) {
    // The bundle replaces the platform's store instead of adding to it.
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_bundle.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  // Progress reports are off by default; without this line OnProgress would not run and a
  // cancelled context would go unnoticed.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, OnSocketOptions);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &t);
}

// One hop's answer and where a redirect would lead.
struct Hop {
  Response response;
  std::string location{};  // absolute; empty when the answer names none
};

// The limit of this hop: the call's, or less when the context ends sooner. True in
// `.second` when the context's deadline set it.
std::pair<std::chrono::milliseconds, bool> HopLimit(const base::Context& ctx,
                                                    std::chrono::milliseconds total) {
  const auto deadline = ctx.Deadline();
  if (!deadline) return {total, false};
  // Rounded up, so that 0.3 ms left becomes 1 ms and not 0. With a total of 30000 ms and 1200.4 ms
  // left the result is 1201 and true; a deadline already past gives zero or less, which Perform
  // turns into kDeadlineExceeded.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
  if (left < total) return {left, true};
  return {total, false};
}

// The cause of a failed transfer.
base::Error FailureCause(const base::Context& ctx, const Transfer& t, CURLcode rc,
                         const char* error_buffer, bool deadline_bound) {
  // The causes noted by the callbacks come first, because curl itself reports them just as a
  // failed write or connect. The context's error comes before curl's text, so that callers can
  // recognise a cancellation.
  if (t.headers_exceeded) {
    return base::Errorf("response headers exceed %d bytes", static_cast<uint64_t>(kMaxHeaderBytes));
  }
  if (t.bind_error) return *t.bind_error;
  if (auto err = ctx.Err()) return *err;
  // curl's timer may fire a moment before the context's clock reaches the deadline. The context
  // then has no error yet, but its deadline was the one that ran out.
  if (rc == CURLE_OPERATION_TIMEDOUT && deadline_bound) return base::kDeadlineExceeded;
  return base::Error(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc));
}

// Each hop gets a handle of its own, so no connection, option or login carries over from the one
// before. `headers` is declared ahead of `curl` and is thus freed after the handle that points to
// it.
std::expected<Hop, base::Error> Perform(const base::Context& ctx, const Options& options,
                                        const Request& request, const std::string& url) {
  auto fail = [&](const base::Error& cause) {
    return std::unexpected(
        base::Errorf("%s %q: %w", request.method, detail::ShownURL(request.url), cause));
  };
  if (auto err = ctx.Err()) return fail(*err);
  auto headers = HeaderList(request);
  if (!headers) return fail(headers.error());
  Easy curl(curl_easy_init());
  if (!curl) return fail(base::Error("curl_easy_init failed"));

  Transfer t{.options = options,
             .ctx = ctx,
             .device = std::string(base::TrimSpace(options.device)),
             .body_limit = request.body_limit};
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  const auto [limit, deadline_bound] = HopLimit(ctx, options.total_timeout);
  if (limit.count() <= 0) return fail(base::kDeadlineExceeded);
  SetTransport(curl.get(), options, t, error_buffer.data());
  SetLimits(curl.get(), options, limit);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers->get());
  if (request.basic_auth) {
    curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl.get(), CURLOPT_USERNAME, request.basic_auth->username.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, request.basic_auth->password.c_str());
  }
  SetMethod(curl.get(), request);

  // Blocks until the hop is over. The callbacks run on this same thread, so the Transfer needs no
  // lock.
  const CURLcode rc = curl_easy_perform(curl.get());
  // A body cut at the limit is still an answer, with its status and headers. The flag is needed as
  // well as the code, since OnHeader's stop gives the same CURLE_WRITE_ERROR.
  const bool capped = rc == CURLE_WRITE_ERROR && t.body_exceeded;
  if (rc != CURLE_OK && !capped) {
    // The check's own error is passed on unwrapped when it turned away every address tried. If one
    // address was let through and failed to connect, the failure is reported as a connection error
    // instead.
    if (rc == CURLE_COULDNT_CONNECT && t.refusal && t.sockets == 0)
      return std::unexpected(*t.refusal);
    return fail(FailureCause(ctx, t, rc, error_buffer.data(), deadline_bound));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // curl resolves a relative Location against the URL of this hop. The text belongs to the handle
  // and is copied into the Hop before the handle goes; it stays null when there is no target.
  const char* location = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
  Hop hop;
  hop.response = Response{.status = static_cast<int>(status),
                          .url = url,
                          .headers = std::move(t.headers),
                          .body = std::move(t.body),
                          .body_limit = request.body_limit,
                          .body_exceeded = t.body_exceeded};
  if (location != nullptr) hop.location = location;
  return hop;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request of the next hop: the method as browsers change it, and credentials only
// to the host they were meant for.
Request NextRequest(const Request& current, netaddr::URL next, int status) {
  Request out = current;
  // 307 and 308 fall past this and repeat the method and the body. Here the body is dropped, and
  // the headers that described it must go with it.
  if ((status == 301 || status == 302 || status == 303) && current.method != "HEAD") {
    out.method = "GET";
    out.body.clear();
    std::erase_if(out.headers, [](const Header& h) {
      return base::AsciiEqualFold(h.first, "Content-Type") ||
             base::AsciiEqualFold(h.first, "Content-Length");
    });
  }
  // Each request is built from the one before it, so credentials dropped here stay away even when
  // a later hop leads back to the first host.
  if (!base::AsciiEqualFold(next.host, current.url.host)) {
    out.basic_auth.reset();
    std::erase_if(out.headers, [](const Header& h) {
      return base::AsciiEqualFold(h.first, "Authorization") ||
             base::AsciiEqualFold(h.first, "Cookie");
    });
  }
  // Comes last, as the host comparison above still reads `next`.
  out.url = std::move(next);
  return out;
}

}  // namespace

std::expected<Response, base::Error> Client::Do(const base::Context& ctx,
                                                const Request& request) const {
  GlobalInit();
  Request current = request;
  // Counts the requests sent so far, and the redirect check is given that number: 1 at the first
  // redirect. The limit is tested before the check, so the answer to request number kMaxRedirects
  // is the last one looked at.
  for (int requests = 1;; ++requests) {
    // options_.total_timeout starts anew for each hop; a bound on the whole chain has to come from
    // the context.
    auto hop = Perform(ctx, options_, current, current.url.String());
    if (!hop) return std::unexpected(hop.error());
    // Without a redirect check a redirect is handed back like any other answer, and so is one that
    // names no target.
    if (!options_.redirect_check || !IsRedirect(hop->response.status) || hop->location.empty()) {
      return std::move(hop->response);
    }
    auto fail = [&](const base::Error& cause) {
      return std::unexpected(
          base::Errorf("%s %q: %w", current.method, detail::ShownURL(current.url), cause));
    };
    if (requests >= kMaxRedirects)
      return fail(base::Errorf("stopped after %d redirects", kMaxRedirects));
    auto next = netaddr::ParseURL(hop->location);
    if (!next) return fail(next.error());
    if (auto ok = detail::CheckTarget(*next); !ok) return fail(ok.error());
    // Asked after the target has passed the general check and before anything is sent to it. The
    // caller's error goes back as it is, without the method and URL that `fail` adds.
    if (auto ok = options_.redirect_check(*next, requests); !ok) return std::unexpected(ok.error());
    current = NextRequest(current, std::move(*next), hop->response.status);
  }
}

}  // namespace corvane::httpclient
