/*
 * Exercises the ledger through the store's own calls and then reads the raw rows with Sql, so
 * stored texts are compared apart from the code that wrote them. The cases cover the hash
 * formulas, counting of repeats, cleaning and redaction, list order and limits, retention, and
 * rows that cannot be read. Times depend on the fixture's clock, which stands at
 * 2024-05-01T12:00:00Z until a case moves it. Ids count up from 1 in insertion order, and several
 * expectations name rows by id.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/codec.h"
#include "router/store/evidence_hash.h"
#include "router/store/store_fixture_test.h"

namespace corvane::store {
namespace {

using EvidenceLedger = StoreTest;

// Builds each payload and digest by hand instead of calling the functions of evidence_hash.h, so a
// change to the stored hash format fails here.
TEST_F(EvidenceLedger, HashesMatchDigestsOfHandWrittenPayloads) {
  Open();
  EvidenceInput first;
  first.source = "dhcp";
  first.kind = "lease";
  first.severity = "warning";
  first.summary = "a<b";
  first.event_id = "e1";
  first.fields = {{"note", "x&y"}};
  // 13:30:00.25 at +01:00 is 12:30:00.25 UTC, the text expected in the row and in its aggregate
  // hash.
  first.observed_at = TestTime("2024-05-01T13:30:00.25+01:00");
  ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, {first, EvidenceInput{}}).has_value());

  const std::string fields_json = R"({"note":"x\u0026y"})";
  // Subject, action, outcome and raw_ref are empty and so absent. The backslash of fields_json is
  // doubled because that text is itself encoded as a JSON string.
  const std::string payload1 =
      R"({"source":"dhcp","kind":"lease","severity":"warning","summary":"a\u003cb",)"
      R"("event_id":"e1","fields_json":"{\"note\":\"x\\u0026y\"}"})";
  const std::string content1 = "sha256:" + Sha256Hex(payload1);
  const std::string key1 = "dhcp:lease:" + Sha256Hex(std::string("dhcp") + '\0' + "lease" + '\0' +
                                                     "e1" + '\0' + content1);
  // The first row has no predecessor, so the hashed text begins with a line feed after an empty
  // previous hash.
  const std::string chain1 = "sha256:" + Sha256Hex("\n" + key1 + "\n" + content1);
  const std::string batch = "2024-05-01T12:00:00Z";
  const std::string observed1 = "2024-05-01T12:30:00.25Z";
  const std::string aggregate1 = "sha256:" + Sha256Hex(key1 + "\n" + content1 + "\n" + batch +
                                                       "\n" + observed1 + "\n" + batch + "\n1");

  // The second input is empty: source, kind and severity get defaults, and the summary takes the
  // kind.
  const std::string payload2 =
      R"({"source":"system","kind":"event","severity":"info","summary":"event","fields_json":"{}"})";
  const std::string content2 = "sha256:" + Sha256Hex(payload2);
  // The empty event id leaves two NUL bytes in a row.
  const std::string key2 =
      "system:event:" + Sha256Hex(std::string("system") + '\0' + "event" + '\0' + '\0' + content2);
  const std::string chain2 = "sha256:" + Sha256Hex(chain1 + "\n" + key2 + "\n" + content2);

  EXPECT_EQ(Sql("SELECT fields_json, content_hash, event_key, previous_hash, chain_hash, "
                "aggregate_hash, observed_at FROM evidence_events WHERE id = 1;"),
            fields_json + "|" + content1 + "|" + key1 + "||" + chain1 + "|" + aggregate1 + "|" +
                observed1 + "\n");
  EXPECT_EQ(Sql("SELECT summary, fields_json, content_hash, event_key, previous_hash, chain_hash, "
                "observed_at FROM evidence_events WHERE id = 2;"),
            "event|{}|" + content2 + "|" + key2 + "|" + chain1 + "|" + chain2 + "|" + batch + "\n");

  auto events = store().ListEvidenceEvents(ctx_, 10);
  ASSERT_TRUE(events.has_value()) << events.error().Text();
  ASSERT_EQ(events->size(), 2u);
  // Newest observation first; the JSON form leaves out the first row's empty previous hash.
  const EvidenceEvent& oldest_row = events->front();
  // Row 1 was observed at 12:30:00.25, after row 2 at 12:00:00, so the older id comes first.
  ASSERT_EQ(oldest_row.id, 1);
  const std::string json = json::Encode(oldest_row);
  EXPECT_EQ(json.find("previous_hash"), std::string::npos) << json;
  EXPECT_EQ(oldest_row.fields, first.fields);
}

TEST_F(EvidenceLedger, RepeatedEventsAreCountedWithinAndAcrossBatches) {
  Open();
  EvidenceInput a;
  a.source = "ids";
  a.kind = "alert";
  a.summary = "scan";
  a.observed_at = TestTime("2024-05-01T11:00:00Z");
  EvidenceInput later_copy = a;
  later_copy.observed_at = TestTime("2024-05-01T11:30:00Z");  // not part of the content
  EvidenceInput other_severity = a;
  // Severity belongs to the content, so this input gets another key and a row of its own.
  other_severity.severity = "high";

  // Both inputs share one key: row 1 is inserted with count 1 and raised to 2 in the same batch.
  ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, {a, later_copy}).has_value());
  const std::string chain = Sql("SELECT chain_hash FROM evidence_events WHERE id = 1;");
  clock_.Set(TestTime("2024-05-01T12:05:00.5Z"));
  // The repeat of `a` raises row 1 to 3 and moves its last-seen time; its creation and observation
  // times stay.
  ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, {a, other_severity}).has_value());

  EXPECT_EQ(Sql("SELECT id, occurrence_count, created_at, observed_at, last_seen_at FROM "
                "evidence_events ORDER BY id;"),
            "1|3|2024-05-01T12:00:00Z|2024-05-01T11:00:00Z|2024-05-01T12:05:00.5Z\n"
            "2|1|2024-05-01T12:05:00.5Z|2024-05-01T11:00:00Z|2024-05-01T12:05:00.5Z\n");
  EXPECT_EQ(Sql("SELECT chain_hash FROM evidence_events WHERE id = 1;"), chain);
  const std::string row = Sql("SELECT event_key, content_hash FROM evidence_events WHERE id = 1;");
  const std::string key = row.substr(0, row.find('|'));
  const std::string content = row.substr(row.find('|') + 1, row.size() - row.find('|') - 2);
  EXPECT_EQ(Sql("SELECT aggregate_hash FROM evidence_events WHERE id = 1;"),
            EvidenceAggregateHash(key, content, "2024-05-01T12:00:00Z", "2024-05-01T11:00:00Z",
                                  "2024-05-01T12:05:00.5Z", 3) +
                "\n");
  // The second row chains to the first, not to the counted repeat.
  EXPECT_EQ(Sql("SELECT previous_hash FROM evidence_events WHERE id = 2;"), chain);
}

TEST_F(EvidenceLedger, CleansRedactsAndLimitsFields) {
  Open();
  EvidenceInput in;
  in.summary = "login with password=hunter2";
  in.action = "set secret: s3";
  in.outcome = "cookie=abc;";
  // Sprintf and assign, not "k" + ... = "v": GCC 12 -O3 warns about both with a false
  // -Wrestrict inside std::string.
  for (int i = 0; i < 200; ++i) in.fields[base::Sprintf("k%d", 1000 + i)].assign(1, 'v');
  in.fields["API-Key"] = "1";
  in.fields["db.password_hint"] = "2";
  in.fields["Refresh Token"] = "3";
  in.fields["note"] = "token: abc, ok";
  in.fields["a"] = "first";
  in.fields["a\t"] = "second";  // cleans to "a" and, later in byte order, wins
  in.fields["\n"] = "gone";     // cleans to nothing
  ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, {in}).has_value());

  auto events = store().ListEvidenceEvents(ctx_, 1);
  ASSERT_TRUE(events.has_value()) << events.error().Text();
  const EvidenceEvent& e = events->front();
  EXPECT_EQ(e.summary, "login with password=[redacted]");
  EXPECT_EQ(e.action, "set secret=[redacted]");
  // The ";" is not taken as part of the value and stays.
  EXPECT_EQ(e.outcome, "cookie=[redacted];");
  EXPECT_EQ(e.fields.at("API-Key"), "[redacted]");
  EXPECT_EQ(e.fields.at("Refresh Token"), "[redacted]");
  EXPECT_EQ(e.fields.at("a"), "second");
  EXPECT_EQ(e.fields.count("\n"), 0u);
  // Only the 128 smallest input keys in byte order were kept: "\n", "API-Key", "Refresh Token",
  // "a", "a\t", "db.password_hint" and k1000 to k1121.
  EXPECT_EQ(e.fields.at("db.password_hint"), "[redacted]");
  // Six other keys sort before "k1000", which leaves 122 places: k1000 to k1121.
  EXPECT_EQ(e.fields.count("k1121"), 1u);
  EXPECT_EQ(e.fields.count("k1122"), 0u);
  EXPECT_EQ(e.fields.count("note"), 0u);
  // 128 keys, less the one that cleans to nothing and less one of the two that clean to "a".
  EXPECT_EQ(e.fields.size(), 126u);

  // "note" fell outside the limit above, so redaction inside an ordinary field's value needs an
  // event with few fields.
  EvidenceInput note;
  note.fields = {{"note", "token: abc, ok"}, {"db.password_hint", "x"}, {"x-api-key", "y"}};
  ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, {note}).has_value());
  EXPECT_EQ(
      Sql("SELECT fields_json FROM evidence_events WHERE id = 2;"),
      R"({"db.password_hint":"[redacted]","note":"token=[redacted], ok","x-api-key":"[redacted]"})"
      "\n");
}

TEST_F(EvidenceLedger, ListOrdersByInstantInsideOneSecond) {
  Open();
  std::vector<EvidenceInput> inputs;
  // These times sort differently as text: "Z" is above both "." and the digits, so "12:00:00Z"
  // would come after "12:00:00.5Z", and "12:00:00.12Z" after "12:00:00.123Z". The list has to
  // compare instants.
  for (const char* at :
       {"2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.12Z",
        "2024-05-01T12:00:00.123Z", "2024-05-01T11:59:59.9Z", "2024-05-01T12:00:01Z",
        "2024-05-01T12:00:00.123Z"}) {
    EvidenceInput in;
    in.summary = at;
    // Keeps the two inputs with the same time apart; without an id their contents would be equal
    // and they would be counted as one row.
    in.event_id = std::to_string(inputs.size());
    in.observed_at = TestTime(at);
    inputs.push_back(in);
  }
  ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, inputs).has_value());

  auto summaries = [&](int64_t limit) {
    std::vector<std::string> got;
    auto events = store().ListEvidenceEvents(ctx_, limit);
    EXPECT_TRUE(events.has_value());
    for (const auto& e : *events) got.push_back(e.summary + "#" + std::to_string(e.id));
    return got;
  };
  // Limit 0 selects the default, which is more than the seven rows. At equal instants row 7 comes
  // before row 4: the higher id first.
  EXPECT_EQ(summaries(0),
            (std::vector<std::string>{"2024-05-01T12:00:01Z#6", "2024-05-01T12:00:00.5Z#1",
                                      "2024-05-01T12:00:00.123Z#7", "2024-05-01T12:00:00.123Z#4",
                                      "2024-05-01T12:00:00.12Z#3", "2024-05-01T12:00:00Z#2",
                                      "2024-05-01T11:59:59.9Z#5"}));
  EXPECT_EQ(summaries(2),
            (std::vector<std::string>{"2024-05-01T12:00:01Z#6", "2024-05-01T12:00:00.5Z#1"}));
}

TEST_F(EvidenceLedger, ListLimitRule) {
  OpenMemory();
  // One row more than the largest list, so that the upper limit shows.
  std::vector<EvidenceInput> inputs(5001);
  for (size_t i = 0; i < inputs.size(); ++i) inputs[i].event_id = std::to_string(i);
  ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, inputs).has_value());
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 100}, {-1, 100}, {7, 7}, {5000, 5000}, {10000, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto events = store().ListEvidenceEvents(ctx_, c.limit);
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(events->size(), c.want);
    // No input has an observation time, so all rows share the batch time and the highest id leads.
    EXPECT_EQ(events->front().id, 5001);
  }
}

TEST_F(EvidenceLedger, EmptyBatchOpensNoTransaction) {
  Open();
  const base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  // Succeeds although the context is cancelled, because the empty batch returns before a
  // transaction begins.
  EXPECT_TRUE(store().AppendEvidenceEvents(cancelled, {}).has_value());
  auto failed = store().AppendEvidenceEvents(cancelled, {EvidenceInput{}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), base::kCanceled));
  EXPECT_EQ(failed.error().Text(), "begin evidence append: context canceled");
}

TEST_F(EvidenceLedger, RetentionKeepsTheNewestRowsAndStoresPrunedKeysAgain) {
  Open({.evidence_rows = 3});
  std::vector<EvidenceInput> inputs(5);
  for (size_t i = 0; i < inputs.size(); ++i) inputs[i].event_id = std::to_string(i);
  ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, {inputs[0], inputs[1]}).has_value());
  ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, {inputs[2], inputs[3], inputs[4]}).has_value());
  EXPECT_EQ(Sql("SELECT group_concat(event_id) FROM evidence_events ORDER BY id;"), "2,3,4\n");
  // A batch of repeats still prunes, and a pruned event comes back as a new row.
  ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, {inputs[0], inputs[4]}).has_value());
  // Event 0 was pruned and returns as row 6, event 4 is counted in row 5, and row 3 goes to keep
  // three rows.
  EXPECT_EQ(Sql("SELECT group_concat(id || ':' || event_id || ':' || occurrence_count) FROM "
                "evidence_events ORDER BY id;"),
            "4:3:1,5:4:2,6:0:1\n");
  auto verified = store().VerifyEvidenceLedger(ctx_);
  ASSERT_TRUE(verified.has_value());
  // Row 4 still names the chain hash of pruned row 3; the oldest row's previous hash is taken as
  // it stands, so the ledger is valid.
  EXPECT_TRUE(verified->valid);
}

// Rows deleted by hand leave a gap in the ids: the retention still keeps exactly the
// newest rows, whether the gap is at the threshold or below it.
TEST_F(EvidenceLedger, RetentionKeepsTheNewestRowsAcrossGapsInTheIds) {
  Open({.evidence_rows = 3});
  std::vector<EvidenceInput> inputs(8);
  for (size_t i = 0; i < inputs.size(); ++i) inputs[i].event_id = std::to_string(i);
  ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, {inputs[0], inputs[1], inputs[2]}).has_value());
  Sql("DELETE FROM evidence_events WHERE id = 2;");
  ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, {inputs[3]}).has_value());
  // Three rows remain although the ids span four: a threshold computed from the highest id, 4 - 3
  // = 1, would wrongly drop row 1.
  EXPECT_EQ(Sql("SELECT group_concat(id) FROM (SELECT id FROM evidence_events ORDER BY id);"), "1,3,4\n");
  Sql("DELETE FROM evidence_events WHERE id = 3;");
  ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, {inputs[4], inputs[5]}).has_value());
  EXPECT_EQ(Sql("SELECT group_concat(id) FROM (SELECT id FROM evidence_events ORDER BY id);"), "4,5,6\n");
  ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, {inputs[6]}).has_value());
  EXPECT_EQ(Sql("SELECT group_concat(id) FROM (SELECT id FROM evidence_events ORDER BY id);"), "5,6,7\n");
}

TEST_F(EvidenceLedger, UnreadableRowGivesNoPartialList) {
  Open();
  ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, {EvidenceInput{}}).has_value());
  struct Case {
    const char* name;
    const char* sql;
    const char* prefix;
  } cases[] = {
      {"time", "UPDATE evidence_events SET last_seen_at = 'soon';",
       "parse evidence last_seen_at: "},
      {"fields", "UPDATE evidence_events SET last_seen_at = created_at, fields_json = '[1]';",
       "decode evidence fields: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second statement also repairs last_seen_at; otherwise the time error of the first case
    // could come up again instead of the fields error.
    Sql(c.sql);
    auto events = store().ListEvidenceEvents(ctx_, 10);
    ASSERT_FALSE(events.has_value());
    EXPECT_TRUE(events.error().Text().starts_with(c.prefix)) << events.error().Text();
  }
  // Blank text is read as no fields, unlike "[1]", which is JSON but not an object.
  Sql("UPDATE evidence_events SET fields_json = '  ';");
  auto blank = store().ListEvidenceEvents(ctx_, 10);
  ASSERT_TRUE(blank.has_value()) << blank.error().Text();
  EXPECT_TRUE(blank->front().fields.empty());
}

}  // namespace
}  // namespace corvane::store
