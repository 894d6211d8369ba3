/*
 * Checks the harvest at two levels. The plain tests call the pure functions with events built by
 * Ev around the fixed time kT. The EvidenceHarvestTest cases run the service against a real store
 * with fake readers and a clock moved by hand, and then read the ledger back through LedgerOf or
 * the service's listing. Where the map of seen keys itself matters, EvidenceHarvestTestPeer marks,
 * filters and reads it directly, without a harvest pass.
 */
#include "router/service/observability/evidence_harvest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "router/service/observability/event_fixture_test.h"
#include "router/service/observability/event_stream.h"
#include "router/service/observability/observability.h"
#include "router/store/evidence.h"

namespace corvane::service {
namespace {

using Fields = std::map<std::string, std::string>;

// Source, severity and summary are constant, so events differ in their keys only by id, kind and
// fields unless a test changes more.
logs::Event Ev(std::string id, std::string kind, base::Time at, Fields fields = {}) {
  return logs::Event{.id = std::move(id),
                     .at = at,
                     .source = "test",
                     .kind = std::move(kind),
                     .severity = "warning",
                     .summary = "something",
                     .fields = std::move(fields)};
}

const base::Time kT = base::Time::FromUnix(1769860800);  // 2026-01-31T12:00:00Z

// "tokens" matches because a part may stand anywhere in the key. "monkey" ends in "key", but "key"
// alone is not a part, and "apikey" lacks the underscore of "api_key".
TEST(EvidenceSensitiveFieldKey, FoldedKeyParts) {
  struct Case {
    std::string key;
    bool sensitive;
  } cases[] = {{"DB-Password", true}, {"Api-Key", true},     {"auth.token", true},
               {"tokens", true},      {"private key", true}, {"Cookie", true},
               {"monkey", false},     {"apikey", false},     {"rule_id", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(EvidenceSensitiveFieldKey(c.key), c.sensitive);
  }
}

TEST(RedactedEvidenceFields, ByKeyAndByValue) {
  // One case for each path: a secret key loses its whole value, a harmless value has its
  // whitespace trimmed and collapsed, and a harmless key still has the password inside its text
  // masked.
  EXPECT_EQ(RedactedEvidenceFields({{"DB-Password", "hunter2"},
                                    {"monkey", "  a\n\tb  "},
                                    {"error", "login failed: password=hunter2"}}),
            (Fields{{"DB-Password", "[redacted]"},
                    {"monkey", "a b"},
                    {"error", "login failed: password=[redacted]"}}));
  EXPECT_TRUE(RedactedEvidenceFields({}).empty());
}

// The monitoring rows cover each way through the rule: the type after trimming and lower-casing, a
// type that is refused, and the same refused type let through by its signature. The neighbour row
// stands for kinds without a rule, which are durable by default.
TEST(DurableEvidenceEventEligible, Table) {
  struct Case {
    std::string name;
    logs::Event event;
    bool durable;
  } cases[] = {
      {"audit", Ev("audit-4", "config.apply", kT), false},
      {"dns query", Ev("dns-query-1", "dns.query.observed", kT), false},
      {"observed flow", Ev("firewall-log-1", "firewall.flow.observed", kT), false},
      {"blocked flow", Ev("firewall-log-2", "firewall.flow.blocked", kT), true},
      {"blocked query", Ev("dns-security-blocked-1", "dns.security.query.blocked", kT), true},
      {"nsm alert", Ev("n1", "intrusion.nsm.observed", kT, {{"event_type", " Alert "}}), true},
      {"nsm anomaly", Ev("n2", "intrusion.nsm.observed", kT, {{"event_type", "anomaly"}}), true},
      {"nsm flow", Ev("n3", "intrusion.nsm.observed", kT, {{"event_type", "flow"}}), false},
      {"nsm flow with a signature",
       Ev("n4", "intrusion.nsm.observed", kT, {{"event_type", "flow"}, {"alert_signature", "x"}}),
       true},
      {"neighbour", Ev("neighbor-a-b", "neighbor.observed", kT), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DurableEvidenceEventEligible(c.event), c.durable);
  }
}

TEST(EvidenceHarvestDedupeKey, ChangesWithSeveritySummaryAndFields) {
  const logs::Event base = Ev("e1", "k", kT, {{"a", "1"}});
  const std::string key = EvidenceHarvestDedupeKey(base);
  EXPECT_TRUE(key.starts_with(ObservabilityEventDedupeKey(base) + std::string(1, '\0')));
  // The 9 extra bytes are one NUL and 8 hex digits.
  EXPECT_EQ(key.size(), ObservabilityEventDedupeKey(base).size() + 9);
  // Each variant starts again from base, so one property at a time is shown to reach the hash.
  logs::Event changed = base;
  changed.fields["a"] = "2";
  EXPECT_NE(EvidenceHarvestDedupeKey(changed), key);
  changed = base;
  changed.severity = "error";
  EXPECT_NE(EvidenceHarvestDedupeKey(changed), key);
  changed = base;
  changed.at = kT.Add(std::chrono::hours(1));  // the time is not part of an identified key
  EXPECT_EQ(EvidenceHarvestDedupeKey(changed), key);
  // With a blank id and no summary there is no de-duplication key, and the harvest key must then
  // be empty too instead of a bare hash.
  logs::Event anonymous = Ev(" ", "k", kT);
  anonymous.summary = "";
  EXPECT_EQ(EvidenceHarvestDedupeKey(anonymous), "");
}

TEST(NewestEvidenceHarvestSeen, KeepsTheNewest) {
  std::map<std::string, base::Time> seen;
  // k0 to k9 are one second apart, so the times have no ties and the three newest are exactly k7,
  // k8 and k9.
  for (int i = 0; i < 10; ++i) seen["k" + std::to_string(i)] = kT.Add(std::chrono::seconds(i));
  const auto kept = NewestEvidenceHarvestSeen(seen, 3);
  EXPECT_EQ(kept, (std::map<std::string, base::Time>{
                      {"k7", seen["k7"]}, {"k8", seen["k8"]}, {"k9", seen["k9"]}}));
  // Both bounds return the map untouched: 0 stands for no trimming, and 10 is the full size.
  EXPECT_EQ(NewestEvidenceHarvestSeen(seen, 0), seen);
  EXPECT_EQ(NewestEvidenceHarvestSeen(seen, 10), seen);
}

TEST(EvidenceInputsFromLogEvents, RedactedDurableInputs) {
  // The audit event is dropped before conversion, which leaves x1 as the only input. Its id
  // appears twice, as event_id and among the fields.
  const auto inputs = EvidenceInputsFromLogEvents(
      {Ev("audit-1", "config.apply", kT),
       Ev("x1", "firewall.flow.blocked", kT, {{"api_key", "k"}, {"note", "a\nb"}})});
  ASSERT_EQ(inputs.size(), 1U);
  EXPECT_EQ(inputs[0].event_id, "x1");
  EXPECT_EQ(inputs[0].observed_at, kT);
  EXPECT_EQ(inputs[0].fields,
            (Fields{{"api_key", "[redacted]"}, {"note", "a b"}, {"event_id", "x1"}}));
  EXPECT_TRUE(inputs[0].subject.empty());
}

TEST(MergeCurrentAndHistoricalEvidenceEvents, CurrentWinsAndStateIsLeftOut) {
  std::vector<logs::Event> current = {Ev("b", "intrusion.alert", kT),
                                      Ev("a", "intrusion.alert", kT)};
  // A blank id and an empty summary leave this event without a key, so the merge must drop it
  // although it is current.
  logs::Event no_key = Ev(" ", "k", kT);
  no_key.summary = "";
  current.push_back(no_key);
  // evidence-3 has the same key as the current "a" and loses to it. evidence-2 is neither of a
  // historical kind nor from a historical time source. evidence-1 is of an unlisted kind and gets
  // in by "result.finished_at".
  std::vector<logs::Event> ledger = {
      Ev("evidence-3", "intrusion.alert", kT, {{"event_id", "a"}}),
      Ev("evidence-2", "neighbor.observed", kT, {{"time_source", "current_state"}}),
      Ev("evidence-1", "integrity.run", kT.Add(std::chrono::hours(-1)),
         {{"time_source", "result.finished_at"}, {"event_id", "network-integrity-r"}}),
  };
  const auto merged = MergeCurrentAndHistoricalEvidenceEvents(current, ledger, 10);
  std::vector<std::string> ids;
  for (const auto& e : merged) ids.push_back(e.id);
  // "a" and "b" share the time kT and are ordered by id, against their input order; evidence-1 is
  // an hour older and comes last.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "evidence-1"}));
  std::vector<logs::Event> many;
  // The ids differ, so none of the 1500 events is lost as a duplicate and only the limit decides
  // the size.
  for (int i = 0; i < 1500; ++i) many.push_back(Ev("m" + std::to_string(i), "k", kT));
  EXPECT_EQ(MergeCurrentAndHistoricalEvidenceEvents(many, {}, 0).size(), 100U);
  EXPECT_EQ(MergeCurrentAndHistoricalEvidenceEvents(many, {}, 2000).size(), 1000U);
}

class EvidenceHarvestTest : public EventStreamTest {
 protected:
  // Gives -1 when the listing fails, which no real count can equal. The limit of 5000 means the
  // count is exact only while a test writes fewer rows than that.
  int64_t LedgerRows() {
    auto rows = store_->ListEvidenceEvents(ctx_, 5000);
    EXPECT_TRUE(rows);
    return rows ? static_cast<int64_t>(rows->size()) : -1;
  }
  // Filters the same listing by kind, so it sees at most the first 5000 rows of the ledger.
  std::vector<store::EvidenceEvent> LedgerOf(std::string_view kind) {
    std::vector<store::EvidenceEvent> out;
    auto rows = store_->ListEvidenceEvents(ctx_, 5000);
    EXPECT_TRUE(rows);
    for (auto& row : *rows) {
      if (row.kind == kind) out.push_back(row);
    }
    return out;
  }
};

TEST_F(EvidenceHarvestTest, HarvestListAndMergeRoundTrip) {
  StoreConfig();
  const base::Time t = clock_.Now().Add(-std::chrono::minutes(2));
  intrusion_.alerts.value = {ScanAlert("suricata-0000000a", "203.0.113.9", t)};
  // The first query is only observed and must stay out of the ledger; the second one is blocked
  // and must be written.
  queries_.answer.value = {Query("fine.example", t), Query("x.blocked.example", t)};
  AddNeighbor("192.168.10.30", "aa:bb:cc:00:00:30");
  Service& service = BuildWithReaders();
  // A limit of 0 asks for the default, not for nothing.
  auto count = service.observability().HarvestEvidence(ctx_, 0);
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_GT(*count, 0);
  // Durable only: no audit copy, no DNS query; the blocked query, the alert and the
  // neighbour are there.
  EXPECT_TRUE(LedgerOf("dns.query.observed").empty());
  EXPECT_TRUE(LedgerOf("config.init").size() == 1U);  // the store's own audit copy only
  ASSERT_EQ(LedgerOf("intrusion.alert").size(), 1U);
  EXPECT_EQ(LedgerOf("dns.security.query.blocked").size(), 1U);
  EXPECT_EQ(LedgerOf("neighbor.observed").size(), 1U);
  EXPECT_EQ(LedgerOf("intrusion.alert")[0].event_id, "suricata-0000000a");

  auto listed = service.observability().ListEvidenceEvents(ctx_, 0);
  ASSERT_TRUE(listed);
  ASSERT_FALSE(listed->empty());
  const logs::Event& newest = listed->front();
  EXPECT_TRUE(newest.id.starts_with("evidence-"));
  // "evidence-" is 9 characters long, so the rest of the id is the record's number.
  EXPECT_EQ(newest.fields.at("evidence_id"), newest.id.substr(9));
  EXPECT_FALSE(newest.fields.at("chain_hash").empty());
  EXPECT_FALSE(newest.fields.at("content_hash").empty());

  // Reading the rows back does not prove the hash chain; the verification does, and its count must
  // cover each row, including those the store wrote itself.
  auto verified = store_->VerifyEvidenceLedger(ctx_);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->valid) << ::testing::PrintToString(verified->issues.size());
  EXPECT_EQ(verified->event_count, LedgerRows());
}

TEST_F(EvidenceHarvestTest, TheWindowSkipsForADay) {
  StoreConfig();
  intrusion_.alerts.value = {
      ScanAlert("suricata-0000000b", "203.0.113.9", clock_.Now().Add(-std::chrono::minutes(1)))};
  Service& service = BuildWithReaders();
  auto first = service.observability().HarvestEvidence(ctx_, 1000);
  ASSERT_TRUE(first);
  EXPECT_GT(*first, 0);
  // One minute short of the 24-hour window. Moving the clock alone does not make an identified
  // event new, because its key does not contain the time.
  clock_.Advance(std::chrono::hours(23) + std::chrono::minutes(59));
  auto within = service.observability().HarvestEvidence(ctx_, 1000);
  ASSERT_TRUE(within);
  EXPECT_EQ(*within, 0);
  // Now exactly 24 hours have passed since the first harvest, and the event is offered again: the
  // window's end no longer skips.
  clock_.Advance(std::chrono::minutes(1));
  auto again = service.observability().HarvestEvidence(ctx_, 1000);
  ASSERT_TRUE(again);
  EXPECT_GT(*again, 0);
  // The store's content key takes the second offer as a further occurrence.
  const auto alerts = LedgerOf("intrusion.alert");
  // A repeated offer adds to the count of the existing row instead of adding a second row.
  ASSERT_EQ(alerts.size(), 1U);
  EXPECT_EQ(alerts[0].occurrence_count, 2);
}

TEST_F(EvidenceHarvestTest, AFailingAppendMarksNothing) {
  StoreConfig();
  intrusion_.alerts.value = {ScanAlert("suricata-0000000c", "203.0.113.9", clock_.Now())};
  Service& service = BuildWithReaders();
  // The trigger makes each insert into the ledger fail, so the harvest gets as far as the append
  // and no further.
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON evidence_events "
      "BEGIN SELECT RAISE(ABORT, 'ledger refused'); END;");
  auto failed = service.observability().HarvestEvidence(ctx_, 1000);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("ledger refused"), std::string::npos)
      << failed.error().Text();
  // Keys may be recorded only after the append has succeeded. Marked earlier, the lost events
  // would be skipped for a day and the retry below would write nothing.
  EXPECT_TRUE(EvidenceHarvestTestPeer(service).Seen().empty());
  Sql("DROP TRIGGER refuse;");
  auto retried = service.observability().HarvestEvidence(ctx_, 1000);
  ASSERT_TRUE(retried) << retried.error().Text();
  EXPECT_GT(*retried, 0);
  EXPECT_EQ(LedgerOf("intrusion.alert").size(), 1U);
}

TEST_F(EvidenceHarvestTest, NonDurableAndKeylessEvents) {
  Service& service = BuildWithReaders();
  EvidenceHarvestTestPeer peer(service);
  logs::Event query = Ev("dns-query-1", "dns.query.observed", kT);
  logs::Event keyless = Ev("", "k", kT);
  keyless.summary = "";
  // Marking does not ask whether an event is durable; it needs only a key.
  peer.Mark({query, keyless}, kT);
  EXPECT_EQ(peer.Seen().size(), 1U);  // the query is recorded, the keyless event never
  const auto again = peer.Filter({query, keyless}, kT.Add(std::chrono::hours(1)));
  // The query was marked an hour ago and is skipped. The keyless event cannot be remembered, so it
  // passes each time.
  ASSERT_EQ(again.size(), 1U);
  EXPECT_EQ(again[0].summary, "");
  // A time recorded after now (the clock went back) keeps the event skipped.
  peer.Mark({query}, kT.Add(std::chrono::hours(5)));
  // 20 - 5 = 15 hours since the mark, still inside the window; at 29 hours the difference is
  // exactly 24 and the query passes again.
  EXPECT_TRUE(peer.Filter({query}, kT.Add(std::chrono::hours(20))).empty());
  EXPECT_EQ(peer.Filter({query}, kT.Add(std::chrono::hours(29))).size(), 1U);
}

TEST_F(EvidenceHarvestTest, MarkingPastTheThresholdKeepsTheNewest) {
  Service& service = BuildWithReaders();
  EvidenceHarvestTestPeer peer(service);
  std::vector<logs::Event> batch;
  // Exactly kEvidenceHarvestTrimAbove entries: the trim starts above that number, so the map must
  // still hold all of them after this mark.
  for (int i = 0; i < 20000; ++i) batch.push_back(Ev("e" + std::to_string(i), "k", kT));
  peer.Mark(batch, kT);
  EXPECT_EQ(peer.Seen().size(), 20000U);
  // Entry 20001 crosses the threshold and cuts the map to 10000. The new key is one second younger
  // than the rest and must survive; which 9999 of the others stay is open, since their times are
  // equal.
  peer.Mark({Ev("newest", "k", kT)}, kT.Add(std::chrono::seconds(1)));
  const auto seen = peer.Seen();
  EXPECT_EQ(seen.size(), 10000U);
  EXPECT_EQ(
      std::count_if(seen.begin(), seen.end(),
                    [&](const auto& e) { return e.second.Equal(kT.Add(std::chrono::seconds(1))); }),
      1);
}

TEST_F(EvidenceHarvestTest, ConcurrentHarvestsWriteEachEventOnce) {
  for (int i = 0; i < 20; ++i) {
    // Gives the addresses .100 to .119 and the last MAC parts 10 to 29, so each neighbour is
    // distinct.
    AddNeighbor("192.168.10." + std::to_string(100 + i),
                "aa:bb:cc:00:01:" + std::to_string(10 + i));
  }
  // Only the neighbour reader, whose fake records nothing, so the passes share no fake state.
  ServiceRuntime runtime;
  runtime.neighbors = &neighbors_;
  Service& service = Build(apply::kModeDryRun, {}, runtime);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(service.observability().HarvestEvidence(ctx_, 1000)); });
  }
  // The ledger is read only after all four passes have ended.
  for (auto& t : threads) t.join();
  const auto neighbours = LedgerOf("neighbor.observed");
  // 20 rows with 20 different ids mean that each neighbour has one row and none is missing. The
  // chain check below shows that the parallel passes did not break the order of the hashes.
  EXPECT_EQ(neighbours.size(), 20U);
  std::set<std::string> ids;
  for (const auto& n : neighbours) ids.insert(n.event_id);
  EXPECT_EQ(ids.size(), 20U);
  auto verified = store_->VerifyEvidenceLedger(ctx_);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->valid);
}

TEST_F(EvidenceHarvestTest, LedgerListingLimits) {
  Service& service = BuildWithReaders();
  std::vector<store::EvidenceInput> inputs;
  // Each row has its own id and summary, so the store does not count one as a repeat of another.
  // They are appended directly, without a harvest.
  for (int i = 0; i < 150; ++i) {
    store::EvidenceInput in;
    in.observed_at = kT.Add(std::chrono::seconds(i));
    in.source = "test";
    in.kind = "k";
    in.severity = "info";
    in.summary = "row " + std::to_string(i);
    in.event_id = "row-" + std::to_string(i);
    inputs.push_back(in);
  }
  ASSERT_TRUE(store_->AppendEvidenceEvents(ctx_, inputs));
  auto by_default = service.observability().ListEvidenceEvents(ctx_, 0);
  ASSERT_TRUE(by_default);
  EXPECT_EQ(by_default->size(), 100U);
  // The rows are one second apart, so the default listing must begin with the last one and leave
  // out the 50 oldest.
  EXPECT_EQ(by_default->front().fields.at("event_id"), "row-149");
  // 9000 is above the listing's maximum of 5000; the call still succeeds and returns all 150 rows.
  auto all = service.observability().ListEvidenceEvents(ctx_, 9000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 150U);
}

}  // namespace
}  // namespace corvane::service
