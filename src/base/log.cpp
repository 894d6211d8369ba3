#include "base/log.h"

#include <cstdio>
#include <mutex>

#include "base/text.h"

namespace corvane::base {
namespace {

bool NeedsQuoting(std::string_view value) {
  if (value.empty()) return true;
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == '=' || c == '"') return true;
  }
  return false;
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

std::expected<LogLevel, Error> ParseLogLevel(std::string_view text) {
  for (LogLevel level : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError}) {
    if (AsciiEqualFold(text, LogLevelName(level))) return level;
  }
  return std::unexpected(Errorf("unknown log level %q: want debug, info, warn or error", text));
}

void StdoutLogSink::Write(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line).push_back('\n');
  // One lock for every instance: they all share the one standard output.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string LogValueText(std::string_view value) {
  return NeedsQuoting(value) ? Quote(value) : std::string(value);
}

std::string FormatLogLine(Time t, LogLevel level, std::string_view msg,
                          std::initializer_list<LogField> fields) {
  std::string line;
  line.reserve(64 + msg.size() + 24 * fields.size());
  line.append("time=").append(FormatRFC3339Millis(t.UTC()));
  line.append(" level=").append(LogLevelName(level));
  line.append(" msg=").append(Quote(msg));
  for (const LogField& field : fields) {
    line.push_back(' ');
    line.append(LogValueText(field.key));
    line.push_back('=');
    line.append(LogValueText(SprintfArgs("%v", {field.value})));
  }
  return line;
}

void Logger::Log(LogLevel level, std::string_view msg,
                 std::initializer_list<LogField> fields) const {
  if (!Enabled(level)) return;
  sink_->Write(FormatLogLine(clock_->Now(), level, msg, fields));
}

}  // namespace corvane::base
