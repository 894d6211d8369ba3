// The monitoring reader: strict decoding of the six record kinds, the per-file window, the
// walk over the newest files and the summary.
#include "ids/suricata/nsm.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json/value.h"
#include "base/text.h"
#include "ids/suricata/detail/eve_line.h"
#include "ids/suricata/eve_files.h"
#include "ids/suricata/render.h"

namespace corvane::suricata {
namespace {

constexpr size_t kEventWindow = 10000;  // events held per file while scanning
constexpr size_t kTopEntries = 8;
constexpr std::array<std::string_view, 6> kEventTypes = {"dns",  "tls",   "flow",
                                                         "http", "alert", "anomaly"};

// An excessive limit is not clamped: 1500 gives the default of 200, not 1000.
int EffectiveNSMLimit(int limit) {
  return limit >= 1 && limit <= kMaxNSMLimit ? limit : kDefaultNSMLimit;
}

// The keys of one line, pointing into its parsed document.
struct EventFields {
  detail::CommonFields common;
  std::string_view in_iface, app_proto;
  bool has_query = false;
  std::string_view dns_query, dns_rrtype, dns_rcode;
  std::string_view http_host, http_url, http_method, http_status_text;
  int64_t http_status = 0;
  std::string_view tls_sni, tls_version;
  std::string_view alert_signature;
  int64_t alert_severity = 0;
};

using detail::ReadObject;

// A null counts as absent, while any other value that is not an array makes the line unreadable.
// Only the first query is kept, but later elements are still checked, so [{"rrname":"x"},7]
// rejects the whole line.
bool ReadQueries(const json::Value& value, EventFields& f) {
  if (value.IsNull()) return true;
  if (value.kind() != json::Value::Kind::kArray) return false;
  return value.ForEachElement([&](size_t index, const json::Value& query) {
    std::string_view rrname;
    std::string_view rrtype;
    const bool ok = ReadObject(query, [&](std::string_view key, const json::Value& v) {
      if (key == "rrname") return detail::ReadText(v, rrname);
      if (key == "rrtype") return detail::ReadText(v, rrtype);
      return true;
    });
    if (ok && index == 0) {
      f.has_query = true;
      f.dns_query = rrname;
      f.dns_rrtype = rrtype;
    }
    return ok;
  });
}

bool ReadDNS(const json::Value& value, EventFields& f) {
  // Read only for its type: the text is dropped, but a number here still rejects the line.
  std::string_view unused;
  return ReadObject(value, [&](std::string_view key, const json::Value& v) {
    if (key == "queries") return ReadQueries(v, f);
    if (key == "rcode") return detail::ReadText(v, f.dns_rcode);
    if (key == "type") return detail::ReadText(v, unused);
    return true;
  });
}

bool ReadHTTP(const json::Value& value, EventFields& f) {
  return ReadObject(value, [&](std::string_view key, const json::Value& v) {
    if (key == "hostname") return detail::ReadText(v, f.http_host);
    if (key == "url") return detail::ReadText(v, f.http_url);
    if (key == "http_method") return detail::ReadText(v, f.http_method);
    // The numeric and the text status are stored apart because either may come first in the
    // object; HTTPStatus chooses between them once the line is read.
    if (key == "status") return detail::ReadInt(v, f.http_status);
    if (key == "http_status") return detail::ReadText(v, f.http_status_text);
    return true;
  });
}

bool ReadTLS(const json::Value& value, EventFields& f) {
  std::string_view unused;
  return ReadObject(value, [&](std::string_view key, const json::Value& v) {
    if (key == "sni") return detail::ReadText(v, f.tls_sni);
    if (key == "version") return detail::ReadText(v, f.tls_version);
    // These certificate texts are not reported, yet a value of the wrong type in them still
    // rejects the line.
    if (key == "subject" || key == "issuerdn" || key == "issuer_dn") {
      return detail::ReadText(v, unused);
    }
    return true;
  });
}

bool ReadAlert(const json::Value& value, EventFields& f) {
  return ReadObject(value, [&](std::string_view key, const json::Value& v) {
    if (key == "signature") return detail::ReadText(v, f.alert_signature);
    if (key == "severity") return detail::ReadInt(v, f.alert_severity);
    return true;
  });
}

// False when a key holds a value of the wrong type: the line is unreadable.
bool ReadEventLine(const json::Value& root, EventFields& f) {
  return ReadObject(root, [&](std::string_view key, const json::Value& v) {
    // A result that is set means the key was a common one and says whether its value was readable.
    // An unset result passes the key on to the comparisons below, and a key unknown to them is
    // accepted without a look at its value.
    if (auto read = detail::ReadCommonKey(key, v, f.common)) return *read;
    if (key == "in_iface") return detail::ReadText(v, f.in_iface);
    if (key == "app_proto") return detail::ReadText(v, f.app_proto);
    if (key == "dns") return ReadDNS(v, f);
    if (key == "http") return ReadHTTP(v, f);
    if (key == "tls") return ReadTLS(v, f);
    if (key == "alert") return ReadAlert(v, f);
    return true;
  });
}

// The number wins unless it is 0, and then the text is tried. Status 0 with "404" gives 404, while
// "four" does not parse and leaves 0. A value outside 0 to 999, such as 1200, ends as 0.
int64_t HTTPStatus(const EventFields& f) {
  int64_t status = f.http_status;
  if (status == 0 && !f.http_status_text.empty()) {
    if (auto parsed = base::ParseInt(f.http_status_text)) status = *parsed;
  }
  return detail::InRange(status, 0, 999);
}

intrusion::NSMEvent BuildEvent(const EventFields& f, std::string_view event_type,
                               base::Time timestamp, std::string_view line) {
  using detail::SanitizeAlertText;
  intrusion::NSMEvent e;
  // The id comes from the raw line and not from the decoded fields, so identical lines share an
  // id. Nothing here removes such repeats; each one counts as an event.
  e.id = detail::StableNSMEventID(line);
  e.timestamp = timestamp;
  e.engine = std::string(kEngine);
  e.event_type = SanitizeAlertText(event_type, 256);
  e.interface = SanitizeAlertText(f.in_iface, 256);
  e.proto = SanitizeAlertText(f.common.proto, 256);
  e.app_proto = SanitizeAlertText(f.app_proto, 256);
  // These three record types name their own protocol, so the type fills in for a missing
  // app_proto. A flow, alert or anomaly keeps it empty, and a value that is present, even
  // "failed", is not replaced.
  if (e.app_proto.empty() && (event_type == "dns" || event_type == "tls" || event_type == "http")) {
    e.app_proto = std::string(event_type);
  }
  e.src_ip = SanitizeAlertText(f.common.src_ip, 128);
  e.src_port = detail::InRange(f.common.src_port, 0, 65535);
  e.dest_ip = SanitizeAlertText(f.common.dest_ip, 128);
  e.dest_port = detail::InRange(f.common.dest_port, 0, 65535);
  if (f.has_query) {
    e.dns_query = SanitizeAlertText(f.dns_query, 256);
    e.dns_rrtype = SanitizeAlertText(f.dns_rrtype, 256);
  }
  e.dns_rcode = SanitizeAlertText(f.dns_rcode, 256);
  e.http_host = SanitizeAlertText(f.http_host, 256);
  e.http_url = SanitizeAlertText(f.http_url, 512);
  e.http_method = SanitizeAlertText(f.http_method, 256);
  e.http_status = HTTPStatus(f);
  e.tls_sni = SanitizeAlertText(f.tls_sni, 256);
  e.tls_version = SanitizeAlertText(f.tls_version, 256);
  e.alert_signature = SanitizeAlertText(f.alert_signature, 256);
  // Out of range means 0 here and not the nearest bound: severity 12 is reported as 0, just as
  // port 70000 is above.
  e.alert_severity = detail::InRange(f.alert_severity, 0, 10);
  return e;
}

// Later first; equal times by id.
void SortEvents(std::vector<intrusion::NSMEvent>& events) {
  // The id makes the order of events with equal times independent of where they stood in the
  // files. The stable sort matters only when both time and id agree.
  std::ranges::stable_sort(events, [](const intrusion::NSMEvent& a, const intrusion::NSMEvent& b) {
    if (!a.timestamp.Equal(b.timestamp)) return a.timestamp.After(b.timestamp);
    return a.id < b.id;
  });
}

// The `limit` newest of the last 10,000 events of `reader`.
std::expected<std::vector<intrusion::NSMEvent>, base::Error> ScanEvents(base::ByteReader& reader,
                                                                        size_t limit) {
  // Only accepted events take a slot, so skipped lines do not push older events out. The window
  // goes by position in the stream and not by time: once 10,000 later events have been accepted,
  // an event is gone even if its time stamp is the newest.
  detail::Ring<intrusion::NSMEvent> window(kEventWindow);
  auto read =
      detail::ForEachJSONLine(reader, [&](std::string_view line, const json::Document& doc) {
        EventFields fields;
        // Returning from the callback drops this line alone, and the scan goes on with the next.
        if (!ReadEventLine(doc.Root(), fields)) return;
        // Surrounding spaces are tolerated but case is not: " dns " is taken and "DNS" is skipped.
        const std::string_view event_type = base::TrimSpace(fields.common.event_type);
        if (std::ranges::find(kEventTypes, event_type) == kEventTypes.end()) return;
        auto timestamp = detail::ParseSuricataTimestamp(fields.common.timestamp);
        if (!timestamp) return;
        // The event has to be built inside the callback, because the fields are views into the
        // document handed to it.
        window.Next() = BuildEvent(fields, event_type, *timestamp, line);
      });
  if (!read) return std::unexpected(read.error());
  std::vector<intrusion::NSMEvent> events;
  events.reserve(window.size());
  for (size_t i = 0; i < window.size(); ++i) events.push_back(std::move(window[i]));
  SortEvents(events);
  // The cut must follow the sort; before it, the events dropped would not be the oldest.
  if (events.size() > limit) events.resize(limit);
  return events;
}

std::vector<intrusion::NSMCount> TopNSMCounts(const std::map<std::string, int64_t>& counts,
                                              size_t n) {
  std::vector<intrusion::NSMCount> out;
  for (const auto& [key, count] : counts) {
    // An empty key is left out, so a missing name cannot take one of the top places.
    if (!key.empty() && count > 0) out.push_back({.key = key, .count = count});
  }
  // The map gives keys in ascending order, so a stable sort by count keeps that for ties.
  std::ranges::stable_sort(out, [](const intrusion::NSMCount& a, const intrusion::NSMCount& b) {
    return a.count > b.count;
  });
  if (out.size() > n) out.resize(n);
  return out;
}

intrusion::NSMSummary SummarizeNSM(const std::vector<intrusion::NSMEvent>& events) {
  intrusion::NSMSummary summary;
  summary.total_events = static_cast<int64_t>(events.size());
  std::map<std::string, int64_t> queries;
  std::map<std::string, int64_t> names;
  std::map<std::string, int64_t> destinations;
  for (const intrusion::NSMEvent& e : events) {
    ++summary.event_types[e.event_type];
    // Both bounds stay unset when there are no events, and a single event sets both to its own
    // time.
    if (!summary.until || e.timestamp.After(*summary.until)) summary.until = e.timestamp;
    if (!summary.since || e.timestamp.Before(*summary.since)) summary.since = e.timestamp;
    if (!e.dns_query.empty()) ++queries[e.dns_query];
    if (!e.tls_sni.empty()) ++names[e.tls_sni];
    if (!e.dest_ip.empty()) {
      ++destinations[e.dest_port > 0 ? base::Sprintf("%s:%d", e.dest_ip, e.dest_port) : e.dest_ip];
    }
  }
  summary.top_dns_queries = TopNSMCounts(queries, kTopEntries);
  summary.top_tls_sni = TopNSMCounts(names, kTopEntries);
  summary.top_destinations = TopNSMCounts(destinations, kTopEntries);
  return summary;
}

intrusion::NSMReport Report(std::vector<intrusion::NSMEvent> events) {
  intrusion::NSMReport report;
  // The summary has to be taken before the next line moves the events away.
  report.summary = SummarizeNSM(events);
  report.events = std::move(events);
  return report;
}

}  // namespace

std::expected<intrusion::NSMReport, base::Error> ParseEVENSM(base::ByteReader& reader, int limit) {
  // The limit is applied during the scan, so the summary in the report covers only the events that
  // are returned.
  auto events = ScanEvents(reader, static_cast<size_t>(EffectiveNSMLimit(limit)));
  if (!events) return std::unexpected(events.error());
  return Report(std::move(*events));
}

std::expected<intrusion::NSMReport, base::Error> FileNSMReader::ListIntrusionNSM(
    const base::Context& ctx, int limit) {
  std::vector<intrusion::NSMEvent> collected;
  auto walked = ForEachRecentEVELog(
      ctx, path_, kMaxEVEFiles, kNSMReadBudget, [&](base::ByteReader& reader) -> base::Status {
        // Each file gives up to the maximum and not the caller's limit, which is applied after the
        // merge. As no limit exceeds 1000, this cut cannot drop an event that belongs in the final
        // result.
        auto events = ScanEvents(reader, kMaxNSMLimit);
        if (!events) return std::unexpected(events.error());
        collected.insert(collected.end(), std::make_move_iterator(events->begin()),
                         std::make_move_iterator(events->end()));
        return {};
      });
  // One failing file discards what the earlier files gave, so a caller never gets a partial
  // report.
  if (!walked) return std::unexpected(walked.error());
  // Each file's events are sorted only among themselves, so the merged list needs a sort of its
  // own before the cut.
  SortEvents(collected);
  const auto keep = static_cast<size_t>(EffectiveNSMLimit(limit));
  if (collected.size() > keep) collected.resize(keep);
  return Report(std::move(collected));
}

}  // namespace corvane::suricata
