// The configuration record inside a transaction: reading and checking row 1, writing it,
// and the next revision stamp.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/normalize.h"
#include "router/store/detail/config_steps.h"
#include "router/store/detail/sqlite_memory.h"
#include "router/store/detail/store_time.h"
#include "router/store/detail/text.h"

namespace corvane::store::detail {
namespace {

// Row 1's columns as read, before any check.
struct RawConfigRow {
  std::string updated_at, state, confirmed_at, reconciled_at, snapshot_id, confirm_by;
  bool confirmed_null = true, reconciled_null = true, confirm_by_null = true;
};

RawConfigRow ReadLifecycleColumns(const Statement& stmt) {
  RawConfigRow raw;
  raw.updated_at = stmt.Text(0);
  raw.state = stmt.Text(1);
  raw.confirmed_at = stmt.Text(2);
  raw.confirmed_null = stmt.IsNull(2);
  raw.reconciled_at = stmt.Text(3);
  raw.reconciled_null = stmt.IsNull(3);
  raw.snapshot_id = stmt.Text(4);
  raw.confirm_by = stmt.Text(5);
  raw.confirm_by_null = stmt.IsNull(5);
  return raw;
}

// The lifecycle columns, and the document too when `document` is given: it is handed the
// text in place, in SQLite's buffer, while the row is read. The text runs to megabytes: a
// copy of it would only sit beside the decoding, and the operations that only replace it
// need none of it.
Result<std::optional<RawConfigRow>> ReadRawConfigRow(
    Tx& tx, const std::function<void(std::string_view)>& document) {
  static constexpr std::string_view kWithDocument =
      "SELECT updated_at, state, confirmed_at, reconciled_at, pending_rollback_snapshot_id, "
      "pending_confirm_by, config_json FROM router_config WHERE id = 1";
  static constexpr std::string_view kLifecycle =
      "SELECT updated_at, state, confirmed_at, reconciled_at, pending_rollback_snapshot_id, "
      "pending_confirm_by FROM router_config WHERE id = 1";
  auto stmt = tx.Prepare(document ? kWithDocument : kLifecycle);
  if (!stmt) return std::unexpected(base::Errorf("load config: %w", stmt.error()));
  auto row = stmt->Step();
  if (!row) return std::unexpected(base::Errorf("load config: %w", row.error()));
  if (!*row) return std::nullopt;
  RawConfigRow raw = ReadLifecycleColumns(*stmt);
  if (document) document(stmt->TextView(6));
  return raw;
}

Result<std::optional<base::Time>> ParseOptionalColumn(std::string_view column,
                                                      std::string_view text, bool is_null) {
  auto parsed = ParseOptionalTime(text, is_null);
  if (!parsed) {
    return std::unexpected(base::Errorf("parse config %s: %w", column, parsed.error()));
  }
  return *parsed;
}

// Steps 4 to 7 of the load: the times, the snapshot id, the state and the pending fields.
Result<ConfigRecord> CheckLifecycle(const RawConfigRow& raw) {
  ConfigRecord record;
  auto updated = ParseStoreTime(raw.updated_at);
  if (!updated) {
    return std::unexpected(base::Errorf("parse config updated_at: %w", updated.error()));
  }
  record.updated_at = *updated;
  auto confirmed = ParseOptionalColumn("confirmed_at", raw.confirmed_at, raw.confirmed_null);
  if (!confirmed) return std::unexpected(confirmed.error());
  auto reconciled = ParseOptionalColumn("reconciled_at", raw.reconciled_at, raw.reconciled_null);
  if (!reconciled) return std::unexpected(reconciled.error());
  auto confirm_by = ParseOptionalColumn("pending_confirm_by", raw.confirm_by, raw.confirm_by_null);
  if (!confirm_by) return std::unexpected(confirm_by.error());
  record.confirmed_at = *confirmed;
  record.reconciled_at = *reconciled;
  record.pending_confirm_by = *confirm_by;
  record.pending_rollback_snapshot_id = std::string(base::TrimSpace(raw.snapshot_id));
  record.state = raw.state.empty() ? std::string(kConfigConfirmed) : raw.state;
  if (auto valid = ValidateConfigState(record.state); !valid) {
    return std::unexpected(valid.error());
  }
  if (record.state == kConfigPendingConfirmation) {
    if (record.pending_rollback_snapshot_id.empty()) {
      return std::unexpected(base::Error("pending config is missing rollback snapshot id"));
    }
    if (!record.pending_confirm_by) {
      return std::unexpected(base::Error("pending config is missing confirmation deadline"));
    }
  }
  return record;
}

bool Present(const std::optional<base::Time>& t) { return t.has_value() && !t->IsZero(); }

}  // namespace

base::Status ValidateConfigState(std::string_view state) {
  if (state == kConfigInitialized || state == kConfigConfirmed ||
      state == kConfigPendingConfirmation || state == kConfigReconciled) {
    return {};
  }
  return std::unexpected(base::Errorf("unsupported config state %q", state));
}

Result<std::optional<ConfigRecord>> LoadConfigLifecycleTx(Tx& tx) {
  auto raw = ReadRawConfigRow(tx, nullptr);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::nullopt;
  auto lifecycle = CheckLifecycle(**raw);
  if (!lifecycle) return std::unexpected(lifecycle.error());
  return std::move(*lifecycle);
}

Result<std::optional<ConfigRecord>> LoadConfigRecordTx(Tx& tx) {
  std::optional<std::expected<config::Config, base::Error>> decoded;
  auto raw = ReadRawConfigRow(
      tx, [&decoded](std::string_view text) { decoded.emplace(config::DecodeLenient(text)); });
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::nullopt;
  if (!*decoded) return std::unexpected(base::Errorf("decode config: %w", decoded->error()));
  auto normalized = NormalizeAndValidateStoredConfig("stored config", std::move(**decoded));
  if (!normalized) return std::unexpected(normalized.error());
  auto record = CheckLifecycle(**raw);
  if (!record) return std::unexpected(record.error());
  record->config = std::move(*normalized);
  return std::move(*record);
}

Result<std::optional<ConfigRecord>> LoadConfigForReplaceTx(Tx& tx) {
  auto own = tx.Fact(kOwnConfigRowFact);
  if (!own) return std::unexpected(base::Errorf("load config: %w", own.error()));
  if (*own) return LoadConfigLifecycleTx(tx);
  return LoadConfigRecordTx(tx);
}

Result<base::Time> NextConfigUpdatedAtTx(Tx& tx, const base::Clock& clock) {
  const base::Time now = clock.Now().UTC();
  auto stmt = tx.Prepare("SELECT updated_at FROM router_config WHERE id = 1");
  if (!stmt) {
    return std::unexpected(base::Errorf("read current config updated_at: %w", stmt.error()));
  }
  auto row = stmt->Step();
  if (!row) return std::unexpected(base::Errorf("read current config updated_at: %w", row.error()));
  if (!*row) return now;
  auto current = ParseStoreTime(stmt->TextView(0));
  if (!current) {
    return std::unexpected(base::Errorf("parse current config updated_at: %w", current.error()));
  }
  if (now.After(*current)) return now;
  return current->UTC().Add(std::chrono::nanoseconds(1));
}

namespace {

// The record a save writes beside the document, checked as SaveConfigTx describes; its
// stamp and document are the write's.
Result<ConfigRecord> RecordForSave(const ConfigLifecycle& lifecycle) {
  ConfigRecord record;
  record.state =
      lifecycle.state.empty() ? std::string(kConfigConfirmed) : std::string(lifecycle.state);
  if (auto valid = ValidateConfigState(record.state); !valid) {
    return std::unexpected(valid.error());
  }
  const std::string_view snapshot_id = base::TrimSpace(lifecycle.pending_rollback_snapshot_id);
  if (record.state == kConfigPendingConfirmation) {
    if (snapshot_id.empty()) {
      return std::unexpected(base::Error("pending config rollback snapshot id is required"));
    }
    if (!Present(lifecycle.pending_confirm_by)) {
      return std::unexpected(base::Error("pending config confirmation deadline is required"));
    }
    record.pending_rollback_snapshot_id = std::string(snapshot_id);
    record.pending_confirm_by = lifecycle.pending_confirm_by;
  } else {
    if (Present(lifecycle.confirmed_at)) record.confirmed_at = lifecycle.confirmed_at;
    if (Present(lifecycle.reconciled_at)) record.reconciled_at = lifecycle.reconciled_at;
  }
  return record;
}

// Writes row 1 with the document text `encoded` and the next stamp, which goes into
// `record`; sets kOwnConfigRowFact.
base::Status WriteConfigRowTx(Tx& tx, const StoreSettings& settings, std::string_view encoded,
                              ConfigRecord& record) {
  auto stamp = NextConfigUpdatedAtTx(tx, settings.clock);
  if (!stamp) return std::unexpected(stamp.error());
  record.updated_at = *stamp;
  // The old text's pages freed first, for the new one to reuse in this transaction: SQLite
  // writes a row's new value before it frees the old one's, so a document's change would
  // otherwise take new pages for the whole of it, which a full file system does not have.
  if (auto cleared = tx.Exec("UPDATE router_config SET config_json = '' WHERE id = 1"); !cleared) {
    return std::unexpected(base::Errorf("save config: %w", cleared.error()));
  }
  auto saved = tx.Exec(
      "INSERT INTO router_config (id, config_json, updated_at, state, confirmed_at, "
      "reconciled_at, pending_rollback_snapshot_id, pending_confirm_by) "
      "VALUES (1, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
      "config_json = excluded.config_json, updated_at = excluded.updated_at, "
      "state = excluded.state, confirmed_at = excluded.confirmed_at, "
      "reconciled_at = excluded.reconciled_at, "
      "pending_rollback_snapshot_id = excluded.pending_rollback_snapshot_id, "
      "pending_confirm_by = excluded.pending_confirm_by",
      {encoded, FormatStoreTime(record.updated_at), record.state,
       FormatOptionalTime(record.confirmed_at), FormatOptionalTime(record.reconciled_at),
       record.pending_rollback_snapshot_id, FormatOptionalTime(record.pending_confirm_by)});
  if (!saved) return std::unexpected(base::Errorf("save config: %w", saved.error()));
  if (auto own = tx.SetFact(kOwnConfigRowFact, 1); !own) {
    return std::unexpected(base::Errorf("save config: %w", own.error()));
  }
  return {};
}

}  // namespace

Result<ConfigRecord> SaveConfigTx(Tx& tx, const StoreSettings& settings,
                                  config::Config&& normalized, const ConfigLifecycle& lifecycle) {
  if (auto valid = ValidateStoredConfig("config for persistence", normalized); !valid) {
    return std::unexpected(valid.error());
  }
  auto record = RecordForSave(lifecycle);
  if (!record) return std::unexpected(record.error());
  if (auto written = WriteConfigRowTx(tx, settings, config::EncodeIndented(normalized), *record);
      !written) {
    return std::unexpected(written.error());
  }
  record->config = std::move(normalized);
  return record;
}

Result<ConfigRecord> SaveConfigAsGivenTx(Tx& tx, const StoreSettings& settings,
                                         const config::Config& config,
                                         const ConfigLifecycle& lifecycle) {
  // What fails as given may pass normalised: that case goes the plain way.
  if (!ValidateStoredConfig("config for persistence", config)) {
    return SaveConfigTx(tx, settings, config::Normalize(config), lifecycle);
  }
  auto record = RecordForSave(lifecycle);
  if (!record) return std::unexpected(record.error());
  // The text, and SQLite's records and column values of the document's size (this one's
  // and the snapshot's before it), are gone before the normalised copy the store keeps is
  // made: the write's last large statement has run.
  if (auto written = WriteConfigRowTx(tx, settings, config::EncodeIndented(config), *record);
      !written) {
    return std::unexpected(written.error());
  }
  ReleaseKeptSQLiteBlocks();
  config::Config normalized = config::Normalize(config);
  if (normalized != config) {
    if (auto valid = ValidateStoredConfig("config for persistence", normalized); !valid) {
      return std::unexpected(valid.error());
    }
    // Its pages freed first, as in WriteConfigRowTx.
    auto cleared = tx.Exec("UPDATE router_config SET config_json = '' WHERE id = 1");
    if (!cleared) return std::unexpected(base::Errorf("save config: %w", cleared.error()));
    auto rewritten = tx.Exec("UPDATE router_config SET config_json = ? WHERE id = 1",
                             {config::EncodeIndented(normalized)});
    if (!rewritten) return std::unexpected(base::Errorf("save config: %w", rewritten.error()));
  }
  record->config = std::move(normalized);
  return record;
}

}  // namespace corvane::store::detail
