// The audit log's records: the entry a caller hands to an audited change, the stored
// entry, and the counters of the observability report. The store redacts the secret-looking
// pairs of every summary it writes once more (audit_log.cpp), whatever its caller did, so
// that a caller that forgot leaves no secret in the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::store {

// The audit entry that an audited change writes in its own transaction. Texts are cleaned
// when stored: an empty actor becomes "system", an empty action "unknown".
struct AuditInput {
  std::string actor;
  std::string action;   // dotted lower-case word, such as "config.init"
  std::string summary;  // one line for people; may be empty
};

// One stored entry.
struct AuditRecord {
  int64_t id = 0;
  base::Time created_at;
  std::string actor;
  std::string action;
  std::string summary;

  bool operator==(const AuditRecord&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &AuditRecord::id), F("created_at", &AuditRecord::created_at),
                      F("actor", &AuditRecord::actor), F("action", &AuditRecord::action),
                      F("summary", &AuditRecord::summary)};
  }
};

// Counts over the retained entries, each of the rows whose action is one of a few words.
struct AuditStats {
  int64_t total_records = 0;
  int64_t config_applies = 0;
  int64_t config_apply_failures = 0;
  int64_t config_rollbacks = 0;
  int64_t config_rollback_failures = 0;
  int64_t interface_assignments = 0;
  int64_t dhcp_static_lease_changes = 0;
  int64_t dns_host_changes = 0;
  int64_t static_route_changes = 0;
  int64_t policy_route_changes = 0;
  int64_t failover_changes = 0;
  int64_t startup_reconciliations = 0;
  std::optional<AuditRecord> last_record;  // the newest entry; absent for an empty log

  bool operator==(const AuditStats&) const = default;
};

}  // namespace corvane::store
