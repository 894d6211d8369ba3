/*
 * Turns a record into one line of text and writes it to standard output or standard error.
 * Logger::Log drops records below its level, has FormatLogLine build the line and hands it to the
 * sink, whose Write adds the newline through Framed. For the journal, Framed also lets JournalLine
 * put a priority in place of the time. That choice is made once, in the sink's constructor, so a
 * later change of descriptor or environment has no effect on it. JournalLine depends on the order
 * in which FormatLogLine writes "time=" and "level=", so the two must change together.
 */
#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/text.h"

namespace corvane::base {
namespace {

// Bytes 0x21 to 0x7E other than '=' and '"' stay bare. A backslash alone therefore does not cause
// quoting, while UTF-8 text beyond ASCII does.
bool NeedsQuoting(std::string_view value) {
  if (value.empty()) return true;
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == '=' || c == '"') return true;
  }
  return false;
}

// Whether this process's descriptor `fd` is the journal's stream, as its environment says.
bool FdIsJournal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  return stream != nullptr && IsJournalStream(fd, stream);
}

std::string Framed(std::string_view line, bool journal) {
  std::string out;
  if (journal) {
    out = JournalLine(line);
  } else {
    out.reserve(line.size() + 1);
    out.append(line);
  }
  out.push_back('\n');
  return out;
}

// True just when the whole text is one number that fits: from_chars takes no leading space or sign
// here, reports overflow in `ec`, and leaves `ptr` short of `end` for "12 ".
bool ParseDecimal(std::string_view text, uint64_t& out) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && ptr == end;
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
  // Reached just by a value cast from outside the enumerators.
  return "INFO";
}

std::expected<LogLevel, Error> ParseLogLevel(std::string_view text) {
  for (LogLevel level : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError}) {
    if (AsciiEqualFold(text, LogLevelName(level))) return level;
  }
  return std::unexpected(Errorf("unknown log level %q: want debug, info, warn or error", text));
}

StdoutLogSink::StdoutLogSink() : journal_(FdIsJournal(STDOUT_FILENO)) {}

void StdoutLogSink::Write(std::string_view line) {
  // Built before the lock is taken, so writers wait for one another just during the write and
  // flush.
  const std::string out = Framed(line, journal_);
  // One lock for every instance: they all share the one standard output.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Without the flush, lines to a pipe or file would sit in stdio's buffer and be lost in a crash.
  std::fflush(stdout);
}

StderrLogSink::StderrLogSink() : journal_(FdIsJournal(STDERR_FILENO)) {}

void StderrLogSink::Write(std::string_view line) {
  const std::string out = Framed(line, journal_);
  // One write per line keeps concurrent lines whole; a line that cannot be written is lost.
  if (::write(STDERR_FILENO, out.data(), out.size()) < 0) return;
}

std::string JournalLine(std::string_view line) {
  constexpr std::string_view kTime = "time=";
  constexpr std::string_view kLevel = "level=";
  std::string_view rest = line;
  if (rest.starts_with(kTime)) {
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos) return "<6>" + std::string(line);
    rest.remove_prefix(space + 1);
  }
  std::string_view priority = "<6>";
  if (rest.starts_with(kLevel)) {
    // With no space after the level, npos minus 6 is still far past the end and substr stops at
    // the end: "level=WARN" gives "WARN".
    const std::string_view level = rest.substr(kLevel.size(), rest.find(' ') - kLevel.size());
    if (level == "ERROR") priority = "<3>";
    if (level == "WARN") priority = "<4>";
    if (level == "DEBUG") priority = "<7>";
  } else {
    // Puts back the time cut off above: "time=t hello" becomes "<6>time=t hello".
    rest = line;
  }
  std::string out;
  // The extra byte is for the newline that Framed appends.
  out.reserve(priority.size() + rest.size() + 1);
  out.append(priority).append(rest);
  return out;
}

bool IsJournalStream(int fd, std::string_view journal_stream) {
  const size_t colon = journal_stream.find(':');
  uint64_t device = 0;
  uint64_t inode = 0;
  // Splits at the first colon, so in "1:2:3" the inode text is "2:3", which ParseDecimal refuses.
  if (colon == std::string_view::npos || !ParseDecimal(journal_stream.substr(0, colon), device) ||
      !ParseDecimal(journal_stream.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

std::string LogValueText(std::string_view value) {
  return NeedsQuoting(value) ? Quote(value) : std::string(value);
}

std::string FormatLogLine(Time t, LogLevel level, std::string_view msg,
                          std::initializer_list<LogField> fields) {
  std::string line;
  // An estimate that saves regrowth, not a limit: a 5-byte message with two fields reserves 64 + 5
  // + 48 = 117 bytes.
  line.reserve(64 + msg.size() + 24 * fields.size());
  line.append("time=").append(FormatRFC3339Millis(t.UTC()));
  line.append(" level=").append(LogLevelName(level));
  line.append(" msg=").append(Quote(msg));
  for (const LogField& field : fields) {
    line.push_back(' ');
    // Keys follow the same quoting as values, so a key "a b" is written "a b"=1 in quotes and does
    // not read as two words.
    line.append(LogValueText(field.key));
    line.push_back('=');
    line.append(LogValueText(SprintfArgs("%v", {field.value})));
  }
  return line;
}

void Logger::Log(LogLevel level, std::string_view msg,
                 std::initializer_list<LogField> fields) const {
  // Tested first, so a dropped record costs neither a clock reading nor any formatting.
  if (!Enabled(level)) return;
  sink_->Write(FormatLogLine(clock_->Now(), level, msg, fields));
}

}  // namespace corvane::base
