// Structured logging: one line per record,
//   time=2026-12-15T06:03:01.500Z level=INFO msg="applying configuration" revision=7 path="/a b"
// The time is the clock's, in UTC with milliseconds; the message is a fixed lower-case text,
// always double-quoted; each value is written in its natural form (%v) and quoted with
// base::Quote when it is empty or holds a space, '=', '"' or any byte that is not a printable
// ASCII character. Written to systemd's journal, a line leads with its syslog priority in
// place of the time, which the journal stamps itself:
//   <4>level=WARN msg="oom score unchanged" error="..."
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"

namespace corvane::base {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// "DEBUG", "INFO", "WARN", "ERROR".
[[nodiscard]] std::string_view LogLevelName(LogLevel level);

// "debug", "info", "warn" or "error" in any letter case.
// Error: `unknown log level "x": want debug, info, warn or error`.
[[nodiscard]] std::expected<LogLevel, Error> ParseLogLevel(std::string_view text);

// One key/value attribute; the value is viewed and must outlive the call, which the
// temporaries of a call such as Info("x", {{"path", path.string()}}) do.
struct LogField {
  std::string_view key;
  FormatArg value;
};

// Where finished lines go; a line comes without its newline.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes each line and a newline to standard output in one write, so that the lines of
// concurrent records never interleave; as JournalLine gives it when standard output is the
// journal (IsJournalStream, looked at once, when the sink is made).
class StdoutLogSink final : public LogSink {
 public:
  StdoutLogSink();
  void Write(std::string_view line) override;

 private:
  bool journal_;
};

// The same on standard error, for a program whose standard output carries its results.
class StderrLogSink final : public LogSink {
 public:
  StderrLogSink();
  void Write(std::string_view line) override;

 private:
  bool journal_;
};

// Writes records at or above the minimum level to the sink. The sink and the clock must
// outlive the logger. Safe for concurrent use when the sink is.
class Logger {
 public:
  Logger(LogSink& sink, const Clock& clock, LogLevel min_level = LogLevel::kInfo)
      : sink_(&sink), clock_(&clock), min_level_(min_level) {}

  [[nodiscard]] bool Enabled(LogLevel level) const { return level >= min_level_; }
  [[nodiscard]] LogLevel MinLevel() const { return min_level_; }

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields = {}) const;
  void Debug(std::string_view msg, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::kDebug, msg, fields);
  }
  void Info(std::string_view msg, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::kInfo, msg, fields);
  }
  void Warn(std::string_view msg, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::kWarn, msg, fields);
  }
  void Error(std::string_view msg, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::kError, msg, fields);
  }

 private:
  LogSink* sink_;
  const Clock* clock_;
  LogLevel min_level_;
};

// The text of one record, without a newline (what Logger hands to its sink).
[[nodiscard]] std::string FormatLogLine(Time t, LogLevel level, std::string_view msg,
                                        std::initializer_list<LogField> fields);

// A line of FormatLogLine as the journal takes it: without its time, and led by the syslog
// priority of its level ("<3>" ERROR, "<4>" WARN, "<6>" INFO, "<7>" DEBUG), which the journal
// stores as the record's priority and strips (sd-daemon(3)). A line of another form is led by
// "<6>" and kept whole.
[[nodiscard]] std::string JournalLine(std::string_view line);

// Whether descriptor `fd` is the stream to the journal that `journal_stream` names: systemd
// sets JOURNAL_STREAM to "<device>:<inode>" (decimal) of the stream it connects a service's
// standard output or error to, and a descriptor is that stream when fstat finds the same
// two numbers. False for a malformed or empty value, or a descriptor that cannot be read.
[[nodiscard]] bool IsJournalStream(int fd, std::string_view journal_stream);

// `value` as a log line writes it: as it is, or quoted when it needs it.
[[nodiscard]] std::string LogValueText(std::string_view value);

}  // namespace corvane::base
