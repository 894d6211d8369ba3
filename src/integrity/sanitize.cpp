/*
 * Prepares a result for leaving the module: texts are put on one line, URLs in them lose user
 * info, query and fragment, and texts and lists are cut to fixed limits. SanitizeResult builds a
 * new Result field by field and passes each check through SanitizeCheck; both rely on the same
 * text and list helpers. Text is cleaned before it is cut, an order the helpers depend on. The ids
 * are made here too: RunID names a run from its start time, host and random bytes, and SafeID
 * turns free text into an identifier.
 */
#include "integrity/sanitize.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>

#include "base/format.h"
#include "base/text.h"

namespace corvane::integrity {
namespace {

// U+FFFD in UTF-8. It takes three bytes, which count towards the limit in TruncateText.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Byte-wise (Latin-1), so that a stray invalid byte inside a URL stays part of it.
const RE2& URLPattern() {
  static const RE2 pattern(R"(https?://[^\s"'<>()]+)", RE2::Latin1);
  return pattern;
}

// The URL's sanitised form when it has a scheme and a host name.
std::optional<std::string> SanitizedIfURL(std::string_view text) {
  auto url = netaddr::ParseURL(text);
  if (!url || url->scheme.empty() || url->Hostname().empty()) return std::nullopt;
  return SanitizedURLString(*url);
}

std::string ReplaceURLs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  re2::StringPiece found;
  while (pos <= text.size() &&
         URLPattern().Match(text, pos, text.size(), RE2::UNANCHORED, &found, 1)) {
    const std::string_view match(found.data(), found.size());
    // The match points into `text` itself, so the difference of the two pointers is its offset.
    const auto start = static_cast<size_t>(match.data() - text.data());
    out.append(text.substr(pos, start - pos));
    if (auto clean = SanitizedIfURL(match)) {
      out += *clean;
    } else {
      out.append(match);
    }
    // A match is never empty, so each round moves forward and the loop ends.
    pos = start + match.size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// Cleaning has to come first: a cut could remove the "@" of a URL, and its user info would no
// longer be recognised as such.
std::string TextRule(std::string_view text, int limit) {
  return TruncateText(SanitizeText(text), limit);
}

std::string HexLower(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace

std::string SanitizedURLString(const netaddr::URL& url) {
  netaddr::URL copy = url;
  copy.user.reset();
  copy.raw_query.clear();
  // Without this, a URL that ended in a bare "?" would keep it.
  copy.force_query = false;
  copy.fragment.clear();
  copy.raw_fragment.clear();
  if (copy.path.empty()) {
    copy.path.assign(1, '/');  // not = "/": GCC 12 -O3 false -Wrestrict in std::string
    copy.raw_path.clear();
  }
  return copy.String();
}

std::string SanitizeText(std::string_view text) {
  std::string flat(text);
  // Line breaks and tabs become spaces, and splitting into fields below then folds runs of spaces
  // into one and drops them at both ends.
  std::ranges::replace_if(flat, [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
  const std::string rewritten = ReplaceURLs(flat);
  std::string out;
  out.reserve(rewritten.size());
  for (const std::string_view piece : base::Fields(rewritten)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

// A value that is a URL as a whole is parsed directly, whatever its scheme; the search in
// SanitizeText finds only http and https.
std::string SanitizeURLValue(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (auto clean = SanitizedIfURL(trimmed)) return TruncateText(*clean, 2048);
  return TruncateText(SanitizeText(trimmed), 2048);
}

std::vector<std::string> SanitizeStringList(const std::vector<std::string>& list,
                                            int max_entries, int limit) {
  std::vector<std::string> out;
  if (max_entries <= 0) return out;
  // The limit applies to the input before empty entries are dropped: with a limit of 2, {"", "a",
  // "b"} gives {"a"}.
  const size_t take = std::min(list.size(), static_cast<size_t>(max_entries));
  for (size_t i = 0; i < take; ++i) {
    std::string entry = TextRule(list[i], limit);
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

// The limit counts bytes, but a character is never split: "aéé" has 5 bytes, and a limit of 4
// gives "aé" with 3. A text that fits is returned as it is, invalid bytes included; a limit below
// 1 gives an empty text.
std::string TruncateText(std::string_view text, int limit) {
  if (limit < 1) return "";
  const auto max = static_cast<size_t>(limit);
  if (text.size() <= max) return std::string(text);
  std::string out;
  out.reserve(max);
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    std::string_view piece;
    if (n <= 0) {
      // An invalid byte is skipped alone, so decoding resumes at the next one.
      n = 1;
      piece = kReplacement;
    } else {
      piece = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    if (out.size() + piece.size() > max) break;
    out.append(piece);
    p += n;
    left -= n;
  }
  return out;
}

base::Status SystemRandom(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // Zero means that OpenSSL queued no reason; the preset text is then used.
    const unsigned long code = ERR_get_error();  // NOLINT(google-runtime-int)
    char reason[256] = "random source failed";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    return std::unexpected(base::Error(reason));
  }
  return {};
}

// For "[2001:db8::1]" the host part is "2001-db8--1": brackets go, dots and colons become hyphens.
// Eight random bytes add 16 hex digits, which keep runs with the same host and start time apart.
std::expected<std::string, base::Error> RunID(base::Time started_at, std::string_view host,
                                              const RandomSource& random) {
  std::array<uint8_t, 8> bytes{};
  if (auto ok = random(bytes); !ok) {
    return std::unexpected(base::Errorf("generate network integrity result id: %w", ok.error()));
  }
  std::string part;
  for (const char c : base::ToLower(host)) {
    if (c == '[' || c == ']') continue;
    part.push_back(c == '.' || c == ':' ? '-' : c);
  }
  if (part.size() > 64) part.resize(64);
  return "integrity-" + std::to_string(started_at.UnixNanos()) + "-" + part + "-" +
         HexLower(bytes);
}

std::string SafeID(std::string_view text) {
  const std::string lower = base::ToLower(text);
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(lower.data());
  auto left = static_cast<utf8proc_ssize_t>(lower.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) n = 1;
    const char c = static_cast<char>(*p);
    out.push_back(n == 1 && (base::IsAsciiLower(c) || base::IsAsciiDigit(c)) ? c : '_');
    p += n;
    left -= n;
  }
  const size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "resolver";
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

// Starts from an empty Check, so a field added to Check is lost from results until it is copied
// here with a limit.
Check SanitizeCheck(const Check& check) {
  Check out;
  out.id = TextRule(check.id, 128);
  out.label = TextRule(check.label, 128);
  out.status = TextRule(check.status, 64);
  out.detail = TextRule(check.detail, 2048);
  out.error = TextRule(check.error, 1024);
  out.duration_ms = check.duration_ms;
  out.addresses = SanitizeStringList(check.addresses, 32, 256);
  out.status_code = check.status_code;
  out.protocol = TextRule(check.protocol, 32);
  out.interface = TextRule(check.interface, 64);
  out.path = TextRule(check.path, 64);
  out.error_kind = TextRule(check.error_kind, 64);
  out.sni = TextRule(check.sni, 253);
  out.subject = TextRule(check.subject, 512);
  out.issuer = TextRule(check.issuer, 512);
  out.dns_names = SanitizeStringList(check.dns_names, 32, 253);
  return out;
}

Result SanitizeResult(const Result& result) {
  Result out;
  out.id = TruncateText(base::TrimSpace(result.id), 256);
  out.target = SanitizeURLValue(result.target);
  out.url = SanitizeURLValue(result.url);
  out.host = TextRule(result.host, 253);
  out.interface = TextRule(result.interface, 64);
  out.alternate_interface = TextRule(result.alternate_interface, 64);
  out.started_at = result.started_at;
  out.finished_at = result.finished_at;
  out.duration_ms = result.duration_ms;
  out.verdict = TextRule(result.verdict, 128);
  out.confidence = TextRule(result.confidence, 128);
  out.summary = TextRule(result.summary, 2048);
  // Rows beyond the 64th are dropped, keeping the earliest in run order. Verdict and evidence are
  // already settled by then.
  const size_t checks = std::min<size_t>(result.checks.size(), 64);
  out.checks.reserve(checks);
  for (size_t i = 0; i < checks; ++i) out.checks.push_back(SanitizeCheck(result.checks[i]));
  out.evidence = SanitizeStringList(result.evidence, 32, 2048);
  out.next_steps = SanitizeStringList(result.next_steps, 32, 2048);
  return out;
}

}  // namespace corvane::integrity
