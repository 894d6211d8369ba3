// DNS block-list feed texts: the line grammar of hosts files, dnsmasq "address=/" lines,
// adblock-style "||domain^" filters and plain domain lists, and the canonical form of a
// blocked domain. Pure; safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::service {

// The longest feed line read; the line reader starts with 64 KiB.
inline constexpr size_t kMaxDNSBlocklistLine = size_t{1} << 20;

// True when `text`, trimmed and without square brackets at its ends, is an IPv4 or IPv6
// address (a zone allowed).
[[nodiscard]] bool LooksLikeIPAddress(std::string_view text);

// The domain in canonical form: trimmed, outer dots removed, lower case, one leading "*."
// and then one leading "||" removed, cut before the first "^", "/", "#" or "?". Nothing
// when it is empty, holds "*", "/" or ":", has no ".", looks like an address, or has a
// label that is empty, longer than 63, starts or ends with "-" or holds anything but
// a-z, 0-9 and "-".
[[nodiscard]] std::optional<std::string> CanonicalDNSBlockDomain(std::string_view text);

// The domain of one feed line (trimmed), first rule deciding: empty, "#", "!" or "[" lines
// and "@@" exceptions give nothing; "address=/d/..." gives d (nothing without the second
// "/"); "||d^$opts" gives d; otherwise the second field when there are two or more and the
// first looks like an address, else the first field; each through CanonicalDNSBlockDomain.
[[nodiscard]] std::optional<std::string> ParseDNSBlocklistLine(std::string_view line);

// Every accepted domain of a feed once, sorted by bytes. Lines end at "\n", a "\r" before
// it dropped; a line over 1 MiB fails the whole feed with the line reader's error
// ("line longer than 1048576 bytes").
[[nodiscard]] std::expected<std::vector<std::string>, base::Error> ParseDNSBlocklistDomains(
    std::string_view text);

}  // namespace corvane::service
