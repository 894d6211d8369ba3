// The intrusion protection loop over a real store, a fake enforcer that answers as nft does
// and scripted alerts, on the service's fixed clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/normalize.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/intrusion/gate.h"
#include "router/service/intrusion/intrusion.h"
#include "router/service/intrusion/intrusion_fixture_test.h"
#include "router/service/intrusion/protection_state.h"
#include "router/store/records.h"
#include "testing/fake_interface_reader.h"
#include "testing/fake_protection_enforcer.h"
#include "testing/fake_service_readers.h"
#include "testing/recording_log.h"

namespace corvane::service {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

// The set names are written out here, so a change of protection::kBlockSetV4 or kBlockSetV6 shows
// up as a failing expectation instead of passing through unseen.
constexpr std::string_view kV4 = "protection_block_v4";
constexpr std::string_view kV6 = "protection_block_v6";
// Compared whole with the reason the store returns for a scan block, so a change in how the gate
// words its reasons has to be made here too.
const std::string kScanReason =
    "ET Open inbound reconnaissance matched protected traffic: ET SCAN Suspicious inbound to "
    "MSSQL port 1433";

intrusion::Alert MalwareAlert(std::string id, std::string dest, base::Time at) {
  intrusion::Alert a = ScanAlert(std::move(id), "192.168.10.20", at);
  a.signature = "ET MALWARE Win32/Trojan CnC Beacon";
  a.category = "A Network Trojan was detected";
  a.dest_ip = std::move(dest);
  return a;
}

// Drives the loop mostly one pass at a time, through a peer, with a state the test owns. A block
// lives in three places that can disagree: the fake firewall (Kernel), the store (Stored) and the
// loop's memory (Active). The tests pull them apart on purpose and check what the next pass makes
// of it.
class IntrusionProtectionTest : public ServiceTest {
 protected:
  IntrusionProtectionTest() {
    interfaces_.Add("eth0", {"198.51.100.2/24", "2001:db8:1::1/64"});
    routes_.AddGateway("198.51.100.1", "198.51.100.2");
    Store(IntrusionTestConfig());
    BuildService(&enforcer_);
  }

  // The service keeps pointers to the fixture's fakes, so a test can change them afterwards
  // without building again. A null enforcer turns protection off. It has to be called again after
  // OpenStore, so that the service works on the newly opened store.
  void BuildService(nft::ProtectionSetEnforcer* enforcer) {
    ServiceRuntime runtime;
    runtime.interfaces = &interfaces_;
    runtime.routes = &routes_;
    runtime.intrusion_alerts = &alerts_;
    runtime.protection_enforcer = enforcer;
    Build(apply::kModeLinux, {}, runtime);
  }

  // Writes straight to the store, past the apply path, so the service learns of the change from
  // its own next read. A failed assertion leaves this helper but does not stop the test that
  // called it.
  void Store(const config::Config& cfg) {
    auto stored = store_->ReplaceConfig(ctx_, config::Normalize(cfg), "test",
                                        {"alice", "config.apply", "test config"});
    ASSERT_TRUE(stored) << stored.error().Text();
  }

  // Made anew at each call, so that it reaches the current service after BuildService has run
  // again.
  IntrusionProtectionTestPeer loop() { return IntrusionProtectionTestPeer(*service_); }

  // One pass that must succeed.
  IntrusionProtectionPass Pass() {
    // Works on state_, so blocks, processed keys and the re-add time carry over from one call to
    // the next as they do inside the loop. A failed pass is reported and gives zero counts; tests
    // that expect a failure call loop().Pass themselves.
    auto pass = loop().Pass(ctx_, state_);
    EXPECT_TRUE(pass) << pass.error().Text();
    return pass.value_or(IntrusionProtectionPass{});
  }

  // The listing takes the clock's present time and leaves out expired blocks, so an empty result
  // does not prove that the rows were deleted.
  [[nodiscard]] std::vector<store::ProtectionBlockRecord> Stored() {
    auto blocks = service_->intrusion().ListIntrusionProtectionBlocks(ctx_);
    EXPECT_TRUE(blocks) << blocks.error().Text();
    return blocks.value_or(std::vector<store::ProtectionBlockRecord>{});
  }

  [[nodiscard]] Strings StoredElements() {
    Strings out;
    for (const auto& b : Stored()) out.push_back(b.set_name + " " + b.element);
    return out;
  }

  // A set that the fake does not hold, as after sets.clear(), reads as empty.
  [[nodiscard]] Strings Kernel(std::string_view set) {
    const auto& held = enforcer_.sets[std::string(set)];
    return Strings(held.begin(), held.end());
  }

  // What the loop believes is blocked, whether or not the firewall still holds it.
  [[nodiscard]] Strings Active() {
    Strings out;
    for (const auto& [set, elements] : state_.active) {
      for (const auto& [element, block] : elements) out.push_back(set + " " + element);
    }
    return out;
  }

  // The loop's audit summaries, newest first.
  [[nodiscard]] Strings Audits() {
    auto records = store_->ListAudit(ctx_, 100);
    EXPECT_TRUE(records) << records.error().Text();
    Strings out;
    for (const auto& r : records.value_or(std::vector<store::AuditRecord>{})) {
      if (r.action == kIntrusionProtectionAuditAction) out.push_back(r.actor + ": " + r.summary);
    }
    return out;
  }

  // Time stands still until a test calls clock_.Advance, so expiry and re-add limits can be met to
  // the nanosecond.
  base::Time Now() { return clock_.Now(); }

  // Addresses and gateways are read again in each pass that gets past the gate check, so adding a
  // gateway between two passes acts like a renumbering.
  testing::FakeInterfaceReader interfaces_;
  FakeRouteReader routes_;
  testing::FakeIntrusionReaders alerts_;
  // Plays the kernel: sets is what it holds, calls is what it was asked, hook can make a call
  // fail, and table_exists set to false makes it answer as if the table were absent.
  testing::FakeProtectionEnforcer enforcer_;
  testing::RecordingLog log_;
  // Used by Pass and by direct calls of loop().Pass. loop().Run keeps a state of its own and
  // leaves this one untouched.
  IntrusionProtectionState state_;
};

TEST_F(IntrusionProtectionTest, AddsEachHostOnceAndStoresItsBlock) {
  // The limit takes in its own instant: alerts stamped exactly at start count, while "early", one
  // second before, is dropped.
  state_.ignore_before = Now();
  const base::Time start = Now();
  // Six alerts give three blocks: a1 and a2 name one host, "early" is too old, "gateway" names the
  // router's own next hop, and a4 is blocked by its destination.
  alerts_.alerts.value = {ScanAlert("a1", "203.0.113.9", start),
                          ScanAlert("a2", "203.0.113.9", start),
                          ScanAlert("a3", "2001:db8:7::9", start.Add(seconds(1))),
                          ScanAlert("early", "203.0.113.40", start.Add(-seconds(1))),
                          ScanAlert("gateway", "198.51.100.1", start),
                          MalwareAlert("a4", "192.0.2.80", start)};

  IntrusionProtectionPass pass = Pass();
  EXPECT_EQ(pass.added, 3U);
  EXPECT_EQ(pass.expired, 0U);
  // One read per pass, with kIntrusionProtectionAlertLimit as its limit.
  EXPECT_EQ(alerts_.alert_limits, std::vector<int>{200});
  EXPECT_EQ(enforcer_.CallsOf("add"),
            (std::vector<testing::FakeProtectionEnforcer::Call>{
                {"add", std::string(kV4), {"192.0.2.80/32", "203.0.113.9/32"}},
                {"add", std::string(kV6), {"2001:db8:7::9/128"}}}));
  // The second alert for the same host is not marked: it is looked at again later.
  EXPECT_EQ(state_.processed, (std::unordered_set<std::string>{"a1", "a3", "a4"}));
  // A successful add counts as a re-add, so the 5 s until the next one run from here.
  EXPECT_EQ(state_.last_reapply, start);

  const std::vector<store::ProtectionBlockRecord> stored = Stored();
  ASSERT_EQ(stored.size(), 3U);
  // Soonest expiry first: the two scans (15 min), then the malware block (24 h).
  EXPECT_EQ(stored[0], (store::ProtectionBlockRecord{.set_name = std::string(kV4),
                                                     .element = "203.0.113.9/32",
                                                     .source_ref = "a1",
                                                     .reason = kScanReason,
                                                     .created_at = start,
                                                     .expires_at = start.Add(minutes(15)),
                                                     .updated_at = start}));
  EXPECT_EQ(stored[1].element, "2001:db8:7::9/128");
  EXPECT_EQ(stored[2].element, "192.0.2.80/32");
  EXPECT_EQ(stored[2].expires_at, start.Add(hours(24)));

  // Nothing new: no update, and no re-add before 5 s have passed.
  enforcer_.calls.clear();
  // 4 s is within kReapplyAfter, so the active blocks are not sent again. a2 is still unprocessed
  // and is planned again, but its host is already active and gives no update.
  clock_.Advance(seconds(4));
  pass = Pass();
  EXPECT_EQ(pass.added, 0U);
  EXPECT_TRUE(enforcer_.calls.empty());
}

// Runs the real loop on a thread. Its passes follow each other in real time, 5 ms apart, while the
// service's clock moves only when the test advances it, so the block cannot expire early however
// slow the machine is.
TEST_F(IntrusionProtectionTest, TheTaskAuditsAddsAndExpiriesAndEndsWithItsContext) {
  alerts_.alerts.value = {ScanAlert("a1", "203.0.113.9", Now())};
  const base::Context run = ctx_.WithCancel();
  std::thread task([&] { loop().Run(run, "system", log_.logger(), std::chrono::milliseconds(5)); });
  // Polls the store for up to 2000 rounds of 5 ms, about 10 s, and returns the count it reached,
  // so a loop that stalls fails the expectation instead of hanging the test.
  auto wait_for = [this](size_t audits) {
    for (int i = 0; i < 2000 && Audits().size() < audits; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Audits().size();
  };
  EXPECT_EQ(wait_for(1), 1U);
  // The block ends exactly at start plus 15 min, and that instant already counts as expired. The
  // alert is still listed but processed, so no third audit entry follows.
  clock_.Advance(minutes(15));
  EXPECT_EQ(wait_for(2), 2U);
  // Cancelling ends the loop's wait, so join returns. The log and the fake firewall are looked at
  // only after it, when the thread no longer touches them.
  run.Cancel();
  task.join();
  EXPECT_EQ(Audits(),
            (Strings{"system: intrusion protection gate expired 1 dynamic firewall block(s)",
                     "system: intrusion protection gate added 1 dynamic firewall block(s)"}));
  EXPECT_EQ(
      log_.Matching(
              "msg=\"intrusion protection gate updated\" added=1 expired=0 lifted=0 actor=system")
          .size(),
      1U);
  // The second audit entry is written after its pass has ended, so by then the block has left both
  // the firewall and the store.
  EXPECT_TRUE(Kernel(kV4).empty());
  EXPECT_TRUE(Stored().empty());
}

TEST_F(IntrusionProtectionTest, WithoutAnEnforcerTheTaskEndsAtOnce) {
  BuildService(nullptr);
  // With an interval of an hour and a context nobody cancels, this call returns only because the
  // missing enforcer is noticed before the first pass.
  loop().Run(ctx_, "system", log_.logger(), std::chrono::hours(1));
  EXPECT_EQ(
      log_.Matching("level=DEBUG msg=\"intrusion protection scheduler disabled; no protection "
                    "enforcer configured\"")
          .size(),
      1U);
  EXPECT_TRUE(alerts_.alert_limits.empty());
  // The stored blocks are still listed.
  ASSERT_TRUE(store_->UpsertProtectionBlocks(
      ctx_, {{std::string(kV4), "203.0.113.9/32", "a1", "r", Now(), Now().Add(hours(1)), Now()}}));
  EXPECT_EQ(StoredElements(), Strings{"protection_block_v4 203.0.113.9/32"});
  // A direct pass returns zero counts before it looks at expiry, so the stored block stays as it
  // is.
  auto pass = loop().Pass(ctx_, state_);
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->added + pass->expired, 0U);
}

TEST_F(IntrusionProtectionTest, ProcessedAlertsAndExpiredBlocks) {
  alerts_.alerts.value = {ScanAlert("a1", "203.0.113.9", Now())};
  ASSERT_EQ(Pass().added, 1U);
  // The same alert after the block expired: still processed, no new block.
  clock_.Advance(minutes(15));
  // Expiry runs before the alerts are planned, so the host is no longer active when a1 is seen
  // again. Its processed key alone keeps it from being blocked for another 15 min.
  IntrusionProtectionPass pass = Pass();
  EXPECT_EQ(pass.expired, 1U);
  EXPECT_EQ(pass.added, 0U);
  EXPECT_TRUE(Kernel(kV4).empty());
  EXPECT_TRUE(StoredElements().empty());
  // A new alert for the host blocks it again.
  alerts_.alerts.value.insert(alerts_.alerts.value.begin(), ScanAlert("a2", "203.0.113.9", Now()));
  // Processed keys belong to alerts, not to hosts: a2 has a key of its own and the host is free,
  // so it gets a new block, now stored under a2.
  EXPECT_EQ(Pass().added, 1U);
  EXPECT_EQ(Kernel(kV4), Strings{"203.0.113.9/32"});
  EXPECT_EQ(Stored().at(0).source_ref, "a2");
}

// The pass's own writes (stored and deleted blocks, the loop's audit entry) leave the
// stored configuration it read in memory, so the next pass reads no document; a write of
// the configuration is read by the next pass.
TEST_F(IntrusionProtectionTest, ItsOwnWritesLeaveTheConfigurationReadInMemory) {
  alerts_.alerts.value = {ScanAlert("a1", "203.0.113.9", Now())};
  // Holding this result keeps the first decoded document alive, so a later decode could not land
  // on the same address and pass for it.
  auto read = peer().ConfigInForce(ctx_);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(Pass().added, 1U);
  // A single pass writes no audit entry, as the loop does that after the pass; it is written by
  // hand here to cover that write as well.
  ASSERT_TRUE(
      store_->AppendAudit(ctx_, "system", kIntrusionProtectionAuditAction, "added 1").has_value());
  clock_.Advance(minutes(15));
  ASSERT_EQ(Pass().expired, 1U);
  auto kept = peer().ConfigInForce(ctx_);
  ASSERT_TRUE(kept.has_value());
  // Equal addresses mean the same document in memory; equal contents would not tell a kept one
  // from one decoded again.
  EXPECT_EQ(kept->get(), read->get()) << "read and decoded again after the pass's writes";

  config::Config off = IntrusionTestConfig();
  off.security.intrusion.enabled = false;
  Store(off);
  // A fresh host that would be blocked if the pass still used the configuration from before Store.
  alerts_.alerts.value = {ScanAlert("a2", "203.0.113.10", Now())};
  EXPECT_EQ(Pass().added, 0U) << "the stored change is seen by the next pass";
  auto changed = peer().ConfigInForce(ctx_);
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->get(), read->get());
}

TEST_F(IntrusionProtectionTest, ProtectionOffOrConfigurationNotLiveExpiresButAddsNothing) {
  alerts_.alerts.value = {ScanAlert("a1", "203.0.113.9", Now())};
  ASSERT_EQ(Pass().added, 1U);
  config::Config off = IntrusionTestConfig();
  off.security.intrusion.enabled = false;
  Store(off);
  alerts_.alerts.value = {ScanAlert("a2", "203.0.113.10", Now())};
  // With the set emptied and 10 min gone, a re-add would be long due. The pass stops at the gate
  // check, after expiry but before the re-add.
  enforcer_.sets.clear();  // a table replacement
  clock_.Advance(minutes(10));
  IntrusionProtectionPass pass = Pass();
  EXPECT_EQ(pass.added + pass.expired, 0U);
  EXPECT_TRUE(enforcer_.CallsOf("add").size() == 1U) << "no re-add, no new block";
  clock_.Advance(minutes(5));
  // Blocks made while protection was on still end on time after it is switched off. The firewall
  // no longer holds the element, and its delete is accepted as done.
  EXPECT_EQ(Pass().expired, 1U);
  EXPECT_TRUE(state_.active.empty());
  EXPECT_TRUE(Stored().empty());

  // A stored default that was never confirmed acts the same.
  OpenStore("initialized");
  // InitializeConfig leaves the record in the initialized state, which ProtectedConfig turns down
  // although the document itself has blocking on.
  ASSERT_TRUE(store_->InitializeConfig(ctx_, config::Normalize(IntrusionTestConfig()),
                                       {"system", "config.init", "defaults"}));
  BuildService(&enforcer_);
  EXPECT_EQ(Pass().added, 0U);
  EXPECT_TRUE(loop().Restore(ctx_, log_.logger()).state.active.empty());
}

TEST_F(IntrusionProtectionTest, ActiveBlocksComeBackAfterATableReplacement) {
  alerts_.alerts.value = {ScanAlert("a1", "203.0.113.9", Now())};
  ASSERT_EQ(Pass().added, 1U);
  enforcer_.sets.clear();
  // Exactly kReapplyAfter: the comparison lets an age equal to the limit pass without a re-add, so
  // one nanosecond more, a full 5 s, makes it due.
  clock_.Advance(std::chrono::nanoseconds(4'999'999'999));
  Pass();
  EXPECT_TRUE(Kernel(kV4).empty()) << "put back once 5 s have passed";
  // A failed re-add is the pass's error and is tried again by the next pass.
  clock_.Advance(std::chrono::nanoseconds(1));
  enforcer_.hook = [](const testing::FakeProtectionEnforcer::Call&) {
    return std::optional<base::Error>(base::Error("nft: command timed out"));
  };
  // The failure leaves last_reapply where it was, so the re-add is still due 1 ms later and need
  // not wait another 5 s.
  auto failed = loop().Pass(ctx_, state_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "add intrusion protection elements to protection_block_v4: nft: command timed out");
  enforcer_.hook = nullptr;
  clock_.Advance(std::chrono::milliseconds(1));
  // Blocks put back are not counted as added, so a re-add alone brings no audit entry.
  EXPECT_EQ(Pass().added, 0U);
  EXPECT_EQ(Kernel(kV4), Strings{"203.0.113.9/32"});
  EXPECT_EQ(state_.last_reapply, Now());
  // An exact re-add of what the set holds succeeds.
  clock_.Advance(seconds(6));
  Pass();
  EXPECT_EQ(enforcer_.CallsOf("add").back().elements, Strings{"203.0.113.9/32"});
}

TEST_F(IntrusionProtectionTest, RestoreAfterARestart) {
  alerts_.alerts.value = {ScanAlert("a1", "203.0.113.9", Now()),
                          ScanAlert("a2", "2001:db8:7::9", Now()),
                          MalwareAlert("a3", "192.0.2.80", Now())};
  // Two scan blocks of 15 min and one malware block of 24 h; after the 20 min below, only the last
  // is still listed by the store.
  ASSERT_EQ(Pass().added, 3U);
  // A stored block the firewall would refuse, and one in the wrong set.
  ASSERT_TRUE(store_->UpsertProtectionBlocks(
      ctx_, {{std::string(kV4), "203.0.113.0/33", "x1", "r", Now(), Now().Add(hours(2)), Now()},
             {std::string(kV4), "2001:db8::5/128", "x2", "r", Now(), Now().Add(hours(2)), Now()},
             {"other_set", "203.0.113.5/32", "x3", "r", Now(), Now().Add(hours(2)), Now()}}));
  enforcer_.sets.clear();
  enforcer_.calls.clear();
  clock_.Advance(minutes(20));  // the two scans have expired meanwhile

  IntrusionProtectionRestore restored = loop().Restore(ctx_, log_.logger());
  EXPECT_FALSE(restored.error.has_value());
  // Three of the four blocks still listed are turned down: a /33 prefix, an IPv6 element in the
  // IPv4 set and an unknown set name. One bad row does not stop the others from being restored.
  EXPECT_EQ(restored.restored, 1U);
  // The keys come from the source_ref of the restored blocks, so a1 and a2, whose blocks have
  // expired, are not among them.
  EXPECT_EQ(restored.state.processed, (std::unordered_set<std::string>{"a3"}));
  EXPECT_EQ(restored.state.last_reapply, Now());
  EXPECT_EQ(enforcer_.calls, (std::vector<testing::FakeProtectionEnforcer::Call>{
                                 {"add", std::string(kV4), {"192.0.2.80/32"}}}));
  EXPECT_EQ(log_.Matching("intrusion protection gate skipped invalid persisted block").size(), 3U);
  EXPECT_EQ(log_.Matching("element=203.0.113.0/33 error=\"element must be an IP address or CIDR "
                          "prefix\"")
                .size(),
            1U);
  EXPECT_EQ(log_.Matching("error=\"element does not belong in protection_block_v4\"").size(), 1U);
  EXPECT_EQ(log_.Matching("error=\"unsupported protection set \\\"other_set\\\"\"").size(), 1U)
      << log_.Lines().back();
  state_ = restored.state;
  // Without this limit the pass below would take a1 and a2, still listed and not processed, for
  // new alerts and block their hosts again.
  state_.ignore_before = Now();  // as the task sets it: the alerts read before are old
  // The restored block expires as usual.
  clock_.Advance(hours(24));
  EXPECT_EQ(Pass().expired, 1U);
  EXPECT_TRUE(Kernel(kV4).empty());
}

TEST_F(IntrusionProtectionTest, RestoreKeepsTheBlocksWhenTheSetsAreNotThereYet) {
  alerts_.alerts.value = {ScanAlert("a1", "203.0.113.9", Now()),
                          ScanAlert("a2", "2001:db8:7::9", Now())};
  ASSERT_EQ(Pass().added, 2U);
  // After a reboot the table is made by the reconcile, after the schedulers started.
  enforcer_.sets.clear();
  // Adds now fail with "No such file or directory", which is not among the errors an add may
  // ignore.
  enforcer_.table_exists = false;
  const base::Context run = ctx_.WithCancel();
  // An hour between passes leaves time for just the restore and one pass before the cancel, so
  // each warning is expected exactly once.
  std::thread task([&] { loop().Run(run, "system", log_.logger(), hours(1)); });
  for (int i = 0; i < 2000 && log_.Matching("enforcement failed").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.Cancel();
  task.join();
  // The first pass tried to put them back and failed the same way.
  EXPECT_EQ(log_.Matching("msg=\"intrusion protection gate enforcement failed\" error=\"add "
                          "intrusion protection elements to protection_block_v4: ")
                .size(),
            1U);
  EXPECT_EQ(log_.Matching("msg=\"intrusion protection gate restore failed; continuing with empty "
                          "runtime state\" error=\"add intrusion protection elements to "
                          "protection_block_v4: ")
                .size(),
            1U);
  EXPECT_EQ(log_.Matching("msg=\"intrusion protection gate restored persisted dynamic firewall "
                          "block(s)\" restored=2 actor=system")
                .size(),
            1U);

  IntrusionProtectionRestore restored = loop().Restore(ctx_, log_.logger());
  ASSERT_TRUE(restored.error.has_value());
  // The count is taken before the firewall is asked, so both blocks are reported as restored and
  // kept in the state although the add failed.
  EXPECT_EQ(restored.restored, 2U);
  // A zero time means that no re-add has succeeded yet, and it makes the next pass send the blocks
  // at once, whatever the clock says.
  EXPECT_TRUE(restored.state.last_reapply.IsZero());
  state_ = restored.state;
  auto missing = loop().Pass(ctx_, state_);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("No such file or directory"), std::string::npos);

  enforcer_.table_exists = true;
  clock_.Advance(seconds(1));
  // One second is less than the re-add limit, but last_reapply is still zero after the failed
  // pass, so both sets are filled now.
  Pass();
  EXPECT_EQ(Kernel(kV4), Strings{"203.0.113.9/32"});
  EXPECT_EQ(Kernel(kV6), Strings{"2001:db8:7::9/128"});
  clock_.Advance(minutes(15));
  EXPECT_EQ(Pass().expired, 2U);
  EXPECT_TRUE(Kernel(kV4).empty());
  EXPECT_TRUE(Stored().empty());
}

TEST_F(IntrusionProtectionTest, ADeleteOfAPresentAndAMissingElementRemovesBoth) {
  alerts_.alerts.value = {ScanAlert("a1", "203.0.113.9", Now()),
                          ScanAlert("a2", "203.0.113.10", Now()),
                          ScanAlert("a3", "2001:db8:7::9", Now())};
  ASSERT_EQ(Pass().added, 3U);
  // One of the two IPv4 elements is missing, so the fake refuses the whole batch; the IPv6 set
  // below lacks its only element.
  enforcer_.sets[std::string(kV4)].erase("203.0.113.10/32");  // gone from the kernel already
  enforcer_.sets[std::string(kV6)].clear();
  enforcer_.calls.clear();
  clock_.Advance(minutes(15));
  // The count is of blocks that ended, not of elements the firewall really removed, so the two
  // already gone are included.
  EXPECT_EQ(Pass().expired, 3U);
  EXPECT_TRUE(Kernel(kV4).empty()) << "the present element stays when the batch is refused";
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(state_.active.empty());
  // The refused batch, then one at a time; a single element is not tried again.
  EXPECT_EQ(enforcer_.CallsOf("delete"),
            (std::vector<testing::FakeProtectionEnforcer::Call>{
                {"delete", std::string(kV4), {"203.0.113.10/32", "203.0.113.9/32"}},
                {"delete", std::string(kV4), {"203.0.113.10/32"}},
                {"delete", std::string(kV4), {"203.0.113.9/32"}},
                {"delete", std::string(kV6), {"2001:db8:7::9/128"}}}));
}

TEST_F(IntrusionProtectionTest, AFailedDeleteKeepsTheBlocksForTheNextPass) {
  alerts_.alerts.value = {ScanAlert("a1", "203.0.113.9", Now()),
                          ScanAlert("a2", "203.0.113.10", Now())};
  ASSERT_EQ(Pass().added, 2U);
  enforcer_.sets[std::string(kV4)].erase("203.0.113.10/32");
  enforcer_.hook = [](const testing::FakeProtectionEnforcer::Call& call) {
    if (call.action == "delete" && call.elements == Strings{"203.0.113.9/32"}) {
      return std::optional<base::Error>(base::Error("nft: permission denied"));
    }
    return std::optional<base::Error>();
  };
  clock_.Advance(minutes(15));
  auto failed = loop().Pass(ctx_, state_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "delete expired intrusion protection elements from protection_block_v4: nft: "
            "permission denied");
  // RemoveProtectionBlocks deletes from the firewall first and leaves the store and the state
  // alone when that fails. Both blocks stay active, also the one whose delete was accepted.
  EXPECT_EQ(Active().size(), 2U);
  EXPECT_EQ(Stored().size(), 0U) << "listed only while active";
  enforcer_.hook = nullptr;
  // The whole expired list is tried again, and the element that was missing before is accepted
  // once more, so both are counted now.
  EXPECT_EQ(Pass().expired, 2U);
  EXPECT_TRUE(Kernel(kV4).empty());
}

TEST_F(IntrusionProtectionTest, AnAddInsideAWiderActiveBlockAddsTheRest) {
  // A /24 as a stored block, wider than the single hosts that the alerts here lead to.
  ASSERT_TRUE(store_->UpsertProtectionBlocks(ctx_, {{std::string(kV4), "203.0.113.0/24", "feed",
                                                     "r", Now(), Now().Add(hours(2)), Now()}}));
  state_ = loop().Restore(ctx_, log_.logger()).state;
  ASSERT_EQ(Kernel(kV4), Strings{"203.0.113.0/24"});
  alerts_.alerts.value = {ScanAlert("a1", "203.0.113.9", Now()),
                          ScanAlert("a2", "192.0.2.50", Now())};
  enforcer_.calls.clear();
  IntrusionProtectionPass pass = Pass();
  // Both count as added, though the firewall took one: the covered host is blocked already and
  // becomes active in its own right.
  EXPECT_EQ(pass.added, 2U);
  EXPECT_EQ(Kernel(kV4), (Strings{"192.0.2.50/32", "203.0.113.0/24"}));
  EXPECT_EQ(enforcer_.CallsOf("add").size(), 3U) << "the batch, then each element";
  // Another failure of one element is the pass's error.
  alerts_.alerts.value = {ScanAlert("a3", "203.0.113.10", Now()),
                          ScanAlert("a4", "192.0.2.51", Now())};
  enforcer_.hook = [](const testing::FakeProtectionEnforcer::Call& call) {
    if (call.elements == Strings{"192.0.2.51/32"}) {
      return std::optional<base::Error>(base::Error("nft: out of memory"));
    }
    return std::optional<base::Error>();
  };
  auto failed = loop().Pass(ctx_, state_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "add intrusion protection element 192.0.2.51/32 to protection_block_v4: nft: out of "
            "memory");
}

TEST_F(IntrusionProtectionTest, BlocksTheClassifierNowRefusesAreLifted) {
  alerts_.alerts.value = {ScanAlert("a1", "203.0.113.9", Now()),
                          ScanAlert("a2", "192.0.2.50", Now()),
                          ScanAlert("a3", "2001:db8:7::9", Now())};
  ASSERT_EQ(Pass().added, 3U);
  // A renumbered WAN: the blocked host is now the route gateway.
  routes_.AddGateway("203.0.113.9");
  clock_.Advance(seconds(1));
  IntrusionProtectionPass pass = Pass();
  // The gate is built from fresh addresses in each pass, and active blocks are held against it
  // before new alerts are planned, so the gateway is freed in the first pass after the change.
  EXPECT_EQ(pass.lifted, 1U);
  EXPECT_EQ(pass.expired, 0U);
  EXPECT_EQ(pass.added, 0U) << "nor blocked again by its alert";
  EXPECT_EQ(Kernel(kV4), Strings{"192.0.2.50/32"});
  EXPECT_EQ(StoredElements(), (Strings{"protection_block_v4 192.0.2.50/32",
                                       "protection_block_v6 2001:db8:7::9/128"}));
  // A new LAN network covers the other one.
  config::Config cfg = IntrusionTestConfig();
  config::NetworkConfig guest = cfg.networks.front();
  guest.id = "guest";
  guest.interface.name = "eth2";
  guest.interface.address = "192.0.2.1/24";
  guest.cidr = "192.0.2.0/24";
  guest.dhcp = {};
  cfg.networks.push_back(guest);
  Store(cfg);
  // The clock has not moved: lifting depends on the configuration read by the pass, not on the
  // re-add limit or the block's expiry.
  EXPECT_EQ(Pass().lifted, 1U);
  EXPECT_TRUE(Kernel(kV4).empty());
  EXPECT_EQ(Active(), Strings{"protection_block_v6 2001:db8:7::9/128"});
}

TEST_F(IntrusionProtectionTest, LiftedBlocksAreAuditedApartFromExpiredOnes) {
  // A scan block of 15 min and two malware blocks of 24 h.
  alerts_.alerts.value = {ScanAlert("a1", "203.0.113.9", Now()),
                          MalwareAlert("a2", "192.0.2.80", Now()),
                          MalwareAlert("a3", "203.0.113.77", Now())};
  IntrusionProtectionPass pass = Pass();
  ASSERT_EQ(pass.added, 3U);
  // Audited by hand, as Run would do after each pass.
  loop().Audit(ctx_, "system", log_.logger(), pass);
  // The scan expires in the pass that lifts a block now covering the route gateway.
  routes_.AddGateway("192.0.2.80");
  clock_.Advance(minutes(15));
  pass = Pass();
  EXPECT_EQ(pass.added, 0U);
  EXPECT_EQ(pass.expired, 1U);
  EXPECT_EQ(pass.lifted, 1U);
  loop().Audit(ctx_, "system", log_.logger(), pass);
  // A pass that only lifts.
  routes_.AddGateway("203.0.113.77");
  clock_.Advance(seconds(1));
  pass = Pass();
  EXPECT_EQ(pass.added + pass.expired, 0U);
  EXPECT_EQ(pass.lifted, 1U);
  loop().Audit(ctx_, "system", log_.logger(), pass);
  // A pass that changed nothing is not audited.
  clock_.Advance(seconds(1));
  loop().Audit(ctx_, "system", log_.logger(), Pass());

  const std::string lifted =
      "system: intrusion protection gate lifted 1 dynamic firewall block(s) that cover a "
      "protected address";
  // Newest first: the lift-only pass, then the two entries of the mixed pass, whose expiry was
  // written before its lift, then the three adds. The idle pass left none.
  EXPECT_EQ(Audits(),
            (Strings{lifted, lifted,
                     "system: intrusion protection gate expired 1 dynamic firewall block(s)",
                     "system: intrusion protection gate added 3 dynamic firewall block(s)"}));
  EXPECT_EQ(log_.Matching("msg=\"intrusion protection gate updated\" added=0 expired=1 lifted=1 "
                          "actor=system")
                .size(),
            1U);
  EXPECT_TRUE(Kernel(kV4).empty());
  EXPECT_TRUE(Stored().empty());
}

// Fifty windows of 200 new alerts each. Without pruning, the processed keys would grow to 10000.
TEST_F(IntrusionProtectionTest, ProcessedKeysStayBoundedOverManyAlerts) {
  size_t added = 0;
  for (int round = 0; round < 50; ++round) {
    std::vector<intrusion::Alert> window;
    for (int i = 0; i < 200; ++i) {
      const int n = round * 200 + i;
      window.push_back(
          ScanAlert("alert-" + std::to_string(n),
                    "203.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1), Now()));
    }
    alerts_.alerts.value = std::move(window);
    added += Pass().added;
    // Allows for two windows of keys, the present one and the one before it.
    ASSERT_LE(state_.processed.size(), 400U) << "round " << round;
    clock_.Advance(minutes(16));  // this round's blocks expire in the next pass
  }
  EXPECT_EQ(added, 10000U);
  // Just the keys of the last window remain; older alerts are no longer listed, so they cannot
  // come back as new.
  EXPECT_EQ(state_.processed.size(), 200U);
}

TEST(IntrusionProtectionAuditSummary, Texts) {
  EXPECT_EQ(IntrusionProtectionGateAuditSummary(2, 1),
            "intrusion protection gate added 2 and expired 1 dynamic firewall block(s)");
  EXPECT_EQ(IntrusionProtectionGateAuditSummary(2, 0),
            "intrusion protection gate added 2 dynamic firewall block(s)");
  EXPECT_EQ(IntrusionProtectionGateAuditSummary(0, 1),
            "intrusion protection gate expired 1 dynamic firewall block(s)");
  // The loop does not write this text itself, as it skips the audit when nothing was added,
  // expired or lifted.
  EXPECT_EQ(IntrusionProtectionGateAuditSummary(0, 0),
            "intrusion protection gate checked without firewall changes");
  EXPECT_EQ(IntrusionProtectionGateLiftedAuditSummary(2),
            "intrusion protection gate lifted 2 dynamic firewall block(s) that cover a protected "
            "address");
}

// These words decide what counts as done: an add may meet an existing element and a delete a
// missing one. "No such file or directory" is on the missing side alone, so a delete without a
// table succeeds while an add without one fails.
TEST(IntrusionProtectionErrors, WordsOfTheFirewall) {
  struct Case {
    std::string text;
    bool existing, missing;
  };
  const std::vector<Case> cases = {
      {"Error: Could not process rule: File exists", true, false},
      {"element already exists", true, false},
      {"Error: interval overlaps with an existing one", true, false},
      {"Error: Could not process rule: No such file or directory", false, true},
      {"Error: No such element", false, true},
      {"element does not exist", false, true},
      {"permission denied", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both checks run on each text, so one that matched too widely would show; "permission denied"
    // must match neither and stay a real failure.
    EXPECT_EQ(IsExistingProtectionElementError(base::Error(c.text)), c.existing);
    EXPECT_EQ(IsMissingProtectionElementError(base::Error(c.text)), c.missing);
  }
}

TEST(IntrusionAlertKey, IdElseTheAlertsFields) {
  // The id has spaces around it, which the key drops. The time carries 5000 ns and an offset of
  // one hour, both of which matter once the id is blank.
  intrusion::Alert a = ScanAlert(" suricata-0a0b0c0d ", "203.0.113.9",
                                 base::Time::FromUnix(1'767'225'600, 5000).In(3600));
  EXPECT_EQ(IntrusionAlertKey(a), "suricata-0a0b0c0d");
  // A blank id counts as none, and the key is joined from the alert's fields. The time is written
  // in UTC with its fraction, 5000 ns as .000005, so the offset does not change the key.
  a.id = " ";
  EXPECT_EQ(IntrusionAlertKey(a),
            "2026-01-01T00:00:00.000005Z|2010935|ET SCAN Suspicious inbound to MSSQL port "
            "1433|203.0.113.9|40000|198.51.100.2|1433");
}

}  // namespace
}  // namespace corvane::service
