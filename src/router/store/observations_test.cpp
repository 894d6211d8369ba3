// Device observations and network integrity results.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/codec.h"
#include "integrity/sanitize.h"
#include "router/store/store_fixture_test.h"

namespace corvane::store {
namespace {

using DeviceObservations = StoreTest;
using IntegrityResults = StoreTest;
using std::chrono::seconds;

// Leaves hostname, source and first_seen unset. With the default zero `last`, the store fills in
// its clock's time.
DeviceObservation Seen(std::string mac, std::string ip, base::Time last = {}) {
  DeviceObservation o;
  o.mac = std::move(mac);
  o.ip = std::move(ip);
  o.last_seen = last;
  return o;
}

// The fixed-width hex digits make text order equal to the order of i, which the tie-breaking
// checks rely on. Mac(1023) is 02:00:00:00:03:ff and Mac(4098) is 02:00:00:00:10:02.
std::string Mac(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "02:00:00:00:%02x:%02x", i / 256, i % 256);
  return buf;
}

// Zero padding keeps the ids in numeric order as text up to 999: run-007 sorts before run-010.
std::string RunID(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "run-%03d", i);
  return buf;
}

TEST_F(DeviceObservations, CanonicalFormsAndUnusableObservations) {
  OpenMemory();
  struct Case {
    const char* name;
    const char* mac;
    const char* ip;
    const char* want_mac;  // nullptr: dropped
    const char* want_ip;
  } cases[] = {
      {"dashes, upper case", " AA-BB-CC-DD-EE-FF ", "192.168.1.10", "aa:bb:cc:dd:ee:ff",
       "192.168.1.10"},
      {"leading zero in IPv4", "AA-BB-CC-DD-EE-01", "192.168.001.010", nullptr, nullptr},
      {"IPv6 upper case with zeros", "aa:bb:cc:dd:ee:02", "2001:0DB8:0000:0000:0000:0000:0000:0001",
       "aa:bb:cc:dd:ee:02", "2001:db8::1"},
      {"IPv4-mapped and a zone", "aabb.ccdd.ee03", "::FFFF:192.0.2.1", "aa:bb:cc:dd:ee:03",
       "::ffff:192.0.2.1"},
      {"zone kept", "aa:bb:cc:dd:ee:04", "fe80::1%eth0", "aa:bb:cc:dd:ee:04", "fe80::1%eth0"},
      {"eight octets", "00:11:22:33:44:55:66:77", "10.0.0.1", "00:11:22:33:44:55:66:77",
       "10.0.0.1"},
      {"seven octets", "00:11:22:33:44:55:66", "10.0.0.2", nullptr, nullptr},
      {"mixed separators", "00:11-22:33:44:55", "10.0.0.3", nullptr, nullptr},
      {"no IP", "aa:bb:cc:dd:ee:05", "", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a call of its own and has to succeed even when its observation is dropped,
    // since an address that does not parse is not reported as an error.
    ASSERT_TRUE(store().UpsertDeviceObservations(ctx_, {Seen(c.mac, c.ip)}).has_value());
  }
  auto listed = store().ListDeviceObservations(ctx_);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  std::map<std::string, std::string> got;
  // Keyed by MAC, so the comparison does not depend on list order. It also catches a dropped case
  // that was stored after all, because `want` holds just the cases with a want_mac.
  for (const auto& o : *listed) got[o.mac] = o.ip;
  std::map<std::string, std::string> want;
  for (const Case& c : cases) {
    if (c.want_mac != nullptr) want[c.want_mac] = c.want_ip;
  }
  EXPECT_EQ(got, want);
}

TEST_F(DeviceObservations, TimesHostNameAndSourceOnUpsert) {
  OpenMemory();
  // Comparing stored times with this value works only while the fixture's clock stands still
  // between here and the upsert.
  const base::Time now = clock_.Now();
  DeviceObservation o = Seen("aa:bb:cc:dd:ee:ff", "192.0.2.1");
  o.hostname = " laptop\n";
  o.source = "neighbor";
  ASSERT_TRUE(store().UpsertDeviceObservations(ctx_, {o}).has_value());
  auto listed = store().ListDeviceObservations(ctx_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(),
            (DeviceObservation{"aa:bb:cc:dd:ee:ff", "192.0.2.1", "laptop", "neighbor", now, now}));

  // Later in the same call: the stored host name stays, the source falls back, first seen
  // never moves, and a first seen after the last seen is pulled back to it.
  const base::Time later = now.Add(seconds(30));
  // The upper-case spelling has to reach the row stored above. Its first_seen of 2020 is earlier
  // than the stored one and is still ignored, because the conflict update does not touch that
  // column.
  DeviceObservation again = Seen("AA:BB:CC:DD:EE:FF", "192.0.2.7", later);
  again.first_seen = TestTime("2020-01-01T00:00:00Z");
  // first_seen is 30 seconds after last_seen here, so normalizing sets it back to `now`.
  DeviceObservation other = Seen("02:00:00:00:00:01", "192.0.2.9", now);
  other.first_seen = later;
  ASSERT_TRUE(store().UpsertDeviceObservations(ctx_, {again, other}).has_value());
  listed = store().ListDeviceObservations(ctx_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  // The row seen at `later` comes first in the list, and its empty incoming source has replaced
  // "neighbor" with "dhcp".
  EXPECT_EQ(listed->front(),
            (DeviceObservation{"aa:bb:cc:dd:ee:ff", "192.0.2.7", "laptop", "dhcp", now, later}));
  EXPECT_EQ((*listed)[1].first_seen, now);
  // Pins the JSON form as well: UTC times with a Z, and no hostname key when the name is empty.
  EXPECT_EQ(json::Encode((*listed)[1]),
            R"({"mac":"02:00:00:00:00:01","ip":"192.0.2.9","source":"dhcp",)"
            R"("first_seen":"2024-05-01T12:00:00Z","last_seen":"2024-05-01T12:00:00Z"})");
}

TEST_F(DeviceObservations, BoundsPerCallAndInTheTable) {
  OpenMemory();
  const base::Time t0 = TestTime("2024-05-01T00:00:00Z");
  std::vector<DeviceObservation> batch;
  // 1500 entries one second apart: the first 1024 are stored and Mac(1024) to Mac(1499) are
  // ignored, which is why the newest row listed is Mac(1023).
  for (int i = 0; i < 1500; ++i) batch.push_back(Seen(Mac(i), "10.0.0.1", t0.Add(seconds(i))));
  ASSERT_TRUE(store().UpsertDeviceObservations(ctx_, batch).has_value());
  auto listed = store().ListDeviceObservations(ctx_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1024u);
  EXPECT_EQ(listed->front().mac, Mac(1023));

  // Up to 4100 rows: the four seen least recently go, of equal times the larger MACs.
  for (int from = 1024; from < 4100; from += 1024) {
    batch.clear();
    for (int i = from; i < std::min(from + 1024, 4100); ++i) {
      // Gives the two last MACs the times of Mac(1) and Mac(2), so that the cut falls between two
      // rows with equal times and the tie-break decides.
      const int at = i == 4098 ? 1 : i == 4099 ? 2 : i;
      batch.push_back(Seen(Mac(i), "10.0.0.1", t0.Add(seconds(at))));
    }
    ASSERT_TRUE(store().UpsertDeviceObservations(ctx_, batch).has_value());
  }
  listed = store().ListDeviceObservations(ctx_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 4096u);
  // Gone: Mac(0), then Mac(1) and Mac(4098) of t0+1, then of t0+2 the larger Mac(4099).
  EXPECT_EQ(listed->back().mac, Mac(2));
  std::set<std::string> macs;
  for (const auto& o : *listed) macs.insert(o.mac);
  EXPECT_FALSE(macs.contains(Mac(0)));
  EXPECT_FALSE(macs.contains(Mac(4098)));
  EXPECT_FALSE(macs.contains(Mac(4099)));
  EXPECT_FALSE(macs.contains(Mac(1)));
}

// A full table of rows written by hand: times in other offsets and fraction widths (whose
// text order is not their order in time), a time that does not parse (it goes first),
// equal instants (the larger MAC goes first); and the same with a MAC that is no text.
TEST_F(DeviceObservations, PruningByInstantOfRowsWrittenByHand) {
  struct Row {
    std::string mac, last_seen;
    bool kept;
  };
  // Two entries are chosen so that text order would give the opposite answer.
  // 2024-06-01T01:00:00+02:00 is 23:00Z on May 31, before the full rows, though its text sorts
  // after theirs. 2024-05-31T23:00:00-02:00 is 01:00Z on June 1, after them, though its text sorts
  // before.
  const std::vector<Row> specials = {
      {"aa:00:00:00:00:01", "then", false},
      {"aa:00:00:00:00:02", "2024-05-01T02:00:00+02:00", false},
      {"aa:00:00:00:00:03", "2024-05-01T00:00:00.5Z", false},
      {"aa:00:00:00:00:04", "2024-05-01T00:00:00Z", false},
      {"aa:00:00:00:00:05", "2024-06-01T01:00:00+02:00", false},  // before the full rows
      {"aa:00:00:00:00:06", "2024-05-31T23:00:00-02:00", true},   // after them
  };
  // The second pass adds one row, with a blob as its MAC and a last_seen in April. It is older
  // than the full rows and goes as well, so both passes expect the same survivors.
  for (const bool blob_mac : {false, true}) {
    SCOPED_TRACE(blob_mac ? "a MAC that is no text" : "texts only");
    // Each pass needs a fresh table, since the inserts below use the same MACs again and mac is
    // unique.
    Remove();
    Open();
    // 4096 rows seen at one instant, MACs 02:00:00:00:00:00 to 02:00:00:00:0f:ff.
    Sql("WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 4095) "
        "INSERT INTO device_observations SELECT printf('02:00:00:00:%02x:%02x', i / 256, "
        "i % 256), '10.0.0.1', '', 'dhcp', '2024-01-01T00:00:00Z', '2024-06-01T00:00:00Z' "
        "FROM c");
    for (const Row& r : specials) {
      Sql(base::Sprintf("INSERT INTO device_observations VALUES (%s, '10.0.0.2', '', 'dhcp', "
                        "'2024-01-01T00:00:00Z', %s)",
                        SqlQuote(r.mac), SqlQuote(r.last_seen)));
    }
    if (blob_mac) {
      Sql("INSERT INTO device_observations VALUES (X'01', '10.0.0.3', '', 'dhcp', "
          "'2024-01-01T00:00:00Z', '2024-04-01T00:00:00Z')");
    }
    // One ordinary upsert sets off the pruning. The table then has 4096 + 6 + 1 = 4103 rows, so
    // seven go: the five specials marked false and two of the full rows. With the blob row it is
    // 4104 and eight.
    ASSERT_TRUE(store()
                    .UpsertDeviceObservations(
                        ctx_, {Seen("aa:00:00:00:00:07", "10.0.0.4",
                                    TestTime("2024-07-01T00:00:00Z"))})
                    .has_value());
    auto listed = store().ListDeviceObservations(ctx_);
    // Also shows that the row with the time "then" is gone: had it stayed, reading its last_seen
    // would have failed the list.
    ASSERT_TRUE(listed.has_value()) << listed.error().Text();
    std::set<std::string> macs;
    for (const auto& o : *listed) macs.insert(o.mac);
    EXPECT_EQ(macs.size(), 4096u);
    for (const Row& r : specials) EXPECT_EQ(macs.contains(r.mac), r.kept) << r.mac;
    EXPECT_TRUE(macs.contains("aa:00:00:00:00:07"));
    // Of the equal instants the two larger MACs went; the next stays.
    EXPECT_FALSE(macs.contains("02:00:00:00:0f:ff"));
    EXPECT_FALSE(macs.contains("02:00:00:00:0f:fe"));
    EXPECT_TRUE(macs.contains("02:00:00:00:0f:fd"));
    // Counts in the table itself, because the list has a LIMIT of 4096 and could not show rows
    // left beyond it.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM device_observations"), "4096\n");
  }
}

TEST_F(DeviceObservations, StoredRowsThatNoLongerParse) {
  Open();
  ASSERT_TRUE(store()
                  .UpsertDeviceObservations(ctx_, {Seen("aa:bb:cc:dd:ee:01", "192.0.2.1"),
                                                   Seen("aa:bb:cc:dd:ee:02", "192.0.2.2")})
                  .has_value());
  // Written past the store, as the upsert would have dropped such a MAC. The list has to skip the
  // row and still return the other one.
  Sql("UPDATE device_observations SET mac = 'garbage' WHERE ip = '192.0.2.1'");
  auto listed = store().ListDeviceObservations(ctx_);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().mac, "aa:bb:cc:dd:ee:02");

  // Changes both rows. Times are read before the addresses are checked, so the list fails
  // whichever row comes first, the one with the unusable MAC included.
  Sql("UPDATE device_observations SET first_seen = 'then'");
  listed = store().ListDeviceObservations(ctx_);
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().Text().starts_with("parse device observation first_seen: "));
}

// started_at stays zero, so with a zero `finished` the result has no time of its own and is dated
// by the store's clock.
integrity::Result IntegrityRun(std::string id, base::Time finished) {
  integrity::Result r;
  r.id = std::move(id);
  r.target = "https://example.test/";
  r.host = "example.test";
  r.finished_at = finished;
  r.verdict = "clean";
  r.confidence = "high";
  r.summary = "ok";
  return r;
}

TEST_F(IntegrityResults, StoresTheCleanedResultAndItsDate) {
  Open();
  // The id is not empty but only white space, which must be refused before anything is written.
  auto blank = store().AppendNetworkIntegrityResult(ctx_, IntegrityRun(" \n ", {}));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "network integrity result id is required");

  integrity::Result r = IntegrityRun(" run-1 ", {});
  // With finished_at zero this start time becomes created_at: 13:00 at +02:00 is 11:00Z. run-2 has
  // no times and gets the clock's, which is later, so it is listed first.
  r.started_at = TestTime("2024-05-01T13:00:00+02:00");
  r.summary = "line\none <b>&";
  ASSERT_TRUE(store().AppendNetworkIntegrityResult(ctx_, r).has_value());
  ASSERT_TRUE(store().AppendNetworkIntegrityResult(ctx_, IntegrityRun("run-2", {})).has_value());
  auto listed = store().ListNetworkIntegrityResults(ctx_, 10);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->front().id, "run-2");
  EXPECT_EQ(listed->front().created_at, clock_.Now());
  const NetworkIntegrityRecord& one = (*listed)[1];
  EXPECT_EQ(one.id, "run-1");
  EXPECT_EQ(one.created_at, TestTime("2024-05-01T11:00:00Z"));
  EXPECT_EQ(one.summary, "line one <b>&");
  EXPECT_EQ(one.result, integrity::SanitizeResult(r));
  EXPECT_NE(Sql("SELECT result_json FROM network_integrity_results WHERE id = 'run-1'")
                .find(R"("summary":"line one \u003cb\u003e\u0026")"),
            std::string::npos);

  // The same id again leaves one row with the later result.
  integrity::Result replaced = IntegrityRun("run-1", TestTime("2024-05-01T12:30:00Z"));
  replaced.verdict = "tampered";
  ASSERT_TRUE(store().AppendNetworkIntegrityResult(ctx_, replaced).has_value());
  listed = store().ListNetworkIntegrityResults(ctx_, 10);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->front().verdict, "tampered");
}

TEST_F(IntegrityResults, KeepsTheNewest200AndBoundsTheListLimit) {
  OpenMemory();
  const base::Time t0 = TestTime("2024-05-01T00:00:00Z");
  for (int i = 0; i < 201; ++i) {
    // Two in one second whose texts sort unlike their instants.
    const base::Time at = i == 200   ? TestTime("2024-05-01T00:00:00.5Z")
                          : i == 199 ? t0
                                     : t0.Add(seconds(i + 1));
    ASSERT_TRUE(store().AppendNetworkIntegrityResult(ctx_, IntegrityRun(RunID(i), at)).has_value());
  }
  // 500 is the largest limit accepted as given, so the size found here comes from the table and
  // not from the limit.
  auto all = store().ListNetworkIntegrityResults(ctx_, 500);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 200u);
  EXPECT_EQ(all->front().id, "run-198");
  EXPECT_EQ(all->back().id, "run-200");
  // The values lie just outside 1 to 500 or below it, and each has to give the default of 50. The
  // table holds more rows than that, so the count shows the limit at work.
  for (int64_t limit : {0, -1, 501}) {
    auto some = store().ListNetworkIntegrityResults(ctx_, limit);
    ASSERT_TRUE(some.has_value());
    EXPECT_EQ(some->size(), 50u) << limit;
  }
  ASSERT_TRUE(store().ClearNetworkIntegrityResults(ctx_).has_value());
  all = store().ListNetworkIntegrityResults(ctx_, 500);
  EXPECT_TRUE(all->empty());
}

TEST_F(IntegrityResults, AResultThatNoLongerDecodesFailsTheList) {
  Open();
  ASSERT_TRUE(
      store().AppendNetworkIntegrityResult(ctx_, IntegrityRun("run-1", clock_.Now())).has_value());
  // This is valid JSON whose "checks" has the wrong type. The other columns stay readable, so the
  // failure can only come from decoding the document, lenient mode notwithstanding.
  Sql("UPDATE network_integrity_results SET result_json = '{\"checks\": 5}'");
  auto listed = store().ListNetworkIntegrityResults(ctx_, 10);
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().Text().starts_with("decode network integrity result: json: "))
      << listed.error().Text();
}

}  // namespace
}  // namespace corvane::store
