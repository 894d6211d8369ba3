// Notification states: first and last sighting, resolution, read and dismissal of each
// fingerprint of the alerts a listing raises.
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/text.h"
#include "router/store/detail/db.h"
#include "router/store/detail/rows.h"
#include "router/store/detail/steps.h"
#include "router/store/detail/store_time.h"
#include "router/store/detail/text.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace {

// Counts accepted fingerprints, not input entries. It also bounds the statement UpdateActive
// builds, which binds at most 500 fingerprints and two times.
constexpr size_t kFingerprintsTaken = 500;
// Measured in runes after cleaning. A longer fingerprint is dropped whole, not cut, so two long
// ones with a common start never fall together on one row.
constexpr size_t kFingerprintMaxRunes = 256;
// Only rows that are not active count towards this number, so a large set of active alerts pushes
// no resolved state out.
constexpr int64_t kResolvedStatesKept = 2000;

using States = std::map<std::string, NotificationState>;

// Syncing, marking read and dismissing share this cleaning, so a caller's raw text reaches the row
// that an earlier sync stored under its cleaned form. The result keeps the order of first
// appearance.
std::vector<std::string> NormalizeNotificationFingerprints(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : in) {
    // Tested against the output, so blank, overlong and repeated entries use up no place. What
    // follows the 500th accepted fingerprint is ignored, and for a sync that means not sighted.
    if (out.size() == kFingerprintsTaken) break;
    std::string fp = detail::SanitizeStoreText(raw, 512);
    if (fp.empty() || base::CountRunes(fp) > kFingerprintMaxRunes) continue;
    // Duplicates are found on the cleaned text, so two raw spellings of one fingerprint count
    // once. The set keeps its own copy, which leaves `fp` free to be moved afterwards.
    if (!seen.insert(fp).second) continue;
    out.push_back(std::move(fp));
  }
  return out;
}

// "?, ?, …" for `n` parameters.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(i == 0 ? "?" : ", ?");
  return out;
}

// `first` followed by one argument per fingerprint; the texts must outlive the arguments.
std::vector<detail::Arg> ArgsWith(std::initializer_list<detail::Arg> first,
                                  const std::vector<std::string>& fingerprints) {
  std::vector<detail::Arg> args(first);
  args.reserve(args.size() + fingerprints.size());
  for (const std::string& fp : fingerprints) args.emplace_back(fp);
  return args;
}

// ReadStoredState reads these columns by position, so a change of order or number here needs the
// same change there.
constexpr std::string_view kStateColumns =
    "first_seen, last_seen, read_at, resolved_at, dismissed_at, active, occurrence";

// The columns of one stored state as text, read now and parsed when the state is needed.
struct StoredState {
  // The null flags travel beside the texts because a NULL column has to stay distinguishable when
  // the nullable times are parsed later.
  std::string first_seen, last_seen, read_at, resolved_at, dismissed_at;
  bool read_null = true, resolved_null = true, dismissed_null = true;
  int64_t active = 0, occurrence = 0;
};

// The current row of `row`, whose columns from `from` on are kStateColumns.
StoredState ReadStoredState(const detail::Statement& row, int from) {
  // Load selects the state columns alone and passes 0. ReadActive puts the fingerprint in column 0
  // and passes 1.
  StoredState s;
  s.first_seen = row.Text(from);
  s.last_seen = row.Text(from + 1);
  s.read_at = row.Text(from + 2);
  s.read_null = row.IsNull(from + 2);
  s.resolved_at = row.Text(from + 3);
  s.resolved_null = row.IsNull(from + 3);
  s.dismissed_at = row.Text(from + 4);
  s.dismissed_null = row.IsNull(from + 4);
  s.active = row.Int(from + 5);
  s.occurrence = row.Int(from + 6);
  return s;
}

// Has no way to report an error: the caller gets a time in UTC or no time.
std::optional<base::Time> NullableUTC(const std::string& text, bool is_null) {
  auto t = detail::ParseNullableTime(text, is_null);
  if (t) return t->UTC();
  return t;
}

// first_seen and last_seen must parse, and a failure here ends the whole sync through Sight.
std::expected<NotificationState, base::Error> ParseNotificationState(
    const StoredState& row, const std::string& fingerprint) {
  auto first = detail::ParseStoreTime(row.first_seen);
  if (!first)
    return std::unexpected(base::Errorf("parse notification first_seen: %w", first.error()));
  auto last = detail::ParseStoreTime(row.last_seen);
  if (!last) return std::unexpected(base::Errorf("parse notification last_seen: %w", last.error()));
  // Only a stored 1 reads as active, in line with the queries on active = 1. An occurrence below 1
  // is raised to 1, so a row stored with 0 counts 2 when it next comes back.
  return NotificationState{fingerprint,
                           first->UTC(),
                           last->UTC(),
                           NullableUTC(row.read_at, row.read_null),
                           NullableUTC(row.resolved_at, row.resolved_null),
                           NullableUTC(row.dismissed_at, row.dismissed_null),
                           row.active == 1,
                           std::max<int64_t>(row.occurrence, 1)};
}

// One sync's work on the table, with its statements prepared once. The active states are
// read in one pass of the active index, which also tells which of them the sync resolves;
// only a fingerprint that is not active costs a lookup of its own.
class SyncTx {
 public:
  // The only way to get a SyncTx. After it the order is ReadActive once, Sight for each
  // fingerprint, then ResolveRest, because ResolveRest takes whatever Sight has left of the rows
  // ReadActive found.
  static std::expected<SyncTx, base::Error> Prepare(detail::Tx& tx) {
    auto load = tx.Prepare(
        base::Sprintf("SELECT %s FROM notification_states WHERE fingerprint = ?", kStateColumns));
    if (!load) return std::unexpected(base::Errorf("load notification state: %w", load.error()));
    // The fingerprint comes last here because it is the last parameter of the UPDATE below, in its
    // WHERE clause. That shared order lets Write serve both statements.
    auto insert = tx.Prepare(
        "INSERT INTO notification_states (first_seen, last_seen, read_at, resolved_at, "
        "dismissed_at, active, occurrence, fingerprint) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert) {
      return std::unexpected(base::Errorf("insert notification state: %w", insert.error()));
    }
    auto update = tx.Prepare(
        "UPDATE notification_states SET first_seen = ?, last_seen = ?, read_at = ?, "
        "resolved_at = ?, dismissed_at = ?, active = ?, occurrence = ? WHERE fingerprint = ?");
    if (!update) {
      return std::unexpected(base::Errorf("update notification state: %w", update.error()));
    }
    // Serves the sighting of a state that is still active, where only last_seen moves and the
    // stored read and dismissal times must stay.
    auto touch = tx.Prepare("UPDATE notification_states SET last_seen = ? WHERE fingerprint = ?");
    if (!touch)
      return std::unexpected(base::Errorf("update notification state: %w", touch.error()));
    return SyncTx(std::move(*load), std::move(*insert), std::move(*update), std::move(*touch));
  }

  // The active rows, through the active index.
  base::Status ReadActive(detail::Tx& tx) {
    auto stmt = tx.Prepare(base::Sprintf(
        "SELECT fingerprint, %s FROM notification_states WHERE active = 1", kStateColumns));
    if (!stmt) return std::unexpected(base::Errorf("load notification state: %w", stmt.error()));
    while (true) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(base::Errorf("load notification state: %w", row.error()));
      if (!*row) break;
      // Kept as text: a row that this sync only resolves is never parsed, so an unreadable time in
      // it does not fail the sync.
      active_.emplace(stmt->Text(0), ReadStoredState(*stmt, 1));
    }
    return {};
  }

  // The state `fingerprint` has after a sighting at `now` (`when` in text), written.
  std::expected<NotificationState, base::Error> Sight(const std::string& fingerprint,
                                                      base::Time now, const std::string& when) {
    // Two levels of result: the outer one carries a failure, the inner one is empty when the table
    // has no row for the fingerprint.
    std::expected<std::optional<NotificationState>, base::Error> loaded;
    if (auto it = active_.find(fingerprint); it != active_.end()) {
      auto parsed = ParseNotificationState(it->second, fingerprint);
      // Taking the entry out is what marks it as sighted. Left in, ResolveRest would resolve the
      // very row this call is about to touch.
      active_.erase(it);
      if (!parsed) return std::unexpected(parsed.error());
      loaded = std::optional<NotificationState>(std::move(*parsed));
    } else {
      loaded = Load(fingerprint);
      if (!loaded) return std::unexpected(loaded.error());
    }
    if (!*loaded) {
      NotificationState s{fingerprint, now, now, {}, {}, {}, true, 1};
      if (auto done = Write(insert_, s, "insert notification state"); !done) {
        return std::unexpected(done.error());
      }
      return s;
    }
    NotificationState s = std::move(**loaded);
    // Still active, so first_seen, the read and dismissal times and the occurrence carry over, in
    // the row as in the returned state.
    if (s.active) {
      s.last_seen = now;
      if (auto done = touch_.RunWith({when, fingerprint}); !done) {
        return std::unexpected(base::Errorf("update notification state: %w", done.error()));
      }
      return s;
    }
    // Back after a resolution: it starts afresh, with the old read, resolution and dismissal times
    // cleared. Only the count goes on, so a state resolved at occurrence 1 returns with 2.
    s = NotificationState{fingerprint, now, now, {}, {}, {}, true, s.occurrence + 1};
    if (auto done = Write(update_, s, "update notification state"); !done) {
      return std::unexpected(done.error());
    }
    return s;
  }

  // Every active row not sighted in this sync gets active 0 and its resolution time.
  base::Status ResolveRest(detail::Tx& tx, const std::string& when) {
    // An empty fingerprint list leaves all rows from ReadActive in the map, so such a sync
    // resolves every one of them.
    if (active_.empty()) return {};
    // last_seen stays at the last real sighting, which is the time pruning sorts by. The read and
    // dismissal times also stay until the fingerprint is sighted again.
    auto resolve = tx.Prepare(
        "UPDATE notification_states SET active = 0, resolved_at = ? WHERE fingerprint = ?");
    if (!resolve) {
      return std::unexpected(base::Errorf("resolve missing notifications: %w", resolve.error()));
    }
    for (const auto& [fp, row] : active_) {
      if (auto done = resolve->RunWith({when, fp}); !done) {
        return std::unexpected(base::Errorf("resolve missing notifications: %w", done.error()));
      }
    }
    return {};
  }

 private:
  SyncTx(detail::Statement load, detail::Statement insert, detail::Statement update,
         detail::Statement touch)
      : load_(std::move(load)),
        insert_(std::move(insert)),
        update_(std::move(update)),
        touch_(std::move(touch)) {}

  std::expected<std::optional<NotificationState>, base::Error> Load(const std::string& fp) {
    if (auto bound = load_.Rebind({fp}); !bound) {
      return std::unexpected(base::Errorf("load notification state: %w", bound.error()));
    }
    auto row = load_.Step();
    if (!row) return std::unexpected(base::Errorf("load notification state: %w", row.error()));
    if (!*row) return std::optional<NotificationState>();
    auto state = ParseNotificationState(ReadStoredState(load_, 0), fp);
    if (!state) return std::unexpected(state.error());
    return std::optional<NotificationState>(std::move(*state));
  }

  // Writes `s` through the insert or the update statement, which bind alike.
  static base::Status Write(detail::Statement& stmt, const NotificationState& s,
                            std::string_view context) {
    // The order must match the parameters of both statements: the seven state columns, then the
    // fingerprint. The formatted times are temporaries that live until this full expression ends,
    // so the run belongs inside it.
    auto done = stmt.RunWith(
        {detail::FormatStoreTime(s.first_seen), detail::FormatStoreTime(s.last_seen),
         detail::FormatNullableTime(s.read_at), detail::FormatNullableTime(s.resolved_at),
         detail::FormatNullableTime(s.dismissed_at), detail::BoolArg(s.active), s.occurrence,
         s.fingerprint});
    if (!done) return std::unexpected(base::Errorf("%s: %w", context, done.error()));
    return {};
  }

  detail::Statement load_;
  detail::Statement insert_;
  detail::Statement update_;
  detail::Statement touch_;
  std::unordered_map<std::string, StoredState> active_;  // read by ReadActive, not yet sighted
};

base::Status PruneNotificationStatesTx(detail::Tx& tx) {
  // Sorting by the time key instead of the text matters for fractions: as text "00:00:00Z" sorts
  // after "00:00:00.7Z", although it is the earlier instant. Equal instants fall back to the
  // fingerprint, which keeps the choice deterministic.
  auto pruned = detail::PruneToFirstTx(
      tx, "notification_states", "active <> 1",
      base::Sprintf("%s(last_seen) ASC, fingerprint ASC", detail::kTimeKeyFunction),
      kResolvedStatesKept);
  if (!pruned)
    return std::unexpected(base::Errorf("prune notification states: %w", pruned.error()));
  return {};
}

}  // namespace

// The list stands for everything raised at `at`: an active state missing from it is resolved. The
// returned map holds only the sighted states, keyed by cleaned fingerprint. An early return leaves
// the transaction uncommitted, so a sync takes effect as a whole or not at all.
Result<States> SQLiteStore::SyncNotificationStates(const base::Context& ctx,
                                                   const std::vector<std::string>& fingerprints,
                                                   base::Time at) {
  const base::Time now = at.UTC();
  const std::vector<std::string> clean = NormalizeNotificationFingerprints(fingerprints);
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("sync notification states: %w", tx.error()));
  States states;
  {
    // The block ends the life of the prepared statements before pruning and commit; load_ may
    // still stand on the row it last read.
    auto sync = SyncTx::Prepare(*tx);
    if (!sync) return std::unexpected(sync.error());
    if (auto done = sync->ReadActive(*tx); !done) return std::unexpected(done.error());
    // One text for the whole sync, so the sightings and resolutions it writes carry the same
    // instant.
    const std::string when = detail::FormatStoreTime(now);
    for (const std::string& fp : clean) {
      auto state = sync->Sight(fp, now, when);
      if (!state) return std::unexpected(state.error());
      states.emplace(fp, std::move(*state));
    }
    if (auto done = sync->ResolveRest(*tx, when); !done) return std::unexpected(done.error());
  }
  // Runs after ResolveRest so that the states just resolved are counted too. With 1999 resolved
  // before and 2 more now, one row goes.
  if (auto done = PruneNotificationStatesTx(*tx); !done) return std::unexpected(done.error());
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(base::Errorf("commit notification state sync: %w", committed.error()));
  }
  return states;
}

namespace {

// Runs `set` (a fixed clause) on the active rows of the cleaned fingerprints.
base::Status UpdateActive(detail::Database& db, const base::Context& ctx,
                          const std::vector<std::string>& fingerprints, base::Time at,
                          std::string_view set, int times, std::string_view context) {
  const std::vector<std::string> clean = NormalizeNotificationFingerprints(fingerprints);
  if (clean.empty()) return {};
  // `when` and `clean` are named locals because the arguments built from them must stay valid
  // until Exec returns.
  const std::string when = detail::FormatStoreTime(at);
  std::vector<detail::Arg> args = ArgsWith({}, clean);
  // The times go in front because the SET clause precedes the IN list. `times` must equal the
  // number of placeholders in `set`: dismissing two fingerprints binds when, when, fp1, fp2.
  args.insert(args.begin(), static_cast<size_t>(times), detail::Arg(when));
  auto lease = db.Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("%s: %w", context, lease.error()));
  // Only `set` and the question marks enter the SQL text; fingerprints are bound. Resolved or
  // unknown fingerprints match no row, and that counts as success.
  auto done = lease->Exec(
      base::Sprintf("UPDATE notification_states SET %s WHERE active = 1 AND fingerprint IN (%s)",
                    set, Placeholders(clean.size())),
      std::span<const detail::Arg>(args));
  if (!done) return std::unexpected(base::Errorf("%s: %w", context, done.error()));
  return {};
}

}  // namespace

base::Status SQLiteStore::MarkNotificationsRead(const base::Context& ctx,
                                                const std::vector<std::string>& fingerprints,
                                                base::Time at) {
  // Replaces an earlier read time, so the latest marking wins.
  return UpdateActive(*db_, ctx, fingerprints, at, "read_at = ?", 1, "mark notifications read");
}

base::Status SQLiteStore::DismissNotifications(const base::Context& ctx,
                                               const std::vector<std::string>& fingerprints,
                                               base::Time at) {
  // Dismissing implies reading, but COALESCE keeps a read time that is already set: read at 12:01
  // and dismissed at 12:02 leaves read_at at 12:01.
  return UpdateActive(*db_, ctx, fingerprints, at,
                      "dismissed_at = ?, read_at = COALESCE(read_at, ?)", 2,
                      "dismiss notifications");
}

}  // namespace corvane::store
