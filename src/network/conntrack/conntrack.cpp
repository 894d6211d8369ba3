/*
 * Reads the kernel's connection tracking table and turns it into a report with a status and
 * reasons. OSReader::ListReport takes the first table file that exists, or else runs the conntrack
 * command; either way the rows reach ParseReaderReport through a LineSource, and ParseLine turns
 * each into an Entry. EnrichReport then adds the table's count and capacity. FinalizeReport comes
 * last, because it derives the status from what the earlier steps left in the report.
 */
#include "network/conntrack/conntrack.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "host/executil/process_runner.h"

namespace corvane::conntrack {
namespace {

constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kReadChunk = 64 << 10;
// What the command may print; more means a table too large to read this way.
constexpr size_t kMaxCommandOutput = 16 << 20;

std::string ErrnoText(int err) { return base::AsciiLower(strerrordesc_np(err)); }

bool IsDecimal(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, base::IsAsciiDigit);
}

// Takes digits only, so "", "+5" and "-1" give no value even for a signed T, and a number too
// large for T gives none instead of wrapping.
template <typename T>
std::optional<T> ParseUnsigned(std::string_view text) {
  if (!IsDecimal(text)) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Lines of a descriptor, each at most kMaxLine bytes.
class FdLines {
 public:
  // Borrows fd: the caller opens it and closes it once reading is done.
  explicit FdLines(int fd) : fd_(fd) {}
  // Yields one line, nullopt at the end, or an error. The view points into buf_ and is valid only
  // until the next call, which may erase or grow the buffer.
  std::expected<std::optional<std::string_view>, base::Error> Next() {
    for (;;) {
      const size_t nl = buf_.find('\n', start_);
      if (nl != std::string::npos) {
        std::string_view line(buf_.data() + start_, nl - start_);
        start_ = nl + 1;
        if (line.size() > kMaxLine) return TooLong();
        return line;
      }
      // No newline yet and already over the limit, so reading stops here instead of letting the
      // buffer grow with the line. The unfinished line can pass kMaxLine by one chunk at most.
      if (buf_.size() - start_ > kMaxLine) return TooLong();
      if (eof_) {
        if (start_ >= buf_.size()) return std::nullopt;
        // The last line may lack its newline. Moving start_ to the end makes the next call return
        // nullopt.
        std::string_view line(buf_.data() + start_, buf_.size() - start_);
        start_ = buf_.size();
        return line;
      }
      // Keeps only the unfinished line, so the buffer does not collect the whole table.
      buf_.erase(0, start_);
      start_ = 0;
      ssize_t n = 0;
      do {
        n = ::read(fd_, chunk_.data(), chunk_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return std::unexpected(base::Error("read conntrack table: " + ErrnoText(errno)));
      buf_.append(chunk_.data(), static_cast<size_t>(n));
      if (n == 0) eof_ = true;
    }
  }

 private:
  static std::unexpected<base::Error> TooLong() {
    return std::unexpected(base::Errorf("conntrack line exceeds %d bytes", kMaxLine));
  }
  int fd_;
  std::array<char, kReadChunk> chunk_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

// Feeds text already in memory to the same parser. The text must outlive the returned function,
// which holds only a view. The position sits in shared pointers, so copies of the function advance
// together. A final newline adds no empty line: "a\nb\n" gives a, then b, then the end.
LineSource TextLines(std::string_view text) {
  auto rest = std::make_shared<std::string_view>(text);
  auto done = std::make_shared<bool>(text.empty());
  return [rest, done]() -> std::expected<std::optional<std::string_view>, base::Error> {
    if (*done) return std::nullopt;
    const size_t nl = rest->find('\n');
    std::string_view line = rest->substr(0, nl);
    if (nl == std::string_view::npos) {
      *done = true;
    } else {
      rest->remove_prefix(nl + 1);
      if (rest->empty()) *done = true;
    }
    if (line.size() > kMaxLine) {
      return std::unexpected(base::Errorf("conntrack line exceeds %d bytes", kMaxLine));
    }
    return line;
  };
}

std::optional<int64_t> ReadNumberFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 64> buf{};
  ssize_t n = 0;
  do {
    n = ::read(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return ParseUnsigned<int64_t>(base::TrimSpace(std::string_view(buf.data(), static_cast<size_t>(n))));
}

// The first two values of one key: the original and the reply direction. Later ones are
// ignored.
template <typename T>
struct Pair {
  std::array<T, 2> values{};
  size_t count = 0;
  void push_back(T v) {
    if (count < 2) values[count] = std::move(v);
    ++count;
  }
  void emplace_back(std::string_view v) { push_back(T(v)); }
  [[nodiscard]] bool empty() const { return count == 0; }
};

struct Tuple {
  Pair<std::string> src, dst;
  Pair<int64_t> sport, dport;
  Pair<uint64_t> packets, bytes;
};

template <typename T>
T Nth(const Pair<T>& pair, size_t i) {
  // A direction or counter the row did not have reads as the default, 0 or an empty string.
  return pair.values[i];
}

Flow FlowAt(const Tuple& t, size_t i) {
  return Flow{.source = Nth(t.src, i),
              .destination = Nth(t.dst, i),
              .source_port = Nth(t.sport, i),
              .destination_port = Nth(t.dport, i),
              .packets = Nth(t.packets, i),
              .bytes = Nth(t.bytes, i)};
}

std::string FamilyOf(std::string_view address) {
  auto addr = netaddr::ParseAddr(address);
  if (!addr) return "";
  return addr->Is4() ? "ipv4" : "ipv6";
}

}  // namespace

// Zero or less means 500 and the ceiling is 5000: 0 gives 500, 200 stays 200, 9000 gives 5000.
int64_t EffectiveLimit(int64_t limit) {
  if (limit <= 0) return 500;
  return std::min<int64_t>(limit, 5000);
}

// Hashes family, protocol and the addresses and ports of both directions, but no counters, state
// or timeout, so a flow keeps its id while those change. The bars keep neighbouring ports apart:
// without them 1 and 23 would read the same as 12 and 3.
std::string EntryID(const Entry& e) {
  const std::string key = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", e.family, e.protocol,
                                      e.original.source, e.original.destination,
                                      e.original.source_port, e.original.destination_port,
                                      e.reply.source, e.reply.destination, e.reply.source_port,
                                      e.reply.destination_port);
  // 64-bit FNV-1a: xor in the byte, then multiply, with unsigned wrap-around. The cast keeps bytes
  // above 0x7f from being sign-extended.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : key) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

std::optional<Entry> ParseLine(std::string_view line) {
  const std::vector<std::string_view> fields = base::Fields(line);
  if (fields.size() < 3) return std::nullopt;
  Entry e;
  size_t next = 0;
  const auto no_eq = [](std::string_view f) { return f.find('=') == std::string_view::npos; };
  // The long layout, as in "ipv4 2 tcp 6 431999 ESTABLISHED src=...", with the timeout in the
  // fifth field. The short one starts at the protocol, "tcp 6 431999 ESTABLISHED src=...", and
  // fails this test because its fourth field is no number.
  if (fields.size() >= 5 && IsDecimal(fields[1]) && IsDecimal(fields[3]) && IsDecimal(fields[4]) &&
      no_eq(fields[2])) {
    e.family = std::string(fields[0]);
    e.protocol = base::AsciiLower(fields[2]);
    e.timeout_seconds = ParseUnsigned<int64_t>(fields[4]).value_or(0);
    next = 5;
  } else if (IsDecimal(fields[1]) && IsDecimal(fields[2]) && no_eq(fields[0])) {
    e.protocol = base::AsciiLower(fields[0]);
    e.timeout_seconds = ParseUnsigned<int64_t>(fields[2]).value_or(0);
    e.family = "unknown";
    next = 3;
  } else {
    return std::nullopt;
  }
  // The state is optional: a udp row goes straight on to src=... or a bracketed flag, and neither
  // may be taken for a state.
  if (next < fields.size() && no_eq(fields[next]) && !fields[next].starts_with('[')) {
    e.state = std::string(fields[next++]);
  }
  Tuple t;
  bool unreplied = false;
  for (size_t i = next; i < fields.size(); ++i) {
    const std::string_view f = fields[i];
    if (f == "[UNREPLIED]") {
      unreplied = true;
    } else if (f == "[SEEN_REPLY]") {
      e.seen_reply = true;
    } else if (f == "[ASSURED]") {
      e.assured = true;
    }
    const size_t eq = f.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = f.substr(0, eq);
    const std::string_view value = f.substr(eq + 1);
    // The first src belongs to the original direction and the second to the reply, so the order
    // within the row decides where a value goes.
    if (key == "src") {
      t.src.emplace_back(value);
    } else if (key == "dst") {
      t.dst.emplace_back(value);
    } else if (key == "sport" || key == "dport") {
      if (auto port = ParseUnsigned<int64_t>(value)) (key == "sport" ? t.sport : t.dport).push_back(*port);
    } else if (key == "packets" || key == "bytes") {
      if (auto n = ParseUnsigned<uint64_t>(value)) (key == "packets" ? t.packets : t.bytes).push_back(*n);
    }
  }
  if (t.src.empty() || t.dst.empty()) return std::nullopt;
  e.original = FlowAt(t, 0);
  e.reply = FlowAt(t, 1);
  // The short layout names no family, so it is taken from the source address, or from the
  // destination if that does not parse. This has to come before EntryID, which hashes the family.
  if (e.family == "unknown") {
    std::string family = FamilyOf(e.original.source);
    if (family.empty()) family = FamilyOf(e.original.destination);
    if (!family.empty()) e.family = family;
  }
  // A row can list the reply direction before any reply has arrived, so its presence counts only
  // without the [UNREPLIED] mark.
  if (!unreplied && !e.reply.source.empty() && !e.reply.destination.empty()) e.seen_reply = true;
  e.id = EntryID(e);
  return e;
}

std::expected<ParsedLines, base::Error> ParseReaderReport(const base::Context& ctx,
                                                          const LineSource& lines, int64_t limit) {
  const auto max = static_cast<size_t>(EffectiveLimit(limit));
  ParsedLines out;
  out.entries.reserve(std::min<size_t>(max, 1024));
  for (;;) {
    // Checked for each line, so a cancelled read ends in an error and the rows parsed so far are
    // dropped.
    if (auto err = ctx.Err()) return std::unexpected(*err);
    auto line = lines();
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    const std::string_view text = base::TrimSpace(**line);
    if (text.empty() || text.starts_with("conntrack v") ||
        text.ends_with("flow entries have been shown.")) {
      continue;
    }
    // Tested only when a further row turns up, so exactly max rows is a complete list and one more
    // marks it as sampled. Rows that fail to parse do not use up the limit.
    if (out.entries.size() >= max) {
      out.sampled = true;
      break;
    }
    if (auto entry = ParseLine(text)) {
      out.entries.push_back(std::move(*entry));
    } else {
      ++out.parse_warnings;
    }
  }
  return out;
}

void EnrichReport(const base::Context& ctx, Report& report, const std::string& count_path,
                  const std::string& max_path) {
  std::optional<int64_t> count;
  std::optional<int64_t> capacity;
  if (!count_path.empty() && !ctx.Err()) count = ReadNumberFile(count_path);
  if (!max_path.empty() && !ctx.Err()) capacity = ReadNumberFile(max_path);
  if (count) {
    report.table_count = *count;
    if (static_cast<int64_t>(report.entries.size()) < *count) report.sampled = true;
  }
  if (capacity) report.table_max = *capacity;
  // A capacity of zero or an unreadable file leaves the percentage alone. 200 of 250 gives 80.0,
  // the point at which FinalizeReport calls the table full.
  if (count && capacity && *capacity > 0) {
    report.table_usage_percent = static_cast<double>(*count) * 100.0 / static_cast<double>(*capacity);
  }
}

void FinalizeReport(Report& r) {
  // ListReport starts with "unavailable", so having no reasons by now means the read worked. This
  // must run before the lines below add reasons of their own.
  if (r.status == "unavailable" && r.reasons.empty()) r.status = "ok";
  const bool full = r.table_usage_percent >= 80;
  if (r.status != "unavailable" && (r.parse_warnings > 0 || r.sampled || full)) r.status = "warning";
  if (r.parse_warnings > 0) {
    r.reasons.push_back(base::Sprintf("%d conntrack rows could not be parsed", r.parse_warnings));
  }
  if (r.sampled) {
    r.reasons.push_back(base::Sprintf("state table entries are limited to %d rows", r.limit));
  }
  if (full) r.reasons.push_back(fmt::format("conntrack table is {:.1f}% full", r.table_usage_percent));
  std::vector<std::string> unique;
  std::set<std::string, std::less<>> seen;
  for (const std::string& reason : r.reasons) {
    std::string trimmed(base::TrimSpace(reason));
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    unique.push_back(std::move(trimmed));
  }
  r.reasons = std::move(unique);
}

std::expected<std::vector<Entry>, base::Error> OSReader::List(const base::Context& ctx,
                                                              int64_t limit) {
  // A table that could not be read can come back as an empty list and not as an error, because
  // status and reasons are dropped here. Callers who must tell the two apart need ListReport.
  auto report = ListReport(ctx, limit);
  if (!report) return std::unexpected(report.error());
  return std::move(report->entries);
}

std::expected<Report, base::Error> OSReader::ListReport(const base::Context& ctx, int64_t limit) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  const std::vector<std::string> table_paths =
      paths.empty() ? std::vector<std::string>{"/proc/net/nf_conntrack", "/proc/net/ip_conntrack"}
                    : paths;
  const std::string counts = count_path.empty() ? "/proc/sys/net/netfilter/nf_conntrack_count" : count_path;
  const std::string maxes = max_path.empty() ? "/proc/sys/net/netfilter/nf_conntrack_max" : max_path;
  const std::string program = command.empty() ? "conntrack" : command;
  const Opener opener = open ? open : [](const std::string& path) -> std::expected<int, int> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return fd;
  };

  Report report{.limit = EffectiveLimit(limit), .status = "unavailable"};
  bool found = false;
  for (const std::string& path : table_paths) {
    auto fd = opener(path);
    // Only a missing file leads on to the next path. Another failure, such as denied access, ends
    // the search with an unavailable report, and the command is not tried.
    if (!fd && fd.error() == ENOENT) continue;
    found = true;
    report.source = path;
    if (!fd) {
      report.reasons.push_back(base::Sprintf("open %s: %v", path, ErrnoText(fd.error())));
      return report;
    }
    FdLines lines(*fd);
    auto parsed = ParseReaderReport(ctx, [&lines] { return lines.Next(); }, limit);
    ::close(*fd);
    if (!parsed) return std::unexpected(parsed.error());
    report.entries = std::move(parsed->entries);
    report.sampled = parsed->sampled;
    report.parse_warnings = parsed->parse_warnings;
    break;
  }
  if (!found) {
    report.source = program + " -L -o extended";
    const base::Context bounded = ctx.WithTimeout(std::chrono::seconds(3));
    auto run = runner_.Execute(bounded, {.name = program,
                                         .args = {"-L", "-o", "extended"},
                                         .output_limit = kMaxCommandOutput,
                                         .split_error_output = true});
    // The deadline is tested first, so a command cut off by it is reported as timed out and not by
    // its exit error.
    if (bounded.Err()) {
      report.reasons.emplace_back("conntrack command timed out");
    } else if (run.output.output.size() >= kMaxCommandOutput) {
      // Output that reaches the cap may have been cut in mid-table, so none of it is parsed.
      report.reasons.push_back(base::Sprintf("%s exceeds %d bytes", report.source, kMaxCommandOutput));
    } else if (run.cause) {
      const std::string_view err = base::TrimSpace(run.output.error_output);
      report.reasons.emplace_back(err.empty() ? run.cause->Text() : std::string(err));
    } else {
      auto parsed = ParseReaderReport(ctx, TextLines(run.output.output), limit);
      if (!parsed) return std::unexpected(parsed.error());
      report.entries = std::move(parsed->entries);
      report.sampled = parsed->sampled;
      report.parse_warnings = parsed->parse_warnings;
    }
    bounded.Cancel();
  }
  EnrichReport(ctx, report, counts, maxes);
  FinalizeReport(report);
  return report;
}

}  // namespace corvane::conntrack
