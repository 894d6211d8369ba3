/*
 * Checks how a dnsmasq query log is parsed into entries, read from disk and trimmed. The parser
 * tests build log text with At and Log, pass it through Parse under a fixed reference time, and
 * look at the order and the fields of the entries that come back. The FileQueryLogReader tests do
 * the same through real files in a temporary directory. The TrimQueryLog tests write numbered
 * lines of a fixed width, so that the byte offset of a cut tells which line must come first
 * afterwards, and then read the file back raw and through the reader.
 */
#include "dhcpdns/dnsmasq/query_log.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json/codec.h"
#include "testing/collapse_range.h"
#include "testing/fake_clock.h"
#include "testing/golden.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace corvane::dnsmasq {
namespace {

namespace fs = std::filesystem;

// 2026-03-01T00:00:00Z: the year of the time stamps.
const base::Time kReference = base::Time::FromUnix(1'772'323'200);

std::string Log(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// A line as dnsmasq writes it with "log-queries=extra".
std::string At(const std::string& stamp, const std::string& message) {
  return stamp + " dnsmasq[812]: " + message;
}

// A failed parse is recorded without ending the test, and the caller gets an empty list, so a
// later size check fails too instead of a bad result being dereferenced. Tests that expect an
// error call ParseQueryLog themselves.
std::vector<QueryLogEntry> Parse(const std::string& text, int limit = 500,
                                 base::Time reference = kReference) {
  base::TextReader reader(text);
  auto entries = ParseQueryLog(base::Context::Background(), reader, limit, reference);
  EXPECT_TRUE(entries) << entries.error().Text();
  return entries ? *entries : std::vector<QueryLogEntry>{};
}

std::vector<std::string> Names(const std::vector<QueryLogEntry>& entries) {
  std::vector<std::string> out;
  for (const QueryLogEntry& e : entries) out.push_back(e.name);
  return out;
}

// Three lines with one serial become one entry: the query line gives client, name and type, the
// forwarded line gives the resolver, and the reply, coming last, sets action, result and answer.
TEST(ParseQueryLog, JoinsTheResultLinesOfAQuery) {
  auto entries = Parse(Log({
      At("Jun 10 12:00:01", "17 192.168.1.10/321 query[A] example.com from 192.168.1.10"),
      At("Jun 10 12:00:01", "17 192.168.1.10/321 forwarded example.com to 127.0.0.1"),
      At("Jun 10 12:00:01", "17 192.168.1.10/321 reply example.com is 203.0.113.7"),
  }));
  ASSERT_EQ(entries.size(), 1U);
  // Comparing the encoded text pins the JSON keys and their order as well as the values. The raw
  // line is that of the query, not of a line that joined it later.
  EXPECT_EQ(json::Encode(entries[0]),
            R"({"at":"2026-06-10T12:00:01Z","client":"192.168.1.10","name":"example.com",)"
            R"("type":"A","action":"reply","result":"reply","answer":"203.0.113.7",)"
            R"("resolver":"127.0.0.1","serial":"17","raw_line":"Jun 10 12:00:01 dnsmasq[812]: 17 )"
            R"(192.168.1.10/321 query[A] example.com from 192.168.1.10"})");
}

// Two dnsmasq runs captured in the lab, the second restarting the serial numbers.
TEST(ParseQueryLog, ReadsARealLog) {
  // The whole parsed list is compared with a stored file, so any change in a field, in the order
  // or in the JSON layout shows up here.
  const std::string text = testing::ReadTestdata(DNSMASQ_TESTDATA, "query_log.log");
  testing::ExpectGolden(DNSMASQ_TESTDATA, "query_log.json",
                        json::Encode(Parse(text), json::Format::kIndent));
}

// A result line joins when both its serial and its name match the query. Serial 1 shows the need
// for the name: the line for nas.lab.test carries the serial of alias.lab.test but must not
// replace its answer.
TEST(ParseQueryLog, ResultLinesJoinOnlyTheirOwnQuery) {
  auto entries = Parse(Log({
      At("Jun 10 12:00:01", "1 10.0.0.2/5 query[A] alias.lab.test from 10.0.0.2"),
      At("Jun 10 12:00:01", "1 10.0.0.2/5 config alias.lab.test is <CNAME>"),
      At("Jun 10 12:00:01",
         "1 10.0.0.2/5 config nas.lab.test is 10.0.0.5"),  // the chain's next step
      At("Jun 10 12:00:02", "2 10.0.0.2/6 query[AAAA] multi.test from 10.0.0.2"),
      At("Jun 10 12:00:02", "2 10.0.0.2/6 reply multi.test is 2001:db8::1"),
      At("Jun 10 12:00:02", "2 10.0.0.2/6 reply multi.test is 2001:db8::2"),
      At("Jun 10 12:00:02", "99 10.0.0.2/7 reply other.test is 192.0.2.1"),  // no such query
      At("Jun 10 12:00:03", "3 10.0.0.2/8 query[A] Example.COM. from 10.0.0.2"),
      At("Jun 10 12:00:03", "3 10.0.0.2/8 CACHED example.com is NXDOMAIN   (extra words)"),
      At("Jun 10 12:00:04", "4 10.0.0.2/9 query[A] a.test from 10.0.0.2"),
      At("Jun 10 12:00:04", "4 10.0.0.2/9 forwarded a.test to"),
      At("Jun 10 12:00:04", "4 10.0.0.2/9 validation a.test is secure"),
      At("Jun 10 12:00:05", "5 10.0.0.2/10 query[A] nas.lab.test from 10.0.0.2"),
      At("Jun 10 12:00:05",
         "5 10.0.0.2/10 /run/vantel-router-dnsmasq/vantel-dnsmasq.hosts.d/hosts "
         "nas.lab.test is 10.0.0.5"),
  }));
  // The log runs from second 1 to second 5 and the entries come out newest first, so the last
  // query written is at index 0.
  ASSERT_EQ(Names(entries), (std::vector<std::string>{"nas.lab.test", "a.test", "example.com",
                                                      "multi.test", "alias.lab.test"}));
  EXPECT_EQ(entries[0].result, "config") << "a DNS host, answered from its hosts file";
  EXPECT_EQ(entries[0].answer, "10.0.0.5");
  // Dropping the checked nas.lab.test entry moves the others down by one: a.test is now 0,
  // example.com 1, multi.test 2 and alias.lab.test 3.
  entries.erase(entries.begin());
  EXPECT_EQ(entries[3].answer, "<CNAME>");
  EXPECT_EQ(entries[3].result, "config");
  EXPECT_EQ(entries[2].answer, "2001:db8::2") << "the last reply with the query's name";
  EXPECT_EQ(entries[2].type, "AAAA");
  // The query was logged as "Example.COM." and its result as "example.com", so this join depends
  // on the name being lowercased and losing its final dot before the comparison. The verb is
  // lowercased too.
  EXPECT_EQ(entries[1].action, "cached");
  EXPECT_EQ(entries[1].answer, "NXDOMAIN (extra words)");
  // The later validation line has the same serial and name, yet it leaves the action at
  // "forwarded".
  EXPECT_EQ(entries[0].action, "forwarded") << "a verb without a value still joins";
  EXPECT_EQ(entries[0].resolver, "");
}

// The reply with serial 1 goes to the query logged last under that serial, the one from 10.0.0.3.
// The earlier query has the same serial and name, stays in the list and keeps its bare "query"
// action.
TEST(ParseQueryLog, LatestQueryOfARepeatedSerialWins) {
  std::vector<std::string> lines = {
      // dnsmasq restarted: its serials begin again.
      At("Jun 10 12:00:01", "1 10.0.0.2/5 query[A] before.test from 10.0.0.2"),
      At("Jun 10 12:00:05", "1 10.0.0.2/5 query[A] before.test from 10.0.0.3"),
      At("Jun 10 12:00:05", "1 10.0.0.2/5 reply before.test is 192.0.2.1"),
  };
  auto entries = Parse(Log(lines));
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].client, "10.0.0.3");
  EXPECT_EQ(entries[0].answer, "192.0.2.1");
  EXPECT_EQ(entries[1].action, "query");
}

TEST(ParseQueryLog, HoldsTheLatestFiveThousandQueries) {
  // Queries 0 to 2, then 4999 more: 0 and 1 leave the window. Query 1's serial was taken over
  // by query 2, which stays and still gets its reply; query 0's reply finds nothing, not
  // even the query now held where 0 was.
  std::vector<std::string> lines = {
      At("Jun 10 13:00:00", "7 10.0.0.2/5 query[A] gone.test from 10.0.0.2"),
      At("Jun 10 13:00:00", "8 10.0.0.2/5 query[A] kept.test from 10.0.0.2"),
      At("Jun 10 13:00:00", "8 10.0.0.2/5 query[A] kept.test from 10.0.0.4"),
  };
  // The fillers use serials 100 to 5098, clear of 7 and 8, so they cannot take over the queries
  // that the replies below look for.
  for (int i = 0; i < 4999; ++i) {
    // The last two are newer than the rest, so that they come out right after kept.test.
    lines.push_back(At(i >= 4997 ? "Jun 10 12:30:00" : "Jun 10 12:00:00",
                       std::to_string(100 + i) + " 10.0.0.2/5 query[A] f" + std::to_string(i) +
                           ".test from 10.0.0.2"));
  }
  lines.push_back(At("Jun 10 13:00:01", "7 10.0.0.2/5 reply gone.test is 192.0.2.7"));
  // f4997.test is query number 3 + 4997 = 5000, which in a ring of 5000 lands where query 0 was.
  // Its own serial is 5097, so a reply with the outdated serial 7 must not reach it, although the
  // name fits.
  lines.push_back(At("Jun 10 13:00:01", "7 10.0.0.2/5 reply f4997.test is 192.0.2.77"));
  lines.push_back(At("Jun 10 13:00:01", "8 10.0.0.2/5 reply kept.test is 192.0.2.8"));
  auto entries = Parse(Log(lines));
  // Of the 5000 queries held, the default limit lets 500 out. The replies are stamped a second
  // after the newest query, but they are not entries and do not change the time of the query they
  // join.
  ASSERT_EQ(entries.size(), 500U);
  EXPECT_EQ(entries[0].name, "kept.test");
  EXPECT_EQ(entries[0].client, "10.0.0.4");
  EXPECT_EQ(entries[0].answer, "192.0.2.8");
  EXPECT_EQ(entries[1].name, "f4997.test");
  EXPECT_EQ(entries[1].answer, "");
  EXPECT_EQ(entries[2].name, "f4998.test");
  // Equal times in log order, oldest first: the earliest filler still held.
  EXPECT_EQ(entries[3].name, "f0.test");
  // Three entries come before f0.test, so index 499 is filler 499 - 3 = 496.
  EXPECT_EQ(entries[499].name, "f496.test");
}

TEST(ParseQueryLog, AReadOfManyQueriesHoldsExactlyTheLatest) {
  // Enough queries that the reader drops early lines while it reads, and lines that look
  // like queries but are none among the latest, which must not count as queries.
  std::string text;
  // Serials are one more than the number in the name: q40000.test has serial 40001. The replies
  // further down depend on this.
  auto query = [&](int i, const std::string& client) {
    text += At("Jun 10 12:00:00", std::to_string(i + 1) + " 10.0.0.2/5 query[A] q" +
                                      std::to_string(i) + ".test from " + client) +
            "\n";
  };
  for (int i = 0; i < 45000; ++i) {
    query(i, "10.0.0.2");
    // These 3000 lines have a client that is no address. Only 2999 real queries follow them, so if
    // they counted, the latest 5000 would be 2999 real and 2001 bad ones, and q40000.test would be
    // lost.
    if (i == 42000) {
      for (int j = 0; j < 3000; ++j) query(100000 + j, "bad");
    }
  }
  // The latest 5000 of 45000 queries are q40000 to q44999. The first reply is for the oldest query
  // still held, the second for the one just before it, so an error of one in the window would show
  // in the entries below.
  text += At("Jun 10 12:00:00", "40001 10.0.0.2/5 reply q40000.test is 192.0.2.1") + "\n";
  text += At("Jun 10 12:00:00", "40000 10.0.0.2/5 reply q39999.test is 192.0.2.2") + "\n";
  auto entries = Parse(text);
  ASSERT_EQ(entries.size(), 500U);
  // One time for all: the oldest held query comes first.
  EXPECT_EQ(entries[0].name, "q40000.test");
  EXPECT_EQ(entries[0].answer, "192.0.2.1");
  EXPECT_EQ(entries[499].name, "q40499.test");
}

// Each rejected line breaks one rule: a space or a slash of either kind in the name, a client that
// is no address, a name of dots only, 254 characters, no "from", or an unclosed type. The name of
// 253 characters is the longest that passes.
TEST(ParseQueryLog, KeepsOnlyCleanQueries) {
  auto entries = Parse(Log({
      At("Jun 10 12:00:01", "1 10.0.0.2/5 query[A] has space.test from 10.0.0.2"),
      At("Jun 10 12:00:01", "2 10.0.0.2/5 query[A] a/b.test from 10.0.0.2"),
      At("Jun 10 12:00:01", "3 10.0.0.2/5 query[A] a\\b.test from 10.0.0.2"),
      At("Jun 10 12:00:01", "4 10.0.0.2/5 query[A] ok.test from not-an-address"),
      At("Jun 10 12:00:01", "5 10.0.0.2/5 query[A] ... from 10.0.0.2"),
      At("Jun 10 12:00:01", "6 10.0.0.2/5 query[A] " + std::string(254, 'a') + " from 10.0.0.2"),
      At("Jun 10 12:00:01", "7 10.0.0.2/5 query[A] ok.test 10.0.0.2"),
      At("Jun 10 12:00:01", "7 10.0.0.2/5 query[A ok.test from 10.0.0.2"),
      At("Jun 10 12:00:02",
         "x 10.0.0.2/5 query[ txt ] " + std::string(253, 'b') + " from [2001:DB8::1]"),
      "no stamp dnsmasq: query[PTR] Bare.Test from 192.0.2.9",
      "Jun 10 12:00:03 host other[1]: 9 10.0.0.2/5 query[A] x.test from 10.0.0.2",
      At("Jun 10 12:00:04", "10 10.0.0.2/5 query[A] Ünïcode.TEST from 10.0.0.2"),
      At("Jun 10 12:00:04", "11 10.0.0.2/5 query[A] nb\u00a0sp.test from 10.0.0.2"),
  }));
  // The name with the no-break space is missing although it has the newest stamp, because that
  // character counts as white space. The entry without a stamp falls back to March 1st and so
  // comes last.
  ASSERT_EQ(Names(entries), (std::vector<std::string>{"ünïcode.test", "x.test",
                                                      std::string(253, 'b'), "bare.test"}));
  EXPECT_EQ(entries[1].serial, "") << "a line of another program: no dnsmasq serial";
  // The type was logged as " txt " inside the brackets; it is trimmed and put in upper case.
  EXPECT_EQ(entries[2].type, "TXT");
  EXPECT_EQ(entries[2].serial, "") << "a serial must be digits";
  EXPECT_EQ(entries[2].client, "2001:db8::1");
  EXPECT_EQ(entries[3].at, kReference) << "no time stamp: the reference time";
  EXPECT_EQ(entries[3].type, "PTR");
}

// Covers the bounds of the limit, the sort by time, and the reading of stamps that lack a year and
// a zone.
TEST(ParseQueryLog, OrderLimitsAndTimes) {
  std::vector<std::string> lines;
  for (int i = 0; i < 600; ++i) {
    // The first three lines carry the newest stamp, so a result in plain log order, newest line
    // last, could not pass.
    lines.push_back(At(
        i < 3 ? "Jun 10 12:00:09" : "Jun 10 12:00:00",
        std::to_string(i) + " 10.0.0.2/5 query[A] q" + std::to_string(i) + ".test from 10.0.0.2"));
  }
  const std::string text = Log(lines);
  // Zero, a negative limit and one above the maximum all give 500 entries, although the log holds
  // 600 queries.
  for (int limit : {0, -1, 1000}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(Parse(text, limit).size(), 500U);
  }
  auto three = Parse(text, 3);
  EXPECT_EQ(Names(three), (std::vector<std::string>{"q0.test", "q1.test", "q2.test"}))
      << "newest first, equal times in log order";

  // The stamp is read in the reference's year and zone.
  auto zoned = Parse(Log({At("Feb 29 01:30:00", "1 10.0.0.2/5 query[A] a.test from 10.0.0.2"),
                          At("Jun  1 12:00:00", "2 10.0.0.2/5 query[A] b.test from 10.0.0.2"),
                          At("jun 31 12:00:00", "3 10.0.0.2/5 query[A] c.test from 10.0.0.2")}),
                     500, kReference.In(2 * 3600));
  // June 1st comes first. The impossible date takes the reference time, 2026-03-01T00:00:00Z,
  // which is half an hour later than the converted stamp of a.test.
  ASSERT_EQ(Names(zoned), (std::vector<std::string>{"b.test", "c.test", "a.test"}));
  // 12:00 in the reference's zone, two hours ahead of UTC, is 10:00 in UTC.
  EXPECT_EQ(base::FormatRFC3339(zoned[0].at), "2026-06-01T10:00:00Z");
  EXPECT_EQ(zoned[1].at, kReference) << "no 31st of June: the reference time";
  EXPECT_EQ(base::FormatRFC3339(zoned[2].at), "2026-02-28T23:30:00Z") << "March 1st in +02:00";
}

// The length bound leaves out the line feed: 4095 bytes pass, 4096 do not. One long line fails the
// whole read, even though a good query stands before it.
TEST(ParseQueryLog, FailsOnLongLinesAndAnEndedContext) {
  const std::string fits = std::string(4095, 'x');
  EXPECT_TRUE(Parse(fits + "\n").empty());
  const std::string text = Log({At("Jun 10 12:00:01", "1 10.0.0.2/5 query[A] a.test from 10.0.0.2"),
                                std::string(4096, 'x')});
  base::TextReader long_line(text);
  auto failed = ParseQueryLog(base::Context::Background(), long_line, 10, kReference);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "read dns query log: line longer than 4095 bytes");
  EXPECT_TRUE(base::Is(failed.error(), base::kLineTooLong));

  // The context is ended before the call, so the parser has to look at it even for a log this
  // short. The error comes back as it is, without the "read dns query log" prefix of the long
  // line.
  const base::Context ended = base::Context::Background().WithCancel();
  ended.Cancel();
  base::TextReader any("x\n");
  auto cancelled = ParseQueryLog(ended, any, 10, kReference);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(), "context canceled");
  EXPECT_TRUE(base::Is(cancelled.error(), base::kCanceled));
}

// Replaces what the file held before. Binary mode and no added line feed keep the size equal to
// the text, which the tail and trim tests count on.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(FileQueryLogReader, ReadsTheEndOfTheFile) {
  testing::TempDir dir;
  const std::string first = At("Jun 10 12:00:01", "1 10.0.0.2/5 query[A] first.test from 10.0.0.2");
  const std::string second =
      At("Jun 10 12:00:02", "2 10.0.0.2/5 query[A] second.test from 10.0.0.2");
  const std::string text = Log({first, second});
  Write(dir.File("q.log"), text);
  testing::FakeClock clock(kReference);
  struct Case {
    std::string name;
    int64_t max_bytes;
    std::vector<std::string> want;
  };
  // The line where a tail begins is dropped. With second.size() + 2 bytes that line is only the
  // feed that ends the first one, so the second survives. With one byte less the tail starts
  // exactly on the second line, which is then dropped itself.
  const std::vector<Case> cases = {
      {"the default tail holds the whole file", 0, {"second.test", "first.test"}},
      {"negative: the whole file", -1, {"second.test", "first.test"}},
      {"exactly the file", static_cast<int64_t>(text.size()), {"second.test", "first.test"}},
      {"a tail loses the line where it begins",
       static_cast<int64_t>(second.size() + 2),
       {"second.test"}},
      {"also when that line is complete", static_cast<int64_t>(second.size() + 1), {}},
      {"a tail without a line feed yields nothing", 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileQueryLogReader reader(dir.File("q.log"), c.max_bytes, &clock);
    auto entries = reader.ListQueries(base::Context::Background(), 10);
    ASSERT_TRUE(entries) << entries.error().Text();
    EXPECT_EQ(Names(*entries), c.want);
  }
  EXPECT_EQ(FileQueryLogReader().Path(), "/var/log/vantel-router/dnsmasq/vantel-dnsmasq.log");
}

// The link points to a good log and is still refused, so the check must look at the path itself
// and not at what it leads to.
TEST(FileQueryLogReader, RefusesWhatIsNotTheLogFile) {
  testing::TempDir dir;
  Write(dir.File("q.log"), "x\n");
  fs::create_symlink(dir.File("q.log"), dir.File("link.log"));
  fs::create_directory(dir.File("dir.log"));
  auto missing =
      FileQueryLogReader(dir.File("missing.log")).ListQueries(base::Context::Background(), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::kNotExist)) << "the service shows an empty list";
  EXPECT_EQ(missing.error().Text(),
            "lstat " + dir.File("missing.log") + ": No such file or directory");
  auto link = FileQueryLogReader(dir.File("link.log")).ListQueries(base::Context::Background(), 10);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Text(),
            "dns query log \"" + dir.File("link.log") + "\" must not be a symlink");
  auto directory =
      FileQueryLogReader(dir.File("dir.log")).ListQueries(base::Context::Background(), 10);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(),
            "dns query log \"" + dir.File("dir.log") + "\" must be a regular file");
}

// `count` query lines from number `first` on, each `width` bytes with its line feed.
std::string NumberedLines(int first, int count, size_t width) {
  std::string out;
  for (int n = first; n < first + count; ++n) {
    std::string line = At("Jun 10 12:00:01", std::to_string(n) + " 10.0.0.2/5 query[A] q" +
                                                 std::to_string(n) + ".test from 10.0.0.2");
    // Padding sits after the client address, where the parser trims it. The width must leave room
    // for the line, or resize would cut into the address; a line with a number of four digits
    // needs 79 bytes before the padding.
    line.resize(width - 1, ' ');
    out += line + "\n";
  }
  return out;
}

using testing::ReadAll;

// Collapsing a range removes blocks from the front and makes the file shorter, so the cut falls on
// a multiple of 64 KiB and often inside a line.
TEST(TrimQueryLog, CutsTheOldestLinesOfALogOverItsBound) {
  testing::TempDir dir;
  if (!testing::CanCollapseRange(dir.path())) {
    GTEST_SKIP() << "the file system of " << dir.path() << " cannot collapse a range";
  }
  struct Case {
    std::string name;
    size_t width;  // of each line; 128 divides the 64 KiB blocks of the cut
    int64_t cut;   // the most whole blocks that leave more than 50,000 bytes
    bool blank_line;
  };
  const std::vector<Case> cases = {
      {"the cut inside a line blanks its rest", 100, 3 * 65'536, true},
      {"a cut on a line start keeps whole lines only", 128, 5 * 65'536, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("q.log");
    // Both cases start above the bound of 200,000: 3000 lines make 300,000 bytes at width 100 and
    // 384,000 at width 128.
    const std::string text = NumberedLines(0, 3000, c.width);
    Write(path, text);
    // Within its bound, a log is left alone.
    auto within = TrimQueryLog(path, static_cast<int64_t>(text.size()), 50'000);
    ASSERT_TRUE(within) << within.error().Text();
    EXPECT_EQ(*within, (QueryLogTrim{0, static_cast<int64_t>(text.size())}));
    EXPECT_EQ(ReadAll(path), text);

    // Over it, whole 64 KiB blocks go until just more than the newest 50,000 bytes remain.
    auto trimmed = TrimQueryLog(path, 200'000, 50'000);
    ASSERT_TRUE(trimmed) << trimmed.error().Text();
    EXPECT_EQ(*trimmed, (QueryLogTrim{c.cut, static_cast<int64_t>(text.size()) - c.cut}));
    const int first_whole = static_cast<int>((c.cut + c.width - 1) / c.width);
    const size_t partial = first_whole * c.width - c.cut;
    ASSERT_EQ(partial > 0, c.blank_line);
    // The rest of the cut line keeps its length and its line feed: 92 bytes become 91 spaces and a
    // feed.
    const std::string blanks = c.blank_line ? std::string(partial - 1, ' ') + "\n" : "";
    EXPECT_EQ(ReadAll(path), blanks + NumberedLines(first_whole, 3000 - first_whole, c.width));
    // A limit of 1 returns the first query in the file, as the stamps are all equal. It also shows
    // that the blanked line is not taken for a query.
    auto newest = FileQueryLogReader(path, -1).ListQueries(base::Context::Background(), 1);
    ASSERT_TRUE(newest) << newest.error().Text();
    EXPECT_EQ(Names(*newest), std::vector<std::string>{"q" + std::to_string(first_whole) + ".test"})
        << "equal times come out in log order";
  }
}

// Either there is nothing to do or the call fails, and after a failure the content must be
// unchanged to the byte.
TEST(TrimQueryLog, LeavesALogItCannotTrimAsItWas) {
  testing::TempDir dir;
  const std::string lines = NumberedLines(0, 3000, 100);
  Write(dir.File("real.log"), lines);
  fs::create_symlink(dir.File("real.log"), dir.File("link.log"));
  fs::create_directory(dir.File("dir.log"));
  Write(dir.File("one-line.log"), std::string(300'000, 'x') + "\n");
  struct Case {
    std::string name;
    std::string path;
    std::string error;  // empty: nothing to do, no error
  };
  std::vector<Case> cases = {
      {"a missing log", dir.File("none.log"), ""},
      {"a symbolic link", dir.File("link.log"),
       "dns query log \"" + dir.File("link.log") + "\" must not be a symlink"},
      {"not a regular file", dir.File("dir.log"),
       "dns query log \"" + dir.File("dir.log") + "\" must be a regular file"},
      {"no line end near the cut", dir.File("one-line.log"),
       "trim dns query log \"" + dir.File("one-line.log") +
           "\": no line end within 4096 bytes of the cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This check follows links, so for the link it saves the content of its target. Missing files
    // and directories give an empty text, which skips the comparison after the call.
    const std::string before = fs::is_regular_file(c.path) ? ReadAll(c.path) : "";
    auto trimmed = TrimQueryLog(c.path, 100'000, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(trimmed) << trimmed.error().Text();
      EXPECT_EQ(*trimmed, QueryLogTrim{});
      continue;
    }
    ASSERT_FALSE(trimmed);
    EXPECT_EQ(trimmed.error().Text(), c.error);
    if (!before.empty()) {
      EXPECT_EQ(ReadAll(c.path), before);
    }
  }
  // The target is 300,000 bytes, well over the bound of 100,000, so it would have shrunk if the
  // link had been followed.
  EXPECT_EQ(ReadAll(dir.File("real.log")), lines);
}

// tmpfs (where /var/log often lives on a router) cannot collapse a range: the oldest lines
// are punched out instead, and later trims and reads go on past the hole.
TEST(TrimQueryLog, PunchesTheOldestLinesOutWhereRangesCannotBeCollapsed) {
  struct statfs shm {};
  if (::statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC) {
    GTEST_SKIP() << "/dev/shm is not a tmpfs";
  }
  // The process id keeps test processes that run at the same time on one machine from sharing the
  // file.
  const std::string path = "/dev/shm/corvane-query-log-" + std::to_string(::getpid());
  const std::string text = NumberedLines(0, 3000, 100);
  Write(path, text);
  // Counts the space really in use, which st_blocks gives in units of 512 bytes. The file size
  // does not help here, since a hole leaves it unchanged. An ASSERT cannot be used inside, because
  // the lambda returns a value.
  const auto allocated = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<int64_t>(st.st_blocks) * 512;
  };
  const int64_t size = static_cast<int64_t>(text.size());

  // The newest 50,000 bytes are 500 lines exactly: everything before them goes.
  auto trimmed = TrimQueryLog(path, 200'000, 50'000);
  ASSERT_TRUE(trimmed) << trimmed.error().Text();
  EXPECT_EQ(*trimmed, (QueryLogTrim{size - 50'000, 50'000}));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), size);
  // Some room above 50,000 is needed because memory is freed in whole pages, and the page where
  // the kept lines begin stays.
  EXPECT_LE(allocated(), 60'000) << "the space of the dropped lines is freed";
  const std::string after = ReadAll(path);
  EXPECT_EQ(after.substr(static_cast<size_t>(size - 50'000)), NumberedLines(2500, 500, 100));
  // The line feed just before the kept lines is still there, so the zeros form a line of their own
  // and q2500 starts a fresh one.
  EXPECT_EQ(after.find_first_not_of('\0'), static_cast<size_t>(size - 50'001));

  // Readers of the whole file and of its tail see the kept lines only.
  for (const int64_t max_bytes : {int64_t{-1}, int64_t{0}, int64_t{30'000}}) {
    SCOPED_TRACE(max_bytes);
    auto read = FileQueryLogReader(path, max_bytes).ListQueries(base::Context::Background(), 500);
    ASSERT_TRUE(read) << read.error().Text();
    const size_t want = max_bytes == 30'000 ? 299 : 500;  // the partial line where it begins
    ASSERT_EQ(read->size(), want);
    // Equal times come out in log order.
    EXPECT_EQ(read->front().name, "q" + std::to_string(3000 - want) + ".test");
    EXPECT_EQ(read->back().name, "q2999.test");
  }

  // What the hole holds is not counted against the bound; past it again, the cut moves on.
  auto within = TrimQueryLog(path, 200'000, 50'000);
  ASSERT_TRUE(within) << within.error().Text();
  EXPECT_EQ(within->dropped_bytes, 0);
  {
    // The inner block closes the stream, so the new lines are in the file before the next trim.
    // They add 200,000 bytes to the 50,000 kept, which passes the bound of 200,000 again.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << NumberedLines(3000, 2000, 100);
  }
  auto again = TrimQueryLog(path, 200'000, 50'000);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->kept_bytes, 50'000);
  auto newest = FileQueryLogReader(path).ListQueries(base::Context::Background(), 500);
  ASSERT_TRUE(newest) << newest.error().Text();
  ASSERT_EQ(newest->size(), 500u);
  // The lines now end at number 4999, and the 500 that fit in 50,000 bytes begin at 4500.
  EXPECT_EQ(newest->front().name, "q4500.test");
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace corvane::dnsmasq
