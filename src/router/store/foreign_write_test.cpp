// Writes by another process: the store tells them from its own, and a configuration row
// changed behind its back is checked in full before a replace or a pending change keeps it
// as the rollback point.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "config/default.h"
#include "router/store/config_doc_test.h"
#include "router/store/store_fixture_test.h"
#include "testing/large_document.h"

namespace corvane::store {
namespace {

using std::chrono::seconds;

const AuditInput kForeignAudit{"admin", "config.apply", "test change"};

class ForeignWrites : public StoreTest {
 protected:
  // The stored record as a second store on the same file decodes it.
  ConfigRecord DecodedElsewhere() {
    auto other = OpenSQLite(ctx_, path());
    EXPECT_TRUE(other) << other.error().Text();
    if (!other) return {};
    auto record = (*other)->LoadConfigRecord(ctx_);
    EXPECT_TRUE(record && record->has_value());
    return record && *record ? **record : ConfigRecord{};
  }
  int64_t Mark() {
    auto mark = store().ForeignWriteMark(ctx_);
    EXPECT_TRUE(mark.has_value()) << mark.error().Text();
    return mark.value_or(-1);
  }

  ConfigRecord Load() {
    auto record = store().LoadConfigRecord(ctx_);
    EXPECT_TRUE(record.has_value() && record->has_value());
    return record && *record ? **record : ConfigRecord{};
  }

  // Row 1 as far as a write would change it, short enough to print.
  std::string RowState() {
    return Sql(
        "SELECT updated_at, state, length(config_json), substr(config_json, 1, 60) "
        "FROM router_config;");
  }

  std::string Count(const std::string& table) { return Sql("SELECT COUNT(*) FROM " + table + ";"); }
};

TEST_F(ForeignWrites, MarkMovesOnlyForAnotherProcessesCommits) {
  Open();
  const int64_t opened = Mark();
  ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("one"), "", kForeignAudit).has_value());
  ASSERT_TRUE(store().AppendAudit(ctx_, "admin", "x.y", "own write").has_value());
  ASSERT_TRUE(store().LoadConfigRecord(ctx_).has_value());
  EXPECT_EQ(Mark(), opened) << "the store's own writes and reads";

  Sql("SELECT COUNT(*) FROM audit_log;");
  EXPECT_EQ(Mark(), opened) << "another process's read";
  Sql("UPDATE audit_log SET summary = 'edited' WHERE id = 1;");
  const int64_t edited = Mark();
  EXPECT_NE(edited, opened);
  EXPECT_EQ(Mark(), edited) << "moves once per foreign commit";
}

// The mark a cache keeps beside its copy: reads leave it, every write moves it, whoever
// makes it.
TEST_F(ForeignWrites, WriteMarkMovesForEveryWriteAndNoRead) {
  Open();
  auto mark = [&] {
    auto m = store().CurrentWriteMark(ctx_);
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return m.value_or(WriteMark{-1, -1});
  };
  WriteMark last = mark();
  auto moved = [&](const char* what) {
    const WriteMark now = mark();
    EXPECT_NE(now, last) << what;
    last = now;
  };
  ASSERT_TRUE(store().LoadConfigRecord(ctx_).has_value());
  ASSERT_TRUE(store().ListAudit(ctx_, 10).has_value());
  Sql("SELECT COUNT(*) FROM router_config;");
  EXPECT_EQ(mark(), last) << "reads by the store and by another process";

  ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("one"), "", kForeignAudit).has_value());
  moved("own replace");
  ASSERT_TRUE(store().AppendAudit(ctx_, "admin", "x.y", "own write").has_value());
  moved("own audit entry");
  Sql("UPDATE audit_log SET summary = 'edited elsewhere';");
  moved("another process's update");
  EXPECT_EQ(mark(), last);
}

// The configuration record's own mark: the store's other writes leave it, so a copy of
// the record outlives them; every write of the record moves it, and so does any commit by
// another process, whatever it changed.
TEST_F(ForeignWrites, ConfigWriteMarkMovesOnlyForTheRecordOrAnotherProcess) {
  Open();
  ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("one"), "", kForeignAudit).has_value());
  auto mark = [&] {
    auto m = store().CurrentConfigWriteMark(ctx_);
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return m.value_or(WriteMark{-1, -1});
  };
  ProtectionBlockRecord block;
  block.set_name = "protection_block_v4";
  block.element = "192.0.2.1";
  block.expires_at = clock_.Now().Add(seconds(600));
  struct Write {
    const char* name;
    std::function<void()> run;
    bool moves;
  };
  const std::vector<Write> writes = {
      {"reads",
       [&] {
         ASSERT_TRUE(store().LoadConfigRecord(ctx_).has_value());
         ASSERT_TRUE(store().ListAudit(ctx_, 10).has_value());
         Sql("SELECT COUNT(*) FROM router_config;");
       },
       false},
      {"own audit entry",
       [&] { ASSERT_TRUE(store().AppendAudit(ctx_, "admin", "x.y", "own write").has_value()); },
       false},
      {"own protection blocks",
       [&] {
         ASSERT_TRUE(store().UpsertProtectionBlocks(ctx_, {block}).has_value());
         ASSERT_TRUE(
             store().DeleteProtectionBlocks(ctx_, {{block.set_name, {block.element}}}).has_value());
       },
       false},
      {"own replace",
       [&] { ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("two"), "", kForeignAudit).has_value()); }, true},
      {"own reconcile mark",
       [&] { ASSERT_TRUE(store().MarkConfigReconciled(ctx_, kForeignAudit).has_value()); }, true},
      {"a replace that its revision refuses",
       [&] {
         auto refused =
             store().ReplaceConfigIfUnchanged(ctx_, Doc("three"), base::Time(), "", kForeignAudit);
         ASSERT_TRUE(refused.has_value() && !refused->replaced);
       },
       false},
      {"another process's audit edit",
       [&] { Sql("UPDATE audit_log SET summary = 'edited elsewhere';"); }, true},
      {"another process's config edit",
       [&] { Sql("UPDATE router_config SET state = 'confirmed';"); }, true},
  };
  WriteMark last = mark();
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    w.run();
    const WriteMark now = mark();
    EXPECT_EQ(now != last, w.moves);
    last = now;
  }
}

// The row is changed by another process after the store opened: replace and begin-pending
// load and check it as the open did, instead of copying the text as the rollback point.
TEST_F(ForeignWrites, ReplaceAndBeginPendingRefuseARowChangedElsewhere) {
  struct ForeignOp {
    const char* name;
    std::function<std::string(SQLiteStore&, const ConfigRecord&)> run;  // the error text
  };
  const auto text = [](const auto& result) {
    return result.has_value() ? std::string("no error") : result.error().Text();
  };
  const base::Context ctx = ctx_;
  const base::Time deadline = clock_.Now().Add(seconds(120));
  const std::vector<ForeignOp> ops = {
      {"replace if unchanged",
       [&](SQLiteStore& s, const ConfigRecord& r) {
         return text(
             s.ReplaceConfigIfUnchanged(ctx, Doc("two"), r.updated_at, "pre-apply", kForeignAudit));
       }},
      {"begin pending",
       [&](SQLiteStore& s, const ConfigRecord& r) {
         return text(
             s.BeginPendingConfig(ctx, Doc("two"), r.updated_at, deadline, "pre-apply", kForeignAudit));
       }},
      {"replace", [&](SQLiteStore& s, const ConfigRecord&) {
         return text(s.ReplaceConfig(ctx, Doc("two"), "pre-apply", kForeignAudit));
       }}};
  struct Damage {
    const char* name;
    const char* sql;
    std::string load_error;      // what the load gives (conditional operations)
    std::string snapshot_error;  // what the snapshot step gives (the unconditional replace)
  };
  const std::vector<Damage> damages = {
      {"invalid document",
       "UPDATE router_config SET config_json = json_set(config_json, '$.networks[0].cidr', "
       "'nonsense');",
       "stored config is invalid: ", "current config for snapshot is invalid: "},
      {"not json", "UPDATE router_config SET config_json = '{';",
       "decode config: ", "decode current config for snapshot: "},
  };
  for (const Damage& damage : damages) {
    for (const ForeignOp& op : ops) {
      SCOPED_TRACE(std::string(damage.name) + ", " + op.name);
      Remove();
      Open();
      ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("one"), "", kForeignAudit).has_value());
      const ConfigRecord stored = Load();
      Sql(damage.sql);
      const std::string row = RowState();
      const std::string audits = Count("audit_log");

      const std::string got = op.run(store(), stored);
      const std::string& want =
          std::string(op.name) == "replace" ? damage.snapshot_error : damage.load_error;
      EXPECT_TRUE(got.starts_with(want)) << got;
      EXPECT_EQ(RowState(), row);
      EXPECT_EQ(Count("router_snapshots"), "0\n");
      EXPECT_EQ(Count("audit_log"), audits);
    }
  }
}

// A valid document that another process wrote in a form this store never writes (here an
// unknown member, which decoding drops) becomes a rollback point that loads and verifies.
TEST_F(ForeignWrites, RollbackPointOfARowWrittenElsewhereLoads) {
  Open();
  ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("one"), "", kForeignAudit).has_value());
  Sql("UPDATE router_config SET config_json = json_set(config_json, '$.legacy_field', 1);");
  auto begun = store().BeginPendingConfig(ctx_, Doc("two"), Load().updated_at,
                                          clock_.Now().Add(seconds(120)), "pre-apply", kForeignAudit);
  ASSERT_TRUE(begun.has_value()) << begun.error().Text();
  ASSERT_TRUE(begun->written && begun->snapshot.has_value());
  auto point = store().LoadSnapshot(ctx_, begun->snapshot->id);
  ASSERT_TRUE(point.has_value()) << point.error().Text();
  EXPECT_EQ(point->config.system.hostname, "one");
  EXPECT_EQ(point->snapshot.config_checksum, begun->snapshot->config_checksum);

  // The row is the store's own again: the next rollback point is the plain copy, and
  // verifies as well.
  auto replaced = store().ReplaceConfigIfUnchanged(ctx_, Doc("three"), begun->record.updated_at,
                                                   "pre-apply", kForeignAudit);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().Text();
  ASSERT_TRUE(replaced->replaced && replaced->snapshot.has_value());
  auto second = store().LoadSnapshot(ctx_, replaced->snapshot->id);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->config.system.hostname, "two");
}

// The decoded record is handed out shared while the row stays as decoded: a lifecycle-only
// change gives a record of its own (the handles already out keep what they read), a change
// of the document by another process is decoded afresh, and one by this store is the record
// it wrote, the same as its decoding.
TEST_F(ForeignWrites, SharedRecordIsOneDecodingUntilTheRowChanges) {
  Open();
  const int64_t before = store().ConfigDecodes();
  ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("one"), "", kForeignAudit).has_value());
  auto shared = [&] {
    auto r = store().LoadSharedConfigRecord(ctx_);
    EXPECT_TRUE(r.has_value() && *r && (*r)->has_value());
    return r && *r && (*r)->has_value() ? *r : nullptr;
  };
  const auto first = shared();
  const auto again = shared();
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(Load().config, (*first)->config) << "the copy is of the shared record";
  EXPECT_EQ(store().ConfigDecodes(), before) << "the record written is kept, not decoded";

  ASSERT_TRUE(store().MarkConfigReconciled(ctx_, kForeignAudit).has_value());
  const auto reconciled = shared();
  ASSERT_TRUE(reconciled);
  EXPECT_NE(reconciled.get(), first.get());
  EXPECT_EQ((*reconciled)->state, kConfigReconciled);
  EXPECT_EQ((*first)->state, kConfigConfirmed) << "a handle already out is left as it was";
  EXPECT_EQ((*reconciled)->config, (*first)->config);
  EXPECT_EQ(store().ConfigDecodes(), before) << "the lifecycle moved, not the document";

  Sql("UPDATE router_config SET config_json = "
      "json_set(config_json, '$.system.hostname', 'elsewhere');");
  const auto foreign = shared();
  ASSERT_TRUE(foreign);
  EXPECT_EQ((*foreign)->config.system.hostname, "elsewhere");
  EXPECT_EQ(store().ConfigDecodes(), before + 1);

  ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("two"), "", kForeignAudit).has_value());
  const auto own = shared();
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)->config.system.hostname, "two");
  EXPECT_EQ(store().ConfigDecodes(), before + 1);
  EXPECT_EQ((*first)->config.system.hostname, "one");
  EXPECT_EQ(**own, DecodedElsewhere()) << "the record kept is the row's decoding";
}

// The record kept of a write holds what a decoding of the row gives for a document with
// every kind of section, so that serving it in place of the decoding changes no answer.
TEST_F(ForeignWrites, KeptRecordOfALargeDocumentIsItsDecoding) {
  Open();
  const int64_t before = store().ConfigDecodes();
  ASSERT_TRUE(store().ReplaceConfig(ctx_, testing::LargeDocument(), "", kForeignAudit).has_value());
  auto kept = store().LoadSharedConfigRecord(ctx_);
  ASSERT_TRUE(kept && *kept && (*kept)->has_value());
  EXPECT_EQ(store().ConfigDecodes(), before);
  EXPECT_TRUE(***kept == DecodedElsewhere());
}

// The open checks the stored document by decoding it and keeps that decoding as the
// record's: the first load decodes nothing again and gives what a decoding of the row
// gives. A row the open rewrote, a lifecycle that fails its checks and a change by another
// process are each decoded by the load, with its errors.
TEST_F(ForeignWrites, OpenKeepsTheDocumentItChecks) {
  Open();
  ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("one"), "", kForeignAudit).has_value());
  const ConfigRecord written = Load();
  Open();
  EXPECT_EQ(store().ConfigDecodes(), 1) << "the open's check is the one decoding";
  auto kept = store().LoadSharedConfigRecord(ctx_);
  ASSERT_TRUE(kept && *kept && (*kept)->has_value());
  EXPECT_EQ(store().ConfigDecodes(), 1);
  EXPECT_TRUE(***kept == written);
  EXPECT_TRUE(***kept == DecodedElsewhere());

  // Not canonical: rewritten by the open, then decoded by the load.
  Sql("UPDATE router_config SET config_json = json(config_json);");
  Open();
  EXPECT_EQ(store().ConfigDecodes(), 0);
  EXPECT_EQ(Load().config, written.config);
  EXPECT_EQ(store().ConfigDecodes(), 1);

  Sql("UPDATE router_config SET state = 'bogus';");
  Open();
  auto refused = store().LoadSharedConfigRecord(ctx_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "unsupported config state \"bogus\"");

  Sql("UPDATE router_config SET state = 'confirmed';");
  Open();
  Sql("UPDATE router_config SET config_json = "
      "json_set(config_json, '$.system.hostname', 'elsewhere');");
  EXPECT_EQ(Load().config.system.hostname, "elsewhere");
  EXPECT_EQ(store().ConfigDecodes(), 2);
}

}  // namespace
}  // namespace corvane::store
