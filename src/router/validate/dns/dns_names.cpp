/*
 * Turns a record name and the local domain into one lower-case qualified name. Both texts are
 * trimmed first, then "@", names already under the domain and short names are settled in that
 * order.
 */
#include "router/validate/dns/dns_names.h"

#include <algorithm>

#include "base/text.h"

namespace corvane::validate {
namespace {

std::string_view TrimNameText(std::string_view text) {
  // White space goes before dots: " .NAS. " becomes ".NAS." and then "NAS".
  text = base::TrimSpace(text);
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

}  // namespace

std::expected<std::string, base::Error> DNSRecordNameForValidation(std::string_view name,
                                                                   std::string_view domain,
                                                                   std::string_view type) {
  std::string_view bare = TrimNameText(name);
  std::string_view zone = TrimNameText(domain);
  if (bare.empty()) return std::unexpected(base::Error("is required"));
  if (bare == "@") {
    if (zone.empty()) return std::unexpected(base::Error("@ requires dns.domain"));
    return base::ToLower(zone);
  }
  std::string lower = base::ToLower(bare);
  if (zone.empty()) return lower;
  std::string lower_zone = base::ToLower(zone);
  // The leading dot makes the match fall on a label boundary: "mylan" is not under "lan" and
  // becomes "mylan.lan".
  std::string suffix = "." + lower_zone;
  if (lower.ends_with(suffix)) return lower;
  auto dots = std::count(lower.begin(), lower.end(), '.');
  if (dots == 0 || (type == "srv" && dots == 1)) return lower + suffix;
  return lower;
}

}  // namespace corvane::validate
