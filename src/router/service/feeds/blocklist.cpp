#include "router/service/feeds/blocklist.h"

#include <algorithm>
#include <unordered_set>

#include "base/lines.h"
#include "base/netaddr/ip.h"
#include "base/text.h"

namespace corvane::service {
namespace {

constexpr size_t kInitialLineBuffer = 64 * 1024;
constexpr size_t kMaxLabel = 63;

std::string_view TrimChar(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') {
    return false;
  }
  return std::ranges::all_of(label, [](char c) {
    return base::IsAsciiLower(c) || base::IsAsciiDigit(c) || c == '-';
  });
}

std::string_view CutBefore(std::string_view text, std::string_view stops) {
  const size_t at = text.find_first_of(stops);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

}  // namespace

bool LooksLikeIPAddress(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.starts_with('[')) t.remove_prefix(1);
  if (t.ends_with(']')) t.remove_suffix(1);
  return !t.empty() && netaddr::ParseAddr(t).has_value();
}

std::optional<std::string> CanonicalDNSBlockDomain(std::string_view text) {
  const std::string lowered = base::ToLower(TrimChar(base::TrimSpace(text), '.'));
  std::string_view d = lowered;
  if (d.starts_with("*.")) d.remove_prefix(2);
  if (d.starts_with("||")) d.remove_prefix(2);
  d = CutBefore(d, "^/#?");
  if (d.empty() || d.find_first_of("*/:") != std::string_view::npos ||
      d.find('.') == std::string_view::npos || LooksLikeIPAddress(d)) {
    return std::nullopt;
  }
  for (std::string_view label : base::Split(d, '.')) {
    if (!ValidLabel(label)) return std::nullopt;
  }
  return std::string(d);
}

std::optional<std::string> ParseDNSBlocklistLine(std::string_view raw) {
  const std::string_view line = base::TrimSpace(raw);
  if (line.empty() || line.front() == '#' || line.front() == '!' || line.front() == '[') {
    return std::nullopt;
  }
  if (line.starts_with("@@")) return std::nullopt;
  if (constexpr std::string_view kAddress = "address=/"; line.starts_with(kAddress)) {
    const std::string_view rest = line.substr(kAddress.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return CanonicalDNSBlockDomain(rest.substr(0, slash));
  }
  if (line.starts_with("||")) return CanonicalDNSBlockDomain(CutBefore(line.substr(2), "^/$"));
  const std::vector<std::string_view> fields = base::Fields(line);
  if (fields.size() >= 2 && LooksLikeIPAddress(fields[0])) {
    return CanonicalDNSBlockDomain(fields[1]);
  }
  return CanonicalDNSBlockDomain(fields[0]);
}

std::expected<std::vector<std::string>, base::Error> ParseDNSBlocklistDomains(
    std::string_view text) {
  base::TextReader reader(text);
  base::LineScanner lines(reader, kInitialLineBuffer, kMaxDNSBlocklistLine);
  std::unordered_set<std::string> seen;
  std::vector<std::string> domains;
  while (true) {
    auto line = lines.Next();
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    auto domain = ParseDNSBlocklistLine(**line);
    if (!domain) continue;
    if (seen.insert(*domain).second) domains.push_back(std::move(*domain));
  }
  std::ranges::sort(domains);
  return domains;
}

}  // namespace corvane::service
