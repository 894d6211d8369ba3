// Device observations and network integrity results: two small bounded histories.
#include "base/format.h"
#include "base/json/codec.h"
#include "base/netaddr/ip.h"
#include "base/netaddr/mac.h"
#include "base/text.h"
#include "integrity/sanitize.h"
#include "router/store/detail/db.h"
#include "router/store/detail/rows.h"
#include "router/store/detail/steps.h"
#include "router/store/detail/store_time.h"
#include "router/store/detail/text.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace {

// Counts the input entries looked at, not the rows written: an entry that does not parse still
// uses up one of the 1024, and entries beyond that are ignored without an error.
constexpr size_t kObservationsPerCall = 1024;
// Serves both as the prune bound after an upsert and as the LIMIT of the list query, so one list
// can return all the rows that pruning leaves.
constexpr int64_t kObservationsKept = 4096;
constexpr int64_t kIntegrityResultsKept = 200;

// The observation in stored form; nothing when its MAC or IP does not parse.
std::optional<DeviceObservation> NormalizeDeviceObservation(base::Time now,
                                                            const DeviceObservation& in) {
  // Parsing and printing again gives each address one spelling. That matters because mac is the
  // conflict key of the upsert: "AA-BB-CC-DD-EE-FF" and "aa:bb:cc:dd:ee:ff" have to meet in the
  // same row.
  auto mac = netaddr::ParseMAC(base::TrimSpace(in.mac));
  if (!mac) return std::nullopt;
  auto ip = netaddr::ParseAddr(base::TrimSpace(in.ip));
  if (!ip) return std::nullopt;
  DeviceObservation out;
  out.mac = netaddr::FormatMAC(*mac);
  out.ip = ip->String();
  out.hostname = detail::SanitizeStoreText(in.hostname, 128);
  out.source = detail::SanitizeStoreText(in.source, 32);
  // Tested after sanitizing, so a source that is reduced to nothing there is stored as "dhcp" too.
  if (out.source.empty()) out.source = "dhcp";
  out.last_seen = (in.last_seen.IsZero() ? now : in.last_seen).UTC();
  // last_seen has to be settled before this, as it is both the bound and the fallback. A
  // first_seen of 12:00:30 with a last_seen of 12:00:00 becomes 12:00:00, so the result never has
  // first_seen after last_seen.
  out.first_seen = in.first_seen.IsZero() || in.first_seen.After(out.last_seen)
                       ? out.last_seen
                       : in.first_seen.UTC();
  return out;
}

// Works in the caller's transaction and does not commit. Rows go by the instant of last_seen,
// oldest first, and mac decides between equal instants, the larger one going first.
base::Status PruneDeviceObservationsTx(detail::Tx& tx) {
  return detail::PruneOldestTx(tx, "device_observations", "last_seen", "mac", true,
                               kObservationsKept);
}

base::Status PruneNetworkIntegrityResultsTx(detail::Tx& tx) {
  return detail::PruneToFirstTx(
      tx, "network_integrity_results", "",
      base::Sprintf("%s(created_at) ASC, id ASC", detail::kTimeKeyFunction), kIntegrityResultsKept);
}

}  // namespace

base::Status SQLiteStore::UpsertDeviceObservations(
    const base::Context& ctx, const std::vector<DeviceObservation>& observations) {
  // Returns before the transaction begins, so an empty call neither takes the write side nor
  // prunes.
  if (observations.empty()) return {};
  // Read once, so that all entries of the call that carry no last_seen get the same time.
  const base::Time now = clock_.Now().UTC();
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx)
    return std::unexpected(base::Errorf("begin device observation transaction: %w", tx.error()));
  // first_seen is missing from the update list on purpose of the key: a known MAC keeps the value
  // of its first insert. An empty host name leaves the stored one, while ip, source and last_seen
  // are replaced without comparing times, so a later entry for the same MAC wins, even within one
  // call.
  auto upsert = tx->Prepare(
      "INSERT INTO device_observations (mac, ip, hostname, source, first_seen, last_seen) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(mac) DO UPDATE SET ip = excluded.ip, "
      "source = excluded.source, last_seen = excluded.last_seen, hostname = CASE WHEN "
      "excluded.hostname <> '' THEN excluded.hostname ELSE hostname END");
  if (!upsert)
    return std::unexpected(base::Errorf("upsert device observation: %w", upsert.error()));
  const size_t n = std::min(observations.size(), kObservationsPerCall);
  for (size_t i = 0; i < n; ++i) {
    const auto o = NormalizeDeviceObservation(now, observations[i]);
    // An unusable entry is skipped and the call can still succeed, so success does not mean that
    // each observation was stored.
    if (!o) continue;
    auto written = upsert->RunWith({o->mac, o->ip, o->hostname, o->source,
                                    detail::FormatStoreTime(o->first_seen),
                                    detail::FormatStoreTime(o->last_seen)});
    if (!written) {
      return std::unexpected(base::Errorf("upsert device observation: %w", written.error()));
    }
  }
  // Runs once after the loop and before the commit, so the new rows and the removals become
  // visible together. A row just written can itself be pruned if its last_seen is old enough.
  if (auto pruned = PruneDeviceObservationsTx(*tx); !pruned) {
    return std::unexpected(base::Errorf("prune device observations: %w", pruned.error()));
  }
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(
        base::Errorf("commit device observation transaction: %w", committed.error()));
  }
  return {};
}

Result<std::vector<DeviceObservation>> SQLiteStore::ListDeviceObservations(
    const base::Context& ctx) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("list device observations: %w", lease.error()));
  // Ordering goes through the time key function because stored text does not sort by instant:
  // "2024-06-01T01:00:00+02:00" is earlier than "2024-06-01T00:00:00Z" but sorts after it. mac
  // makes the order of equal instants fixed.
  auto stmt = lease->Prepare(
      base::Sprintf("SELECT mac, ip, hostname, source, first_seen, last_seen FROM "
                    "device_observations ORDER BY %s(last_seen) DESC, mac ASC LIMIT ?",
                    detail::kTimeKeyFunction),
      {kObservationsKept});
  if (!stmt) return std::unexpected(base::Errorf("list device observations: %w", stmt.error()));
  std::vector<DeviceObservation> observations;
  while (true) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(base::Errorf("iterate device observations: %w", row.error()));
    if (!*row) break;
    DeviceObservation o{stmt->Text(0), stmt->Text(1), stmt->Text(2), stmt->Text(3), {}, {}};
    // Times are stricter than addresses: one that cannot be read ends the whole list with an
    // error, even when the MAC of that row would have caused it to be left out.
    auto first = detail::RequiredTime(*stmt, 4, "device observation first_seen");
    if (!first) return std::unexpected(first.error());
    auto last = detail::RequiredTime(*stmt, 5, "device observation last_seen");
    if (!last) return std::unexpected(last.error());
    o.first_seen = *first;
    o.last_seen = *last;
    // A row whose MAC or IP no longer parses is left out, not an error.
    auto clean = NormalizeDeviceObservation(*last, o);
    if (clean) observations.push_back(std::move(*clean));
  }
  return observations;
}

base::Status SQLiteStore::AppendNetworkIntegrityResult(const base::Context& ctx,
                                                       const integrity::Result& result) {
  // The columns and the JSON are both built from this cleaned copy, so the two forms of one row
  // agree.
  const integrity::Result clean = integrity::SanitizeResult(result);
  if (base::TrimSpace(clean.id).empty()) {
    return std::unexpected(base::Error("network integrity result id is required"));
  }
  // The date falls back from finish to start to the clock, so a run that never finished is filed
  // under its start.
  base::Time created = clean.finished_at;
  if (created.IsZero()) created = clean.started_at;
  if (created.IsZero()) created = clock_.Now();
  const std::string encoded = json::Encode(clean);
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) {
    return std::unexpected(
        base::Errorf("begin network integrity result transaction: %w", tx.error()));
  }
  // An id stored before has its whole row replaced, created_at included, so a repeated run can
  // move to another place in the list.
  auto written = tx->Exec(
      "INSERT INTO network_integrity_results (id, created_at, target, host, verdict, confidence, "
      "summary, result_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
      "created_at = excluded.created_at, target = excluded.target, host = excluded.host, "
      "verdict = excluded.verdict, confidence = excluded.confidence, summary = excluded.summary, "
      "result_json = excluded.result_json",
      {clean.id, detail::FormatStoreTime(created), clean.target, clean.host, clean.verdict,
       clean.confidence, clean.summary, encoded});
  if (!written) {
    return std::unexpected(base::Errorf("append network integrity result: %w", written.error()));
  }
  if (auto pruned = PruneNetworkIntegrityResultsTx(*tx); !pruned) {
    return std::unexpected(base::Errorf("prune network integrity results: %w", pruned.error()));
  }
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(
        base::Errorf("commit network integrity result transaction: %w", committed.error()));
  }
  return {};
}

Result<std::vector<NetworkIntegrityRecord>> SQLiteStore::ListNetworkIntegrityResults(
    const base::Context& ctx, int64_t limit) {
  // An out-of-range limit is replaced, not clamped: 500 stays 500, but 501 gives 50.
  if (limit < 1 || limit > 500) limit = 50;
  auto lease = db_->Acquire(ctx);
  if (!lease) {
    return std::unexpected(base::Errorf("list network integrity results: %w", lease.error()));
  }
  auto stmt = lease->Prepare(
      base::Sprintf("SELECT id, created_at, target, host, verdict, confidence, summary, "
                    "result_json FROM network_integrity_results ORDER BY %s(created_at) DESC, "
                    "id DESC LIMIT ?",
                    detail::kTimeKeyFunction),
      {limit});
  if (!stmt) {
    return std::unexpected(base::Errorf("list network integrity results: %w", stmt.error()));
  }
  std::vector<NetworkIntegrityRecord> records;
  while (true) {
    auto row = stmt->Step();
    if (!row) {
      return std::unexpected(base::Errorf("iterate network integrity results: %w", row.error()));
    }
    if (!*row) break;
    NetworkIntegrityRecord r;
    r.id = stmt->Text(0);
    auto created = detail::RequiredTime(*stmt, 1, "network integrity result time");
    if (!created) return std::unexpected(created.error());
    r.created_at = *created;
    r.target = stmt->Text(2);
    r.host = stmt->Text(3);
    r.verdict = stmt->Text(4);
    r.confidence = stmt->Text(5);
    r.summary = stmt->Text(6);
    // The summary fields come from the columns and r.result from the JSON. A document that does
    // not decode fails the list, and the records read so far are not returned.
    auto decoded = json::Decode<integrity::Result>(stmt->TextView(7), json::Mode::kLenient);
    if (!decoded) {
      return std::unexpected(base::Errorf("decode network integrity result: %w", decoded.error()));
    }
    r.result = std::move(*decoded);
    records.push_back(std::move(r));
  }
  return records;
}

base::Status SQLiteStore::ClearNetworkIntegrityResults(const base::Context& ctx) {
  auto lease = db_->Acquire(ctx);
  if (!lease) {
    return std::unexpected(base::Errorf("clear network integrity results: %w", lease.error()));
  }
  auto done = lease->Exec("DELETE FROM network_integrity_results");
  if (!done)
    return std::unexpected(base::Errorf("clear network integrity results: %w", done.error()));
  return {};
}

}  // namespace corvane::store
