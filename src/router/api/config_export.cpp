/*
 * Writes the configuration and audit downloads and checks a configuration export when it comes
 * back. One checksum ties the two directions together: it is taken over the normalised compact
 * encoding on export and computed again from the decoded configuration on restore.
 * RestoredConfigFromRequest is the way back in and lets an envelope's configuration through only
 * after ValidateConfigExportEnvelope has passed it. The functions keep no state; the caller
 * supplies the time, the redacted configuration and the records in their final order.
 */
#include "router/api/config_export.h"

#include <charconv>

#include "base/format.h"
#include "base/json/codec.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/normalize.h"
#include "host/crypto/crypto.h"
#include "router/api/config_secrets.h"
#include "router/store/audit.h"

namespace corvane::api {
namespace {

constexpr std::string_view kChecksumPrefix = "sha256:";

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Normalising first means that two configurations differing only in what Normalize evens out share
// a checksum, so such a difference does not make a restore fail.
std::string ConfigChecksum(const config::Config& config) {
  return NormalConfigChecksum(config::EncodeCompact(config::Normalize(config)));
}

std::string NormalConfigChecksum(std::string_view normal_compact_json) {
  return std::string(kChecksumPrefix) + crypto::HexSHA256(normal_compact_json);
}

bool IsValidConfigChecksum(std::string_view text) {
  text = base::TrimSpace(text);
  // 7 characters of prefix and 64 digits make exactly 71. Testing the length first lets the substr
  // calls below run without going out of range.
  if (text.size() != kChecksumPrefix.size() + 64) return false;
  if (!base::AsciiEqualFold(text.substr(0, kChecksumPrefix.size()), kChecksumPrefix)) return false;
  for (char c : text.substr(kChecksumPrefix.size())) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

ConfigExportEnvelope NewConfigExportEnvelope(config::Config redacted_config, base::Time now) {
  ConfigExportEnvelope envelope;
  envelope.schema = std::string(kConfigExportSchema);
  envelope.version = std::string(kConfigExportVersion);
  envelope.exported_at = now.UTC();
  envelope.redacted = true;
  // Must come before the move on the next line, which leaves redacted_config without its contents.
  envelope.checksum = ConfigChecksum(redacted_config);
  envelope.config = std::move(redacted_config);
  return envelope;
}

std::vector<json::Piece> ConfigExportPieces(std::shared_ptr<const std::string> redacted_json,
                                            std::string_view checksum, base::Time now) {
  // The envelope's members as the envelope's own encoding writes them, the configuration's
  // text as it is.
  json::Writer w;
  // Keys must follow the order of ConfigExportEnvelope::JsonFields, or the bytes differ from the
  // envelope's own encoding. The checksum is taken as given, so it has to belong to the same
  // configuration as the JSON text.
  w.BeginObject();
  w.Key("schema");
  w.String(kConfigExportSchema);
  w.Key("version");
  w.String(kConfigExportVersion);
  w.Key("exported_at");
  json::EncodeTo(w, now.UTC());
  w.Key("redacted");
  w.Bool(true);
  w.Key("checksum");
  w.String(checksum);
  w.Key("config");
  // Hands over shared ownership of the text instead of a copy; the pieces can thus outlive the
  // caller's pointer. The text goes out as it is and must already be valid JSON.
  w.SharedRaw(std::move(redacted_json));
  w.EndObject();
  return w.TakePieces();
}

base::Status ValidateConfigExportEnvelope(const ConfigExportEnvelope& envelope) {
  const std::string_view schema = base::TrimSpace(envelope.schema);
  if (schema.empty()) return std::unexpected(base::Error("config export schema is required"));
  if (schema != kConfigExportSchema) {
    // The comparison uses the trimmed schema, the message quotes the text as received.
    return std::unexpected(base::Errorf("unsupported config export schema %q", envelope.schema));
  }
  // Any text that is not blank passes here; the version is not compared with kConfigExportVersion.
  if (base::TrimSpace(envelope.version).empty()) {
    return std::unexpected(base::Error("config export version is required"));
  }
  if (envelope.exported_at.IsZero()) {
    return std::unexpected(base::Error("config export exported_at is required"));
  }
  if (base::TrimSpace(envelope.checksum).empty()) {
    return std::unexpected(base::Error("config export checksum is required"));
  }
  if (!IsValidConfigChecksum(envelope.checksum)) {
    return std::unexpected(
        base::Error("config export checksum must use sha256:<64 hex characters>"));
  }
  // Redacted markers are accepted in an export that says it is redacted. One that claims to be
  // complete must not hold them, as the marker would be restored in place of a secret.
  if (!envelope.redacted && ConfigHasRedactedSecrets(envelope.config)) {
    return std::unexpected(
        base::Error("unredacted config export must not contain redacted secrets"));
  }
  const std::string computed = ConfigChecksum(envelope.config);
  // Letter case is ignored because IsValidConfigChecksum admits capitals while the computed digits
  // are lower case.
  if (!base::AsciiEqualFold(computed, base::TrimSpace(envelope.checksum))) {
    return std::unexpected(base::Error("config export checksum does not match"));
  }
  return {};
}

std::expected<config::Config, base::Error> RestoredConfigFromRequest(
    std::optional<ConfigExportEnvelope> envelope, std::optional<config::Config> config) {
  if (envelope && config) {
    return std::unexpected(base::Error("restore request must include export or config, not both"));
  }
  if (envelope) {
    if (auto checked = ValidateConfigExportEnvelope(*envelope); !checked) {
      return std::unexpected(checked.error());
    }
    return std::move(envelope->config);
  }
  if (config) return std::move(*config);
  return std::unexpected(base::Error("restore request must include export or config"));
}

int64_t BoundedAuditExportLimit(std::string_view limit) {
  limit = base::TrimSpace(limit);
  int64_t value = 0;
  const char* end = limit.data() + limit.size();
  // from_chars takes neither a plus sign nor leading spaces, hence the trim. "3x" stops short of
  // the end, "+3" and an empty text fail to parse, and a number beyond int64_t sets ec; each of
  // them gives 10000.
  auto [ptr, ec] = std::from_chars(limit.data(), end, value);
  if (limit.empty() || ec != std::errc() || ptr != end || value < 1 ||
      value > kMaxAuditExportLimit) {
    return kMaxAuditExportLimit;
  }
  return value;
}

std::string AuditExportJSON(const std::vector<store::AuditRecord>& ascending, base::Time now) {
  json::Writer w;
  w.BeginObject();
  w.Key("exported_at");
  json::EncodeTo(w, now.UTC());
  w.Key("records");
  json::EncodeTo(w, ascending);
  w.Key("schema");
  w.String(kAuditExportSchema);
  w.EndObject();
  return w.Take();
}

void AppendCSVField(std::string& out, std::string_view field) {
  const std::string_view trimmed = base::TrimSpace(field);
  // TrimSpace returns a view into the same text, so a start that has moved means leading white
  // space. A field of nothing but white space is caught by the empty result. Trailing space alone
  // does not cause quoting.
  const bool leading_space = !field.empty() && (trimmed.empty() || trimmed.data() != field.data());
  // A spreadsheet reads a cell beginning with one of these as a formula, and the texts
  // come from requests: the apostrophe makes it plain text there.
  const bool formula =
      !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
  const bool quote =
      formula || leading_space || field.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out += field;
    return;
  }
  out += '"';
  if (formula) out += '\'';
  // Doubles inner quotes: =A("x") comes out as "'=A(""x"")".
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string AuditExportCSV(const std::vector<store::AuditRecord>& ascending) {
  std::string out = "id,created_at,actor,action,summary\n";
  for (const store::AuditRecord& record : ascending) {
    // A decimal integer holds nothing that needs quoting, so the id skips AppendCSVField.
    out += std::to_string(record.id);
    out += ',';
    AppendCSVField(out, base::FormatRFC3339Nano(record.created_at.UTC()));
    out += ',';
    AppendCSVField(out, record.actor);
    out += ',';
    AppendCSVField(out, record.action);
    out += ',';
    AppendCSVField(out, record.summary);
    out += '\n';
  }
  return out;
}

}  // namespace corvane::api
