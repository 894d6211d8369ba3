// The alert reader: strict decoding of alert lines, the per-file window, and the walk over
// the newest files.
#include "ids/suricata/alerts.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <utility>

#include "base/json/value.h"
#include "ids/suricata/detail/eve_line.h"
#include "ids/suricata/eve_files.h"
#include "ids/suricata/render.h"

namespace corvane::suricata {
namespace {

constexpr size_t kAlertWindow = 5000;  // alert lines held per file while scanning

int EffectiveLimit(int limit) {
  return limit >= 1 && limit <= kMaxAlertLimit ? limit : kDefaultAlertLimit;
}

// The keys of one line, pointing into its parsed document.
struct AlertFields {
  std::string_view timestamp;
  std::string_view event_type;
  std::string_view proto;
  std::string_view src_ip;
  std::string_view dest_ip;
  std::string_view signature;
  std::string_view category;
  std::string_view action;
  int64_t src_port = 0;
  int64_t dest_port = 0;
  int64_t signature_id = 0;
  int64_t severity = 0;
};

bool ReadAlertObject(const json::Value& value, AlertFields& f) {
  if (!detail::IsObjectOrNull(value)) return false;
  int64_t unused = 0;
  return value.ForEachMember([&](std::string_view key, const json::Value& v) {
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
  if (!detail::IsObjectOrNull(root)) return false;
  return root.ForEachMember([&](std::string_view key, const json::Value& v) {
    if (key == "timestamp") return detail::ReadText(v, f.timestamp);
    if (key == "event_type") return detail::ReadText(v, f.event_type);
    if (key == "proto") return detail::ReadText(v, f.proto);
    if (key == "src_ip") return detail::ReadText(v, f.src_ip);
    if (key == "dest_ip") return detail::ReadText(v, f.dest_ip);
    if (key == "src_port") return detail::ReadInt(v, f.src_port);
    if (key == "dest_port") return detail::ReadInt(v, f.dest_port);
    if (key == "flow_id") return detail::ReadUnsigned(v);
    if (key == "alert") return ReadAlertObject(v, f);
    return true;
  });
}

// An alert as read, its texts not yet cleaned and its id not yet made: both wait until the
// alert is among those returned. The line stays for the id.
struct PendingAlert {
  intrusion::Alert alert;
  std::string line;
};

void Fill(PendingAlert& slot, const AlertFields& f, base::Time timestamp, std::string_view line) {
  intrusion::Alert& a = slot.alert;
  a.timestamp = timestamp;
  a.signature_id = f.signature_id;
  a.signature.assign(f.signature);
  a.category.assign(f.category);
  a.severity = f.severity;
  a.action.assign(f.action);
  a.proto.assign(f.proto);
  a.src_ip.assign(f.src_ip);
  a.src_port = f.src_port;
  a.dest_ip.assign(f.dest_ip);
  a.dest_port = f.dest_port;
  slot.line.assign(line);
}

intrusion::Alert Finish(PendingAlert pending) {
  intrusion::Alert a = std::move(pending.alert);
  a.id = detail::StableAlertID(pending.line);
  a.engine = std::string(kEngine);
  a.signature = detail::SanitizeAlertText(a.signature, 512);
  for (std::string* text : {&a.category, &a.action, &a.proto, &a.src_ip, &a.dest_ip}) {
    *text = detail::SanitizeAlertText(*text, 128);
  }
  a.src_port = detail::InRange(a.src_port, 0, 65535);
  a.dest_port = detail::InRange(a.dest_port, 0, 65535);
  a.severity = detail::InRange(a.severity, 0, 10);
  return a;
}

// Newest first, equal times in the given order.
void SortNewestFirst(std::vector<PendingAlert>& alerts) {
  std::ranges::stable_sort(alerts, [](const PendingAlert& a, const PendingAlert& b) {
    return a.alert.timestamp.After(b.alert.timestamp);
  });
}

// The `limit` newest of the last 5000 alert lines of `reader`.
std::expected<std::vector<PendingAlert>, base::Error> ScanAlerts(base::ByteReader& reader,
                                                                 size_t limit) {
  base::LineScanner lines(reader, detail::kEVELineBuffer, detail::kMaxEVELine);
  detail::Ring<PendingAlert> window(kAlertWindow);
  while (true) {
    auto line = lines.Next();
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    auto doc = json::Document::Parse(**line);
    if (!doc) continue;
    AlertFields fields;
    if (!ReadAlertLine(doc->Root(), fields) || fields.event_type != "alert") continue;
    auto timestamp = detail::ParseSuricataTimestamp(fields.timestamp);
    if (!timestamp) continue;
    Fill(window.Next(), fields, *timestamp, **line);
  }
  std::vector<PendingAlert> alerts = window.Take();
  SortNewestFirst(alerts);
  if (alerts.size() > limit) alerts.resize(limit);
  return alerts;
}

std::vector<intrusion::Alert> FinishAll(std::vector<PendingAlert> pending) {
  std::vector<intrusion::Alert> out;
  out.reserve(pending.size());
  for (PendingAlert& p : pending) out.push_back(Finish(std::move(p)));
  return out;
}

}  // namespace

std::expected<std::vector<intrusion::Alert>, base::Error> ParseEVEAlerts(base::ByteReader& reader,
                                                                         int limit) {
  auto pending = ScanAlerts(reader, static_cast<size_t>(EffectiveLimit(limit)));
  if (!pending) return std::unexpected(pending.error());
  return FinishAll(std::move(*pending));
}

std::expected<std::vector<intrusion::Alert>, base::Error> FileAlertReader::ListIntrusionAlerts(
    const base::Context& ctx, int limit) {
  std::vector<PendingAlert> collected;
  auto walked = ForEachRecentEVELog(
      ctx, path_, kMaxEVEFiles, kAlertReadBudget, [&](base::ByteReader& reader) -> base::Status {
        auto alerts = ScanAlerts(reader, kMaxAlertLimit);
        if (!alerts) return std::unexpected(alerts.error());
        collected.insert(collected.end(), std::make_move_iterator(alerts->begin()),
                         std::make_move_iterator(alerts->end()));
        return {};
      });
  if (!walked) return std::unexpected(walked.error());
  SortNewestFirst(collected);
  const auto keep = static_cast<size_t>(EffectiveLimit(limit));
  if (collected.size() > keep) collected.resize(keep);
  return FinishAll(std::move(collected));
}

}  // namespace corvane::suricata
