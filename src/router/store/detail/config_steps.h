// The steps of the configuration record, the snapshots and the stored-configuration
// migration that run inside a caller's transaction, and the pure rules they share.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "router/store/config_record.h"
#include "router/store/detail/db.h"
#include "router/store/detail/steps.h"

namespace corvane::store::detail {

template <typename T>
using Result = std::expected<T, base::Error>;

// --- configuration record ---

// The fact (Tx::Fact) that row 1 holds the canonical stored text of a valid document, as
// every save of this store writes it: set by the open's migration, by every save and by a
// full check that finds the text canonical. Another process's write voids it, so a row
// changed behind the store's back is decoded and validated again before it is relied on.
inline constexpr std::string_view kOwnConfigRowFact = "config-row-own";
// The fact that the store keeps row 1's document decoded (SQLiteStore::decoded_record_):
// set by a load or an open that decoded it and by a save; another process's write voids it.
inline constexpr std::string_view kDecodedConfigRowFact = "config-row-decoded";

// Reads row 1's times, snapshot id and state and checks them, without reading the document
// (the record's `config` is left empty); nothing when there is no row.
[[nodiscard]] Result<std::optional<ConfigRecord>> LoadConfigLifecycleTx(Tx& tx);
// Row 1 with its document decoded, normalised and validated ("stored config").
[[nodiscard]] Result<std::optional<ConfigRecord>> LoadConfigRecordTx(Tx& tx);
// The record that replace and begin-pending check their precondition on: the lifecycle
// alone while kOwnConfigRowFact holds (the text runs to megabytes and was checked when it
// was written), otherwise the whole record with LoadConfigRecordTx's errors.
[[nodiscard]] Result<std::optional<ConfigRecord>> LoadConfigForReplaceTx(Tx& tx);

// What a save writes beside the document; the pending fields are kept only in state
// "pending_confirmation", the confirmation and reconcile times only outside it.
struct ConfigLifecycle {
  std::string_view state;
  std::optional<base::Time> confirmed_at;
  std::optional<base::Time> reconciled_at;
  std::string_view pending_rollback_snapshot_id;
  std::optional<base::Time> pending_confirm_by;
};

// Validates `normalized` (the result of config::Normalize) as "config for persistence",
// writes row 1 with the next revision stamp and returns the record as stored; sets
// kOwnConfigRowFact. `normalized` is taken over only when the record is returned: after a
// failure the caller still has it.
[[nodiscard]] Result<ConfigRecord> SaveConfigTx(Tx& tx, const StoreSettings& settings,
                                                config::Config&& normalized,
                                                const ConfigLifecycle& lifecycle);
// SaveConfigTx of config::Normalize(config), with its errors and the same row, for a
// caller whose document is normal already, as a prepared one is: it is written as it is,
// and the normalised copy the record keeps is made after the text is gone (and the text
// written again only if that copy differs).
[[nodiscard]] Result<ConfigRecord> SaveConfigAsGivenTx(Tx& tx, const StoreSettings& settings,
                                                       const config::Config& config,
                                                       const ConfigLifecycle& lifecycle);

// Now, or the stored stamp plus 1 ns when now is not after it: stamps strictly increase
// even within one clock tick and after the clock was set back.
[[nodiscard]] Result<base::Time> NextConfigUpdatedAtTx(Tx& tx, const base::Clock& clock);

// "unsupported config state %q" for anything but the four states.
[[nodiscard]] base::Status ValidateConfigState(std::string_view state);

// --- snapshots ---

// "sha256:" and the hex SHA-256 of the compact encoding of the normalised `config`.
[[nodiscard]] std::string SnapshotConfigChecksum(const config::Config& config);
// The same for a document that is already normalised.
[[nodiscard]] std::string NormalizedConfigChecksum(const config::Config& normalized);
// The same from the canonical stored text of a document, without decoding it: the compact
// encoding is the indented one without the white space outside strings.
[[nodiscard]] std::string CanonicalTextChecksum(std::string_view canonical_json);

// The `version` of a stored document. The encoder writes it as the first member, so the
// canonical text gives it in its first line; any other text is decoded.
[[nodiscard]] Result<std::string> StoredDocumentVersion(std::string_view text);

// Trimmed, runs of Unicode white space as one blank, cut to 512 code points; "pre-change"
// when empty.
[[nodiscard]] std::string NormalizeSnapshotReason(std::string_view reason);
// Whether retention may delete a snapshot with this reason.
[[nodiscard]] bool IsAutomaticSnapshotReason(std::string_view reason);

// The snapshot that row 1 names as its pending change's rollback point, which nothing may
// delete while it is pending; "" when none.
[[nodiscard]] Result<std::string> PendingRollbackSnapshotID(Tx& tx);

// Deletes the snapshot rows with these ids and whatever of their content no other row
// holds; the number of rows deleted. The one way a snapshot goes: an operator's delete,
// the retention of automatic snapshots and a pruning for room all delete through it.
[[nodiscard]] Result<int64_t> DeleteSnapshotsTx(Tx& tx, const std::vector<std::string>& ids);

// The bytes a snapshot of the stored document would add to the database file now; 0 when
// no document is stored.
[[nodiscard]] Result<uint64_t> NewSnapshotStorageBytesTx(Tx& tx);

// The fact that a listing checked the snapshots and kept its verdicts
// (SQLiteStore::checked_snapshots_): kSnapshotsCheckedWithFaults when a verdict rests on a
// bad piece. A write by another process drops it, and so does a snapshot that writes a
// stored piece anew, or that adds pieces while a verdict rests on a bad one (what it adds
// may be the piece that was missing).
inline constexpr std::string_view kCheckedSnapshotsFact = "snapshots-checked";
inline constexpr int64_t kSnapshotsChecked = 1;
inline constexpr int64_t kSnapshotsCheckedWithFaults = 2;

// "snap-" and the hex form of 16 bytes from the cryptographic random source.
[[nodiscard]] Result<std::string> NewSnapshotID();

// Snapshots the stored document with `reason`, then prunes the automatic snapshots;
// nothing (and no error) when no document is stored. While kOwnConfigRowFact holds, the
// stored text is copied as it is; otherwise it is decoded, normalised, validated ("current
// config for snapshot") and encoded again first.
[[nodiscard]] Result<std::optional<Snapshot>> CreateCurrentSnapshotTx(Tx& tx,
                                                                      const StoreSettings& settings,
                                                                      std::string_view reason);

// --- stored-configuration migration ---

struct CanonicalConfigText {
  std::string text;
  bool changed = false;   // differs from the raw text byte for byte
  config::Config config;  // decoded, normalised and validated
};
// Decoded, normalised, validated under `label` and encoded in the canonical stored form.
[[nodiscard]] Result<CanonicalConfigText> CanonicalStoredConfigJSON(std::string_view raw,
                                                                    std::string_view label);

struct MigratedSnapshotText {
  std::string text;
  std::string checksum;
  bool usable = false;   // decoded and valid, its checksum of the current or the legacy rule
  bool rewrite = false;  // usable, and its text or its checksum is not the current form's
};
// The canonical form of a snapshot row and its current checksum. A row that is not usable
// (undecodable, invalid, or a checksum that matches neither the current nor the legacy
// rule) is left alone.
[[nodiscard]] Result<MigratedSnapshotText> MigratedSnapshotConfigJSON(
    std::string_view stored_checksum, std::string_view raw);

// The checksum an earlier version stored: the normalised document with its intrusion
// section normalised by the older rule.
[[nodiscard]] std::string LegacyProtectionGateSnapshotChecksum(const config::Config& decoded);
[[nodiscard]] config::IntrusionConfig LegacyProtectionGateIntrusion(
    const config::IntrusionConfig& input);
[[nodiscard]] config::IntrusionConfig LegacyProtectionGateDefaultIntrusionConfig();
[[nodiscard]] std::vector<std::string> NormalizeMigrationStringSlice(
    const std::vector<std::string>& values);

// Each table's rows; the caller commits. The snapshot rows that are usable are kept in
// pieces in their canonical form, sealed (detail/chunk_store.h); the pieces no row lists go.
// `kept`, when given, receives row 1's
// document decoded, normalised and validated when its text was canonical already: what
// LoadConfigRecordTx would decode from it.
[[nodiscard]] base::Status MigrateRouterConfigRowsTx(Tx& tx,
                                                     std::optional<config::Config>* kept = nullptr);
[[nodiscard]] base::Status MigrateRouterSnapshotRowsTx(Tx& tx);

}  // namespace corvane::store::detail
