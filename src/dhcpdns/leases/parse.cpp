// The lease-file text: one lease per line, "expiry mac ip hostname client-id [more...]".
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/netaddr/mac.h"
#include "base/text.h"
#include "dhcpdns/leases/detail/sanitize.h"
#include "dhcpdns/leases/leases.h"

namespace corvane::leases {
namespace {

// 9999-12-31T23:59:59Z: the last second that RFC 3339 text can carry.
constexpr int64_t kMaxExpiry = 253402300799;

// A lone "*" or "-" stands for an absent value; it becomes empty text, which the JSON of a lease
// leaves out.
std::string_view OptionalField(std::string_view field) {
  if (field == "*" || field == "-") return {};
  return field;
}

// The lease of one non-blank line, or the warning text for it.
std::expected<Lease, std::string> ParseLine(std::string_view line, base::Time now) {
  const std::vector<std::string_view> fields = base::Fields(line);
  if (fields.size() < 5) {
    return std::unexpected(base::Sprintf("has %d fields, want at least 5", fields.size()));
  }
  auto expiry = base::ParseInt(fields[0]);
  // Only the upper end is bounded here: 253402300800 is refused, while a negative number passes
  // and is dealt with below.
  if (!expiry || *expiry > kMaxExpiry) return std::unexpected(std::string("has invalid expiry"));
  auto mac = netaddr::ParseMAC(fields[1]);
  if (!mac) return std::unexpected(std::string("has invalid MAC address"));
  auto ip = netaddr::ParseAddr(fields[2]);
  if (!ip) return std::unexpected(std::string("has invalid IP address"));

  Lease lease;
  lease.mac = netaddr::FormatMAC(*mac);
  lease.ip = ip->String();
  lease.hostname = detail::SanitizeLeaseField(OptionalField(fields[3]), kMaxHostnameRunes);
  lease.client_id = detail::SanitizeLeaseField(OptionalField(fields[4]), kMaxClientIDRunes);
  // Zero means a lease without end: active, with no expiry set. A negative expiry takes neither
  // branch, so that lease is kept as inactive and also has no expiry.
  if (*expiry == 0) {
    lease.active = true;
  } else if (*expiry > 0) {
    lease.expires_at = base::Time::FromUnix(*expiry);
    lease.active = *expiry > now.UnixSeconds();
  }
  return lease;
}

}  // namespace

std::expected<ListResult, base::Error> ParseWithDiagnostics(std::string_view text, base::Time now) {
  ListResult result;
  int64_t line_number = 0;
  // Takes the line number by reference, so a warning carries the line being read at the time of
  // the call.
  auto warn = [&](std::string message) {
    if (result.warnings.size() < kMaxWarnings) {
      result.warnings.push_back({line_number, std::move(message)});
    }
  };
  for (size_t pos = 0; pos < text.size();) {
    const size_t newline = text.find('\n', pos);
    const size_t end = newline == std::string_view::npos ? text.size() : newline;
    ++line_number;
    // The line end counts towards the limit, so the text before it may take one byte less.
    if (end - pos >= kMaxLineBytes) {
      // Leases and warnings gathered from earlier lines are given up with this return.
      return std::unexpected(base::Errorf(
          "scan dnsmasq lease file: %w",
          base::Errorf("line %d exceeds %d bytes with its line end", line_number, kMaxLineBytes)));
    }
    std::string_view line = text.substr(pos, end - pos);
    // Moved on before any `continue` below, or a skipped line would be read forever. Without a
    // newline the position must become the text's size, since npos + 1 wraps to 0 and would start
    // the text again.
    pos = newline == std::string_view::npos ? text.size() : newline + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::TrimSpace(line);
    if (line.empty()) continue;

    auto lease = ParseLine(line, now);
    if (!lease) {
      warn(std::move(lease.error()));
      continue;
    }
    // Checked after the line has parsed, so only a usable lease beyond the limit ends the reading;
    // blank lines after lease 4096 add nothing, and unusable ones still get their own warnings.
    if (result.leases.size() >= kMaxLeases) {
      warn(base::Sprintf("lease entry limit %d reached", kMaxLeases));
      break;
    }
    result.leases.push_back(std::move(*lease));
  }
  return result;
}

}  // namespace corvane::leases
