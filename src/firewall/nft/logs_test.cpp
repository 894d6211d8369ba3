/*
 * Checks the log parser and the journal reader with made-up kernel lines, a fake clock and a fake
 * command runner. The ParseLogLine cases cover one line at a time: its time, its rule id, its
 * packet fields and the cleaned raw text. The ParseLogLines cases build whole texts with the Line
 * helper and check order, caps and failures. The KernelLogReader cases check the arguments sent to
 * journalctl, once through a replacement command and once through the runner. The parser cases
 * share one fixed reference time, so a result equal to it shows that a line's own time was not
 * used.
 */
#include "firewall/nft/logs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/json/codec.h"
#include "base/log.h"
#include "testing/fake_clock.h"
#include "testing/fake_runner.h"

namespace corvane::nft {
namespace {

// A literal that does not parse marks the test as failed but still returns a zero time, so the
// empty result is not dereferenced.
base::Time At(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? t->UTC() : base::Time();
}

// 2026 is not a leap year, which the 29 February case in TimeForms needs; another year here
// changes the syslog expectations too.
const base::Time kReference = At("2026-03-04T10:00:00Z");

// The logger needs a sink, but no test here looks at what is logged.
class NullSink final : public base::LogSink {
 public:
  void Write(std::string_view) override {}
};

// Two full lines, one in each time style. The first carries an offset, so 07:08:09+0200 becomes
// 05:08:09Z; the second has neither year nor offset and is read as UTC in the reference's year.
TEST(ParseLogLine, ReadsTheSpecExampleLines) {
  auto iso = ParseLogLine(
      "2024-05-06T07:08:09+0200 gw kernel: vantel ssh-admin IN=eth0 OUT= SRC=192.0.2.7 "
      "DST=192.0.2.1 LEN=60 PROTO=TCP SPT=51000 DPT=22 SYN",
      kReference);
  ASSERT_TRUE(iso);
  // The empty OUT= leaves out_interface empty, and LEN and SYN have no field of their own: they
  // survive only in raw_line.
  EXPECT_EQ(*iso, (LogEntry{.at = At("2024-05-06T05:08:09Z"),
                            .rule_id = "ssh-admin",
                            .in_interface = "eth0",
                            .source_ip = "192.0.2.7",
                            .destination_ip = "192.0.2.1",
                            .protocol = "tcp",
                            .source_port = "51000",
                            .destination_port = "22",
                            .raw_line = "2024-05-06T07:08:09+0200 gw kernel: vantel ssh-admin "
                                        "IN=eth0 OUT= SRC=192.0.2.7 DST=192.0.2.1 LEN=60 "
                                        "PROTO=TCP SPT=51000 DPT=22 SYN"}));
  // Fixes the order of the JSON keys, the omission of empty fields, and that raw_line stays out.
  EXPECT_EQ(json::Encode(*iso),
            R"({"at":"2024-05-06T05:08:09Z","rule_id":"ssh-admin","in_interface":"eth0",)"
            R"("source_ip":"192.0.2.7","destination_ip":"192.0.2.1","protocol":"tcp",)"
            R"("source_port":"51000","destination_port":"22"})");

  auto syslog = ParseLogLine(
      "May  6 07:08:09 gw kernel: vantel r1 IN=eth1 PROTO=ICMP TYPE=8 CODE=0", kReference);
  ASSERT_TRUE(syslog);
  EXPECT_EQ(syslog->at, At("2026-05-06T07:08:09Z"));
  EXPECT_EQ(syslog->rule_id, "r1");
  EXPECT_EQ(syslog->protocol, "icmp");
  EXPECT_EQ(syslog->icmp_type, "8");
  EXPECT_EQ(syslog->icmp_code, "0");
}

// Each head is put before the same firewall message and only the entry's time is compared. A head
// that cannot be read must not lose the entry; it falls back to the reference. With an offset, the
// time is moved to UTC: 07:08:09 at -01:30 becomes 08:38:09Z.
TEST(ParseLogLine, TimeForms) {
  struct Case {
    std::string_view head;
    std::string_view want;
  };
  const Case cases[] = {
      {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.5+02:00", "2024-05-06T05:08:09.5Z"},
      {"2024-05-06T07:08:09.123456789-01:30", "2024-05-06T08:38:09.123456789Z"},
      {"2024-05-06T07:08:09+0200", "2024-05-06T05:08:09Z"},
      {"2024-05-06T07:08:09.123456+0200", "2024-05-06T05:08:09.123456Z"},
      {"Dec 31 23:59:59", "2026-12-31T23:59:59Z"},
      {"jan 05 00:00:00", "2026-01-05T00:00:00Z"},
      {"Feb 29 12:00:00", "2026-03-01T12:00:00Z"},  // no 29 February in the reference year
      // Anything else: the reference time.
      {"gw", "2026-03-04T10:00:00Z"},
      {"2024-05-06 07:08:09", "2026-03-04T10:00:00Z"},
      {"2024-05-06T07:08:09", "2026-03-04T10:00:00Z"},
      {"2024-05-06T07:08:09+02", "2026-03-04T10:00:00Z"},
      {"2024-05-06T25:08:09+0200", "2026-03-04T10:00:00Z"},
      {"May 6 7:08", "2026-03-04T10:00:00Z"},
      {"May 32 07:08:09", "2026-03-04T10:00:00Z"},
      {"Mai 6 07:08:09", "2026-03-04T10:00:00Z"},
      {"May 6 24:00:00", "2026-03-04T10:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    auto entry =
        ParseLogLine(std::string(c.head) + " gw kernel: vantel r1 SRC=192.0.2.1", kReference);
    ASSERT_TRUE(entry);
    EXPECT_EQ(base::FormatRFC3339Nano(entry->at), c.want);
  }
  // A line that is all prefix has no time of its own either.
  auto bare = ParseLogLine("vantel r1 IN=eth0", kReference.In(3600));
  ASSERT_TRUE(bare);
  // The reference went in through In(3600), yet the result must equal plain kReference, as an
  // entry's time is kept in UTC.
  EXPECT_EQ(bare->at, kReference);
}

// An entry needs the whole word "vantel", a well-formed rule id and at least one known packet
// field with a value. The lines break these one by one: LEN and TTL do not count as known fields,
// IN= and SRC= without values do not either, and an id may not start with "-" or "_" or contain
// "/".
TEST(ParseLogLine, NotFirewallLines) {
  for (std::string_view line : {
           "May  6 07:08:09 gw kernel: eth0: link up",
           "kernel: vantel",
           "kernel: vantel ssh-admin",
           "kernel: vantel ssh-admin LEN=60 TTL=64",
           "kernel: vantel ssh-admin IN= SRC=",
           "kernel: vantelx ssh-admin IN=eth0",
           "kernel: vantel -rule IN=eth0",
           "kernel: vantel _rule IN=eth0",
           "kernel: vantel a/b IN=eth0",
       }) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseLogLine(line, kReference));
  }
  // The longest rule id accepted is 64 characters.
  EXPECT_FALSE(ParseLogLine("vantel " + std::string(65, 'a') + " IN=eth0", kReference));
  EXPECT_TRUE(ParseLogLine("vantel " + std::string(64, 'a') + " IN=eth0", kReference));
}

// A value that fails its check empties only its own field; the entry and its other fields stay. An
// entry may even end up with no packet field at all, as with the 129-character interface name,
// because the line did carry a value. Numbers are kept as written, so 00443 stays 00443, while
// port 0, port 65536 and anything with a sign are refused. When a key comes twice, the later value
// wins.
TEST(ParseLogLine, Sanitisers) {
  struct Case {
    std::string fields;
    LogEntry want;  // only the packet fields are compared
  };
  const std::vector<Case> cases = {
      {"SRC=192.0.2.300 DST=2001:DB8::1", {.destination_ip = "2001:db8::1"}},
      {"SRC=fe80::1%eth0 DST=::ffff:192.0.2.1",
       {.source_ip = "fe80::1%eth0", .destination_ip = "::ffff:192.0.2.1"}},
      {"IN=eth0 SPT=0 DPT=65536", {.in_interface = "eth0"}},
      {"IN=eth0 SPT=65535 DPT=00443",
       {.in_interface = "eth0", .source_port = "65535", .destination_port = "00443"}},
      {"IN=eth0 SPT=+80 DPT=123456", {.in_interface = "eth0"}},
      {"PROTO=ICMPv6 TYPE=135 CODE=00000",
       {.protocol = "icmpv6", .icmp_type = "135", .icmp_code = "00000"}},
      {"PROTO=ipv6-icmp TYPE=123456 CODE=x", {}},
      {"PROTO=averyveryverylongp", {}},
      {"src=192.0.2.9 Dst=192.0.2.10 in=eth0",
       {.in_interface = "eth0", .source_ip = "192.0.2.9", .destination_ip = "192.0.2.10"}},
      {R"(IN="eth0" OUT='wan0' SRC="'192.0.2.1'")",
       {.in_interface = "eth0", .out_interface = "wan0", .source_ip = "192.0.2.1"}},
      {"IN=eth0 IN=eth1 =x OUT", {.in_interface = "eth1"}},
      {"IN=" + std::string(129, 'i'), {}},
      {"IN=" + std::string(128, 'i'), {.in_interface = std::string(128, 'i')}},
      {"IN=e\x01x OUT=w\xc2\x9fx SRC=192.0.2.1", {.source_ip = "192.0.2.1"}},
      // Unicode white space separates fields as blanks do.
      {"IN=e\xc2\xa0x OUT=w\xe2\x80\x83x", {.in_interface = "e", .out_interface = "w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    auto entry = ParseLogLine("kernel: vantel r1 " + std::string(c.fields), kReference);
    ASSERT_TRUE(entry);
    // Blanks the parts that are the same in every case or tested elsewhere, so that each expected
    // entry lists packet fields alone.
    LogEntry got = *entry;
    got.at = {};
    got.rule_id.clear();
    got.raw_line.clear();
    EXPECT_EQ(got, c.want);
  }
}

// Outer blanks go, inner runs shrink to one, and control characters are removed rather than
// replaced, so a tab between two words joins them. An invalid byte becomes U+FFFD. The cut at 512
// counts characters, not bytes: the message head is 26 long, so with 484 x and a blank the text
// stands at 511, and the first two-byte letter still fits while the second is dropped.
TEST(ParseLogLine, RawLineIsCleaned) {
  struct Case {
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  kernel:\tvantel  r1   IN=eth0  ", "kernel:vantel r1 IN=eth0"},
      {"kernel: vantel r1 IN=eth0 \x1b[0m\x7f\xc2\x9f!", "kernel: vantel r1 IN=eth0 [0m!"},
      {"kernel: vantel r1 IN=eth0 caf\xc3\xa9 \xff",
       "kernel: vantel r1 IN=eth0 caf\xc3\xa9 \xef\xbf\xbd"},
      {"kernel: vantel r1 IN=eth0 " + std::string(600, 'x'),
       ("kernel: vantel r1 IN=eth0 " + std::string(600, 'x')).substr(0, 512)},
      {"kernel: vantel r1 IN=eth0 " + std::string(486, 'x') + " \xc3\xa9",
       "kernel: vantel r1 IN=eth0 " + std::string(486, 'x')},
      {"kernel: vantel r1 IN=eth0 " + std::string(484, 'x') + " \xc3\xa9\xc3\xa9",
       "kernel: vantel r1 IN=eth0 " + std::string(484, 'x') + " \xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto entry = ParseLogLine(c.line, kReference);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->raw_line, c.want);
  }
}

// A firewall line logged `second` seconds after 09:00 UTC.
std::string Line(int second, std::string_view rule) {
  // Each line ends in "\n", so calls can be joined directly into a journal text.
  const base::Time at = At("2026-03-04T09:00:00Z").Add(std::chrono::seconds(second));
  return base::Sprintf("%s gw kernel: vantel %s SRC=192.0.2.1\n", base::FormatRFC3339(at), rule);
}

TEST(ParseLogLines, OrdersNewestFirstThenByRuleID) {
  // The joined text also holds a foreign line, an empty line and a last line stripped of its line
  // end. The last one must still be read, and its twin from earlier must not be merged with it,
  // hence a-rule twice in the result.
  const std::string text = Line(5, "b-rule") + "noise\r\n" + Line(5, "a-rule") + Line(9, "c") +
                           Line(1, "z") + "\n" +
                           Line(5, "a-rule").substr(0, Line(5, "a-rule").size() - 1);
  auto got = ParseLogLines(base::Context::Background(), text, 10, kReference);
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> ids;
  for (const auto& e : *got) ids.push_back(e.rule_id + "@" + base::FormatRFC3339(e.at));
  EXPECT_EQ(ids,
            (std::vector<std::string>{"c@2026-03-04T09:00:09Z", "a-rule@2026-03-04T09:00:05Z",
                                      "a-rule@2026-03-04T09:00:05Z", "b-rule@2026-03-04T09:00:05Z",
                                      "z@2026-03-04T09:00:01Z"}));
  // A "\r" before the line end is not part of the line.
  auto crlf =
      ParseLogLines(base::Context::Background(), "kernel: vantel r1 IN=eth0\r\n", 10, kReference);
  ASSERT_TRUE(crlf);
  ASSERT_EQ(crlf->size(), 1u);
  EXPECT_EQ((*crlf)[0].raw_line, "kernel: vantel r1 IN=eth0");
}

// Shows that the 5000 cap works on text order while the final cut works on time order, and that
// the two must happen in that sequence.
TEST(ParseLogLines, HoldsTheLast5000AndCutsToTheLimit) {
  std::string text;
  // Line i logged at second i; the first 1000 fall out of the 5000 held.
  for (int i = 0; i < 6000; ++i) text += Line(i % 3600, base::Sprintf("r%d", i));
  // 1000 is outside the accepted range and means 500, so both rounds expect the same result.
  for (int limit : {500, 1000}) {
    SCOPED_TRACE(limit);
    auto got = ParseLogLines(base::Context::Background(), text, limit, kReference);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 500u);
    // Newest first: seconds 3599 (line 3599), 3598, ... the wrapped lines 3600..5999 are
    // seconds 0..2399 and older than those.
    EXPECT_EQ(got->front().rule_id, "r3599");
    // 500 entries counted down from second 3599 end at 3599 - 499 = 3100.
    EXPECT_EQ(got->back().rule_id, "r3100");
  }
  std::string wrapped;
  // Ids start at 10000 so that all have five digits and their text order matches their number
  // order; otherwise the tie between equal times would not pick r11000.
  for (int i = 0; i < 6000; ++i) {
    wrapped += Line(i < 1000 ? 3599 : 0, base::Sprintf("r%d", 10000 + i));
  }
  auto got = ParseLogLines(base::Context::Background(), wrapped, 3, kReference);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  // The 1000 newest lines were read first and dropped: all left share one time.
  EXPECT_EQ(got->front().rule_id, "r11000");

  auto one = ParseLogLines(base::Context::Background(), text, 1, kReference);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

// Covers an overlong line and a cancelled context, with the longest accepted line and a text
// without matches as the successful counterparts.
TEST(ParseLogLines, FailuresReturnNoEntries) {
  // The head takes 26 bytes, so the filled line is 8191 long and reaches exactly 8192 with its
  // line end.
  const std::string fits = "kernel: vantel r1 IN=eth0 " + std::string(8191 - 26, 'x');
  ASSERT_EQ(fits.size(), 8191u);
  auto ok = ParseLogLines(base::Context::Background(), Line(1, "a") + fits + "\n", 10, kReference);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), 2u);

  // One more byte tips the line over. The good entry before it is given up too, and the message
  // counts lines from one.
  auto too_long = ParseLogLines(base::Context::Background(),
                                Line(1, "a") + fits + "x\n" + Line(2, "b"), 10, kReference);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Text(), "read firewall kernel logs: line 2 is longer than 8192 bytes");

  // The context has ended before the first line, and its error comes back without any added text.
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  auto ended = ParseLogLines(cancelled, Line(1, "a"), 10, kReference);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::kCanceled));
  EXPECT_EQ(ended.error().Text(), "context canceled");

  // Finding nothing is a success, and the list encodes as an empty array.
  auto none = ParseLogLines(base::Context::Background(), "a\nb\n", 10, kReference);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(json::Encode(*none), "[]");
}

// Twenty lines per entry, held between 200 and 5000: 10 gives 200, 11 gives 220, 250 gives 5000.
// Limits 0, -1 and 1000 count as 500 and so reach the upper bound.
TEST(KernelLogReader, ListLogsAsksJournalForLinesByLimit) {
  struct Case {
    int limit;
    std::string lines;
  };
  const Case cases[] = {{5, "200"},    {10, "200"}, {11, "220"},  {100, "2000"}, {250, "5000"},
                        {300, "5000"}, {0, "5000"}, {-1, "5000"}, {1000, "5000"}};
  NullSink sink;
  corvane::testing::FakeClock clock(*base::ParseRFC3339("2026-03-04T11:00:00+01:00"));
  base::Logger logger(sink, clock);
  corvane::testing::FakeRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::vector<std::string> seen;
    KernelLogReader reader(
        logger, runner, clock, [&](const base::Context&, const std::vector<std::string>& args) {
          // The arguments are copied out by reference capture; `seen` is declared before the
          // reader, so it outlives every call.
          seen = args;
          return std::expected<std::string, base::Error>("gw kernel: vantel r1 IN=eth0\n");
        });
    auto got = reader.ListLogs(base::Context::Background(), c.limit);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(seen,
              (std::vector<std::string>{"-k", "-n", c.lines, "--no-pager", "-o", "short-iso"}));
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].at, At("2026-03-04T10:00:00Z"));  // the clock's time in UTC
  }
}

// This reader has no replacement command, so ListLogs goes through ExecJournalctl to the fake
// runner. The queued results are used up in order: the first call fails, the second gives one
// line.
TEST(KernelLogReader, ExecJournalctlAndItsErrors) {
  NullSink sink;
  corvane::testing::FakeClock clock(kReference);
  base::Logger logger(sink, clock);
  corvane::testing::FakeRunner runner;
  const base::Error failed(
      "journalctl -k -n 200 --no-pager -o short-iso failed: exit status 1: "
      "No journal files were found.");
  runner.QueueResult(std::unexpected(failed));
  runner.QueueResult(executil::Output{.output = "kernel: vantel r2 SRC=192.0.2.5\n"});
  KernelLogReader reader(logger, runner, clock);
  auto got = reader.ListLogs(base::Context::Background(), 10);
  ASSERT_FALSE(got);
  // The added text must wrap the cause, not replace it, so that callers can still recognise the
  // original error.
  EXPECT_TRUE(base::Is(got.error(), failed));
  EXPECT_EQ(got.error().Text(), "list firewall kernel logs: " + failed.Text());

  got = reader.ListLogs(base::Context::Background(), 10);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].source_ip, "192.0.2.5");
  const auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].name, "journalctl");
  EXPECT_FALSE(calls[1].input.has_value());
  // Output beyond the limit has to fail the run rather than be shortened, and the limit must hold
  // at least 5000 lines of 8192 bytes.
  EXPECT_TRUE(calls[1].fail_at_output_limit);
  EXPECT_GE(calls[1].output_limit, size_t{5000} * 8192);
}

}  // namespace
}  // namespace corvane::nft
