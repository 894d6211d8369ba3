// The kernel's connection-tracking table as a bounded report: up to a limit of tracked
// connections with both directions of their flow and a stable id, the table's fill level,
// and a status word with reasons a dashboard can show as they are. Reads the kernel's
// table file, else runs the `conntrack` program; changes nothing, keeps no state.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "host/executil/process_runner.h"

namespace corvane::conntrack {

struct Flow {
  std::string source{};
  std::string destination{};
  int64_t source_port = 0;
  int64_t destination_port = 0;
  uint64_t packets = 0;
  uint64_t bytes = 0;

  bool operator==(const Flow&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("source", &Flow::source, kOmitEmpty),
                      F("destination", &Flow::destination, kOmitEmpty),
                      F("source_port", &Flow::source_port, kOmitEmpty),
                      F("destination_port", &Flow::destination_port, kOmitEmpty),
                      F("packets", &Flow::packets, kOmitEmpty),
                      F("bytes", &Flow::bytes, kOmitEmpty)};
  }
};

struct Entry {
  std::string id{};  // 16 hex digits, the same for the same flow tuple
  std::string family{};
  std::string protocol{};
  std::string state{};
  int64_t timeout_seconds = 0;
  Flow original{};
  Flow reply{};
  bool assured = false;
  bool seen_reply = false;

  bool operator==(const Entry&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("id", &Entry::id),
                      F("family", &Entry::family),
                      F("protocol", &Entry::protocol),
                      F("state", &Entry::state, kOmitEmpty),
                      F("timeout_seconds", &Entry::timeout_seconds, kOmitEmpty),
                      F("original", &Entry::original),
                      F("reply", &Entry::reply),
                      F("assured", &Entry::assured),
                      F("seen_reply", &Entry::seen_reply)};
  }
};

struct Report {
  std::vector<Entry> entries{};
  std::string source{};
  int64_t limit = 0;
  bool sampled = false;
  int64_t parse_warnings = 0;
  int64_t table_count = 0;
  int64_t table_max = 0;
  double table_usage_percent = 0;
  std::string status{};  // "ok", "warning" or "unavailable"
  std::vector<std::string> reasons{};

  bool operator==(const Report&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("entries", &Report::entries),
                      F("source", &Report::source, kOmitEmpty),
                      F("limit", &Report::limit),
                      F("sampled", &Report::sampled),
                      F("parse_warnings", &Report::parse_warnings, kOmitEmpty),
                      F("table_count", &Report::table_count, kOmitEmpty),
                      F("table_max", &Report::table_max, kOmitEmpty),
                      F("table_usage_percent", &Report::table_usage_percent, kOmitEmpty),
                      F("status", &Report::status),
                      F("reasons", &Report::reasons, kOmitEmpty)};
  }
};

class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual std::expected<std::vector<Entry>, base::Error> List(
      const base::Context& ctx, int64_t limit) = 0;
};

class ReportReader {
 public:
  virtual ~ReportReader() = default;
  // Fails only when `ctx` ends, a line is over 1 MiB or reading the source fails; every
  // other problem is told inside the report.
  [[nodiscard]] virtual std::expected<Report, base::Error> ListReport(const base::Context& ctx,
                                                                      int64_t limit) = 0;
};

// Opens a table file for reading: its descriptor, or the errno of the failure.
using Opener = std::function<std::expected<int, int>(const std::string& path)>;

// The host's table. Empty settings take the defaults; holds no state, so any number of
// calls may run at once.
class OSReader final : public Reader, public ReportReader {
 public:
  std::vector<std::string> paths{};  // "/proc/net/nf_conntrack", "/proc/net/ip_conntrack"
  std::string count_path{};          // "/proc/sys/net/netfilter/nf_conntrack_count"
  std::string max_path{};            // "/proc/sys/net/netfilter/nf_conntrack_max"
  std::string command{};             // "conntrack"
  Opener open{};                     // empty: open(2)

  [[nodiscard]] std::expected<std::vector<Entry>, base::Error> List(const base::Context& ctx,
                                                                    int64_t limit) override;
  [[nodiscard]] std::expected<Report, base::Error> ListReport(const base::Context& ctx,
                                                              int64_t limit) override;

 private:
  executil::ProcessRunner runner_;  // keeps where the fallback program was found
};

// 0 or less gives 500, above 5000 gives 5000.
[[nodiscard]] int64_t EffectiveLimit(int64_t limit);

// One line of the kernel's table or of `conntrack -L -o extended`; nothing when it does
// not parse.
[[nodiscard]] std::optional<Entry> ParseLine(std::string_view line);

// FNV-1a over family, protocol and both flow tuples.
[[nodiscard]] std::string EntryID(const Entry& entry);

// Reads lines from a source: a view of the next line without its end, nothing at the end,
// or the read failure. The view lives until the next call.
using LineSource = std::function<std::expected<std::optional<std::string_view>, base::Error>()>;

struct ParsedLines {
  std::vector<Entry> entries;
  int64_t parse_warnings = 0;
  bool sampled = false;
};
[[nodiscard]] std::expected<ParsedLines, base::Error> ParseReaderReport(const base::Context& ctx,
                                                                        const LineSource& lines,
                                                                        int64_t limit);

// Table counters, the sampled flag and the usage from the count and max files.
void EnrichReport(const base::Context& ctx, Report& report, const std::string& count_path,
                  const std::string& max_path);
// The status and reasons from what the report holds.
void FinalizeReport(Report& report);

}  // namespace corvane::conntrack
