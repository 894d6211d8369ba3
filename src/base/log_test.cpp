/*
 * Pins the exact text of log lines, the level rules, and when and how the journal's form is used.
 * Logger tests mostly pair a RecordingSink with a FakeClock, so whole lines can be compared. The
 * StdoutLogSink tests capture the real standard output instead. Tests of journal detection build
 * their "<device>:<inode>" values from fstat at run time, since those numbers differ from one run
 * to the next. One test sets and then unsets JOURNAL_STREAM for the whole process, so a value set
 * from outside is gone for whatever runs after it.
 */
#include "base/log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "testing/fake_clock.h"

namespace corvane::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Keeps a copy of each line, because Logger passes a view of a temporary string that is gone once
// Write returns. The lock lets several threads log to one sink.
class RecordingSink final : public LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Hands out a copy made under the lock, so the caller can walk it while other threads still
  // write.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Mutable because Lines() is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// 2026-12-15T06:03:01.5Z
Time Start() { return Time::FromUnix(1'797'314'581, 500'000'000); }

TEST(Logger, LineFormat) {
  // The two errors cover both outcomes for a value: this text has spaces and is quoted, while
  // "eof" stays bare.
  const Error open_failed("open /var/lib/corvane/state.db: permission denied");
  const Error plain("eof");
  const std::string path = "/etc/corvane";
  // `line` is already formatted when the table is built; the loop below just compares it with
  // `want`.
  struct Case {
    std::string name;
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"no fields", FormatLogLine(Start(), LogLevel::kInfo, "daemon started", {}),
       R"(time=2026-12-15T06:03:01.500Z level=INFO msg="daemon started")"},
      {"plain values",
       FormatLogLine(Start(), LogLevel::kInfo, "listening",
                     {{"addr", "127.0.0.1:8080"}, {"path", path}, {"revision", 7}}),
       R"(time=2026-12-15T06:03:01.500Z level=INFO msg="listening" addr=127.0.0.1:8080 path=/etc/corvane revision=7)"},
      {"numbers and booleans",
       FormatLogLine(Start(), LogLevel::kDebug, "x",
                     {{"n", -3}, {"u", 42u}, {"f", 1.5}, {"big", 1e21}, {"ok", true}}),
       R"(time=2026-12-15T06:03:01.500Z level=DEBUG msg="x" n=-3 u=42 f=1.5 big=1e+21 ok=true)"},
      {"durations",
       FormatLogLine(Start(), LogLevel::kWarn, "probe slow",
                     {{"elapsed", nanoseconds(milliseconds(1500))},
                      {"interval", nanoseconds(seconds(90))},
                      {"zero", nanoseconds(0)}}),
       R"(time=2026-12-15T06:03:01.500Z level=WARN msg="probe slow" elapsed=1.5s interval=1m30s zero=0s)"},
      {"error values",
       FormatLogLine(Start(), LogLevel::kError, "store open failed",
                     {{"error", open_failed}, {"cause", plain}}),
       R"(time=2026-12-15T06:03:01.500Z level=ERROR msg="store open failed" error="open /var/lib/corvane/state.db: permission denied" cause=eof)"},
      {"quoting rules",
       FormatLogLine(Start(), LogLevel::kInfo, "q",
                     {{"empty", ""},
                      {"space", "a b"},
                      {"equals", "a=b"},
                      {"quote", R"(say "hi")"},
                      {"tab", "a\tb"},
                      {"newline", "a\n"},
                      {"control", "\x01"},
                      {"del", "\x7f"},
                      {"non-ascii", "caf\u00e9"},
                      {"invalid", "\xff"},
                      {"backslash", R"(C:\dir)"},
                      {"punctuation", "a,b;c[d]{e}-_.:/@#%&*+!?'~^|<>()$"}}),
       "time=2026-12-15T06:03:01.500Z level=INFO msg=\"q\" empty=\"\" space=\"a b\" "
       "equals=\"a=b\" quote=\"say \\\"hi\\\"\" tab=\"a\\tb\" newline=\"a\\n\" "
       "control=\"\\x01\" del=\"\\x7f\" non-ascii=\"caf\u00e9\" invalid=\"\\xff\" "
       "backslash=C:\\dir punctuation=a,b;c[d]{e}-_.:/@#%&*+!?'~^|<>()$"},
      {"msg always quoted and escaped", FormatLogLine(Start(), LogLevel::kInfo, "a \"b\"\n", {}),
       R"(time=2026-12-15T06:03:01.500Z level=INFO msg="a \"b\"\n")"},
      {"empty msg", FormatLogLine(Start(), LogLevel::kInfo, "", {}),
       R"(time=2026-12-15T06:03:01.500Z level=INFO msg="")"},
      {"odd key quoted", FormatLogLine(Start(), LogLevel::kInfo, "k", {{"a b", 1}}),
       R"(time=2026-12-15T06:03:01.500Z level=INFO msg="k" "a b"=1)"},
      {"time in UTC with milliseconds",
       FormatLogLine(Time::FromUnix(1'797'314'581, 123'999'999).In(3600), LogLevel::kInfo, "t", {}),
       R"(time=2026-12-15T06:03:01.123Z level=INFO msg="t")"},
      {"zero time", FormatLogLine(Time(), LogLevel::kInfo, "t", {}),
       R"(time=0001-01-01T00:00:00.000Z level=INFO msg="t")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.want);
  }
}

TEST(Logger, WritesThroughSinkWithClockTime) {
  RecordingSink sink;
  // The clock runs five hours behind UTC, yet the expected lines show the UTC hour, 06.
  testing::FakeClock clock(Start().In(-5 * 3600));
  Logger log(sink, clock);
  log.Info("configuration applied", {{"revision", 3}});
  // Moves .500 to .750 in the next line, which shows that the clock is read anew for a record.
  clock.Advance(milliseconds(250));
  log.Warn("wan down", {{"interface", "wan0"}, {"error", Error("no carrier")}});
  // Unix second 0 is 1970, unlike a default Time. It also sets the clock back, and the logger
  // writes the earlier time as it is.
  clock.Set(Time::FromUnix(0));
  log.Error("shutting down");
  const std::vector<std::string> want = {
      R"(time=2026-12-15T06:03:01.500Z level=INFO msg="configuration applied" revision=3)",
      R"(time=2026-12-15T06:03:01.750Z level=WARN msg="wan down" interface=wan0 error="no carrier")",
      R"(time=1970-01-01T00:00:00.000Z level=ERROR msg="shutting down")",
  };
  EXPECT_EQ(sink.Lines(), want);
}

TEST(Logger, LevelFiltering) {
  struct Case {
    std::string name;
    LogLevel min;
    std::vector<std::string> want_levels;
  };
  const Case cases[] = {
      {"debug keeps all", LogLevel::kDebug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {"info drops debug", LogLevel::kInfo, {"INFO", "WARN", "ERROR"}},
      {"warn", LogLevel::kWarn, {"WARN", "ERROR"}},
      {"error only", LogLevel::kError, {"ERROR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    testing::FakeClock clock(Start());
    Logger log(sink, clock, c.min);
    log.Debug("d", {{"k", "v"}});
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    // Taken from the text that reached the sink, so the test sees both which records passed and
    // their order.
    std::vector<std::string> levels;
    for (const auto& line : sink.Lines()) {
      // 6 is the length of "level=". The level ends at the next space, which FormatLogLine writes
      // before "msg=" even in a record without fields.
      auto start = line.find("level=") + 6;
      levels.push_back(line.substr(start, line.find(' ', start) - start));
    }
    EXPECT_EQ(levels, c.want_levels);
    // Enabled must agree with what was written. The comparison relies on the enumerators standing
    // from least to most severe.
    for (LogLevel level : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError}) {
      EXPECT_EQ(log.Enabled(level), level >= c.min);
    }
  }
}

TEST(Logger, DefaultLevelIsInfo) {
  RecordingSink sink;
  testing::FakeClock clock;
  // The third argument is left out on purpose, as its default is what is tested.
  Logger log(sink, clock);
  EXPECT_EQ(log.MinLevel(), LogLevel::kInfo);
  EXPECT_FALSE(log.Enabled(LogLevel::kDebug));
  log.Debug("hidden");
  EXPECT_TRUE(sink.Lines().empty());
}

TEST(ParseLogLevel, Cases) {
  // An empty `err` marks a row that must parse. In the failing rows `want` is not looked at, so
  // its kInfo means nothing there.
  struct Case {
    std::string name, in;
    LogLevel want;
    std::string err;
  };
  // The whole text has to match a name: nothing is trimmed from " info", and "warning" is not cut
  // to "warn". The Kelvin sign row also shows that a printable character beyond ASCII appears
  // unescaped in the error.
  const Case cases[] = {
      {"debug", "debug", LogLevel::kDebug, ""},
      {"info", "info", LogLevel::kInfo, ""},
      {"warn", "warn", LogLevel::kWarn, ""},
      {"error", "error", LogLevel::kError, ""},
      {"upper", "DEBUG", LogLevel::kDebug, ""},
      {"mixed", "WaRn", LogLevel::kWarn, ""},
      {"warning is not a name", "warning", LogLevel::kInfo,
       R"(unknown log level "warning": want debug, info, warn or error)"},
      {"empty", "", LogLevel::kInfo, R"(unknown log level "": want debug, info, warn or error)"},
      {"padded", " info", LogLevel::kInfo,
       R"(unknown log level " info": want debug, info, warn or error)"},
      {"kelvin sign is not k", "\u212a", LogLevel::kInfo,
       "unknown log level \"\u212a\": want debug, info, warn or error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseLogLevel(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

// Four threads share one sink. If two writes mixed, a line would lose its "time=" start or its
// middle part, or the count would be off.
TEST(StdoutLogSink, WholeLinesFromConcurrentWriters) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  ::testing::internal::CaptureStdout();
  {
    // The inner block ends the threads, the logger and the sink before the captured output is
    // read.
    StdoutLogSink sink;
    // Real time, so the lines cannot be compared whole; the checks below look at their start and
    // their fixed middle.
    SystemClock clock;
    Logger log(sink, clock);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it. `log` can be a reference,
      // as the threads are joined before it is destroyed.
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log.Info("tick", {{"thread", t}, {"i", i}});
      });
    }
    // Needed before the vector goes: destroying a thread that is still joinable terminates the
    // program.
    for (auto& th : threads) th.join();
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  size_t count = 0;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    // Has to stop the test: with npos, `end + 1` would wrap to 0 and the loop would start over
    // from the first line.
    ASSERT_NE(end, std::string::npos);
    std::string_view line(out.data() + start, end - start);
    EXPECT_TRUE(line.starts_with("time=")) << line;
    EXPECT_NE(line.find(R"( level=INFO msg="tick" thread=)"), std::string_view::npos) << line;
    ++count;
    start = end + 1;
  }
  // 4 threads of 200 lines make 800, so none was lost or split.
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

TEST(JournalLine, PriorityInPlaceOfTheTime) {
  // The rows built by FormatLogLine tie the two functions together, so a change of its layout that
  // JournalLine does not follow fails here. A missing time alone does not hide the level:
  // "level=WARN ..." still gets <4>. "time=2026" has no space after it and is kept whole.
  const struct {
    const char* name;
    std::string line;
    std::string want;
  } cases[] = {
      {"error", FormatLogLine(Start(), LogLevel::kError, "open store", {{"error", "busy"}}),
       R"(<3>level=ERROR msg="open store" error=busy)"},
      {"warn", FormatLogLine(Start(), LogLevel::kWarn, "x", {}), R"(<4>level=WARN msg="x")"},
      {"info", FormatLogLine(Start(), LogLevel::kInfo, "x", {{"a", "b c"}}),
       R"(<6>level=INFO msg="x" a="b c")"},
      {"debug", FormatLogLine(Start(), LogLevel::kDebug, "x", {}), R"(<7>level=DEBUG msg="x")"},
      // Text of another form is kept whole, at the journal's default priority.
      {"no time", "level=WARN msg=\"x\"", R"(<4>level=WARN msg="x")"},
      {"other text", "hello world", "<6>hello world"},
      {"time alone", "time=2026", "<6>time=2026"},
      {"unknown level", "time=t level=NOTICE msg=\"x\"", R"(<6>level=NOTICE msg="x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JournalLine(c.line), c.want);
  }
}

TEST(IsJournalStream, MatchesTheDescriptorsDeviceAndInode) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array. The name is
  // unlinked at once; the open descriptor keeps the file and its inode alive until it is closed.
  char path[] = "/tmp/corvane-journal-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  EXPECT_TRUE(IsJournalStream(fd, dev + ":" + ino));
  // The first two values are well formed and fail on the comparison, being one off in inode or
  // device. The others fail in parsing: empty, no colon, an empty half, a third part, a trailing
  // space, a minus sign, a letter.
  for (const std::string& other :
       {dev + ":" + std::to_string(st.st_ino + 1), std::to_string(st.st_dev + 1) + ":" + ino,
        std::string(), dev, dev + ":", ":" + ino, dev + ":" + ino + ":1", dev + ":" + ino + " ",
        "-" + dev + ":" + ino, dev + ":x"}) {
    EXPECT_FALSE(IsJournalStream(fd, other)) << other;
  }
  ::close(fd);
  // The value that matched above now gives false, because fstat fails on the closed descriptor.
  EXPECT_FALSE(IsJournalStream(fd, dev + ":" + ino)) << "a closed descriptor";
}

// A sink made while JOURNAL_STREAM names standard output writes the journal's form; one made
// while it names another stream, or is unset, the line as it is.
TEST(StdoutLogSink, JournalFormOnlyWhenStdoutIsTheJournal) {
  const std::string line = FormatLogLine(Start(), LogLevel::kWarn, "x", {{"k", 1}});
  ::testing::internal::CaptureStdout();
  // Read after the capture has begun, since capturing points standard output at another file;
  // numbers taken earlier would not match.
  struct stat st {};
  ASSERT_EQ(::fstat(STDOUT_FILENO, &st), 0);
  const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  for (const std::string& stream : {own, other}) {
    ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    // Made anew in each round, after setenv, because the constructor is the one place that looks
    // at the variable.
    StdoutLogSink sink;
    sink.Write(line);
  }
  ::unsetenv("JOURNAL_STREAM");
  StdoutLogSink().Write(line);
  // The journal form comes from `own`; the two plain lines come from `other` and from the sink
  // made with the variable unset.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "<4>level=WARN msg=\"x\" k=1\n" + line + "\n" + line + "\n");
}

TEST(FakeClock, SetAndAdvance) {
  testing::FakeClock clock;
  EXPECT_TRUE(clock.Now().IsZero());
  clock.Set(Start());
  EXPECT_EQ(clock.Now(), Start());
  // Advance returns the new time. One second forward and then two back leave the clock one second
  // before Start().
  EXPECT_EQ(clock.Advance(seconds(1)), Start().Add(seconds(1)));
  EXPECT_EQ(clock.Advance(-seconds(2)), Start().Add(-seconds(1)));
  // Read through the const base as well, which is how Logger holds its clock.
  const Clock& as_clock = clock;
  EXPECT_EQ(as_clock.Now(), Start().Add(-seconds(1)));
}

}  // namespace
}  // namespace corvane::base
