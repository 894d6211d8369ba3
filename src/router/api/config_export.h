// The download formats of the configuration and the audit log. The config export envelope
// "vantel-router/config-export/v1" carries the (redacted) configuration with a checksum over
// its normalised compact encoding, and is checked when it is read back by the restore
// route. The audit export is JSON or CSV, oldest record first. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/fields.h"
#include "base/json/spliced_text.h"
#include "base/time.h"
#include "config/codec_field.h"

namespace corvane::store {
struct AuditRecord;
}  // namespace corvane::store

namespace corvane::api {

inline constexpr std::string_view kConfigExportSchema = "vantel-router/config-export/v1";
inline constexpr std::string_view kConfigExportVersion = "router-config/v0.1";
inline constexpr std::string_view kAuditExportSchema = "vantel-router/audit-export/v1";
inline constexpr int64_t kMaxAuditExportLimit = 10000;

struct ConfigExportEnvelope {
  std::string schema;
  std::string version;
  base::Time exported_at;  // the zero time when absent
  bool redacted = false;
  std::string checksum;
  config::Config config;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using E = ConfigExportEnvelope;
    return std::tuple{F("schema", &E::schema),           F("version", &E::version),
                      F("exported_at", &E::exported_at), F("redacted", &E::redacted),
                      F("checksum", &E::checksum),       F("config", &E::config)};
  }
};

// "sha256:" and the lower-case hex SHA-256 of the compact encoding of Normalize(config).
[[nodiscard]] std::string ConfigChecksum(const config::Config& config);
// The same checksum from the compact encoding of a configuration that is normal already.
[[nodiscard]] std::string NormalConfigChecksum(std::string_view normal_compact_json);
// Trimmed: "sha256:" in any letter case, then 64 hex digits of either case.
[[nodiscard]] bool IsValidConfigChecksum(std::string_view text);

// The envelope of an export made at `now` of `redacted_config` (already redacted).
[[nodiscard]] ConfigExportEnvelope NewConfigExportEnvelope(config::Config redacted_config,
                                                           base::Time now);

// The text of the export made at `now` of the configuration whose redacted compact encoding
// is `redacted_json` and whose ConfigChecksum is `checksum`, in pieces that follow one
// another (a large encoding is one of them, as it is): the same bytes as the encoding of
// its envelope, without decoding the configuration again.
[[nodiscard]] std::vector<json::Piece> ConfigExportPieces(
    std::shared_ptr<const std::string> redacted_json, std::string_view checksum, base::Time now);

// The nine checks of an imported envelope, in order; the first failure is returned
// ("config export schema is required", ..., "config export checksum does not match").
[[nodiscard]] base::Status ValidateConfigExportEnvelope(const ConfigExportEnvelope& envelope);

// The configuration a restore request names: the checked envelope's, or the bare one.
// Errors: "restore request must include export or config, not both", "restore request must
// include export or config", and those of ValidateConfigExportEnvelope.
[[nodiscard]] std::expected<config::Config, base::Error> RestoredConfigFromRequest(
    std::optional<ConfigExportEnvelope> envelope, std::optional<config::Config> config);

// The trimmed "limit" text as a decimal integer in 1..10000; 10000 for anything else.
[[nodiscard]] int64_t BoundedAuditExportLimit(std::string_view limit);

// The audit export's JSON form: {"exported_at", "records", "schema"}.
[[nodiscard]] std::string AuditExportJSON(const std::vector<store::AuditRecord>& ascending,
                                          base::Time now);

// One CSV field: quoted when it holds a comma, a double quote, a carriage return or a line
// feed, or begins with white space; inner quotes doubled. A value beginning with "=", "+",
// "-", "@", a tab or a carriage return is quoted with an apostrophe put first inside the
// quotes, so that a spreadsheet shows it as text instead of running it as a formula.
void AppendCSVField(std::string& out, std::string_view field);
// The header line "id,created_at,actor,action,summary" and one line per record, each ended
// by a line feed; times in UTC, RFC 3339 with up to nine fraction digits.
[[nodiscard]] std::string AuditExportCSV(const std::vector<store::AuditRecord>& ascending);

}  // namespace corvane::api
