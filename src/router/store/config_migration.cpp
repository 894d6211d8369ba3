// The stored-configuration migration of the open: the record rewritten in the canonical
// stored form of this version at every open; the snapshots, once per stored-form version,
// moved into pieces in that form with a seal, and snapshot checksums of an earlier version
// (the protection-gate rule) carried over to the current rule.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/normalize.h"
#include "router/store/detail/chunk_store.h"
#include "router/store/detail/config_steps.h"
#include "router/store/detail/digest.h"
#include "router/store/detail/text.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace detail {
namespace {

std::string TrimmedLower(std::string_view text) { return base::ToLower(base::TrimSpace(text)); }
std::string TrimmedLowerOr(std::string_view text, std::string_view fallback) {
  std::string out = TrimmedLower(text);
  if (out.empty()) return std::string(fallback);
  return out;
}

bool HasNoLegacyContent(const config::IntrusionConfig& in) {
  return in.engine.empty() && in.mode.empty() && in.interfaces.empty() && in.rule_sources.empty() &&
         in.rule_statuses.empty() && in.custom_rules.empty() && in.suppressions.empty();
}

std::vector<config::IntrusionRuleSource> LegacyRuleSources(
    const std::vector<config::IntrusionRuleSource>& in) {
  std::vector<config::IntrusionRuleSource> out;
  out.reserve(in.size());
  for (const config::IntrusionRuleSource& s : in) {
    config::IntrusionRuleSource source = s;
    source.id = base::Trimmed(s.id);
    source.name = base::Trimmed(s.name);
    source.description = base::Trimmed(s.description);
    source.url = base::Trimmed(s.url);
    source.refresh_interval = base::Trimmed(s.refresh_interval);
    source.kind = TrimmedLowerOr(s.kind, "suricata-tar-gz");
    for (config::IntrusionRuleCategory& category : source.categories) {
      category.id = base::Trimmed(category.id);
      category.name = base::Trimmed(category.name);
      category.description = base::Trimmed(category.description);
      category.filename = base::Trimmed(category.filename);
    }
    out.push_back(std::move(source));
  }
  return out;
}

std::vector<config::IntrusionRuleStatus> LegacyRuleStatuses(
    const std::vector<config::IntrusionRuleStatus>& in,
    const std::vector<config::IntrusionRuleSource>& sources) {
  std::vector<config::IntrusionRuleStatus> out;
  for (const config::IntrusionRuleStatus& s : in) {
    config::IntrusionRuleStatus status = s;
    status.source_id = base::Trimmed(s.source_id);
    status.source = base::Trimmed(s.source);
    status.status = base::Trimmed(s.status);
    status.error = base::Trimmed(s.error);
    status.updated_at = base::Trimmed(s.updated_at);
    bool known = false;
    for (const config::IntrusionRuleSource& source : sources) {
      known = known || (!source.id.empty() && source.id == status.source_id);
    }
    if (known) out.push_back(std::move(status));
  }
  return out;
}

// A snapshot row's id and checksum, and its list and seal when kept in pieces.
struct SnapshotRow {
  std::string id, checksum;
  std::optional<std::string> list;
  std::string seal;
};

// The migrated form of the row, from its text read in place (config_json in SQLite's
// buffer, or its pieces put together): a copy of a document of megabytes would only sit
// beside its decoding. A row that is gone, or whose pieces are not sound, is not usable
// and is left as it is.
Result<MigratedSnapshotText> MigrateSnapshotText(Tx& tx, int64_t rowid, const SnapshotRow& row,
                                                 ChunkCodec& codec) {
  if (row.list) {
    auto text = AssembleChunksTx(tx, *row.list, codec);
    if (!text) return std::unexpected(text.error());
    if (!text->fault.empty()) return MigratedSnapshotText{};
    return MigratedSnapshotConfigJSON(row.checksum, text->text.view());
  }
  auto stmt = tx.Prepare("SELECT config_json FROM router_snapshots WHERE rowid = ?", {rowid});
  auto found = stmt ? stmt->Step() : std::unexpected(stmt.error());
  if (!found) return std::unexpected(found.error());
  if (!*found) return MigratedSnapshotText{};
  return MigratedSnapshotConfigJSON(row.checksum, stmt->TextView(0));
}

}  // namespace

std::vector<std::string> NormalizeMigrationStringSlice(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const std::string& v : values) out.push_back(base::Trimmed(v));
  return out;
}

config::IntrusionConfig LegacyProtectionGateDefaultIntrusionConfig() {
  config::IntrusionConfig c;
  c.enabled = false;
  c.engine = "suricata";
  c.mode = "alert";
  c.interfaces = {"wan"};
  c.response_policy.mode = "notify";
  c.response_policy.minimum_severity = 2;
  return c;
}

config::IntrusionConfig LegacyProtectionGateIntrusion(const config::IntrusionConfig& input) {
  config::IntrusionConfig out = input;
  if (HasNoLegacyContent(input)) {
    out = LegacyProtectionGateDefaultIntrusionConfig();
    out.enabled = input.enabled;
  }
  out.engine = TrimmedLowerOr(out.engine, "suricata");
  out.mode = TrimmedLowerOr(out.mode, "alert");
  out.response_policy.mode = TrimmedLowerOr(out.response_policy.mode, "notify");
  if (out.response_policy.minimum_severity == 0) out.response_policy.minimum_severity = 2;
  out.interfaces = NormalizeMigrationStringSlice(out.interfaces);
  out.rule_sources = LegacyRuleSources(input.rule_sources);
  out.rule_statuses = LegacyRuleStatuses(input.rule_statuses, out.rule_sources);
  out.custom_rules = input.custom_rules;
  for (config::IntrusionCustomRule& rule : out.custom_rules) {
    rule.id = base::Trimmed(rule.id);
    rule.description = base::Trimmed(rule.description);
    rule.rule = base::Trimmed(rule.rule);
  }
  out.suppressions = input.suppressions;
  for (config::IntrusionSuppression& s : out.suppressions) {
    s.id = base::Trimmed(s.id);
    s.ip = base::Trimmed(s.ip);
    s.comment = base::Trimmed(s.comment);
    s.track = TrimmedLower(s.track);
  }
  return out;
}

std::string LegacyProtectionGateSnapshotChecksum(const config::Config& decoded) {
  config::Config legacy = config::Normalize(decoded);
  legacy.security.intrusion = LegacyProtectionGateIntrusion(decoded.security.intrusion);
  return "sha256:" + HexSHA256(config::EncodeCompact(legacy));
}

Result<CanonicalConfigText> CanonicalStoredConfigJSON(std::string_view raw,
                                                      std::string_view label) {
  auto decoded = config::DecodeLenient(raw);
  if (!decoded) return std::unexpected(base::Errorf("decode %s: %w", label, decoded.error()));
  auto normalized = NormalizeAndValidateStoredConfig(label, std::move(*decoded));
  if (!normalized) return std::unexpected(normalized.error());
  CanonicalConfigText out;
  // A canonical text comes out as long as the stored one.
  out.text = config::EncodeIndented(*normalized, raw.size());
  out.changed = out.text != raw;
  out.config = std::move(*normalized);
  return out;
}

Result<MigratedSnapshotText> MigratedSnapshotConfigJSON(std::string_view stored_checksum,
                                                        std::string_view raw) {
  auto decoded = config::DecodeLenient(raw);
  if (!decoded) return MigratedSnapshotText{};
  // The decoded document goes into the normalised one rather than beside it; the rare row
  // whose checksum is neither, the legacy one is checked against, is decoded again.
  auto normalized = NormalizeAndValidateStoredConfig("snapshot config", std::move(*decoded));
  if (!normalized) return MigratedSnapshotText{};
  MigratedSnapshotText out;
  out.usable = true;
  // The checksum from the canonical text rather than from a compact encoding of its own:
  // the same bytes hashed, one encoding of a document of megabytes fewer for each row.
  out.text = config::EncodeIndented(*normalized, raw.size());
  out.checksum = CanonicalTextChecksum(out.text);
  const std::string_view stored = base::TrimSpace(stored_checksum);
  const bool current = base::AsciiEqualFold(stored, out.checksum);
  if (!stored.empty() && !current) {
    auto again = config::DecodeLenient(raw);
    if (!again || !base::AsciiEqualFold(stored, LegacyProtectionGateSnapshotChecksum(*again))) {
      return MigratedSnapshotText{};
    }
  }
  out.rewrite = !(current && out.text == raw);
  return out;
}

base::Status MigrateRouterConfigRowsTx(Tx& tx, std::optional<config::Config>* kept) {
  // The ids first, then each row's text read in place, in SQLite's buffer, while it is
  // checked: a copy of a document of megabytes would only sit beside its decoding.
  std::vector<int64_t> ids;
  {
    auto stmt = tx.Prepare("SELECT id FROM router_config ORDER BY id");
    if (!stmt) {
      return std::unexpected(base::Errorf("list router configs for migration: %w", stmt.error()));
    }
    while (true) {
      auto row = stmt->Step();
      if (!row) {
        return std::unexpected(
            base::Errorf("iterate router configs for migration: %w", row.error()));
      }
      if (!*row) break;
      ids.push_back(stmt->Int(0));
    }
  }
  for (const int64_t id : ids) {
    std::optional<std::string> rewrite;
    {
      auto stmt = tx.Prepare("SELECT config_json FROM router_config WHERE id = ?", {id});
      auto found = stmt ? stmt->Step() : std::unexpected(stmt.error());
      if (!found) {
        return std::unexpected(
            base::Errorf("iterate router configs for migration: %w", found.error()));
      }
      if (!*found) continue;
      auto canonical = CanonicalStoredConfigJSON(stmt->TextView(0), "stored config");
      if (!canonical) {
        return std::unexpected(
            base::Errorf("migrate router_config row %d: %w", id, canonical.error()));
      }
      if (canonical->changed) {
        rewrite = std::move(canonical->text);
      } else if (id == 1 && kept != nullptr) {
        kept->emplace(std::move(canonical->config));
      }
    }
    if (!rewrite) continue;
    auto updated = tx.Exec("UPDATE router_config SET config_json = ? WHERE id = ?", {*rewrite, id});
    if (!updated) {
      return std::unexpected(base::Errorf("update router_config row %d: %w", id, updated.error()));
    }
  }
  return {};
}

base::Status MigrateRouterSnapshotRowsTx(Tx& tx) {
  // The rows one at a time: a store of many snapshots of a large document would otherwise
  // hold every document at once while it opens.
  std::vector<int64_t> rowids;
  {
    auto stmt = tx.Prepare("SELECT rowid FROM router_snapshots");
    if (!stmt) {
      return std::unexpected(base::Errorf("list router snapshots for migration: %w", stmt.error()));
    }
    while (true) {
      auto row = stmt->Step();
      if (!row) {
        return std::unexpected(
            base::Errorf("iterate router snapshots for migration: %w", row.error()));
      }
      if (!*row) break;
      rowids.push_back(stmt->Int(0));
    }
  }
  auto stmt = tx.Prepare(
      "SELECT id, config_checksum, config_chunks, config_seal FROM router_snapshots "
      "WHERE rowid = ?",
      {int64_t{0}});
  if (!stmt) {
    return std::unexpected(base::Errorf("list router snapshots for migration: %w", stmt.error()));
  }
  ChunkCodec codec;
  std::set<ChunkDigest> sound;  // pieces written or checked in this migration
  for (const int64_t rowid : rowids) {
    SnapshotRow row;
    {
      auto read = stmt->Rebind({rowid});
      auto found = read ? stmt->Step() : std::unexpected(read.error());
      if (!found) {
        return std::unexpected(
            base::Errorf("iterate router snapshots for migration: %w", found.error()));
      }
      if (!*found) continue;
      row.id = stmt->Text(0);
      row.checksum = stmt->Text(1);
      if (!stmt->IsNull(2)) row.list.emplace(stmt->BlobView(2));
      row.seal = stmt->Text(3);
    }
    if (auto reset = stmt->Rebind({int64_t{0}}); !reset) {
      return std::unexpected(
          base::Errorf("iterate router snapshots for migration: %w", reset.error()));
    }
    auto migrated = MigrateSnapshotText(tx, rowid, row, codec);
    if (!migrated) {
      return std::unexpected(
          base::Errorf("iterate router snapshots for migration: %w", migrated.error()));
    }
    if (!migrated->usable) continue;
    const std::string& checksum = migrated->rewrite ? migrated->checksum : row.checksum;
    auto chunks = StoreChunksTx(tx, migrated->text, codec, &sound);
    if (!chunks) {
      return std::unexpected(base::Errorf("update router snapshot %s: %w", row.id, chunks.error()));
    }
    const std::string seal = SnapshotSeal(chunks->list, checksum);
    if (row.list == chunks->list && row.seal == seal && row.checksum == checksum) continue;
    auto updated = tx.Exec(
        "UPDATE router_snapshots SET config_json = '', config_chunks = ?, config_seal = ?, "
        "config_checksum = ? WHERE rowid = ?",
        {Blob{chunks->list}, seal, checksum, rowid});
    if (!updated) {
      return std::unexpected(
          base::Errorf("update router snapshot %s: %w", row.id, updated.error()));
    }
  }
  if (auto swept = DeleteOrphanChunksTx(tx); !swept) {
    return std::unexpected(base::Errorf("delete unlisted snapshot pieces: %w", swept.error()));
  }
  return {};
}

}  // namespace detail

namespace {

// The stored-form version the database records; "" when none.
Result<std::string> StoredFormVersionTx(detail::Tx& tx) {
  auto stmt = tx.Prepare("SELECT value FROM router_metadata WHERE key = ?",
                         {detail::kStoredFormVersionKey});
  if (!stmt) return std::unexpected(base::Errorf("read stored form version: %w", stmt.error()));
  auto row = stmt->Step();
  if (!row) return std::unexpected(base::Errorf("read stored form version: %w", row.error()));
  if (!*row) return std::string();
  return stmt->Text(0);
}

// The snapshot rows' migration and the record of the version it brought them to, undone as
// a whole when SQLite fails it (a full storage, say): the rows stay in the form they were
// in, which the listing and the load read as well, and the next open tries again. Only a
// transaction that SQLite ended fails the open.
base::Status MigrateSnapshotFormsTx(detail::Tx& tx) {
  if (auto begun = tx.Exec("SAVEPOINT snapshot_forms"); !begun) {
    return std::unexpected(base::Errorf("stored config migration: %w", begun.error()));
  }
  // The texts that move into pieces free the pages they took; the connection zeroes freed
  // pages only where it writes them anyway (the schema's secure_delete), so the move passes
  // no more through the write-ahead log than the pieces it writes.
  base::Status done = detail::MigrateRouterSnapshotRowsTx(tx);
  if (done) {
    auto written = tx.Exec(
        "INSERT INTO router_metadata(key, value) VALUES(?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {detail::kStoredFormVersionKey, detail::kStoredFormVersion});
    if (!written) {
      done = std::unexpected(base::Errorf("write stored form version: %w", written.error()));
    }
  }
  if (done) {
    if (auto released = tx.Exec("RELEASE snapshot_forms"); !released) {
      return std::unexpected(base::Errorf("stored config migration: %w", released.error()));
    }
    return {};
  }
  if (auto undone = tx.Exec("ROLLBACK TO snapshot_forms"); !undone) return done;
  if (auto released = tx.Exec("RELEASE snapshot_forms"); !released) return done;
  return {};
}

}  // namespace

base::Status SQLiteStore::MigrateStoredConfigJSON(const base::Context& ctx) {
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("begin stored config migration: %w", tx.error()));
  // The snapshots only once per stored-form version: they are what this store wrote since,
  // and the listing checks their pieces. The record is checked at every open.
  auto form = StoredFormVersionTx(*tx);
  if (!form) return std::unexpected(form.error());
  const bool snapshots_due = *form != detail::kStoredFormVersion;
  // The snapshots first (a row they cannot read is left alone, so only SQLite can fail
  // them), so that none is decoded beside the record's document, which the record rows'
  // check decodes and which is kept as the first load would decode it: a large document
  // is then decoded once per start, not twice.
  if (snapshots_due) {
    if (auto done = MigrateSnapshotFormsTx(*tx); !done) return done;
  }
  std::optional<config::Config> decoded;
  if (auto done = detail::MigrateRouterConfigRowsTx(*tx, &decoded); !done) return done;
  // Row 1, if any, is canonical and valid now: what the store's own saves write.
  if (auto own = tx->SetFact(detail::kOwnConfigRowFact, 1); !own) {
    return std::unexpected(base::Errorf("stored config migration: %w", own.error()));
  }
  std::optional<ConfigRecord> record;
  if (decoded) {
    // A lifecycle that fails its checks is left to the load, which reports it.
    auto lifecycle = detail::LoadConfigLifecycleTx(*tx);
    if (lifecycle && *lifecycle) {
      record = std::move(**lifecycle);
      record->config = std::move(*decoded);
      if (auto kept = tx->SetFact(detail::kDecodedConfigRowFact, 1); !kept) {
        return std::unexpected(base::Errorf("stored config migration: %w", kept.error()));
      }
    }
  }
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(base::Errorf("commit stored config migration: %w", committed.error()));
  }
  if (record) {
    {
      std::lock_guard lock(decoded_mu_);
      ++config_decodes_;
    }
    KeepWrittenRecord(std::move(*record));
  }
  return {};
}

}  // namespace corvane::store
