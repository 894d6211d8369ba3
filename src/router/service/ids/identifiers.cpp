/*
 * Derives device keys and object ids from addresses, host names and interface names. A base
 * function picks the raw text, then UniqueID passes it through SanitizeID, joins it to a prefix
 * and tries numbers until the result is outside the caller's set. Nothing is kept between calls,
 * so the same arguments give the same id until the caller inserts it.
 */
#include "router/service/ids/identifiers.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "config/network.h"

namespace corvane::service {
namespace {

// `from` is a set of characters, not a substring. Each match is replaced one for one, so
// neighbours are not merged.
std::string ReplaceEach(std::string_view text, std::string_view from, char to) {
  std::string out(text);
  std::replace_if(
      out.begin(), out.end(), [from](char c) { return from.find(c) != std::string_view::npos; },
      to);
  return out;
}

bool IsIDCharacter(char c) {
  return base::IsAsciiLower(c) || base::IsAsciiDigit(c) || c == '-' || c == '_';
}

}  // namespace

std::string DeviceID(std::string_view mac, std::string_view ip) {
  const std::string_view trimmed = base::TrimSpace(mac);
  if (!trimmed.empty()) return base::ToLower(trimmed);
  return std::string(base::TrimSpace(ip));
}

std::optional<base::Time> TimePtr(base::Time t) {
  if (t.IsZero()) return std::nullopt;
  return t.UTC();
}

std::string SanitizeID(std::string_view text) {
  // Lower-casing first: a few other letters map onto ASCII ones (K, the Kelvin sign, to
  // k). Its result is valid UTF-8, invalid bytes written as U+FFFD, so each character
  // starts at the one byte that is not a continuation byte (10xxxxxx).
  const std::string lower = base::ToLower(base::TrimSpace(text));
  std::string out;
  out.reserve(lower.size());
  bool in_run = false;
  for (char c : lower) {
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    if (IsIDCharacter(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      // Only a hyphen written here opens a run; a copied one closes it, so "a -b" becomes "a--b".
      out.push_back('-');
      in_run = true;
    }
  }
  const size_t start = out.find_first_not_of('-');
  // Without this return, substr would be given npos as its start and throw.
  if (start == std::string::npos) return {};
  const size_t end = out.find_last_not_of('-');
  return out.substr(start, end - start + 1);
}

std::string UniqueID(std::string_view prefix, std::string_view base,
                     const std::unordered_set<std::string>& used) {
  const std::string part = SanitizeID(base);
  const std::string candidate =
      part.empty() ? std::string(prefix) : base::Sprintf("%s-%s", prefix, part);
  if (!used.contains(candidate)) return candidate;
  // Ends because `used` is finite and each n gives a different string.
  for (int64_t n = 2;; ++n) {
    std::string numbered = base::Sprintf("%s-%d", candidate, n);
    if (!used.contains(numbered)) return numbered;
  }
}

std::string StaticRouteIDBase(const StaticRouteInput& input) {
  if (input.destination.empty()) return input.interface;
  return ReplaceEach(input.destination, "/.:", '-');
}

std::string LeaseIDBase(const config::StaticLease& lease) {
  if (!lease.hostname.empty()) return lease.hostname;
  if (!lease.ip.empty()) return ReplaceEach(lease.ip, ".", '-');
  return ReplaceEach(lease.mac, ":", '-');
}

}  // namespace corvane::service
