/*
 * Checks the configuration record's operations through the store's public calls, on a clock the
 * tests move by hand. A table runs operations from each starting state and compares state, times,
 * stamp, snapshots and audit entries before and after. The other tests cover the order of revision
 * stamps, refused preconditions, ownership of a handed-over document, the stored text, invalid
 * documents, rows damaged from outside and the list of live execution targets. Most of them take
 * the record and the counts first, run one operation, then load again, so that a refusal can be
 * shown to have changed nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/codec.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/store/config_doc_test.h"
#include "router/store/store_fixture_test.h"

namespace corvane::store {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Handed to every operation here; the tests count the entries that result and do not read their
// text.
const AuditInput kRecordAudit{"admin", "config.apply", "test change"};

// The starting points Bring can set up. kNone is a store without a record and so has no state word
// of its own.
enum class From { kNone, kInitialized, kConfirmed, kPending, kReconciled };
// The operations Run can perform. The conditional forms are listed apart because they also report
// whether the stamp matched.
enum class Op {
  kInitialize,
  kReplace,
  kReplaceIfUnchanged,
  kBeginPending,
  kConfirm,
  kRuntime,
  kMarkReconciled,
  kMarkReconciledIfUnchanged
};
// How a lifecycle time reads after the operation.
enum class When { kAbsent, kNow, kKept };

// Tests start on an in-memory store. Those that call Sql switch to Open first, because the
// statements work on the store's file.
class ConfigRecordTest : public StoreTest {
 protected:
  void SetUp() override { OpenMemory(); }

  // Returns -1 when the listing fails. The failure is already reported by then, and the value
  // cannot pass for a real count.
  int64_t AuditCount() {
    auto audit = store().ListAudit(ctx_, 10000);
    EXPECT_TRUE(audit.has_value());
    return audit ? static_cast<int64_t>(audit->size()) : -1;
  }

  // A failed load is reported and then looks like an empty store, so a test that dereferences the
  // result needs a record to be there.
  std::optional<ConfigRecord> Load() {
    auto r = store().LoadConfigRecord(ctx_);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : std::nullopt;
  }

  // Takes a fresh store to the wanted state through the public operations alone, so the row is one
  // the store really writes. An ASSERT that fails in here ends only this helper; the test that
  // called it goes on.
  void Bring(From from) {
    if (from == From::kNone) return;
    if (from == From::kInitialized) {
      ASSERT_TRUE(store().InitializeConfig(ctx_, Doc("one"), kRecordAudit).has_value());
      return;
    }
    ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("one"), "pre-apply", kRecordAudit).has_value());
    // Moves the clock so that a pending change or a reconcile mark gets a time other than that of
    // the first replace.
    clock_.Advance(seconds(1));
    // A confirmed start needs neither of the two steps below: the replace has already left the
    // record confirmed.
    if (from == From::kPending) {
      auto begun = store().BeginPendingConfig(ctx_, Doc("two"), Load()->updated_at,
                                              clock_.Now().Add(seconds(120)), "pre-apply", kRecordAudit);
      ASSERT_TRUE(begun.has_value() && begun->written);
    }
    if (from == From::kReconciled) {
      ASSERT_TRUE(store().MarkConfigReconciled(ctx_, kRecordAudit).has_value());
    }
  }

  // Runs `op`; the boolean result (true for operations that have none) or the error text.
  std::pair<bool, std::string> Run(Op op, const std::optional<ConfigRecord>& before) {
    // The stamp of the record as it stands, so the conditional operations are expected to match.
    // On an empty store it is nullopt, which is what a replace or a pending change requires there.
    const std::optional<base::Time> stamp =
        before ? std::optional(before->updated_at) : std::nullopt;
    auto text = [](const base::Error& e) { return e.Text(); };
    switch (op) {
      case Op::kInitialize: {
        auto r = store().InitializeConfig(ctx_, Doc("three"), kRecordAudit);
        return {r.has_value(), r ? "" : text(r.error())};
      }
      case Op::kReplace: {
        auto r = store().ReplaceConfig(ctx_, Doc("three"), "pre-apply: op", kRecordAudit);
        return {r.has_value(), r ? "" : text(r.error())};
      }
      case Op::kReplaceIfUnchanged: {
        auto r =
            store().ReplaceConfigIfUnchanged(ctx_, Doc("three"), stamp, "pre-apply: op", kRecordAudit);
        // A refused stamp gives false with an empty text, an error gives false with its text; the
        // table can thus tell the two apart.
        return {r && r->replaced, r ? "" : text(r.error())};
      }
      case Op::kBeginPending: {
        auto r = store().BeginPendingConfig(
            ctx_, Doc("three"), stamp, clock_.Now().Add(seconds(120)), "pre-apply: op", kRecordAudit);
        return {r && r->written, r ? "" : text(r.error())};
      }
      case Op::kConfirm: {
        auto r = store().ConfirmPendingConfig(ctx_, kRecordAudit);
        // False with an empty text here means that there was no pending change to confirm.
        return {r && r->confirmed, r ? "" : text(r.error())};
      }
      case Op::kRuntime: {
        auto r = store().UpdateConfigRuntimeState(ctx_, Doc("three"), kRecordAudit);
        return {r.has_value(), r ? "" : text(r.error())};
      }
      case Op::kMarkReconciled: {
        auto r = store().MarkConfigReconciled(ctx_, kRecordAudit);
        return {r.has_value(), r ? "" : text(r.error())};
      }
      case Op::kMarkReconciledIfUnchanged: {
        // The call takes a plain time, so an empty store has to pass a zero one. It makes no
        // difference there, since the missing record is reported before the stamp is compared.
        auto r =
            store().MarkConfigReconciledIfUnchanged(ctx_, stamp.value_or(base::Time()), kRecordAudit);
        return {r && *r, r ? "" : text(r.error())};
      }
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler that
    // warns about unhandled enumerators can point at a new Op.
    return {false, "unknown op"};
  }
};

// `before` matters only for kKept and `now` only for kNow. kKept compares the optionals
// themselves, so a time that was absent must still be absent.
void ExpectTime(When when, const std::optional<base::Time>& got,
                const std::optional<base::Time>& before, base::Time now, const char* field) {
  SCOPED_TRACE(field);
  switch (when) {
    case When::kAbsent:
      EXPECT_FALSE(got.has_value());
      break;
    case When::kNow:
      // An ASSERT, because the next line dereferences the value.
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(got->Equal(now));
      break;
    case When::kKept:
      EXPECT_EQ(got, before);
      break;
  }
}

// Each case builds its own store, notes the record and the counts, moves the clock, runs one
// operation and compares. For "pending confirm" the replace happens at T, the pending change at
// T+1s and the confirmation at T+8s: confirmed_at and the stamp must both read T+8s, and the
// rollback id and deadline must be gone.
TEST_F(ConfigRecordTest, TransitionTable) {
  struct Case {
    const char* name;
    From from;
    Op op;
    std::string error;  // "" for success
    bool result;        // the operation's boolean (true for those without one)
    const char* state;  // afterwards; nullptr for no record
    bool snapshot;      // a snapshot of the stored document was taken
    When confirmed, reconciled;
    bool pending;  // rollback id and deadline set
    bool new_stamp;
    bool audited;
  };
  using enum From;
  using enum Op;
  using enum When;
  // These are compared as whole texts, so a change of wording in the store has to be made here
  // too.
  const std::string kNoInit = "cannot begin pending config before config is initialized";
  const std::string kNoRuntime = "cannot update runtime state before config is initialized";
  const std::string kMissing = "cannot mark missing config reconciled";
  const std::string kInitMark = "cannot mark initialized config reconciled before it is confirmed";
  const std::string kPendMark = "cannot mark pending config reconciled before it is confirmed";
  // In the two mark rows that succeed, new_stamp is false and audited is true: a mark is recorded
  // but does not move the revision. In all other rows the two columns agree. An initialise on an
  // existing record, or a confirm with nothing pending, counts as no error but leaves no trace.
  const std::vector<Case> cases = {
      {"none initialize", kNone, kInitialize, "", true, "initialized", false, kAbsent, kAbsent,
       false, true, true},
      {"none replace", kNone, kReplace, "", true, "confirmed", false, kNow, kAbsent, false, true,
       true},
      {"none replace if unchanged", kNone, kReplaceIfUnchanged, "", true, "confirmed", false, kNow,
       kAbsent, false, true, true},
      {"none begin pending", kNone, kBeginPending, kNoInit, false, nullptr, false, kAbsent, kAbsent,
       false, false, false},
      {"none runtime", kNone, kRuntime, kNoRuntime, false, nullptr, false, kAbsent, kAbsent, false,
       false, false},
      {"none mark", kNone, kMarkReconciled, kMissing, false, nullptr, false, kAbsent, kAbsent,
       false, false, false},
      {"none confirm", kNone, kConfirm, "", false, nullptr, false, kAbsent, kAbsent, false, false,
       false},
      {"initialized initialize", kInitialized, kInitialize, "", true, "initialized", false, kKept,
       kKept, false, false, false},
      {"confirmed initialize", kConfirmed, kInitialize, "", true, "confirmed", false, kKept, kKept,
       false, false, false},
      {"pending initialize", kPending, kInitialize, "", true, "pending_confirmation", false, kKept,
       kKept, true, false, false},
      {"reconciled initialize", kReconciled, kInitialize, "", true, "reconciled", false, kKept,
       kKept, false, false, false},
      {"initialized replace", kInitialized, kReplace, "", true, "confirmed", true, kNow, kAbsent,
       false, true, true},
      {"confirmed replace", kConfirmed, kReplaceIfUnchanged, "", true, "confirmed", true, kNow,
       kAbsent, false, true, true},
      {"pending replace", kPending, kReplace, "", true, "confirmed", true, kNow, kAbsent, false,
       true, true},
      {"reconciled replace", kReconciled, kReplaceIfUnchanged, "", true, "confirmed", true, kNow,
       kAbsent, false, true, true},
      {"initialized begin", kInitialized, kBeginPending, "", true, "pending_confirmation", true,
       kAbsent, kAbsent, true, true, true},
      {"confirmed begin", kConfirmed, kBeginPending, "", true, "pending_confirmation", true,
       kAbsent, kAbsent, true, true, true},
      {"pending begin", kPending, kBeginPending, "", true, "pending_confirmation", true, kAbsent,
       kAbsent, true, true, true},
      {"reconciled begin", kReconciled, kBeginPending, "", true, "pending_confirmation", true,
       kAbsent, kAbsent, true, true, true},
      {"pending confirm", kPending, kConfirm, "", true, "confirmed", false, kNow, kAbsent, false,
       true, true},
      {"initialized confirm", kInitialized, kConfirm, "", false, "initialized", false, kKept, kKept,
       false, false, false},
      {"confirmed confirm", kConfirmed, kConfirm, "", false, "confirmed", false, kKept, kKept,
       false, false, false},
      {"reconciled confirm", kReconciled, kConfirm, "", false, "reconciled", false, kKept, kKept,
       false, false, false},
      {"initialized runtime", kInitialized, kRuntime, "", true, "initialized", false, kKept, kKept,
       false, true, true},
      {"confirmed runtime", kConfirmed, kRuntime, "", true, "confirmed", false, kKept, kKept, false,
       true, true},
      {"pending runtime", kPending, kRuntime, "", true, "pending_confirmation", false, kKept, kKept,
       true, true, true},
      {"reconciled runtime", kReconciled, kRuntime, "", true, "reconciled", false, kKept, kKept,
       false, true, true},
      {"confirmed mark", kConfirmed, kMarkReconciledIfUnchanged, "", true, "reconciled", false,
       kKept, kNow, false, false, true},
      {"reconciled mark", kReconciled, kMarkReconciled, "", true, "reconciled", false, kKept, kNow,
       false, false, true},
      {"initialized mark", kInitialized, kMarkReconciled, kInitMark, false, "initialized", false,
       kKept, kKept, false, false, false},
      {"pending mark", kPending, kMarkReconciledIfUnchanged, kPendMark, false,
       "pending_confirmation", false, kKept, kKept, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own for each case, so no record or snapshot is left over from the one before.
    OpenMemory();
    Bring(c.from);
    // Taken after Bring, so its own writes are not counted as effects of the operation.
    const std::optional<ConfigRecord> before = Load();
    const int64_t audits = AuditCount();
    auto snapshots = store().ListSnapshots(ctx_);
    ASSERT_TRUE(snapshots.has_value());
    const size_t snapshot_count = snapshots->size();
    // The step forward makes `now` later than each time Bring has written. Without it a kept time
    // and a new one could be equal, and the checks for kNow and kKept would prove nothing.
    const base::Time now = clock_.Advance(seconds(7));

    const auto [result, error] = Run(c.op, before);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(result, c.result);

    const std::optional<ConfigRecord> after = Load();
    // One entry for an operation that wrote, none for one that was refused or had nothing to do.
    EXPECT_EQ(AuditCount() - audits, c.audited ? 1 : 0);
    snapshots = store().ListSnapshots(ctx_);
    ASSERT_TRUE(snapshots.has_value());
    // The sizes are unsigned, so a snapshot that vanished would wrap to a huge number and fail
    // here as well.
    EXPECT_EQ(snapshots->size() - snapshot_count, c.snapshot ? 1u : 0u);
    // With no record afterwards there are no fields left to compare.
    if (c.state == nullptr) {
      EXPECT_FALSE(after.has_value());
      continue;
    }
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->state, c.state);
    ExpectTime(c.confirmed, after->confirmed_at, before ? before->confirmed_at : std::nullopt, now,
               "confirmed_at");
    ExpectTime(c.reconciled, after->reconciled_at, before ? before->reconciled_at : std::nullopt,
               now, "reconciled_at");
    // The rollback id and the deadline are set together and cleared together, so one column covers
    // both.
    EXPECT_EQ(!after->pending_rollback_snapshot_id.empty(), c.pending);
    EXPECT_EQ(after->pending_confirm_by.has_value(), c.pending);
    if (c.snapshot && c.pending) {
      // The rollback point is the snapshot just taken: the newest one.
      EXPECT_EQ(after->pending_rollback_snapshot_id, snapshots->front().id);
      EXPECT_EQ(snapshots->front().reason, "pre-apply: op");
    }
    // Without a record before there is no former stamp; the check against `now` below still covers
    // the first write.
    if (before) {
      EXPECT_EQ(!after->updated_at.Equal(before->updated_at), c.new_stamp);
    }
    // The stamp is exactly the clock's time because the clock has moved past the last write. Two
    // writes within one tick would differ by a nanosecond instead, as the next test shows.
    if (c.new_stamp) {
      EXPECT_TRUE(after->updated_at.Equal(now));
    }
  }
}

// A new stamp is the clock's time if that is later than the last stamp, and otherwise the last
// stamp plus one nanosecond. Conditional writes depend on this: two writes with equal stamps could
// not be told apart.
TEST_F(ConfigRecordTest, StampsStrictlyIncreaseWithinOneTickAndAfterTheClockGoesBack) {
  Open();
  ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("one"), "", kRecordAudit).has_value());
  const base::Time first = Load()->updated_at;
  // The clock has not moved since the first replace, so the second cannot take its stamp from it.
  ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("two"), "", kRecordAudit).has_value());
  const base::Time second = Load()->updated_at;
  EXPECT_EQ(second.Sub(first), std::chrono::nanoseconds(1));
  // The stored text has to keep all nine decimals: cut to microseconds it would read the same as
  // the first stamp.
  EXPECT_EQ(Sql("SELECT updated_at FROM router_config;"), "2024-05-01T12:00:00.000000001Z\n");

  // The clock now reads 11:00, an hour before the last stamp. The runtime update must still go
  // forward, from 12:00:00.000000001 to 12:00:00.000000002.
  clock_.Advance(-hours(1));
  ASSERT_TRUE(store().UpdateConfigRuntimeState(ctx_, Doc("three"), kRecordAudit).has_value());
  const base::Time third = Load()->updated_at;
  EXPECT_EQ(third.Sub(second), std::chrono::nanoseconds(1));

  // One hour back and two forward make 13:00, which is past the last stamp, so the clock's own
  // time is used again.
  clock_.Advance(hours(2));
  ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("four"), "", kRecordAudit).has_value());
  EXPECT_TRUE(Load()->updated_at.Equal(clock_.Now()));
}

// Goes through the conditional operations with a missing, a wrong, an equal and an outdated stamp.
// A refusal is a successful result that says false, not an error, and it leaves the record and the
// audit log as they were.
TEST_F(ConfigRecordTest, ExpectedStampPreconditions) {
  // No stamp on an empty store: stored, confirmed, no snapshot.
  auto first = store().ReplaceConfigIfUnchanged(ctx_, Doc("one"), std::nullopt, "", kRecordAudit);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(first->replaced);
  EXPECT_FALSE(first->snapshot.has_value());
  // The reference for the refusals below: its stamp is the right one, and the whole record must
  // come back unchanged after each of them.
  const ConfigRecord stored = *Load();
  const int64_t audits = AuditCount();

  struct Case {
    const char* name;
    std::optional<base::Time> stamp;
    bool want;
  };
  // One nanosecond is enough for a mismatch, the smallest distance between two writes.
  const std::vector<Case> refused = {
      {"no stamp but a record", std::nullopt, false},
      {"another instant", stored.updated_at.Add(std::chrono::nanoseconds(1)), false},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = store().ReplaceConfigIfUnchanged(ctx_, Doc("two"), c.stamp, "", kRecordAudit);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->replaced);
    EXPECT_FALSE(r->snapshot.has_value());
    // The deadline is a valid one, so the stamp alone can be the reason for the refusal.
    auto p = store().BeginPendingConfig(ctx_, Doc("two"), c.stamp, clock_.Now().Add(seconds(60)),
                                        "", kRecordAudit);
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->written);
    // Compares the whole record, stamp and lifecycle included, so even a rewrite of the same
    // document would show.
    EXPECT_EQ(Load(), stored);
    EXPECT_EQ(AuditCount(), audits);
  }
  // The runtime update and the mark take a plain time, so for them only a wrong stamp can be
  // tried, not a missing one.
  auto runtime = store().UpdateConfigRuntimeStateIfUnchanged(
      ctx_, Doc("two"), stored.updated_at.Add(seconds(1)), kRecordAudit);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_FALSE(*runtime);
  auto mark =
      store().MarkConfigReconciledIfUnchanged(ctx_, stored.updated_at.Add(seconds(1)), kRecordAudit);
  ASSERT_TRUE(mark.has_value());
  EXPECT_FALSE(*mark);
  EXPECT_EQ(Load(), stored);

  // The same instant in another offset matches: stamps compare as instants.
  clock_.Advance(seconds(1));
  // The offset is two hours in seconds, 7200. The wall-clock reading differs from the stored one
  // while the instant is the same.
  auto marked =
      store().MarkConfigReconciledIfUnchanged(ctx_, stored.updated_at.In(2 * 3600), kRecordAudit);
  ASSERT_TRUE(marked.has_value());
  EXPECT_TRUE(*marked);
  // Marking reconciled keeps the stamp; a runtime-state update moves it.
  auto again =
      store().UpdateConfigRuntimeStateIfUnchanged(ctx_, Doc("two"), stored.updated_at, kRecordAudit);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
  // The same stamp was good one call earlier; the update in between has moved the record past it.
  // This is how the later of two writers that read the same revision is stopped.
  auto stale =
      store().UpdateConfigRuntimeStateIfUnchanged(ctx_, Doc("three"), stored.updated_at, kRecordAudit);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(*stale);

  // An expected stamp on an empty store never matches.
  OpenMemory();
  auto empty = store().ReplaceConfigIfUnchanged(ctx_, Doc("one"), stored.updated_at, "", kRecordAudit);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->replaced);
  EXPECT_FALSE(Load().has_value());
}

// TakeConfigIfUnchanged moves the caller's document into the store, so the caller must get it back
// whenever nothing was written. The test makes the write fail at different depths and compares the
// document after each.
TEST_F(ConfigRecordTest, HandedOverDocumentIsTakenOnlyWhenWritten) {
  Open();
  ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("one"), "", kRecordAudit).has_value());
  const ConfigRecord stored = *Load();
  // The form expected back in each case, because the call normalises before it does anything else.
  const config::Config two = config::Normalize(Doc("two"));

  // Nothing written: the caller keeps its document, normalised in place.
  struct Case {
    const char* name;
    std::string trigger;  // run on the file first, dropped after
    base::Time stamp;
    bool error;
  };
  // The cases stop before the save, within it and after it. In the last one the document has
  // already moved into the saved record, and ReplaceConfigBody has to move it back when the audit
  // entry is refused.
  const std::vector<Case> cases = {
      {"another revision", "", stored.updated_at.Add(std::chrono::nanoseconds(1)), false},
      {"the row refused",
       "CREATE TRIGGER refuse BEFORE UPDATE ON router_config "
       "BEGIN SELECT RAISE(ABORT, 'row refused'); END;",
       stored.updated_at, true},
      {"the audit refused after the row",
       "CREATE TRIGGER refuse BEFORE INSERT ON audit_log "
       "BEGIN SELECT RAISE(ABORT, 'audit refused'); END;",
       stored.updated_at, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.trigger.empty()) Sql(c.trigger);
    // The blanks around the name make the comparison with `two` show two things: the document came
    // back, and it came back normalised.
    config::Config doc = Doc(" two ");
    auto r = store().TakeConfigIfUnchanged(ctx_, doc, c.stamp, "", kRecordAudit);
    ASSERT_EQ(r.has_value(), !c.error);
    if (r) {
      EXPECT_FALSE(r->replaced);
    }
    EXPECT_EQ(doc, two);
    // The row itself had been updated in the last case, so an equal record here shows that the
    // whole transaction was undone.
    EXPECT_EQ(Load(), stored);
    // The triggers share one name, and one left in place would also refuse the writes that follow.
    if (!c.trigger.empty()) Sql("DROP TRIGGER refuse;");
  }

  // Written: the store keeps the document it took, and a load gives that record.
  config::Config doc = Doc("two");
  auto r = store().TakeConfigIfUnchanged(ctx_, doc, stored.updated_at, "pre-apply", kRecordAudit);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(r->replaced);
  EXPECT_TRUE(r->snapshot.has_value());
  // The pointer is null unless something was replaced, so it is checked before it is followed.
  ASSERT_NE(r->record, nullptr);
  ASSERT_TRUE(r->record->has_value());
  EXPECT_EQ((*r->record)->config, two);
  // Compares the record in the result with what a load gives, so stamp and lifecycle have to agree
  // as well as the document.
  EXPECT_EQ(*r->record, Load());
}

// Follows one change from the refused deadline through the pending record and its rollback
// snapshot to the confirmation.
TEST_F(ConfigRecordTest, BeginPendingRecordAndDeadlineRules) {
  ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("one"), "", kRecordAudit).has_value());
  const ConfigRecord stored = *Load();

  // A zero deadline is refused before any transaction: even a cancelled context gets it.
  const base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  auto zero = store().BeginPendingConfig(cancelled, Doc("two"), stored.updated_at, base::Time(), "",
                                         kRecordAudit);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Text(), "pending config confirmation deadline is required");

  clock_.Advance(seconds(1));
  // Given with an offset of two hours, so that the checks below can tell the instant from the way
  // it is written.
  const base::Time deadline = clock_.Now().Add(seconds(120)).In(2 * 3600);
  auto begun = store().BeginPendingConfig(ctx_, Doc("two"), stored.updated_at, deadline,
                                          "pre-apply: operator", kRecordAudit);
  ASSERT_TRUE(begun.has_value()) << begun.error().Text();
  ASSERT_TRUE(begun->written);
  ASSERT_TRUE(begun->snapshot.has_value());
  const ConfigRecord& record = begun->record;
  EXPECT_EQ(record.state, "pending_confirmation");
  EXPECT_EQ(record.pending_rollback_snapshot_id, begun->snapshot->id);
  ASSERT_TRUE(record.pending_confirm_by.has_value());
  // The instant is kept, while the offset is brought to zero: the store converts the deadline to
  // UTC before saving it.
  EXPECT_TRUE(record.pending_confirm_by->Equal(deadline));
  EXPECT_EQ(record.pending_confirm_by->OffsetSeconds(), 0);
  // The replace had set confirmed_at; a pending change starts with an empty lifecycle and so loses
  // it.
  EXPECT_FALSE(record.confirmed_at.has_value());
  EXPECT_EQ(record.config.system.hostname, "two");
  // The returned record must equal the stored one in each field, so a caller can use its stamp for
  // the next write without loading again.
  EXPECT_EQ(Load(), record);

  // The rollback point holds the document from before the change.
  auto rollback = store().LoadSnapshot(ctx_, record.pending_rollback_snapshot_id);
  ASSERT_TRUE(rollback.has_value()) << rollback.error().Text();
  EXPECT_EQ(rollback->config.system.hostname, "one");

  auto confirmed = store().ConfirmPendingConfig(ctx_, kRecordAudit);
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_TRUE(confirmed->confirmed);
  EXPECT_EQ(confirmed->record.state, "confirmed");
  EXPECT_EQ(Load(), confirmed->record);
}

// A replace and a pending change store the normalised document, as text, whether it came
// normal or not, and keep the record a fresh decode of the row gives.
TEST_F(ConfigRecordTest, WritesStoreTheNormalisedDocument) {
  // Each of the two operations gets a document that is already normal and one with blanks around
  // the name. Both must end up as the same stored host name, "two".
  const struct {
    const char* name;
    bool pending;
    std::string_view hostname;
  } cases[] = {{"replace, normal", false, "two"},
               {"replace, not normal", false, "  two  "},
               {"pending, normal", true, "two"},
               {"pending, not normal", true, "  two  "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Remove();
    Open();
    ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("one"), "", kRecordAudit).has_value());
    const config::Config given = Doc(c.hostname);
    if (c.pending) {
      auto begun = store().BeginPendingConfig(ctx_, given, Load()->updated_at,
                                              clock_.Now().Add(seconds(60)), "", kRecordAudit);
      ASSERT_TRUE(begun.has_value()) << begun.error().Text();
      EXPECT_EQ(begun->record.config, config::Normalize(given));
    } else {
      auto replaced = store().ReplaceConfigIfUnchanged(ctx_, given, Load()->updated_at, "", kRecordAudit);
      ASSERT_TRUE(replaced.has_value()) << replaced.error().Text();
      ASSERT_TRUE(replaced->replaced);
    }
    // typeof would say "blob" if the document had been bound as bytes. Sql prints the columns with
    // a bar between them and a newline after the row, hence the shape of the expected text.
    EXPECT_EQ(Sql("SELECT typeof(config_json), config_json FROM router_config;"),
              "text|" + config::EncodeIndented(config::Normalize(given)) + "\n");
    const ConfigRecord kept = *Load();
    EXPECT_EQ(kept.config.system.hostname, "two");
    // Opening again starts without a record kept in memory, so the next load has to decode the
    // row. It must equal what the first store gave.
    Open();
    EXPECT_EQ(Load(), kept);
  }
}

// Validation happens inside the save, after the snapshot has been taken, so a refused document
// also tests the rollback of what was written before it.
TEST_F(ConfigRecordTest, InvalidDocumentIsRefusedAndNothingChanges) {
  ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("one"), "", kRecordAudit).has_value());
  const ConfigRecord stored = *Load();
  const int64_t audits = AuditCount();
  config::Config bad = Doc("bad");
  // A network with nothing filled in is enough to make the document invalid.
  bad.networks.emplace_back();

  auto replaced = store().ReplaceConfig(ctx_, bad, "", kRecordAudit);
  ASSERT_FALSE(replaced.has_value());
  // Only the prefix is compared, because the text after it describes the particular fault found in
  // the document.
  EXPECT_TRUE(replaced.error().Text().starts_with("config for persistence is invalid: "))
      << replaced.error().Text();
  auto runtime = store().UpdateConfigRuntimeState(ctx_, bad, kRecordAudit);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_TRUE(runtime.error().Text().starts_with("config for persistence is invalid: "));
  auto begun = store().BeginPendingConfig(ctx_, bad, stored.updated_at,
                                          clock_.Now().Add(seconds(60)), "", kRecordAudit);
  ASSERT_FALSE(begun.has_value());

  EXPECT_EQ(Load(), stored);
  EXPECT_EQ(AuditCount(), audits);
  auto snapshots = store().ListSnapshots(ctx_);
  ASSERT_TRUE(snapshots.has_value());
  // The first replace found an empty store and took no snapshot. The refused replace and pending
  // change each took one before their save failed, so an empty list shows that both were rolled
  // back.
  EXPECT_TRUE(snapshots->empty());
}

// Rows written behind the store's back in forms it never writes itself.
TEST_F(ConfigRecordTest, DamagedStoredRowsFailEveryLoad) {
  // The damage is done in SQL on the store's file, so this test needs Open.
  Open();
  ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("one"), "", kRecordAudit).has_value());
  struct Case {
    const char* name;
    std::string sql;
    std::string want;  // "" when the load succeeds
    const char* state;
  };
  // Each row has one defect: the pending row without a snapshot id has a valid deadline, and the
  // one without a deadline has an id. Blank is not always damage: an empty state reads as
  // confirmed and a blank reconciled_at as absent, but a blank rollback id counts as missing.
  const std::vector<Case> cases = {
      {"empty state", "UPDATE router_config SET state = '';", "", "confirmed"},
      {"unknown state", "UPDATE router_config SET state = 'bogus';",
       "unsupported config state \"bogus\"", nullptr},
      {"pending without snapshot id",
       "UPDATE router_config SET state = 'pending_confirmation', pending_rollback_snapshot_id = "
       "'  ', pending_confirm_by = '2024-05-01T13:00:00Z';",
       "pending config is missing rollback snapshot id", nullptr},
      {"pending without deadline",
       "UPDATE router_config SET state = 'pending_confirmation', pending_rollback_snapshot_id = "
       "'snap-1', pending_confirm_by = NULL;",
       "pending config is missing confirmation deadline", nullptr},
      {"bad confirmed_at", "UPDATE router_config SET confirmed_at = 'yesterday';",
       "parse config confirmed_at: ", nullptr},
      {"blank reconciled_at", "UPDATE router_config SET reconciled_at = '  ';", "", "confirmed"},
      {"invalid document",
       "UPDATE router_config SET config_json = json_set(config_json, '$.networks[0].cidr', "
       "'nonsense');",
       "stored config is invalid: ", nullptr},
      {"not json", "UPDATE router_config SET config_json = '{';", "decode config: ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's damage goes first: a replace refuses to snapshot a damaged row.
    Sql("DELETE FROM router_config;");
    ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("one"), "", kRecordAudit).has_value());
    // The replace has just kept its record in memory, and this statement leaves updated_at alone,
    // so the stamps still agree. The load notices the damage only because a write from another
    // connection drops the decoded-row fact, which forces a new decode.
    Sql(c.sql);
    auto loaded = store().LoadConfigRecord(ctx_);
    if (c.want.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
      EXPECT_EQ((*loaded)->state, c.state);
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().Text().starts_with(c.want)) << loaded.error().Text();
    // LoadConfig passes on the error of the record load as it is, so both texts must be the same.
    auto config = store().LoadConfig(ctx_);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().Text(), loaded.error().Text());
    // The confirmation loads the full record before it looks at the state. A damaged row is
    // therefore an error even when nothing is pending, not a plain false.
    auto confirm = store().ConfirmPendingConfig(ctx_, kRecordAudit);
    EXPECT_FALSE(confirm.has_value());
  }
}

// The live execution targets: one row per document whatever its form, forgotten by an
// equal document, and a row this build cannot read left out of the list.
TEST_F(ConfigRecordTest, LiveExecutionTargetsAreKeptByDocument) {
  Open();
  // Gives the host names of the listed targets in sorted order, so the test does not depend on the
  // order of the rows.
  auto listed = [&] {
    std::vector<std::string> names;
    auto targets = store().ListLiveExecutionTargets(ctx_);
    EXPECT_TRUE(targets.has_value()) << targets.error().Text();
    for (const config::Config& target : targets.value_or(std::vector<config::Config>{})) {
      names.push_back(target.system.hostname);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_TRUE(store().AddLiveExecutionTarget(ctx_, Doc("one")));
  // The same document in normalised form: it must fall on the row already there, which is why
  // "one" is expected only once below.
  ASSERT_TRUE(store().AddLiveExecutionTarget(ctx_, config::Normalize(Doc("one"))));
  ASSERT_TRUE(store().AddLiveExecutionTarget(ctx_, Doc("two")));
  EXPECT_EQ(listed(), (std::vector<std::string>{"one", "two"}));
  // The key has the form of a live target but the value cannot be decoded. The listing must still
  // succeed and give the readable ones.
  Sql("INSERT INTO router_metadata (key, value) VALUES ('live_execution_target:x', 'not json');");
  EXPECT_EQ(listed(), (std::vector<std::string>{"one", "two"}));

  // "one" is removed by its normalised form although it was first added as given. "nine" was never
  // added, and its absence must not make the call fail.
  ASSERT_TRUE(
      store().RemoveLiveExecutionTargets(ctx_, {config::Normalize(Doc("one")), Doc("nine")}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"two"}));
  // The targets share router_metadata with other keys, so the removal must leave the schema
  // version in place.
  EXPECT_EQ(Sql("SELECT count(*) FROM router_metadata WHERE key = 'schema_version';"), "1\n");
}

}  // namespace
}  // namespace corvane::store
