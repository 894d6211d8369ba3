// The URL rules of the sources that the router downloads on a schedule: DNS shield block-list
// feeds and intrusion rule sources. Both must be HTTPS without credentials; a block-list
// feed must also not name a private, local or special address literally. Host names are not
// resolved here: the download checks the address it really connects to. Pure; safe from any
// thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/netaddr/ip.h"
#include "base/netaddr/url.h"

namespace corvane::validate {

// ValidateHTTPURL, then "must use https", then ValidateRemoteFeedHost. The caller writes the
// path and ".url " in front; no message quotes the URL.
[[nodiscard]] base::Status ValidateDNSShieldFeedURL(std::string_view text);

// ValidateHTTPURL, then "must use https". Any host is accepted, private literals included.
[[nodiscard]] base::Status ValidateIntrusionRuleSourceURL(std::string_view text);

// The host of a parsed URL (nullptr when there is none): "host is required" when it is
// missing or blank; a literal address (brackets and an IPv6 zone allowed) that
// IsSafeRemoteFeedAddress refuses gives "host must be a public address". Anything that is
// not an address literal, a bare decimal number included, is taken as a name.
[[nodiscard]] base::Status ValidateRemoteFeedHost(const netaddr::URL* url);

// False for the invalid address, unspecified, loopback, private, link-local, multicast and
// broadcast addresses and every address inside SpecialPurposePrefixes(); an IPv4-mapped
// IPv6 address is judged by its IPv4 part and a zone is ignored. True otherwise.
[[nodiscard]] bool IsSafeRemoteFeedAddress(const netaddr::Addr& addr);

}  // namespace corvane::validate
