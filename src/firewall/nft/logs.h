// The firewall log: kernel log lines of logging rules (prefix "vantel <rule id> ") read
// from the host journal and turned into entries. What the entries are used for is left
// to the service; the rules that log are the renderer's.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "base/log.h"
#include "base/time.h"
#include "host/executil/runner.h"

namespace corvane::nft {

// One logged packet. Every text field holds only a value that passed its check (a value
// that failed is left empty).
struct LogEntry {
  base::Time at{};  // in UTC; the reference time when the line has none
  std::string rule_id{};
  std::string in_interface{};
  std::string out_interface{};
  std::string source_ip{};  // canonical address text
  std::string destination_ip{};
  std::string protocol{};  // lower case
  std::string source_port{};
  std::string destination_port{};
  std::string icmp_type{};
  std::string icmp_code{};
  std::string raw_line{};  // the whole line, cleaned and cut to 512 characters; not in JSON

  bool operator==(const LogEntry&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("at", &LogEntry::at),
                      F("rule_id", &LogEntry::rule_id),
                      F("in_interface", &LogEntry::in_interface, kOmitEmpty),
                      F("out_interface", &LogEntry::out_interface, kOmitEmpty),
                      F("source_ip", &LogEntry::source_ip, kOmitEmpty),
                      F("destination_ip", &LogEntry::destination_ip, kOmitEmpty),
                      F("protocol", &LogEntry::protocol, kOmitEmpty),
                      F("source_port", &LogEntry::source_port, kOmitEmpty),
                      F("destination_port", &LogEntry::destination_port, kOmitEmpty),
                      F("icmp_type", &LogEntry::icmp_type, kOmitEmpty),
                      F("icmp_code", &LogEntry::icmp_code, kOmitEmpty)};
  }
};

// The firewall log as the service reads it. Safe to call from any thread.
class LogReader {
 public:
  virtual ~LogReader() = default;
  // The newest entries first, at most `limit` (1 to 500; anything else means 500).
  [[nodiscard]] virtual std::expected<std::vector<LogEntry>, base::Error> ListLogs(
      const base::Context& ctx, int limit) = 0;
};

// The time limit of one journalctl run, as the daemon and the control tool build the reader.
inline constexpr std::chrono::seconds kJournalTimeout{5};

// Runs journalctl with `args` (without the program name) and no input; gives its standard
// output and error as written, or the host-command error.
using JournalCommand = std::function<std::expected<std::string, base::Error>(
    const base::Context& ctx, const std::vector<std::string>& args)>;

// Reads the kernel messages of the host journal. Keeps nothing between calls; the logger,
// the runner and the clock must outlive it.
class KernelLogReader final : public LogReader {
 public:
  KernelLogReader(const base::Logger& logger, executil::Runner& runner, const base::Clock& clock,
                  std::chrono::nanoseconds command_timeout = kJournalTimeout);
  // Runs journalctl through `command` instead; it may forward to ExecJournalctl.
  KernelLogReader(const base::Logger& logger, executil::Runner& runner, const base::Clock& clock,
                  JournalCommand command,
                  std::chrono::nanoseconds command_timeout = kJournalTimeout);

  // Reads the last 20 × limit kernel lines (200 to 5000) and parses them (ParseLogLines)
  // against the clock's time. Errors: "list firewall kernel logs: ..." and ParseLogLines'.
  [[nodiscard]] std::expected<std::vector<LogEntry>, base::Error> ListLogs(const base::Context& ctx,
                                                                           int limit) override;

  // The default command: logs "running journalctl for firewall logs" at DEBUG with the
  // arguments and runs journalctl under `ctx` limited to the command timeout.
  [[nodiscard]] std::expected<std::string, base::Error> ExecJournalctl(
      const base::Context& ctx, const std::vector<std::string>& args);

 private:
  const base::Logger& logger_;
  executil::Runner& runner_;
  const base::Clock& clock_;
  JournalCommand command_;
  std::chrono::nanoseconds command_timeout_;
};

// The firewall entries of journal text, one message per line ("\n", a "\r" before it
// dropped): the last 5000 found at most, sorted newest first (equal times by rule id),
// then cut to `limit` (1 to 500, else 500). Lines without a firewall prefix and packet
// fields are skipped. A line longer than 8 KiB with its line end fails the read ("read
// firewall kernel logs: ...") with no entries; an ended `ctx` gives its own error. A zero
// `reference` (the time of lines without one, and the year of syslog times) means now.
[[nodiscard]] std::expected<std::vector<LogEntry>, base::Error> ParseLogLines(
    const base::Context& ctx, std::string_view text, int limit, base::Time reference);

// The entry of one firewall line, nothing for any other line. The line's time is read
// from its first field (RFC 3339, or "2024-05-06T07:08:09+0200") or its first three
// ("May  6 07:08:09", in the reference's year, as UTC); the reference time otherwise.
[[nodiscard]] std::optional<LogEntry> ParseLogLine(std::string_view line, base::Time reference);

}  // namespace corvane::nft
