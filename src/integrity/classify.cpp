/*
 * Turns raw probe results into the short kinds, statuses and texts of a check. Errors are
 * classified by searching their lower-cased text for known phrases, HTTP answers by status code
 * and body. Where several kinds or phrases apply, a fixed order decides, so the order of the tests
 * is part of the result. The list helpers go through UniqueStrings, whose sorted output without
 * duplicates the comparisons and the binary search depend on.
 */
#include "integrity/classify.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "integrity/sanitize.h"

namespace corvane::integrity {
namespace {

// Case matters here, so callers pass lower-cased text and the needles must be lower case. An empty
// needle would match everything.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [text](std::string_view n) {
    return text.find(n) != std::string_view::npos;
  });
}

// Removes one dot at most: "example.com." becomes "example.com". The result is a view, so the text
// behind it must stay alive.
std::string_view WithoutTrailingDot(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

}  // namespace

// The first matching group wins. "connection reset after timeout" is a reset, since that test
// comes before the one for timeouts, and a text with no known phrase is a plain network error.
std::string ClassifyErrorText(std::string_view raw) {
  const std::string text = base::ToLower(raw);
  if (ContainsAny(text, {"permission denied", "not permitted", "access denied"})) {
    return std::string(kKindPermission);
  }
  if (ContainsAny(text, {"reset", "forcibly closed"})) return std::string(kKindReset);
  if (ContainsAny(text, {"timeout", "deadline exceeded"})) return std::string(kKindTimeout);
  if (ContainsAny(text, {"no such host", "server misbehaving"})) return std::string(kKindDNS);
  if (ContainsAny(text, {"certificate", "x509"})) return std::string(kKindCertificate);
  if (ContainsAny(text, {"refused"})) return std::string(kKindRefused);
  if (ContainsAny(text, {"network is unreachable", "no route"})) return std::string(kKindRoute);
  return std::string(kKindNetwork);
}

std::string ClassifyNetworkError(const std::optional<base::Error>& err) {
  if (!err) return "";
  return ClassifyErrorText(err->Text());
}

std::string DominantKind(const std::vector<std::string>& kinds) {
  const std::vector<std::string> present = UniqueStrings(kinds);
  static constexpr std::array<std::string_view, 8> kOrder = {
      kKindReset, kKindCertificate, kKindDNS,        kKindTimeout,
      kKindRoute, kKindPermission,  kKindRefused,    kKindNetwork};
  for (const std::string_view kind : kOrder) {
    // Valid only because UniqueStrings returned `present` sorted.
    if (std::ranges::binary_search(present, kind)) return std::string(kind);
  }
  // None of the listed kinds is present, so the alphabetically first of the others is taken; an
  // empty list gives an empty text.
  return present.empty() ? "" : present.front();
}

bool LooksLikeBlockPage(int status_code, std::string_view body) {
  // 451 is the HTTP status "Unavailable For Legal Reasons", so the body need not be searched.
  if (status_code == 451) return true;
  return ContainsAny(base::ToLower(body),
                     {"access denied", "blocked", "blocking", "censored", "court order",
                      "not available in your country", "unavailable for legal reasons",
                      "violates policy"});
}

void ClassifyHTTPResponse(Check& check, int status_code, std::string_view body,
                          std::string_view success_detail) {
  if (status_code >= 200 && status_code <= 399) {
    check.status = kStatusOK;
    check.detail = success_detail;
    return;
  }
  // Tested before the status ranges, so a 403 or a 503 whose body says "blocked" becomes a block
  // page warning and not a client or server error.
  if (LooksLikeBlockPage(status_code, body)) {
    check.status = kStatusWarn;
    check.detail = "Response resembles a block page.";
    check.error_kind = kKindBlockPage;
  } else if (status_code >= 400 && status_code <= 499) {
    check.status = kStatusWarn;
    check.detail = "Remote server returned client error.";
    check.error_kind = kKindHTTPClientError;
  } else {
    check.status = kStatusFailed;
    check.detail = "Remote server returned error status.";
    check.error_kind = kKindHTTPServerError;
  }
}

bool MatchesDomainList(std::string_view raw_host, const std::vector<std::string>& domains) {
  // Kept in a named string because `host` is a view into it; the same holds for `lower_entry`
  // below.
  const std::string lower_host = base::ToLower(raw_host);
  const std::string_view host = WithoutTrailingDot(lower_host);
  for (const std::string& entry : domains) {
    const std::string lower_entry = base::ToLower(base::TrimSpace(entry));
    const std::string_view domain = WithoutTrailingDot(lower_entry);
    // An entry of blanks or a lone dot is skipped.
    if (domain.empty()) continue;
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::vector<std::string> UniqueStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    const std::string_view trimmed = base::TrimSpace(text);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  // std::ranges::unique removes only neighbouring duplicates, so the sort must come first.
  std::ranges::sort(out);
  const auto [first, last] = std::ranges::unique(out);
  out.erase(first, last);
  return out;
}

std::vector<std::string> IPAddrsToStrings(const std::vector<netaddr::Addr>& addrs) {
  std::vector<std::string> texts;
  texts.reserve(addrs.size());
  for (const netaddr::Addr& addr : addrs) {
    if (addr.IsValid()) texts.push_back(addr.String());
  }
  return UniqueStrings(texts);
}

// Order, repeats and surrounding blanks make no difference: {"b", "a", "a"} equals {"a", " b "}.
bool SameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return UniqueStrings(a) == UniqueStrings(b);
}

// Text that does not parse as an address counts as not private.
bool AnyPrivate(const std::vector<std::string>& addrs) {
  return std::ranges::any_of(addrs, [](const std::string& text) {
    auto addr = netaddr::ParseAddr(text);
    return addr && (addr->IsPrivate() || addr->IsLoopback() || addr->IsLinkLocalUnicast() ||
                    addr->IsUnspecified());
  });
}

// The check's own addresses replace `addrs` when it has any; the two lists are not merged.
std::vector<std::string> AddressesForPath(const std::vector<std::string>& addrs,
                                          const Check& check) {
  return UniqueStrings(check.addresses.empty() ? addrs : check.addresses);
}

std::string URLPort(const netaddr::URL& url) {
  if (std::string port = url.Port(); !port.empty()) return port;
  return url.scheme == "http" ? "80" : "443";
}

std::string CompactErrors(const std::vector<std::string>& texts) {
  const std::vector<std::string> unique = UniqueStrings(texts);
  if (unique.empty()) return "";
  std::string joined;
  // Takes the first three in sorted order, not in the order they occurred; further ones are left
  // out without a mark.
  for (size_t i = 0; i < unique.size() && i < 3; ++i) {
    if (i > 0) joined += "; ";
    joined += unique[i];
  }
  // Truncated last, so that the limit applies to the text as it stands after SanitizeText.
  return TruncateText(SanitizeText(joined), 1024);
}

std::string SafeError(const std::optional<base::Error>& err) {
  if (!err) return "";
  return TruncateText(SanitizeText(err->Text()), 1024);
}

}  // namespace corvane::integrity
