// The alert reader: strict decoding of alert lines, the per-file window, and the walk over
// the newest files.
#include "ids/suricata/alerts.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json/value.h"
#include "ids/suricata/detail/eve_line.h"
#include "ids/suricata/eve_files.h"
#include "ids/suricata/render.h"

namespace corvane::suricata {
namespace {

constexpr size_t kAlertWindow = 5000;  // alert lines held per file while scanning

int EffectiveAlertLimit(int limit) {
  return limit >= 1 && limit <= kMaxAlertLimit ? limit : kDefaultAlertLimit;
}

// The keys of one line, pointing into its parsed document.
struct AlertFields {
  detail::CommonFields common;
  std::string_view signature;
  std::string_view category;
  std::string_view action;
  int64_t signature_id = 0;
  int64_t severity = 0;
};

bool ReadAlertObject(const json::Value& value, AlertFields& f) {
  int64_t unused = 0;
  return detail::ReadObject(value, [&](std::string_view key, const json::Value& v) {
    if (key == "signature_id") return detail::ReadInt(v, f.signature_id);
    if (key == "signature") return detail::ReadText(v, f.signature);
    if (key == "category") return detail::ReadText(v, f.category);
    if (key == "severity") return detail::ReadInt(v, f.severity);
    if (key == "action") return detail::ReadText(v, f.action);
    if (key == "gid" || key == "rev") return detail::ReadInt(v, unused);
    return true;
  });
}

// False when a key holds a value of the wrong type: the line is unreadable.
bool ReadAlertLine(const json::Value& root, AlertFields& f) {
  return detail::ReadObject(root, [&](std::string_view key, const json::Value& v) {
    if (auto read = detail::ReadCommonKey(key, v, f.common)) return *read;
    if (key == "alert") return ReadAlertObject(v, f);
    return true;
  });
}

// The fields and time of an alert line, or nothing for a line that is none.
std::optional<std::pair<AlertFields, base::Time>> DecodeAlert(const json::Document& doc) {
  AlertFields fields;
  if (!ReadAlertLine(doc.Root(), fields) || fields.common.event_type != "alert") {
    return std::nullopt;
  }
  auto timestamp = detail::ParseSuricataTimestamp(fields.common.timestamp);
  if (!timestamp) return std::nullopt;
  return std::pair{fields, *timestamp};
}

// An alert line as scanned: only its time and its bytes. The alert itself is made again
// from the line once it is among those returned, which are few of those read.
struct PendingAlert {
  base::Time timestamp;
  std::string line;
};

bool Later(const PendingAlert& a, const PendingAlert& b) { return a.timestamp.After(b.timestamp); }

// The alert of a line that DecodeAlert took, cleaned, with its id.
std::optional<intrusion::Alert> BuildAlert(const PendingAlert& pending) {
  auto doc = json::Document::Parse(pending.line);
  if (!doc) return std::nullopt;
  auto decoded = DecodeAlert(*doc);
  if (!decoded) return std::nullopt;
  const AlertFields& f = decoded->first;
  const detail::CommonFields& c = f.common;
  using detail::InRange;
  using detail::SanitizeAlertText;
  return intrusion::Alert{.id = detail::StableAlertID(pending.line),
                          .timestamp = decoded->second,
                          .engine = std::string(kEngine),
                          .signature_id = f.signature_id,
                          .signature = SanitizeAlertText(f.signature, 512),
                          .category = SanitizeAlertText(f.category, 128),
                          .severity = InRange(f.severity, 0, 10),
                          .action = SanitizeAlertText(f.action, 128),
                          .proto = SanitizeAlertText(c.proto, 128),
                          .src_ip = SanitizeAlertText(c.src_ip, 128),
                          .src_port = InRange(c.src_port, 0, 65535),
                          .dest_ip = SanitizeAlertText(c.dest_ip, 128),
                          .dest_port = InRange(c.dest_port, 0, 65535)};
}

// Appends the `limit` newest of the last 5000 alert lines of `reader` to `out`, newest
// first; `window` is scratch space, reused from file to file.
base::Status ScanAlerts(base::ByteReader& reader, size_t limit, detail::Ring<PendingAlert>& window,
                        std::vector<PendingAlert>& out) {
  window.Clear();
  auto read =
      detail::ForEachJSONLine(reader, [&](std::string_view line, const json::Document& doc) {
        auto decoded = DecodeAlert(doc);
        if (!decoded) return;
        PendingAlert& slot = window.Next();
        slot.timestamp = decoded->second;
        slot.line.assign(line);
      });
  if (!read) return read;
  for (uint32_t i : detail::NewestFirst(window, window.size(), limit, Later)) {
    out.push_back(std::move(window[i]));
  }
  return {};
}

// The `limit` newest of `pending`, newest first (equal times in the given order), made.
std::vector<intrusion::Alert> BuildNewest(std::vector<PendingAlert>& pending, size_t limit) {
  std::vector<intrusion::Alert> out;
  for (uint32_t i : detail::NewestFirst(pending, pending.size(), limit, Later)) {
    if (auto alert = BuildAlert(pending[i])) out.push_back(std::move(*alert));
  }
  return out;
}

}  // namespace

std::expected<std::vector<intrusion::Alert>, base::Error> ParseEVEAlerts(base::ByteReader& reader,
                                                                         int limit) {
  detail::Ring<PendingAlert> window(kAlertWindow);
  std::vector<PendingAlert> pending;
  const auto keep = static_cast<size_t>(EffectiveAlertLimit(limit));
  if (auto scanned = ScanAlerts(reader, keep, window, pending); !scanned) {
    return std::unexpected(scanned.error());
  }
  return BuildNewest(pending, keep);
}

std::expected<std::vector<intrusion::Alert>, base::Error> FileAlertReader::ListIntrusionAlerts(
    const base::Context& ctx, int limit) {
  detail::Ring<PendingAlert> window(kAlertWindow);
  std::vector<PendingAlert> collected;
  auto walked = ForEachRecentEVELog(ctx, path_, kMaxEVEFiles, kAlertReadBudget,
                                    [&](base::ByteReader& reader) {
                                      return ScanAlerts(reader, kMaxAlertLimit, window, collected);
                                    });
  if (!walked) return std::unexpected(walked.error());
  return BuildNewest(collected, static_cast<size_t>(EffectiveAlertLimit(limit)));
}

}  // namespace corvane::suricata
