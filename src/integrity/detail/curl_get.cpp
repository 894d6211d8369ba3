/*
 * Runs one blocking HTTP GET through libcurl and turns the outcome into a response or an error
 * text that can be classified. Get computes the time left, builds the header and address lists,
 * lets Configure set the options, and performs the transfer. During it the callbacks share one
 * Transfer: they collect the body, run the dialer's hook on new sockets and watch the context.
 * Afterwards Get reads that state together with curl's result code, since a code alone does not
 * tell a capped body or a failed hook from other errors.
 */
#include "integrity/detail/curl_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/text.h"
#include "integrity/error_texts.h"

namespace corvane::integrity::detail {
namespace {

struct EasyFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListFree>;

// State shared between Get and the curl callbacks, which receive it as their user pointer. It must
// stay in place until curl_easy_perform returns.
struct Transfer {
  const base::Context* ctx = nullptr;
  const Dialer* dialer = nullptr;
  std::string body;
  bool exceeded = false;
  std::optional<base::Error> hook_error;
  std::string target;  // the address the hook ran for, for its error
};

// Keeps what fits under kBodyLimit. With 60000 bytes held and 16384 arriving, room is 5536, so
// 5536 are appended and the transfer stops. A body of exactly 65536 bytes is not marked as
// exceeded; that takes one byte more.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const size_t room = kBodyLimit - t->body.size();
  t->body.append(data, std::min(n, room));
  if (n > room) {
    t->exceeded = true;
    return 0;  // ends the transfer; what was read is kept
  }
  return n;
}

// Runs after curl creates a socket and before it connects. A failing hook makes curl give up that
// connection, and its error is stored because curl's own code would not carry the reason.
int OnSocket(void* user, curl_socket_t fd, curlsocktype /*purpose*/) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->dialer->hook) return CURL_SOCKOPT_OK;
  auto ok = t->dialer->hook(fd);
  if (ok) return CURL_SOCKOPT_OK;
  t->hook_error = ok.error();
  return CURL_SOCKOPT_ERROR;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which is how cancelling the
  // context ends a running transfer.
  return static_cast<Transfer*>(user)->ctx->Err() ? 1 : 0;
}

template <typename T>
void Set(CURL* curl, CURLoption option, T value) {
  (void)curl_easy_setopt(curl, option, value);
}

void Configure(CURL* curl, const GetRequest& request, Transfer& transfer, curl_slist* headers,
               curl_slist* connect_to, std::chrono::milliseconds total,
               std::chrono::milliseconds connect, const Settings& settings) {
  Set(curl, CURLOPT_URL, request.url.c_str());
  Set(curl, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for timeouts, which is not safe in a threaded process.
  Set(curl, CURLOPT_NOSIGNAL, 1L);
  Set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  Set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));        // NOLINT
  // This sets the lowest version accepted, so TLS 1.3 can still be negotiated.
  Set(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));        // NOLINT
  Set(curl, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));  // NOLINT
  // An empty proxy also keeps libcurl from reading http_proxy and its kin.
  Set(curl, CURLOPT_PROXY, request.proxy.c_str());
  if (!settings.ca_file.empty()) {
    Set(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
    Set(curl, CURLOPT_PROXY_CAINFO, settings.ca_file.c_str());
  }
  if (!settings.ca_path.empty()) {
    Set(curl, CURLOPT_CAPATH, settings.ca_path.c_str());
    Set(curl, CURLOPT_PROXY_CAPATH, settings.ca_path.c_str());
  }
  // Curl does not copy either list, so the caller must keep both alive until the transfer is done.
  Set(curl, CURLOPT_HTTPHEADER, headers);
  if (connect_to != nullptr) Set(curl, CURLOPT_CONNECT_TO, connect_to);
  if (request.path_as_is) Set(curl, CURLOPT_PATH_AS_IS, 1L);
  if (request.follow_redirects > 0) {
    Set(curl, CURLOPT_FOLLOWLOCATION, 1L);
    Set(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.follow_redirects));  // NOLINT
  }
  Set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));           // NOLINT
  Set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));  // NOLINT
  Set(curl, CURLOPT_WRITEFUNCTION, OnBody);
  Set(curl, CURLOPT_WRITEDATA, &transfer);
  Set(curl, CURLOPT_SOCKOPTFUNCTION, OnSocket);
  Set(curl, CURLOPT_SOCKOPTDATA, &transfer);
  // Curl calls the progress function only when this is 0.
  Set(curl, CURLOPT_NOPROGRESS, 0L);
  Set(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  Set(curl, CURLOPT_XFERINFODATA, &transfer);
}

}  // namespace

std::expected<GetResponse, base::Error> Get(const base::Context& ctx, const GetRequest& request,
                                            const Dialer& dialer, std::chrono::milliseconds timeout,
                                            const Settings& settings) {
  auto fail = [&](const std::string& reason) {
    return std::unexpected(base::Error("Get \"" + request.url + "\": " + reason));
  };
  const auto total = Remaining(ctx, timeout);
  // The zero check must come before Configure, because curl takes a timeout of 0 as no limit at
  // all.
  if (total <= std::chrono::milliseconds::zero() || ctx.Err()) {
    return fail(ctx.Err() && base::Is(*ctx.Err(), base::kCanceled) ? "context canceled"
                                                                   : "context deadline exceeded");
  }
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return fail("out of memory");
  List headers;
  for (const std::string& header : request.headers) {
    // Appending returns the head of the same list, so ownership is released first; otherwise reset
    // would free the list it has just been given.
    headers.reset(curl_slist_append(headers.release(), header.c_str()));
  }
  List connect_to;
  if (!request.connect_to.empty()) {
    connect_to.reset(curl_slist_append(nullptr, ("::" + request.connect_to).c_str()));
  }
  Transfer transfer{.ctx = &ctx,
                    .dialer = &dialer,
                    .body = {},
                    .exceeded = false,
                    .hook_error = std::nullopt,
                    .target = request.connect_to};
  Configure(curl.get(), request, transfer, headers.get(), connect_to.get(), total,
            std::min(total, dialer.connect_timeout), settings);
  const CURLcode code = curl_easy_perform(curl.get());
  long status = 0;  // NOLINT(google-runtime-int)
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // A write error that OnBody caused by reaching the limit counts as success, with the shortened
  // body returned.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.exceeded)) {
    // The hook's error goes first, since curl reports it as no more than a failed connection.
    if (transfer.hook_error) return fail("dial tcp: " + transfer.hook_error->Text());
    if (code == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) {
      return fail(base::Is(*ctx.Err(), base::kCanceled) ? "context canceled"
                                                        : "context deadline exceeded");
    }
    long os_errno = 0;  // NOLINT(google-runtime-int)
    long verify = 0;    // NOLINT(google-runtime-int)
    curl_easy_getinfo(curl.get(), CURLINFO_OS_ERRNO, &os_errno);
    curl_easy_getinfo(curl.get(), CURLINFO_SSL_VERIFYRESULT, &verify);
    return fail(CurlErrorText(static_cast<int>(code), static_cast<int>(os_errno), verify,
                              request.follow_redirects));
  }
  GetResponse response;
  response.status = static_cast<int>(status);
  response.body = std::move(transfer.body);
  response.body_exceeded = transfer.exceeded;
  const char* scheme = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_SCHEME, &scheme);
  // Libcurl releases differ in the letter case of this scheme, hence the lowering.
  response.over_tls = scheme != nullptr && base::AsciiLower(scheme) == "https";
  const char* location = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
  // The string belongs to the curl handle, so it is copied before the handle is freed.
  if (location != nullptr) response.redirect_url = location;
  return response;
}

}  // namespace corvane::integrity::detail
