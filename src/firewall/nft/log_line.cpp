// One kernel log line of a logging rule: its time, the rule id of its prefix and the
// packet fields, each value checked before it is kept.
#include <utf8proc.h>

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "base/netaddr/ip.h"
#include "base/text.h"
#include "firewall/nft/detail/text.h"
#include "firewall/nft/logs.h"

namespace corvane::nft {
namespace {

using std::chrono::hours;

// The trailing blank belongs to the prefix: what follows it directly is read as the rule id.
constexpr std::string_view kLogPrefix = "vantel ";
// These limits count characters, not bytes.
constexpr size_t kRawLineChars = 512;
constexpr size_t kInterfaceChars = 128;
constexpr size_t kProtocolChars = 16;

// Calls fn(code point) for each character; an invalid byte reads as U+FFFD.
template <typename Fn>
void ForEachRune(std::string_view text, Fn&& fn) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes, left, &cp);
    // Stepping one byte past an invalid one keeps the loop moving and resumes at the next possible
    // character. `fn` still gets the original byte, so a caller that copies text must replace it
    // itself.
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    fn(static_cast<char32_t>(cp),
       std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n)));
    bytes += n;
    left -= n;
  }
}

bool IsControl(char32_t cp) { return !detail::KeepLogCharacter(cp); }

std::string SanitizeLogID(std::string_view value) {
  value = base::TrimSpace(value);
  // An unfit id is refused whole rather than repaired, since a changed id could name another rule;
  // ParseLogLine then drops the line.
  if (value.empty() || value.size() > 64 || !base::IsAsciiAlnum(value[0])) return "";
  for (char c : value) {
    if (!base::IsAsciiAlnum(c) && c != '-' && c != '_' && c != '.') return "";
  }
  return std::string(value);
}

// All or nothing: a value with white space or a control character inside, or with more than
// `max_chars` characters, gives "" and is never cut to fit.
std::string SanitizeLogToken(std::string_view value, size_t max_chars) {
  value = base::TrimSpace(value);
  if (value.empty()) return "";
  size_t chars = 0;
  bool ok = true;
  ForEachRune(value, [&](char32_t cp, std::string_view) {
    ++chars;
    if (IsControl(cp) || base::IsUnicodeSpace(cp)) ok = false;
  });
  return ok && chars <= max_chars ? std::string(value) : "";
}

std::string SanitizeLogIP(std::string_view value) {
  auto addr = netaddr::ParseAddr(base::TrimSpace(value));
  // The address is written out from its parsed form, so the spelling in the log line does not
  // matter.
  return addr ? addr->String() : "";
}

// Kernel names such as "TCP" and "ICMPv6" become "tcp" and "icmpv6"; a bare protocol number passes
// too. An empty token skips the loop and stays empty.
std::string SanitizeProtocol(std::string_view value) {
  const std::string token = base::ToLower(SanitizeLogToken(value, kProtocolChars));
  for (char c : token) {
    if (!base::IsAsciiLower(c) && !base::IsAsciiDigit(c)) return "";
  }
  return token;
}

std::string SanitizeSmallNumber(std::string_view value) {
  value = base::TrimSpace(value);
  // Five digits at most, which also keeps the sum in SanitizeLogPort at 99999 or below, far from
  // overflow.
  if (value.empty() || value.size() > 5) return "";
  for (char c : value) {
    if (!base::IsAsciiDigit(c)) return "";
  }
  return std::string(value);
}

std::string SanitizeLogPort(std::string_view value) {
  std::string digits = SanitizeSmallNumber(value);
  if (digits.empty()) return "";
  int port = 0;
  for (char c : digits) port = port * 10 + (c - '0');
  // "0" and "65536" give "". The digits are returned as written, so "00080" keeps its zeros.
  return port >= 1 && port <= 65535 ? digits : "";
}

// Control characters removed (not replaced), runs of white space made one blank, the
// ends trimmed, cut to `max_chars` characters.
std::string SanitizeLogText(std::string_view value, size_t max_chars) {
  std::string kept;
  kept.reserve(value.size());
  // Control characters go before the split into fields, so a tab leaves no blank behind: "a\tb"
  // becomes "ab". An invalid byte is stored as the encoded U+FFFD, which keeps the result valid
  // UTF-8.
  ForEachRune(value, [&](char32_t cp, std::string_view bytes) {
    if (IsControl(cp)) return;
    kept.append(cp == 0xFFFD ? std::string_view("\xEF\xBF\xBD") : bytes);
  });
  std::string out;
  size_t chars = 0;
  for (std::string_view field : base::Fields(kept)) {
    if (!out.empty()) {
      // The blank between fields counts towards the limit: with a limit of 4, "ab  cd" becomes "ab
      // c".
      if (chars == max_chars) break;
      out += ' ';
      ++chars;
    }
    ForEachRune(field, [&](char32_t, std::string_view bytes) {
      // Whole characters are added or left out, so the cut never splits a multi-byte one.
      if (chars < max_chars) {
        out.append(bytes);
        ++chars;
      }
    });
  }
  return out;
}

// The payload after the first prefix, trimmed; empty without one.
std::string_view LogPayload(std::string_view line) {
  // The prefix may stand anywhere, because the time and whatever else the logger writes come
  // before it.
  const size_t at = line.find(kLogPrefix);
  if (at == std::string_view::npos) return {};
  return base::TrimSpace(line.substr(at + kLogPrefix.size()));
}

using KeyValues = std::map<std::string, std::string, std::less<>>;

// KEY=value fields: keys upper-cased, values stripped of quotes; a later key wins.
KeyValues ParseLogKeyValues(const std::vector<std::string_view>& fields) {
  KeyValues out;
  // Field 0 is the rule id, so the pairs start at 1. Words without "=", such as the flags SYN or
  // DF, are skipped.
  for (size_t i = 1; i < fields.size(); ++i) {
    const size_t eq = fields[i].find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = base::ToUpper(base::TrimSpace(fields[i].substr(0, eq)));
    std::string_view value = base::TrimSpace(fields[i].substr(eq + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\''))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    // An empty value is not stored and so does not replace an earlier one: "IN=eth0 IN=" keeps
    // eth0, and a lone "OUT=" reads as absent.
    if (key.empty() || value.empty()) continue;
    out.insert_or_assign(std::move(key), std::string(value));
  }
  return out;
}

// The result views the map's own string and is valid only while the map lives. A missing key and
// an empty value look the same to callers.
std::string_view Get(const KeyValues& kv, std::string_view key) {
  auto it = kv.find(key);
  return it == kv.end() ? std::string_view() : std::string_view(it->second);
}

// One non-empty field of the five is enough; ports or an ICMP type alone are not. This keeps out
// other messages that merely contain the prefix.
bool HasFirewallLogEvidence(const KeyValues& kv) {
  for (std::string_view key : {"IN", "OUT", "SRC", "DST", "PROTO"}) {
    if (!base::TrimSpace(Get(kv, key)).empty()) return true;
  }
  return false;
}

// "2024-05-06T07:08:09[.fraction]+0200" as RFC 3339 text with a colon in the offset.
std::optional<base::Time> ParseShortISO(std::string_view text) {
  // Six characters are the least that hold a digit and a five-character offset. An offset with a
  // colon fails here, as its last five characters start with a digit, but ParseLogTime has tried
  // RFC 3339 by then.
  if (text.size() < 6) return std::nullopt;
  const std::string_view zone = text.substr(text.size() - 5);
  if ((zone[0] != '+' && zone[0] != '-') || !base::IsAsciiDigit(text[text.size() - 6])) {
    return std::nullopt;
  }
  for (char c : zone.substr(1)) {
    if (!base::IsAsciiDigit(c)) return std::nullopt;
  }
  std::string rfc(text.substr(0, text.size() - 5));
  // "+0200" is put back as "+02", ":" and "00".
  rfc.append(zone.substr(0, 3)).append(":").append(zone.substr(3));
  auto t = base::ParseRFC3339(rfc);
  return t ? std::optional(*t) : std::nullopt;
}

// Digits of `text` from `pos`: at least `min`, at most `max`.
std::optional<int> Number(std::string_view text, size_t& pos, size_t min, size_t max) {
  size_t n = 0;
  int value = 0;
  while (pos + n < text.size() && n < max && base::IsAsciiDigit(text[pos + n])) {
    value = value * 10 + (text[pos + n] - '0');
    ++n;
  }
  // A digit left over after `max` refuses the number instead of splitting it: "123" with a maximum
  // of 2 gives nothing, not 12. `pos` moves only on success.
  if (n < min || (pos + n < text.size() && base::IsAsciiDigit(text[pos + n]))) return std::nullopt;
  pos += n;
  return value;
}

// "May 6 07:08:09": the month (English abbreviation, any case), the day (one or two
// digits), the time of day; taken as UTC in the reference's year. A day past the month's
// end rolls into the next month, as the calendar does.
std::optional<base::Time> ParseSyslogTime(std::string_view month_text, std::string_view day_text,
                                          std::string_view clock, base::Time reference) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (base::AsciiEqualFold(month_text, kMonths[i])) month = static_cast<int>(i) + 1;
  }
  size_t pos = 0;
  auto day = Number(day_text, pos, 1, 2);
  // The day must use up its whole field, so "6th" is refused.
  if (month == 0 || !day || pos != day_text.size() || *day < 1 || *day > 31) return std::nullopt;
  pos = 0;
  auto hour = Number(clock, pos, 1, 2);
  // The check also steps over the colon, leaving `pos` at the first digit of the next number.
  if (!hour || pos >= clock.size() || clock[pos++] != ':') return std::nullopt;
  auto minute = Number(clock, pos, 2, 2);
  if (!minute || pos >= clock.size() || clock[pos++] != ':') return std::nullopt;
  auto second = Number(clock, pos, 2, 2);
  if (!second || pos != clock.size() || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  auto first =
      base::Time::FromCivil(reference.ToCivil().year, month, 1, *hour, *minute, *second, 0, 0);
  if (!first) return std::nullopt;
  // Counting from the first of the month means 30 February 2023 is 1 February plus 29 days, 2
  // March.
  return first->Add(hours(24) * (*day - 1));
}

// Reads the time from the start of the whole line, not from the payload. The forms are tried in
// turn, and a line that fits none gets the reference time, so a bad time alone never loses an
// entry.
base::Time ParseLogTime(std::string_view line, base::Time reference) {
  const std::vector<std::string_view> fields = base::Fields(line);
  if (fields.empty()) return reference;
  if (auto t = base::ParseRFC3339(fields[0])) return t->UTC();
  if (auto t = ParseShortISO(fields[0])) return t->UTC();
  if (fields.size() > 2) {
    if (auto t = ParseSyslogTime(fields[0], fields[1], fields[2], reference)) return *t;
  }
  return reference;
}

}  // namespace

// The prefix, a valid rule id and one packet field are required, and a line lacking any of them
// gives nullopt. After that a bad value only empties its own field, and the rest of the entry is
// kept.
std::optional<LogEntry> ParseLogLine(std::string_view line, base::Time reference) {
  const std::string_view payload = LogPayload(line);
  if (payload.empty()) return std::nullopt;
  const std::vector<std::string_view> fields = base::Fields(payload);
  if (fields.size() < 2) return std::nullopt;
  std::string rule_id = SanitizeLogID(fields[0]);
  if (rule_id.empty()) return std::nullopt;
  const KeyValues kv = ParseLogKeyValues(fields);
  if (!HasFirewallLogEvidence(kv)) return std::nullopt;
  // Converted before the time is parsed, because ParseSyslogTime takes its year from here: 00:30
  // on 1 January at +02:00 still belongs to the old year in UTC.
  reference = reference.UTC();
  LogEntry entry{
      .at = ParseLogTime(line, reference),
      .rule_id = std::move(rule_id),
      .in_interface = SanitizeLogToken(Get(kv, "IN"), kInterfaceChars),
      .out_interface = SanitizeLogToken(Get(kv, "OUT"), kInterfaceChars),
      .source_ip = SanitizeLogIP(Get(kv, "SRC")),
      .destination_ip = SanitizeLogIP(Get(kv, "DST")),
      .protocol = SanitizeProtocol(Get(kv, "PROTO")),
      .source_port = SanitizeLogPort(Get(kv, "SPT")),
      .destination_port = SanitizeLogPort(Get(kv, "DPT")),
      .icmp_type = SanitizeSmallNumber(Get(kv, "TYPE")),
      .icmp_code = SanitizeSmallNumber(Get(kv, "CODE")),
      .raw_line = SanitizeLogText(line, kRawLineChars),
  };
  // A written time can itself parse to the zero time, which would read as no time at all.
  if (entry.at.IsZero()) entry.at = reference;
  return entry;
}

}  // namespace corvane::nft
