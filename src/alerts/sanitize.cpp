#include <string>
#include <string_view>

#include "alerts/alert.h"
#include "base/space.h"
#include "base/text.h"

namespace corvane::alerts {

std::string SanitizeAlertText(std::string_view text, int limit) {
  if (limit <= 0) return {};
  std::string out = base::CollapseSpace(text);
  // A text of at most `limit` bytes has at most `limit` code points.
  if (out.size() <= static_cast<size_t>(limit)) return out;
  return base::TruncateRunes(out, static_cast<size_t>(limit));
}

std::map<std::string, std::string> SanitizeAlertFields(
    const std::map<std::string, std::string>& fields) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : fields) {
    std::string k = SanitizeAlertText(key, kFieldKeyLimit);
    if (k.empty()) continue;
    out.insert_or_assign(std::move(k), SanitizeAlertText(value, kTextLimit));
    if (out.size() >= kMaxFields) break;
  }
  return out;
}

Alert SanitizeAlert(Alert alert) {
  alert.id = SanitizeAlertText(alert.id, kIDLimit);
  alert.event_id = SanitizeAlertText(alert.event_id, kIDLimit);
  alert.source = SanitizeAlertText(alert.source, kTextLimit);
  alert.kind = SanitizeAlertText(alert.kind, kTextLimit);
  alert.severity = SanitizeAlertText(alert.severity, kTextLimit);
  alert.status = SanitizeAlertText(alert.status, kTextLimit);
  alert.summary = SanitizeAlertText(alert.summary, kSummaryLimit);
  alert.fields = SanitizeAlertFields(alert.fields);
  return alert;
}

std::string ServiceIDPart(std::string_view name) {
  std::string out = base::ToLower(base::TrimSpace(name));
  for (char& c : out) {
    if (c == ' ' || c == '/' || c == '_' || c == '.') c = '-';
  }
  return out;
}

}  // namespace corvane::alerts
