// Checks and texts shared by request building and the transfer.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr/url.h"
#include "host/httpclient/httpclient.h"

namespace corvane::httpclient::detail {

// An http or https URL with a host: `unsupported protocol scheme "ftp"`, "http: no Host in
// request URL".
[[nodiscard]] base::Status CheckTarget(const netaddr::URL& url);
// Names are tokens and values hold no line break or NUL.
[[nodiscard]] base::Status CheckHeaders(const std::vector<Header>& headers);
// The URL as errors show it: a password in it written "xxxxx".
[[nodiscard]] std::string ShownURL(const netaddr::URL& url);

}  // namespace corvane::httpclient::detail
