// Building requests and reading answers; nothing here touches the network.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "host/httpclient/detail/request_checks.h"
#include "host/httpclient/httpclient.h"

namespace corvane::httpclient {

namespace {

// RFC 9110 token characters, which methods and header names consist of.
bool IsTokenChar(char c) {
  return base::IsAsciiAlnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, IsTokenChar);
}

}  // namespace

namespace detail {

base::Status CheckTarget(const netaddr::URL& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return std::unexpected(base::Errorf("unsupported protocol scheme %q", url.scheme));
  }
  if (url.host.empty()) return std::unexpected(base::Error("http: no Host in request URL"));
  return {};
}

base::Status CheckHeaders(const std::vector<Header>& headers) {
  for (const auto& [name, value] : headers) {
    if (!IsToken(name)) return std::unexpected(base::Errorf("invalid header field name %q", name));
    // A line break or NUL would end the header line early and start another one.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(base::Errorf("invalid header field value for %q", name));
    }
  }
  return {};
}

std::string ShownURL(const netaddr::URL& url) {
  if (!url.user || !url.user->has_password) return url.String();
  netaddr::URL shown = url;
  shown.user->password = "xxxxx";
  return shown.String();
}

}  // namespace detail

std::expected<Request, base::Error> NewRequest(std::string_view method, std::string_view url,
                                               std::string body) {
  if (!IsToken(method)) return std::unexpected(base::Errorf("invalid method %q", method));
  auto parsed = netaddr::ParseURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto ok = detail::CheckTarget(*parsed); !ok) return std::unexpected(ok.error());
  Request request;
  request.method = std::string(method);
  request.url = std::move(*parsed);
  request.body = std::move(body);
  return request;
}

std::expected<std::string_view, base::Error> Response::LimitedBody() const {
  if (body_exceeded) {
    return std::unexpected(
        base::Errorf("response exceeds %d bytes", static_cast<uint64_t>(body_limit)));
  }
  return std::string_view(body);
}

std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::AsciiEqualFold(key, name)) return value;
  }
  return {};
}

}  // namespace corvane::httpclient
