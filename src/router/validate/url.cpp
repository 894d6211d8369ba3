#include "router/validate/url.h"

#include <expected>

#include "base/netaddr/url.h"

namespace corvane::validate {

base::Status ValidateHTTPURL(std::string_view text) {
  auto url = netaddr::ParseURL(text);
  // "http://:80" has a port but names no host.
  if (!url.has_value() || url->Hostname().empty()) {
    return std::unexpected(base::Error("must be a valid URL"));
  }
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(base::Error("must use http or https"));
  }
  if (url->user.has_value()) return std::unexpected(base::Error("must not include credentials"));
  return {};
}

}  // namespace corvane::validate
