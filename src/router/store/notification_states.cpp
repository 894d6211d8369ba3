// Notification states: first and last sighting, resolution, read and dismissal of each
// fingerprint of the alerts a listing raises.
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

constexpr size_t kFingerprintsTaken = 500;
constexpr size_t kFingerprintMaxRunes = 256;
constexpr int64_t kResolvedStatesKept = 2000;

using States = std::map<std::string, NotificationState>;

std::vector<std::string> NormalizeNotificationFingerprints(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : in) {
    if (out.size() == kFingerprintsTaken) break;
    std::string fp = detail::SanitizeStoreText(raw, 512);
    if (fp.empty() || base::CountRunes(fp) > kFingerprintMaxRunes) continue;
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

// The three statements of a sync, prepared once and run for each fingerprint.
struct SyncStatements {
  detail::Statement load;
  detail::Statement insert;
  detail::Statement update;
};

std::expected<SyncStatements, base::Error> PrepareSyncTx(detail::Tx& tx) {
  auto load = tx.Prepare(
      "SELECT first_seen, last_seen, read_at, resolved_at, dismissed_at, active, occurrence "
      "FROM notification_states WHERE fingerprint = ?");
  if (!load) return std::unexpected(base::Errorf("load notification state: %w", load.error()));
  auto insert = tx.Prepare(
      "INSERT INTO notification_states (first_seen, last_seen, read_at, resolved_at, "
      "dismissed_at, active, occurrence, fingerprint) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert) return std::unexpected(base::Errorf("insert notification state: %w", insert.error()));
  auto update = tx.Prepare(
      "UPDATE notification_states SET first_seen = ?, last_seen = ?, read_at = ?, "
      "resolved_at = ?, dismissed_at = ?, active = ?, occurrence = ? WHERE fingerprint = ?");
  if (!update) return std::unexpected(base::Errorf("update notification state: %w", update.error()));
  return SyncStatements{std::move(*load), std::move(*insert), std::move(*update)};
}

std::expected<std::optional<NotificationState>, base::Error> LoadNotificationStateTx(
    detail::Statement& load, const std::string& fingerprint) {
  if (auto bound = load.Rebind({fingerprint}); !bound) {
    return std::unexpected(base::Errorf("load notification state: %w", bound.error()));
  }
  auto row = load.Step();
  if (!row) return std::unexpected(base::Errorf("load notification state: %w", row.error()));
  if (!*row) return std::optional<NotificationState>();
  NotificationState s;
  s.fingerprint = fingerprint;
  auto first = detail::RequiredTime(load, 0, "notification first_seen");
  if (!first) return std::unexpected(first.error());
  auto last = detail::RequiredTime(load, 1, "notification last_seen");
  if (!last) return std::unexpected(last.error());
  s.first_seen = *first;
  s.last_seen = *last;
  s.read_at = detail::NullableTime(load, 2);
  s.resolved_at = detail::NullableTime(load, 3);
  s.dismissed_at = detail::NullableTime(load, 4);
  s.active = detail::StoredBool(load, 5);
  s.occurrence = std::max<int64_t>(load.Int(6), 1);
  return std::optional<NotificationState>(std::move(s));
}

// Writes `s` through the insert or the update statement, which bind alike.
base::Status WriteNotificationStateTx(detail::Statement& stmt, const NotificationState& s,
                                      std::string_view context) {
  auto bound =
      stmt.Rebind({detail::FormatStoreTime(s.first_seen), detail::FormatStoreTime(s.last_seen),
                   detail::FormatNullableTime(s.read_at), detail::FormatNullableTime(s.resolved_at),
                   detail::FormatNullableTime(s.dismissed_at), detail::BoolArg(s.active),
                   s.occurrence, s.fingerprint});
  if (!bound) return std::unexpected(base::Errorf("%s: %w", context, bound.error()));
  if (auto done = stmt.Run(); !done) {
    return std::unexpected(base::Errorf("%s: %w", context, done.error()));
  }
  return {};
}

// The state `fingerprint` has after a sighting at `now`, and writes it.
std::expected<NotificationState, base::Error> SightTx(SyncStatements& stmts,
                                                      const std::string& fingerprint,
                                                      base::Time now) {
  auto loaded = LoadNotificationStateTx(stmts.load, fingerprint);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) {
    NotificationState s{fingerprint, now, now, {}, {}, {}, true, 1};
    if (auto done = WriteNotificationStateTx(stmts.insert, s, "insert notification state"); !done) {
      return std::unexpected(done.error());
    }
    return s;
  }
  NotificationState s = std::move(**loaded);
  if (s.active) {
    s.last_seen = now;
  } else {
    s = NotificationState{fingerprint, now, now, {}, {}, {}, true, s.occurrence + 1};
  }
  if (auto done = WriteNotificationStateTx(stmts.update, s, "update notification state"); !done) {
    return std::unexpected(done.error());
  }
  return s;
}

base::Status ResolveMissingNotificationsTx(detail::Tx& tx, const std::vector<std::string>& kept,
                                           base::Time now) {
  const std::string when = detail::FormatStoreTime(now);
  std::string sql = "UPDATE notification_states SET active = 0, resolved_at = ? WHERE active = 1";
  if (!kept.empty()) sql += base::Sprintf(" AND fingerprint NOT IN (%s)", Placeholders(kept.size()));
  const std::vector<detail::Arg> args = ArgsWith({when}, kept);
  auto done = tx.Exec(sql, std::span<const detail::Arg>(args));
  if (!done) return std::unexpected(base::Errorf("resolve missing notifications: %w", done.error()));
  return {};
}

base::Status PruneNotificationStatesTx(detail::Tx& tx) {
  auto pruned = detail::PruneToFirstTx(
      tx, "notification_states", "active <> 1",
      base::Sprintf("%s(last_seen) DESC, fingerprint DESC", detail::kTimeKeyFunction),
      kResolvedStatesKept);
  if (!pruned) return std::unexpected(base::Errorf("prune notification states: %w", pruned.error()));
  return {};
}

}  // namespace

Result<States> SQLiteStore::SyncNotificationStates(const base::Context& ctx,
                                                   const std::vector<std::string>& fingerprints,
                                                   base::Time at) {
  const base::Time now = at.UTC();
  const std::vector<std::string> clean = NormalizeNotificationFingerprints(fingerprints);
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("sync notification states: %w", tx.error()));
  States states;
  {
    auto stmts = PrepareSyncTx(*tx);
    if (!stmts) return std::unexpected(stmts.error());
    for (const std::string& fp : clean) {
      auto state = SightTx(*stmts, fp, now);
      if (!state) return std::unexpected(state.error());
      states.emplace(fp, std::move(*state));
    }
  }
  if (auto done = ResolveMissingNotificationsTx(*tx, clean, now); !done) {
    return std::unexpected(done.error());
  }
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
  const std::string when = detail::FormatStoreTime(at);
  std::vector<detail::Arg> args = ArgsWith({}, clean);
  args.insert(args.begin(), static_cast<size_t>(times), detail::Arg(when));
  auto lease = db.Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("%s: %w", context, lease.error()));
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
  return UpdateActive(*db_, ctx, fingerprints, at, "read_at = ?", 1, "mark notifications read");
}

base::Status SQLiteStore::DismissNotifications(const base::Context& ctx,
                                               const std::vector<std::string>& fingerprints,
                                               base::Time at) {
  return UpdateActive(*db_, ctx, fingerprints, at, "dismissed_at = ?, read_at = COALESCE(read_at, ?)",
                      2, "dismiss notifications");
}

}  // namespace corvane::store
