// The lease-file text: fields, warnings and limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "base/time.h"
#include "dhcpdns/leases/leases.h"
#include "testing/golden.h"

namespace corvane::leases {
namespace {

// 2025-12-15T12:00:00Z; the expiries 1765800000 and 1765800001 in the tests lie on this second and
// one past it.
const base::Time kNow = base::Time::FromUnix(1765800000);

// Uses EXPECT because a function that returns a value cannot use ASSERT; on failure the empty
// result lets the test go on. The error text is evaluated only when the check fails, so a good
// result is never asked for its error.
ListResult MustParse(std::string_view text) {
  auto result = ParseWithDiagnostics(text, kNow);
  EXPECT_TRUE(result) << result.error().Text();
  return result ? *result : ListResult{};
}

// Adds no separator, so `line` must bring its own newline.
std::string Repeat(std::string_view line, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += line;
  return text;
}

// Compares the whole JSON, so field order and omitted fields count too. The lease that ended on
// 2025-12-14 stays in the list as inactive, and the one without `expires_at` is infinite.
TEST(ParseLeases, ReadsFileAsDnsmasqWritesIt) {
  ListResult result = MustParse(testing::ReadTestdata(LEASES_TESTDATA, "dnsmasq-2.90.leases"));
  EXPECT_EQ(json::Encode(result, json::Format::kIndent), R"({
  "leases": [
    {
      "expires_at": "2025-12-16T00:00:00Z",
      "mac": "52:54:00:12:34:56",
      "ip": "192.168.1.57",
      "hostname": "laptop",
      "client_id": "01:52:54:00:12:34:56",
      "active": true
    },
    {
      "mac": "aa:bb:cc:dd:ee:01",
      "ip": "192.168.1.10",
      "hostname": "nas",
      "active": true
    },
    {
      "expires_at": "2025-12-14T08:13:20Z",
      "mac": "02:42:ac:11:00:02",
      "ip": "192.168.1.88",
      "client_id": "ff:00:ac:11:00:02:00:01:00:01:2c:5f:1e:8a:02:42:ac:11:00:02",
      "active": false
    }
  ],
  "warnings": [
    {
      "line": 4,
      "message": "has 2 fields, want at least 5"
    },
    {
      "line": 5,
      "message": "has invalid MAC address"
    }
  ]
})");
}

// The rows cover the three MAC notations with ':', '-' and '.', an eight-byte MAC, IPv6 text made
// canonical, and expiries of zero, below zero and around the current second. The string with \xff
// is split before "ad" because a hex escape would otherwise swallow those letters.
TEST(ParseLeases, NormalisesEachField) {
  struct Case {
    std::string line;
    std::string want;  // the lease's JSON
  } cases[] = {
      {"0 aa:bb:cc:dd:ee:01 192.168.1.10 * *",
       R"({"mac":"aa:bb:cc:dd:ee:01","ip":"192.168.1.10","active":true})"},
      {"1765800000 AA-BB-CC-DD-EE-01 2001:DB8:0:0:0:0:0:1 - - extra fields",
       R"({"expires_at":"2025-12-15T12:00:00Z","mac":"aa:bb:cc:dd:ee:01","ip":"2001:db8::1","active":false})"},
      {"1765800001 aabb.ccdd.ee01 ::FFFF:10.0.0.1 h c",
       R"({"expires_at":"2025-12-15T12:00:01Z","mac":"aa:bb:cc:dd:ee:01","ip":"::ffff:10.0.0.1",)"
       R"("hostname":"h","client_id":"c","active":true})"},
      {"-5 00:11:22:33:44:55 fe80::1%eth0 host\x01name *",
       R"({"mac":"00:11:22:33:44:55","ip":"fe80::1%eth0","hostname":"hostname","active":false})"},
      {"+0 00:11:22:33:44:55:66:77 10.0.0.2 b\xff"
       "ad *\r",
       "{\"mac\":\"00:11:22:33:44:55:66:77\",\"ip\":\"10.0.0.2\",\"hostname\":\"b\xef\xbf\xbd"
       "ad\",\"active\":true}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The added newline turns the last row's trailing \r into a CRLF line end.
    ListResult result = MustParse(c.line + "\n");
    // Has to stop the test here, since the next check indexes the first lease.
    ASSERT_EQ(result.leases.size(), 1u);
    EXPECT_EQ(json::Encode(result.leases[0]), c.want);
    EXPECT_TRUE(result.warnings.empty());
  }
}

TEST(ParseLeases, WarnsAboutEachUnusableLineAndReadsOn) {
  // 9223372036854775808 is one more than an int64_t can hold, and 253402300800 is one second past
  // the latest expiry allowed. The last line has no newline and must still be read.
  ListResult result = MustParse(
      "0 aa:bb:cc:dd:ee:01\n"
      "\n"
      "x aa:bb:cc:dd:ee:01 10.0.0.1 * *\n"
      "9223372036854775808 aa:bb:cc:dd:ee:01 10.0.0.1 * *\n"
      "253402300800 aa:bb:cc:dd:ee:01 10.0.0.1 * *\n"
      "0 aa:bb:cc:dd:ee 10.0.0.1 * *\n"
      "0 aa:bb:cc:dd:ee:01 10.0.0.01 * *\n"
      "0 aa:bb:cc:dd:ee:01 10.0.0.7 * *");
  EXPECT_EQ(json::Encode(result.warnings),
            R"([{"line":1,"message":"has 2 fields, want at least 5"},)"
            R"({"line":3,"message":"has invalid expiry"},)"
            R"({"line":4,"message":"has invalid expiry"},)"
            R"({"line":5,"message":"has invalid expiry"},)"
            R"({"line":6,"message":"has invalid MAC address"},)"
            R"({"line":7,"message":"has invalid IP address"}])");
  ASSERT_EQ(result.leases.size(), 1u);
  EXPECT_EQ(result.leases[0].ip, "10.0.0.7");
}

TEST(ParseLeases, JudgesActivityByWholeSeconds) {
  ListResult result = MustParse(
      "1765800000 aa:bb:cc:dd:ee:01 10.0.0.1 * *\n"
      "1765800001 aa:bb:cc:dd:ee:02 10.0.0.2 * *\n");
  ASSERT_EQ(result.leases.size(), 2u);
  EXPECT_FALSE(result.leases[0].active);  // ends in the current second
  EXPECT_TRUE(result.leases[1].active);
  // A fraction of a second past the expiry is still that second.
  auto later = ParseWithDiagnostics("1765800001 aa:bb:cc:dd:ee:02 10.0.0.2 * *\n",
                                    kNow.Add(std::chrono::milliseconds(999)));
  ASSERT_TRUE(later);
  // At 1765800000.999 the whole second is still 1765800000, one less than the expiry.
  EXPECT_TRUE(later->leases[0].active);
}

TEST(ParseLeases, CleansAndBoundsFreeTextFields) {
  const std::string long_name(200, 'h');
  const std::string long_id(300, 'c');
  // The lengths of 200 and 300 exceed the field limits, yet the line stays far below the byte
  // limit, so the fields are cut and the line is kept.
  ListResult result = MustParse("0 aa:bb:cc:dd:ee:01 10.0.0.1 " + long_name + " " + long_id + "\n" +
                                "0 aa:bb:cc:dd:ee:02 10.0.0.2 a\x7f"
                                "b\x1b[1mc \xc2\x80x\xc2\x9f\n");
  ASSERT_EQ(result.leases.size(), 2u);
  EXPECT_EQ(result.leases[0].hostname, std::string(128, 'h'));
  EXPECT_EQ(result.leases[0].client_id, std::string(256, 'c'));
  // Only the ESC byte of the terminal sequence goes; its printable rest "[1m" stays.
  EXPECT_EQ(result.leases[1].hostname, "ab[1mc");  // DEL and ESC removed
  EXPECT_EQ(result.leases[1].client_id, "x");      // U+0080 and U+009F removed
}

TEST(ParseLeases, StopsAtLeaseLimitWithWarning) {
  const std::string line = "0 aa:bb:cc:dd:ee:01 10.0.0.1 * *\n";
  // Exactly 4096 leases fill the list without a warning, as no further lease follows.
  ListResult exact = MustParse(Repeat(line, kMaxLeases));
  EXPECT_EQ(exact.leases.size(), kMaxLeases);
  EXPECT_TRUE(exact.warnings.empty());

  ListResult over = MustParse(Repeat(line, kMaxLeases + 1) + "bad\n");
  EXPECT_EQ(over.leases.size(), kMaxLeases);
  EXPECT_EQ(json::Encode(over.warnings),
            R"([{"line":4097,"message":"lease entry limit 4096 reached"}])");
}

TEST(ParseLeases, KeepsFirstWarningsUpToLimit) {
  ListResult result = MustParse(Repeat("bad\n", 200) + "0 aa:bb:cc:dd:ee:01 10.0.0.1 * *\n");
  ASSERT_EQ(result.warnings.size(), kMaxWarnings);
  EXPECT_EQ(result.warnings.front().line, 1);
  EXPECT_EQ(result.warnings.back().line, 128);
  EXPECT_EQ(result.leases.size(), 1u);  // reading went on past the dropped warnings

  // The limit warning is dropped like any other once the cap is reached.
  const std::string line = "0 aa:bb:cc:dd:ee:01 10.0.0.1 * *\n";
  ListResult both = MustParse(Repeat("bad\n", 200) + Repeat(line, kMaxLeases + 1));
  EXPECT_EQ(both.warnings.size(), kMaxWarnings);
  EXPECT_EQ(both.leases.size(), kMaxLeases);
}

TEST(ParseLeases, FailsWholeTextOnOverlongLine) {
  const std::string valid = "0 aa:bb:cc:dd:ee:01 10.0.0.1 * *\n";
  // The text before the client id takes 31 bytes, so 4064 letters bring the line to 4095, which
  // its newline makes 4096.
  const std::string fits = "0 aa:bb:cc:dd:ee:01 10.0.0.1 * " + std::string(4095 - 31, 'c');
  ASSERT_EQ(fits.size(), kMaxLineBytes - 1);
  ListResult at_limit = MustParse(valid + fits + "\n" + valid);
  // The long client id is cut to its own limit and does not cost the lease.
  EXPECT_EQ(at_limit.leases.size(), 3u);

  // One more letter makes 4096 bytes before the newline. The whole call fails, although the lines
  // before and after are valid.
  auto over = ParseWithDiagnostics(valid + fits + "c\n" + valid, kNow);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(),
            "scan dnsmasq lease file: line 2 exceeds 4096 bytes with its line end");
  // The limit is tested on the bytes before the line end, so 4096 of them are too many even where
  // no newline follows.
  EXPECT_FALSE(ParseWithDiagnostics(valid + fits + "c", kNow));  // also without a line end
}

// `leases` is written even when empty, while `warnings` is left out. Blank lines, with spaces or a
// CR, count as nothing to warn about.
TEST(ParseLeases, EncodesEmptyResultWithLeasesOnly) {
  EXPECT_EQ(json::Encode(MustParse("")), R"({"leases":[]})");
  EXPECT_EQ(json::Encode(MustParse("\n \n\r\n")), R"({"leases":[]})");
}

}  // namespace
}  // namespace corvane::leases
