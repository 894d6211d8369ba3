#include <algorithm>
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

namespace {

// Whether SanitizeAlertText would return `text` as it is; most texts are clean already.
bool IsClean(std::string_view text, int limit) {
  return text.size() <= static_cast<size_t>(limit) && base::IsCollapsedAscii(text);
}

void SanitizeInPlace(std::string& text, int limit) {
  if (!IsClean(text, limit)) text = SanitizeAlertText(text, limit);
}

}  // namespace

Alert SanitizeAlert(Alert alert) {
  SanitizeInPlace(alert.id, kIDLimit);
  SanitizeInPlace(alert.event_id, kIDLimit);
  SanitizeInPlace(alert.source, kTextLimit);
  SanitizeInPlace(alert.kind, kTextLimit);
  SanitizeInPlace(alert.severity, kTextLimit);
  SanitizeInPlace(alert.status, kTextLimit);
  SanitizeInPlace(alert.summary, kSummaryLimit);
  // Clean keys, no more than the bound: the map keeps its nodes and only values change.
  const bool keys_clean =
      alert.fields.size() <= kMaxFields &&
      std::all_of(alert.fields.begin(), alert.fields.end(), [](const auto& field) {
        return !field.first.empty() && IsClean(field.first, kFieldKeyLimit);
      });
  if (keys_clean) {
    for (auto& [key, value] : alert.fields) SanitizeInPlace(value, kTextLimit);
  } else {
    alert.fields = SanitizeAlertFields(alert.fields);
  }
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
