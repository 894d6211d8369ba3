// The query log's lines: query lines become records, result lines join them by serial.
#include <algorithm>
#include <array>
#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "dhcpdns/dnsmasq/detail/query_log_text.h"
#include "dhcpdns/dnsmasq/query_log.h"

namespace corvane::dnsmasq {
namespace {

using detail::AllDigits;
using detail::CleanTextInto;
using detail::SplitFields;

constexpr size_t kReadBuffer = size_t{64} << 10;
constexpr size_t kMaxLine = 4095;      // bytes without the line feed
constexpr size_t kHeldRecords = 5000;  // the latest query lines kept while reading
constexpr size_t kMaxFieldChars = 128;
constexpr size_t kMaxRawLineChars = 512;
// A cancelled context is noticed within this many lines; asking it costs a lock.
constexpr size_t kLinesPerContextCheck = 64;

// The rest of `text` from the first `needle` on, or a null view.
std::string_view Find(std::string_view text, std::string_view needle) {
  const size_t at = text.find(needle);
  return at == std::string_view::npos ? std::string_view() : text.substr(at);
}

// Where the first "dnsmasq" begins in `line`, or npos. The usual line has it right after
// a syslog stamp of 16 bytes, which is checked without a search.
size_t DnsmasqAt(std::string_view line) {
  constexpr size_t kStamp = 16;
  if (line.size() >= kStamp + 7 && line.compare(kStamp, 7, "dnsmasq") == 0 &&
      std::none_of(line.begin(), line.begin() + kStamp, [](char c) { return c == 'd'; })) {
    return kStamp;
  }
  return line.find("dnsmasq");
}

// What follows "dnsmasq" and the first ": " after it, trimmed.
std::string_view LogMessage(std::string_view line) {
  const size_t at = DnsmasqAt(line);
  if (at == std::string_view::npos) return base::TrimSpace(line);
  const std::string_view rest = line.substr(at);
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
};

// The query lines in log order, at most 5000 (the lines they come from begin at the
// 5000th-last query line), and which of them holds each serial.
class HeldRecords {
 public:
  HeldRecord& Next() {
    assert(records_.size() < kHeldRecords);
    return records_.emplace_back();
  }

  // Makes the newest record the one its serial names, taking the serial over from an
  // earlier one.
  void IndexNewest() {
    const std::string& serial = records_.back().entry.serial;
    if (!serial.empty()) by_serial_.insert_or_assign(serial, records_.size() - 1);
  }

  // The record of `serial`, or null.
  [[nodiscard]] HeldRecord* Find(std::string_view serial) {
    auto it = by_serial_.find(std::string(serial));
    return it == by_serial_.end() ? nullptr : &records_[it->second];
  }

  [[nodiscard]] std::vector<HeldRecord> Take() { return std::move(records_); }

 private:
  std::vector<HeldRecord> records_;
  std::unordered_map<std::string, size_t> by_serial_;
};

// The parts of a query line, pointing into it.
struct QueryLine {
  std::string_view serial;
  std::string_view type;
  std::string_view name;
  std::string_view client;
};

std::optional<QueryLine> SplitQueryLine(std::string_view message) {
  const std::string_view query = Find(message, "query[");
  if (query.data() == nullptr) return std::nullopt;
  const size_t close = query.find(']', 6);
  if (close == std::string_view::npos) return std::nullopt;
  QueryLine q;
  std::array<std::string_view, 1> first{};
  const std::string_view before = message.substr(0, message.size() - query.size());
  if (SplitFields(before, first) == 1 && AllDigits(first[0])) q.serial = first[0];
  q.type = base::TrimSpace(query.substr(6, close - 6));
  const std::string_view rest = base::TrimSpace(query.substr(close + 1));
  const std::string_view from = Find(rest, " from ");
  if (from.data() == nullptr) return std::nullopt;
  q.name = rest.substr(0, rest.size() - from.size());
  q.client = from.substr(6);
  return q;
}

// Records a query line; false when the line is none.
bool TakeQueryLine(std::string_view line, std::string_view message, HeldRecords& held,
                   std::string& name) {
  const std::optional<QueryLine> q = SplitQueryLine(message);
  if (!q) return false;
  detail::SanitizeName(q->name, name);
  if (name.empty()) return false;
  std::optional<netaddr::Addr> client = detail::ParseClient(q->client);
  if (!client) return false;
  HeldRecord& record = held.Next();
  QueryLogEntry& e = record.entry;
  e.name.swap(name);
  CleanTextInto(q->serial, kMaxFieldChars, e.serial);
  CleanTextInto(base::ToUpper(q->type), kMaxFieldChars, e.type);
  e.action.assign("query");
  record.client = std::move(*client);
  record.line.assign(line);
  held.IndexNewest();
  return true;
}

// The verbs of result lines.
constexpr std::array<std::string_view, 4> kVerbs = {"reply", "cached", "config", "forwarded"};

// Joins a result line, "<serial> <requestor> <verb> <name> is|to <value...>", to the latest
// query of its serial when both name the same.
void TakeResultLine(std::string_view message, HeldRecords& held, std::string& name) {
  std::array<std::string_view, 6> f{};
  const size_t count = SplitFields(message, f);
  if (count < 4 || !AllDigits(f[0])) return;
  // An answer from a hosts file names the file: the DNS hosts the router wrote there are as
  // much its configuration as the lines of its main text.
  const std::string_view said = f[2].starts_with('/') ? "config" : f[2];
  const auto verb = std::ranges::find_if(
      kVerbs, [&](std::string_view v) { return base::AsciiEqualFold(said, v); });
  if (verb == kVerbs.end()) return;
  HeldRecord* record = held.Find(f[0]);
  if (record == nullptr) return;
  QueryLogEntry& e = record->entry;
  // A name the record holds already is clean: the usual case needs no cleaning.
  if (f[3] != e.name) {
    detail::SanitizeName(f[3], name);
    if (name.empty() || (!e.name.empty() && e.name != name)) return;
  }
  e.action.assign(*verb);
  e.result.assign(*verb);
  if (count < 6) return;
  if (*verb == "forwarded") {
    if (f[4] == "to") {
      CleanTextInto(f[5], kMaxFieldChars, name);
      if (!name.empty()) e.resolver.swap(name);
    }
  } else if (f[4] == "is") {
    // The sixth field and every later one.
    detail::CleanFieldsInto(message.substr(static_cast<size_t>(f[5].data() - message.data())),
                            kMaxFieldChars, name);
    if (!name.empty()) e.answer.swap(name);
  }
}

// Whether TakeQueryLine would take the line, without taking it.
bool IsQueryLine(std::string_view message, std::string& name) {
  const std::optional<QueryLine> q = SplitQueryLine(message);
  if (!q) return false;
  detail::SanitizeName(q->name, name);
  return !name.empty() && detail::ParseClient(q->client).has_value();
}

// Only these lines can be query lines.
bool MayBeQueryLine(std::string_view message) { return message.find("query[") != message.npos; }

// Every result line starts with its serial.
bool MayBeResultLine(std::string_view message) {
  return !message.empty() && base::IsAsciiDigit(message.front());
}

// The lines that can still change what is returned: those from the 5000th-last query line
// on. A result line before it can only join a query that leaves the window before the end,
// and the lines after it join the same queries whether or not the earlier lines were read,
// so only these are parsed whole, once the log has been read. Whether a line is a query
// line is settled only when lines are to be dropped, from the newest back, so that most
// lines of a long log are copied once and never parsed.
class PendingLines {
 public:
  void Add(std::string_view line, bool may_be_query) {
    if (may_be_query) candidates_.push_back({.line = starts_.size()});
    starts_.push_back(bytes_.size());
    bytes_.append(line);
    if (candidates_.size() >= trim_at_) Trim();
  }

  // Calls `fn` with each line that can still matter, in log order.
  template <typename Fn>
  void ForEach(Fn&& fn) {
    Trim();
    for (size_t i = 0; i < starts_.size(); ++i) fn(Line(i));
  }

 private:
  enum class Verdict : uint8_t { kUnknown, kQuery, kOther };
  struct Candidate {
    size_t line = 0;
    Verdict verdict = Verdict::kUnknown;
  };

  [[nodiscard]] std::string_view Line(size_t i) const {
    const size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
    return std::string_view(bytes_).substr(starts_[i], end - starts_[i]);
  }

  // Drops the lines before the 5000th-last query line. While reading, this waits until the
  // candidates have grown well past what stays, as what stays is moved.
  void Trim() {
    size_t queries = 0;
    size_t keep_from = candidates_.size();
    while (keep_from > 0 && queries < kHeldRecords) {
      Candidate& c = candidates_[--keep_from];
      if (c.verdict == Verdict::kUnknown) {
        c.verdict =
            IsQueryLine(LogMessage(Line(c.line)), name_) ? Verdict::kQuery : Verdict::kOther;
      }
      if (c.verdict == Verdict::kQuery) ++queries;
    }
    if (queries < kHeldRecords) {
      trim_at_ = 2 * candidates_.size();
      return;
    }
    const size_t first = candidates_[keep_from].line;
    const size_t offset = starts_[first];
    bytes_.erase(0, offset);
    starts_.erase(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(first));
    for (size_t& start : starts_) start -= offset;
    candidates_.erase(candidates_.begin(),
                      candidates_.begin() + static_cast<std::ptrdiff_t>(keep_from));
    for (Candidate& c : candidates_) c.line -= first;
    trim_at_ = candidates_.size() + kTrimEvery;
  }

  static constexpr size_t kTrimEvery = 8 * kHeldRecords;
  std::string bytes_;                  // the lines back to back
  std::vector<size_t> starts_;         // where each line begins in bytes_
  std::vector<Candidate> candidates_;  // the lines that hold "query["
  size_t trim_at_ = kTrimEvery;
  std::string name_;
};

int EffectiveLimit(int limit) {
  return limit >= 1 && limit <= kMaxQueryLogEntries ? limit : kMaxQueryLogEntries;
}

}  // namespace

std::expected<std::vector<QueryLogEntry>, base::Error> ParseQueryLog(const base::Context& ctx,
                                                                     base::ByteReader& text,
                                                                     int limit,
                                                                     base::Time reference) {
  base::LineScanner lines(text, kReadBuffer, kMaxLine);
  PendingLines pending;
  std::string scratch;
  for (size_t n = 0;; ++n) {
    if (n % kLinesPerContextCheck == 0) {
      if (auto err = ctx.Err()) return std::unexpected(*err);
    }
    auto line = lines.Next();
    if (!line) return std::unexpected(base::Errorf("read dns query log: %w", line.error()));
    if (!*line) break;
    const std::string_view message = LogMessage(**line);
    const bool may_be_query = MayBeQueryLine(message);
    if (may_be_query || MayBeResultLine(message)) pending.Add(**line, may_be_query);
  }

  HeldRecords held;
  pending.ForEach([&](std::string_view line) {
    const std::string_view message = LogMessage(line);
    if (!TakeQueryLine(line, message, held, scratch)) TakeResultLine(message, held, scratch);
  });
  std::vector<HeldRecord> records = held.Take();
  for (HeldRecord& r : records) r.entry.at = detail::ParseSyslogTime(r.line, reference);
  std::ranges::stable_sort(records, [](const HeldRecord& a, const HeldRecord& b) {
    return a.entry.at.After(b.entry.at);
  });
  const size_t keep = std::min(records.size(), static_cast<size_t>(EffectiveLimit(limit)));
  std::vector<QueryLogEntry> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    QueryLogEntry& e = records[i].entry;
    e.client = records[i].client.String();
    CleanTextInto(records[i].line, kMaxRawLineChars, e.raw_line);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace corvane::dnsmasq
