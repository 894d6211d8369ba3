/*
 * Tests single plan fields and returns success or one error that names the field and its problem.
 * Text tests come first, then parsing, then the address family, so a later test can rely on what
 * the earlier ones ruled out. Route prefixes must meet more than plain ones: zero host bits and
 * IPv4. Checks chains such results and hands back the one failure it stored.
 */
#include "router/apply/detail/checks.h"

#include <string>

#include "base/format.h"
#include "base/netaddr/hostport.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "host/linuxid/interface_name.h"

namespace corvane::apply::detail {
namespace {

// The problem text must read on from the label: "gateway" and "is required" give "gateway is
// required".
base::Status Fail(std::string_view label, std::string_view problem) {
  return std::unexpected(base::Errorf("%s %s", label, problem));
}

// Only the two ends count, so "a b" passes here and " a" does not.
bool HasSurroundingSpace(std::string_view value) { return base::TrimSpace(value) != value; }

// The required and white-space tests that open the address checks.
base::Status RequirePlain(std::string_view label, std::string_view value) {
  // Blank goes first, so a value of spaces alone is reported as missing, not as badly spaced.
  if (base::IsBlank(value)) return Fail(label, "is required");
  if (HasSurroundingSpace(value))
    return Fail(label, "must not contain leading or trailing whitespace");
  return {};
}

bool HasHostBits(const netaddr::Prefix& prefix) { return prefix.Masked() != prefix; }

}  // namespace

base::Status RequireNonEmpty(std::string_view label, std::string_view value) {
  if (base::IsBlank(value)) return Fail(label, "is required");
  return {};
}

base::Status RequireNonEmptyText(std::string_view label, const base::SharedText& value) {
  if (value.Blank()) return Fail(label, "is required");
  return {};
}

base::Status RequireInterfaceName(std::string_view label, std::string_view value) {
  base::Status valid = linuxid::ValidateInterfaceName(value);
  if (!valid) return Fail(label, valid.error().Text());
  return {};
}

base::Status RequireIntRange(std::string_view label, int64_t value, int64_t min, int64_t max) {
  if (value < min || value > max) {
    return std::unexpected(base::Errorf("%s must be between %d and %d", label, min, max));
  }
  return {};
}

base::Status RequireIPAddress(std::string_view label, std::string_view value) {
  if (base::Status plain = RequirePlain(label, value); !plain) return plain;
  if (!netaddr::ParseAddr(value)) return Fail(label, "must be a valid IP address");
  return {};
}

base::Status RequireIPv4Address(std::string_view label, std::string_view value) {
  if (base::Status plain = RequirePlain(label, value); !plain) return plain;
  auto addr = netaddr::ParseAddr(value);
  if (!addr) return Fail(label, "must be a valid IP address");
  // Tested after parsing, so "::1" is told it is the wrong family and "abc" that it is no address.
  if (!addr->Is4()) return Fail(label, "must be an IPv4 address");
  return {};
}

base::Status RequireOptionalIPv4Address(std::string_view label, std::string_view value) {
  if (base::IsBlank(value)) return {};
  return RequireIPv4Address(label, value);
}

base::Status RequireIPPrefix(std::string_view label, std::string_view value) {
  if (base::Status plain = RequirePlain(label, value); !plain) return plain;
  if (!netaddr::ParsePrefix(value)) return Fail(label, "must be a valid CIDR prefix");
  return {};
}

base::Status RequireRouteDestination(std::string_view label, std::string_view value) {
  if (base::Status plain = RequirePlain(label, value); !plain) return plain;
  if (value == "default") return {};
  auto prefix = netaddr::ParsePrefix(value);
  if (!prefix) return Fail(label, "must be default or a valid CIDR prefix");
  // Host bits come before family, so 2001:db8::1/64 is reported for its host bits, not for being
  // IPv6.
  if (HasHostBits(*prefix)) return Fail(label, "CIDR prefix must have host bits set to zero");
  if (!prefix->Addr().Is4()) return Fail(label, "IPv6 routes are not supported yet");
  return {};
}

base::Status RequireRouteSelector(std::string_view label, std::string_view value,
                                  bool may_be_empty) {
  // Unlike the address checks, this tests white space before emptiness: "  " fails even when
  // may_be_empty is true.
  if (HasSurroundingSpace(value)) {
    return Fail(label, "must not contain leading or trailing whitespace");
  }
  if (value.empty()) {
    if (may_be_empty) return {};
    return Fail(label, "is required");
  }
  if (value == "any" || value == "all" || value == "default") return {};
  constexpr std::string_view kIPv6 = "IPv6 policy routing is not supported yet";
  if (auto addr = netaddr::ParseAddr(value)) {
    if (!addr->Is4()) return Fail(label, kIPv6);
    return {};
  }
  auto prefix = netaddr::ParsePrefix(value);
  if (!prefix) return Fail(label, "must be all, any, an IP address, or a CIDR prefix");
  if (HasHostBits(*prefix)) return Fail(label, "CIDR prefix must have host bits set to zero");
  if (!prefix->Addr().Is4()) return Fail(label, kIPv6);
  return {};
}

base::Status RequireHostPort(std::string_view label, std::string_view value) {
  if (base::IsBlank(value)) return Fail(label, "is required");
  auto split = netaddr::SplitHostPort(value);
  if (!split) return Fail(label, "must use host:port format");
  if (base::IsBlank(split->host)) return Fail(label, "host is required");
  const std::string_view port = split->port;
  if (HasSurroundingSpace(port)) {
    return Fail(label, "port must not contain leading or trailing whitespace");
  }
  int64_t number = 0;
  // Five characters is the width of 65535: "00080" passes as 80, while an empty port fails.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    digits = digits && base::IsAsciiDigit(c);
    number = number * 10 + (c - '0');
  }
  if (!digits || number < 1 || number > 65535) {
    return Fail(label, "port must be between 1 and 65535");
  }
  return {};
}

base::Status RequireKeepalivedVIP(std::string_view label, std::string_view value) {
  if (base::Status required = RequireNonEmpty(label, value); !required) return required;
  const std::string_view first = base::Fields(value).front();
  if (!netaddr::ParsePrefix(first) && !netaddr::ParseAddr(first)) {
    return Fail(label, "must start with a valid IP address or CIDR prefix");
  }
  return {};
}

// Records text when ok is false. The caller has already evaluated ok, even after an earlier
// failure, so a condition that depends on an earlier check belongs in ThenLazy.
Checks& Checks::Unless(bool ok, std::string_view text) {
  if (!error_ && !ok) error_ = base::Error(std::string(text));
  return *this;
}

// Copies the stored error, so calling it again gives the same result.
base::Status Checks::Done() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace corvane::apply::detail
