// The schema and the start-up migration. Every statement is create-if-missing and every
// step tests the state it changes, so a database of any earlier version comes up to date
// and a current one is not written at all: it opens on a full file system.
#include <array>
#include <string_view>

#include "base/format.h"
#include "router/store/detail/steps.h"

namespace corvane::store::detail {
namespace {

constexpr std::array<std::string_view, 36> kSchema = {
    // Configuration documents and their snapshots run to megabytes: 16 KiB pages store them
    // in a quarter of the pages and writes, at little cost to small rows. Only a new
    // database takes it.
    "PRAGMA page_size = 16384;",
    "PRAGMA journal_mode = WAL;",
    // The log is never cut back here: its length is the storage reserve's, which cuts it
    // back to its target only with room to spare (detail/reserve.h).
    "PRAGMA journal_size_limit = -1;",
    // Freed pages are zeroed only where their page is written anyway: the distribution's
    // SQLite zeroes and writes every page a deletion frees, so deleting a snapshot took its
    // whole document's size in the log, which a full file system does not have. The file
    // is private (mode 0600) and a freed page is overwritten when it is reused.
    "PRAGMA secure_delete = FAST;",
    "PRAGMA foreign_keys = ON;",
    "PRAGMA busy_timeout = 5000;",
    R"(CREATE TABLE IF NOT EXISTS router_config (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  config_json TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'confirmed',
  confirmed_at TEXT,
  reconciled_at TEXT,
  pending_rollback_snapshot_id TEXT NOT NULL DEFAULT '',
  pending_confirm_by TEXT
);)",
    R"(CREATE TABLE IF NOT EXISTS router_snapshots (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  reason TEXT NOT NULL,
  config_version TEXT NOT NULL,
  config_checksum TEXT NOT NULL DEFAULT '',
  config_json TEXT NOT NULL,
  config_chunks BLOB,
  config_seal TEXT NOT NULL DEFAULT ''
);)",
    // The pieces of the snapshots' texts (detail/chunk_store.h): a row whose config_chunks
    // is not NULL keeps its text there, in the order its list gives, and its config_json
    // empty.
    R"(CREATE TABLE IF NOT EXISTS router_snapshot_chunks (
  hash BLOB PRIMARY KEY,
  size INTEGER NOT NULL,
  data BLOB NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at TEXT NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  summary TEXT NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS router_metadata (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS device_observations (
  mac TEXT PRIMARY KEY,
  ip TEXT NOT NULL,
  hostname TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'dhcp',
  first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS network_integrity_results (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  target TEXT NOT NULL,
  host TEXT NOT NULL,
  verdict TEXT NOT NULL,
  confidence TEXT NOT NULL,
  summary TEXT NOT NULL,
  result_json TEXT NOT NULL
);)",
    "CREATE INDEX IF NOT EXISTS idx_network_integrity_results_created_at "
    "ON network_integrity_results(created_at DESC);",
    R"(CREATE TABLE IF NOT EXISTS world_snapshots (
  id TEXT PRIMARY KEY,
  generated_at TEXT NOT NULL,
  world_version TEXT NOT NULL,
  source_event_count INTEGER NOT NULL,
  source_envelope_count INTEGER NOT NULL,
  omitted_not_training_safe INTEGER NOT NULL,
  fact_count INTEGER NOT NULL,
  snapshot_json TEXT NOT NULL,
  integrity_hash TEXT NOT NULL
);)",
    "CREATE INDEX IF NOT EXISTS idx_world_snapshots_generated_at "
    "ON world_snapshots(generated_at DESC, id DESC);",
    R"(CREATE TABLE IF NOT EXISTS notification_states (
  fingerprint TEXT PRIMARY KEY,
  first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL,
  read_at TEXT,
  resolved_at TEXT,
  dismissed_at TEXT,
  active INTEGER NOT NULL DEFAULT 1,
  occurrence INTEGER NOT NULL DEFAULT 1
);)",
    "CREATE INDEX IF NOT EXISTS idx_notification_states_active_last_seen "
    "ON notification_states(active, last_seen DESC);",
    R"(CREATE TABLE IF NOT EXISTS evidence_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_key TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  observed_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  source TEXT NOT NULL,
  kind TEXT NOT NULL,
  severity TEXT NOT NULL,
  subject TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL,
  action TEXT NOT NULL DEFAULT '',
  outcome TEXT NOT NULL DEFAULT '',
  event_id TEXT NOT NULL DEFAULT '',
  fields_json TEXT NOT NULL DEFAULT '{}',
  raw_ref TEXT NOT NULL DEFAULT '',
  content_hash TEXT NOT NULL,
  previous_hash TEXT NOT NULL DEFAULT '',
  chain_hash TEXT NOT NULL,
  aggregate_hash TEXT NOT NULL DEFAULT '',
  occurrence_count INTEGER NOT NULL DEFAULT 1
);)",
    "CREATE INDEX IF NOT EXISTS idx_evidence_events_observed_at "
    "ON evidence_events(observed_at DESC, id DESC);",
    "CREATE INDEX IF NOT EXISTS idx_evidence_events_source_kind "
    "ON evidence_events(source, kind, observed_at DESC);",
    R"(CREATE TABLE IF NOT EXISTS router_users (
  username TEXT PRIMARY KEY,
  display_name TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  password_hash TEXT NOT NULL,
  must_change_password INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_login_at TEXT,
  last_password_change_at TEXT,
  failed_login_count INTEGER NOT NULL DEFAULT 0,
  last_failed_login_at TEXT,
  locked_until TEXT
);)",
    "CREATE INDEX IF NOT EXISTS idx_router_users_role_enabled ON router_users(role, enabled);",
    R"(CREATE TABLE IF NOT EXISTS router_user_mfa (
  username TEXT PRIMARY KEY,
  totp_secret TEXT NOT NULL DEFAULT '',
  totp_enabled INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_used_at TEXT,
  last_counter INTEGER NOT NULL DEFAULT 0,
  FOREIGN KEY(username) REFERENCES router_users(username) ON DELETE CASCADE
);)",
    "CREATE INDEX IF NOT EXISTS idx_router_user_mfa_totp_enabled "
    "ON router_user_mfa(totp_enabled, username);",
    R"(CREATE TABLE IF NOT EXISTS router_api_tokens (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  token_hash TEXT NOT NULL,
  prefix TEXT NOT NULL UNIQUE,
  scopes_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_used_at TEXT,
  expires_at TEXT
);)",
    "CREATE INDEX IF NOT EXISTS idx_router_api_tokens_prefix_enabled "
    "ON router_api_tokens(prefix, enabled);",
    "CREATE INDEX IF NOT EXISTS idx_router_api_tokens_role_enabled "
    "ON router_api_tokens(role, enabled);",
    R"(CREATE TABLE IF NOT EXISTS router_auth_sessions (
  id TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL UNIQUE,
  username TEXT NOT NULL,
  role TEXT NOT NULL,
  source TEXT NOT NULL,
  must_change_password INTEGER NOT NULL DEFAULT 0,
  password_hash_digest TEXT NOT NULL DEFAULT '',
  write_intent_hash TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  revoked_at TEXT
);)",
    "CREATE INDEX IF NOT EXISTS idx_router_auth_sessions_token_hash "
    "ON router_auth_sessions(token_hash);",
    "CREATE INDEX IF NOT EXISTS idx_router_auth_sessions_username_active "
    "ON router_auth_sessions(username, revoked_at, expires_at);",
    "CREATE INDEX IF NOT EXISTS idx_router_auth_sessions_active_expires "
    "ON router_auth_sessions(revoked_at, expires_at);",
    R"(CREATE TABLE IF NOT EXISTS intrusion_protection_blocks (
  set_name TEXT NOT NULL,
  element TEXT NOT NULL,
  source_ref TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (set_name, element)
);)",
    "CREATE INDEX IF NOT EXISTS idx_intrusion_protection_blocks_expires_at "
    "ON intrusion_protection_blocks(expires_at);",
    "CREATE INDEX IF NOT EXISTS idx_intrusion_protection_blocks_source_ref "
    "ON intrusion_protection_blocks(source_ref);",
    // The storage reserve's pages of the file (detail/reserve.h): each row holds one page
    // of zeros; no data, and left out of backups.
    R"(CREATE TABLE IF NOT EXISTS router_storage_reserve (
  id INTEGER PRIMARY KEY,
  page BLOB NOT NULL
);)",
};

// The statement that sets the busy timeout; the store's own handler replaces SQLite's
// right after it.
constexpr size_t kBusyTimeoutStatement = 5;
static_assert(kSchema[kBusyTimeoutStatement].starts_with("PRAGMA busy_timeout"));

struct AddedColumn {
  std::string_view table, column, definition;
};

constexpr std::array<AddedColumn, 11> kAddedColumns = {{
    {"router_config", "state", "TEXT NOT NULL DEFAULT 'confirmed'"},
    {"router_config", "confirmed_at", "TEXT"},
    {"router_config", "reconciled_at", "TEXT"},
    {"router_config", "pending_rollback_snapshot_id", "TEXT NOT NULL DEFAULT ''"},
    {"router_config", "pending_confirm_by", "TEXT"},
    {"router_snapshots", "config_checksum", "TEXT NOT NULL DEFAULT ''"},
    {"device_observations", "source", "TEXT NOT NULL DEFAULT 'dhcp'"},
    {"notification_states", "dismissed_at", "TEXT"},
    {"evidence_events", "aggregate_hash", "TEXT NOT NULL DEFAULT ''"},
    {"router_snapshots", "config_chunks", "BLOB"},
    {"router_snapshots", "config_seal", "TEXT NOT NULL DEFAULT ''"},
}};

}  // namespace

base::Status EnsureColumn(Lease& lease, std::string_view table, std::string_view column,
                          std::string_view definition) {
  {
    auto listing = lease.Prepare(base::Sprintf("PRAGMA table_info(%s)", table));
    if (!listing)
      return std::unexpected(base::Errorf("inspect %s columns: %w", table, listing.error()));
    while (true) {
      auto row = listing->Step();
      if (!row) return std::unexpected(base::Errorf("iterate %s columns: %w", table, row.error()));
      if (!*row) break;
      if (listing->TextView(1) == column) return {};
    }
  }
  auto added =
      lease.Exec(base::Sprintf("ALTER TABLE %s ADD COLUMN %s %s", table, column, definition));
  if (!added) {
    return std::unexpected(base::Errorf("add %s.%s column: %w", table, column, added.error()));
  }
  return {};
}

base::Status Migrate(Lease& lease) {
  for (size_t i = 0; i < kSchema.size(); ++i) {
    if (auto done = lease.Exec(kSchema[i]); !done) {
      return std::unexpected(base::Errorf("migrate sqlite: %w", done.error()));
    }
    if (i == kBusyTimeoutStatement) lease.InstallBusyHandler();
  }
  for (const AddedColumn& added : kAddedColumns) {
    if (auto done = EnsureColumn(lease, added.table, added.column, added.definition); !done) {
      return done;
    }
  }
  return BackfillEvidenceAggregateHashes(lease);
}

// The schema version this build records; raise it with a change of the schema.
constexpr std::string_view kSchemaVersion = "17";

base::Status WriteSchemaVersion(Lease& lease) {
  {
    auto stored = lease.Prepare("SELECT value FROM router_metadata WHERE key = 'schema_version'");
    if (!stored) return std::unexpected(base::Errorf("read schema version: %w", stored.error()));
    auto row = stored->Step();
    if (!row) return std::unexpected(base::Errorf("read schema version: %w", row.error()));
    if (*row && stored->IsText(0) && stored->TextView(0) == kSchemaVersion) return {};
  }
  auto version = lease.Exec(
      "INSERT INTO router_metadata(key, value) VALUES('schema_version', ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {kSchemaVersion});
  if (!version) return std::unexpected(base::Errorf("write schema version: %w", version.error()));
  return {};
}

}  // namespace corvane::store::detail
