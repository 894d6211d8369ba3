// The query log's lines: query lines become records, result lines join them by serial.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "dhcpdns/dnsmasq/query_log.h"

namespace corvane::dnsmasq {
namespace {

constexpr size_t kReadBuffer = size_t{64} << 10;
constexpr size_t kMaxLine = 4095;      // bytes without the line feed
constexpr size_t kHeldRecords = 5000;  // the latest query lines kept while reading
constexpr size_t kMaxNameChars = 253;
constexpr size_t kMaxFieldChars = 128;
constexpr size_t kMaxRawLineChars = 512;

bool IsAscii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Up to N white-space separated fields of `text` into `out`; the number of all fields.
template <size_t N>
size_t SplitFields(std::string_view text, std::array<std::string_view, N>& out) {
  if (!IsAscii(text)) {
    const std::vector<std::string_view> fields = base::Fields(text);
    std::copy_n(fields.begin(), std::min(fields.size(), N), out.begin());
    return fields.size();
  }
  size_t total = 0;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && IsAsciiSpace(text[i])) ++i;
    if (i == text.size()) break;
    const size_t start = i;
    while (i < text.size() && !IsAsciiSpace(text[i])) ++i;
    if (total < N) out[total] = text.substr(start, i - start);
    ++total;
  }
  return total;
}

// The fields of `text` joined by single spaces.
std::string JoinFields(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view piece : base::Fields(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, base::IsAsciiDigit);
}

// A C0 or C1 control character at `i` (U+0000 to U+001F, U+007F to U+009F); its length.
size_t ControlAt(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

// `text` trimmed, control characters removed, runs of white space as one space, cut to
// `max` code points (0 or less: nothing), into `out`.
void CleanTextInto(std::string_view text, int64_t max, std::string& out) {
  out.clear();
  if (max <= 0) return;
  text = base::TrimSpace(text);
  // Printable ASCII without spaces, what nearly every value is, needs no more than the cut.
  if (std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7F; })) {
    out.assign(text.substr(0, static_cast<size_t>(max)));
    return;
  }
  std::string kept;
  kept.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = ControlAt(text, i); n > 0) {
      i += n;
      continue;
    }
    kept.push_back(text[i++]);
  }
  out = JoinFields(kept);
  if (out.size() > static_cast<size_t>(max))
    out = base::TruncateRunes(out, static_cast<size_t>(max));
}

std::string CleanText(std::string_view text, int64_t max) {
  std::string out;
  CleanTextInto(text, max, out);
  return out;
}

// Lower case, without surrounding white space and dots; empty when nothing is left, when
// longer than 253 characters, or holding a control character, white space, '/' or '\'.
void SanitizeName(std::string_view raw, std::string& out) {
  out.clear();
  std::string_view name = base::TrimSpace(raw);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return;
  if (IsAscii(name)) {
    if (name.size() > kMaxNameChars) return;
    for (char c : name) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '/' || c == '\\') return;
    }
    out.resize(name.size());
    std::ranges::transform(name, out.begin(), base::AsciiToLower);
    return;
  }
  std::string lower = base::ToLower(name);
  if (base::CountRunes(lower) > kMaxNameChars || base::Fields(lower).size() != 1) return;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (ControlAt(lower, i) > 0 || lower[i] == '/' || lower[i] == '\\') return;
  }
  out = std::move(lower);
}

// The client's address without brackets, or nothing when it does not parse.
std::optional<netaddr::Addr> ParseClient(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  auto addr = netaddr::ParseAddr(text);
  if (!addr) return std::nullopt;
  return std::move(*addr);
}

// What follows "dnsmasq" and the first ": " after it, trimmed.
std::string_view LogMessage(std::string_view line) {
  const size_t at = line.find("dnsmasq");
  if (at == std::string_view::npos) return base::TrimSpace(line);
  std::string_view rest = line.substr(at);
  const size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return base::TrimSpace(rest);
  return base::TrimSpace(rest.substr(colon + 2));
}

// One record while reading: its line, kept for the time stamp and the raw text that only
// the records returned need, and the client's address, written out only for those.
struct HeldRecord {
  QueryLogEntry entry;
  netaddr::Addr client;
  std::string line;
  uint64_t sequence = 0;
};

// The parts of a query line, pointing into it.
struct QueryLine {
  std::string_view serial;
  std::string_view type;
  std::string_view name;
  std::string_view client;
};

std::optional<QueryLine> SplitQueryLine(std::string_view message) {
  const size_t open = message.find("query[");
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = message.find(']', open + 6);
  if (close == std::string_view::npos) return std::nullopt;
  QueryLine q;
  std::array<std::string_view, 1> first{};
  if (SplitFields(message.substr(0, open), first) > 0 && AllDigits(first[0])) q.serial = first[0];
  q.type = base::TrimSpace(message.substr(open + 6, close - open - 6));
  const std::string_view rest = base::TrimSpace(message.substr(close + 1));
  const size_t from = rest.find(" from ");
  if (from == std::string_view::npos) return std::nullopt;
  q.name = rest.substr(0, from);
  q.client = rest.substr(from + 6);
  return q;
}

// The verbs of result lines, and what their value is.
enum class Verb { kNone, kReply, kCached, kConfig, kForwarded };

Verb ParseVerb(std::string_view word) {
  if (base::AsciiEqualFold(word, "reply")) return Verb::kReply;
  if (base::AsciiEqualFold(word, "cached")) return Verb::kCached;
  if (base::AsciiEqualFold(word, "config")) return Verb::kConfig;
  if (base::AsciiEqualFold(word, "forwarded")) return Verb::kForwarded;
  return Verb::kNone;
}

std::string_view VerbText(Verb verb) {
  switch (verb) {
    case Verb::kReply:
      return "reply";
    case Verb::kCached:
      return "cached";
    case Verb::kConfig:
      return "config";
    case Verb::kForwarded:
      return "forwarded";
    case Verb::kNone:
      break;
  }
  return {};
}

// A result line: "<serial> <requestor> <verb> <name> is|to <value...>".
struct ResultLine {
  std::string_view serial;
  Verb verb = Verb::kNone;
  std::string_view name;
  std::string value;  // the answer or the resolver, cleaned; may be empty
};

bool SplitResultLine(std::string_view message, ResultLine& r) {
  std::array<std::string_view, 6> fields{};
  const size_t total = SplitFields(message, fields);
  if (total < 4 || !AllDigits(fields[0])) return false;
  r.verb = ParseVerb(fields[2]);
  if (r.verb == Verb::kNone) return false;
  r.serial = fields[0];
  r.name = fields[3];
  r.value.clear();
  if (total < 6) return true;
  if (r.verb == Verb::kForwarded) {
    if (fields[4] == "to") CleanTextInto(fields[5], kMaxFieldChars, r.value);
  } else if (fields[4] == "is") {
    // The sixth field and every later one.
    const auto start = static_cast<size_t>(fields[5].data() - message.data());
    CleanTextInto(JoinFields(message.substr(start)), kMaxFieldChars, r.value);
  }
  return true;
}

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

// 1 to `max` digits making all of `text`, or -1.
int SmallNumber(std::string_view text, size_t min, size_t max) {
  if (text.size() < min || text.size() > max) return -1;
  int value = 0;
  for (char c : text) {
    if (!base::IsAsciiDigit(c)) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The classic syslog stamp at the start of `line` ("Jun 10 12:00:01", the month in any
// case) in the reference's year and zone, in UTC; the reference itself when there is none.
// February 29 of a common year is March 1, as the calendar rolls it.
base::Time ParseSyslogTime(std::string_view line, base::Time reference) {
  std::array<std::string_view, 3> f{};
  if (SplitFields(line, f) < 3) return reference.UTC();
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (base::AsciiEqualFold(f[0], kMonths[i])) month = static_cast<int>(i) + 1;
  }
  static constexpr std::array<int, 12> kLongestMonth = {31, 29, 31, 30, 31, 30,
                                                        31, 31, 30, 31, 30, 31};
  const int day = SmallNumber(f[1], 1, 2);
  const size_t first_colon = f[2].find(':');
  const size_t second_colon = f[2].find(':', first_colon + 1);
  if (month == 0 || day < 1 || day > kLongestMonth[static_cast<size_t>(month - 1)] ||
      first_colon == std::string_view::npos || second_colon == std::string_view::npos) {
    return reference.UTC();
  }
  const int hour = SmallNumber(f[2].substr(0, first_colon), 1, 2);
  const int minute =
      SmallNumber(f[2].substr(first_colon + 1, second_colon - first_colon - 1), 2, 2);
  const int second = SmallNumber(f[2].substr(second_colon + 1), 2, 2);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return reference.UTC();
  }
  auto first = base::Time::FromCivil(reference.ToCivil().year, month, 1, hour, minute, second, 0,
                                     reference.OffsetSeconds());
  if (!first) return reference.UTC();
  return first->Add(std::chrono::hours(24) * (day - 1)).UTC();
}

struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The latest query lines in log order, and which of them holds each serial.
class HeldRecords {
 public:
  // The slot for the next query line; the record it replaces leaves the index.
  HeldRecord& Next() {
    const uint64_t sequence = next_++;
    if (records_.size() < kHeldRecords) {
      HeldRecord& fresh = records_.emplace_back();
      fresh.sequence = sequence;
      return fresh;
    }
    HeldRecord& slot = records_[sequence % kHeldRecords];
    if (!slot.entry.serial.empty()) {
      auto it = by_serial_.find(std::string_view(slot.entry.serial));
      if (it != by_serial_.end() && it->second == slot.sequence) by_serial_.erase(it);
    }
    slot.sequence = sequence;
    return slot;
  }

  // Makes `record` the one its serial names, taking the serial over from an earlier one.
  void Index(const HeldRecord& record) {
    if (record.entry.serial.empty()) return;
    auto it = by_serial_.find(std::string_view(record.entry.serial));
    if (it != by_serial_.end()) {
      it->second = record.sequence;
    } else {
      by_serial_.emplace(record.entry.serial, record.sequence);
    }
  }

  // The record of `serial`, or null.
  HeldRecord* Find(std::string_view serial) {
    auto it = by_serial_.find(serial);
    if (it == by_serial_.end()) return nullptr;
    return &records_[it->second % kHeldRecords];
  }

  // The records in log order; nothing is held afterwards.
  std::vector<HeldRecord> Take() {
    if (records_.size() == kHeldRecords) {
      const auto oldest = static_cast<std::ptrdiff_t>(next_ % kHeldRecords);
      std::rotate(records_.begin(), records_.begin() + oldest, records_.end());
    }
    by_serial_.clear();
    return std::move(records_);
  }

 private:
  std::vector<HeldRecord> records_;
  std::unordered_map<std::string, uint64_t, TransparentHash, std::equal_to<>> by_serial_;
  uint64_t next_ = 0;
};

// Records a query line; false when the line is none.
bool TakeQueryLine(std::string_view line, std::string_view message, HeldRecords& held,
                   std::string& name) {
  const std::optional<QueryLine> q = SplitQueryLine(message);
  if (!q) return false;
  SanitizeName(q->name, name);
  if (name.empty()) return false;
  std::optional<netaddr::Addr> client = ParseClient(q->client);
  if (!client) return false;
  HeldRecord& record = held.Next();
  QueryLogEntry& e = record.entry;
  e.name.swap(name);
  CleanTextInto(q->serial, kMaxFieldChars, e.serial);
  if (IsAscii(q->type)) {
    CleanTextInto(q->type, kMaxFieldChars, e.type);
    std::ranges::transform(e.type, e.type.begin(), [](char c) {
      return base::IsAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
    });
  } else {
    CleanTextInto(base::ToUpper(q->type), kMaxFieldChars, e.type);
  }
  e.action.assign("query");
  e.result.clear();
  e.answer.clear();
  e.resolver.clear();
  record.client = std::move(*client);
  record.line.assign(line);
  held.Index(record);
  return true;
}

// Joins a result line to the latest query of its serial.
void TakeResultLine(std::string_view message, HeldRecords& held, ResultLine& r, std::string& name) {
  if (!SplitResultLine(message, r)) return;
  SanitizeName(r.name, name);
  if (name.empty()) return;
  HeldRecord* record = held.Find(r.serial);
  if (record == nullptr) return;
  QueryLogEntry& e = record->entry;
  if (!e.name.empty() && e.name != name) return;
  e.action.assign(VerbText(r.verb));
  e.result.assign(VerbText(r.verb));
  if (r.value.empty()) return;
  if (r.verb == Verb::kForwarded) {
    e.resolver = r.value;
  } else {
    e.answer = r.value;
  }
}

int EffectiveLimit(int limit) {
  return limit >= 1 && limit <= kMaxQueryLogEntries ? limit : kMaxQueryLogEntries;
}

}  // namespace

std::expected<std::vector<QueryLogEntry>, base::Error> ParseQueryLog(const base::Context& ctx,
                                                                     base::ByteReader& text,
                                                                     int limit,
                                                                     base::Time reference) {
  base::LineScanner lines(text, kReadBuffer, kMaxLine);
  HeldRecords held;
  std::string name;
  ResultLine result;
  while (true) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    auto line = lines.Next();
    if (!line) return std::unexpected(base::Errorf("read dns query log: %w", line.error()));
    if (!*line) break;
    const std::string_view message = LogMessage(**line);
    if (!TakeQueryLine(**line, message, held, name)) TakeResultLine(message, held, result, name);
  }

  std::vector<HeldRecord> records = held.Take();
  for (HeldRecord& r : records) r.entry.at = ParseSyslogTime(r.line, reference);
  std::ranges::stable_sort(records, [](const HeldRecord& a, const HeldRecord& b) {
    return a.entry.at.After(b.entry.at);
  });
  const size_t keep = std::min(records.size(), static_cast<size_t>(EffectiveLimit(limit)));
  std::vector<QueryLogEntry> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    QueryLogEntry& e = records[i].entry;
    e.client = records[i].client.String();
    e.raw_line = CleanText(records[i].line, kMaxRawLineChars);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace corvane::dnsmasq
