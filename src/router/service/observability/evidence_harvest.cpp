/*
 * Carries log events into the evidence ledger and back out for display. On the way in,
 * EvidenceInputsFromLogEvents drops events that are not durable and redacts the rest, while
 * EvidenceHarvestDedupeKey fingerprints the same redacted content, so that a changed event counts
 * as new. On the way out, EvidenceEventsAsLogs keeps the original id in the "event_id" field, by
 * which the merge recognises ledger copies of current events. The functions keep no state between
 * calls; the map of seen keys is passed in and returned.
 */
#include "router/service/observability/evidence_harvest.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/text.h"
#include "router/service/audit/summaries.h"
#include "router/service/observability/event_stream.h"
#include "router/store/evidence.h"

namespace corvane::service {
namespace {

// Matched as substrings of the folded key, so an entry must be lower case with underscores; one
// with a hyphen or a capital could not match.
constexpr std::array<std::string_view, 9> kSensitiveKeyParts = {
    "password",    "passwd",        "secret", "token",     "api_key",
    "private_key", "preshared_key", "cookie", "credential"};

constexpr std::array<std::string_view, 6> kHistoricalKinds = {
    "intrusion.alert",        "dns.query.observed",     "firewall.flow.blocked",
    "firewall.flow.observed", "intrusion.nsm.observed", "dns.security.query.blocked"};

// A ledger event of a kind not listed above is merged only with one of these words in
// "time_source". "current_state" is not among them, so an old record of a state does not appear
// beside the present one.
constexpr std::array<std::string_view, 5> kHistoricalTimeSources = {
    "kernel_log", "suricata_eve_nsm", "history.created_at", "result.finished_at",
    "audit_log.created_at"};

template <size_t N>
bool OneOf(std::string_view text, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

std::string FieldOr(const logs::Event& event, std::string_view key) {
  auto it = event.fields.find(std::string(key));
  return it == event.fields.end() ? std::string() : it->second;
}

bool HistoricalObservation(const logs::Event& event) {
  if (OneOf(event.kind, kHistoricalKinds)) return true;
  auto it = event.fields.find("time_source");
  return it != event.fields.end() && OneOf(it->second, kHistoricalTimeSources);
}

// Newest first; the same instant by id.
void SortNewestFirst(std::vector<logs::Event>& events) {
  SortObservabilityEventsDescending(events);
}

}  // namespace

bool EvidenceSensitiveFieldKey(std::string_view key) {
  std::string folded = base::ToLower(base::TrimSpace(key));
  // "Private Key" becomes "private_key" and matches; "apikey" has nothing to fold and does not.
  for (char& c : folded) {
    if (c == '-' || c == '.' || c == ' ') c = '_';
  }
  return std::any_of(kSensitiveKeyParts.begin(), kSensitiveKeyParts.end(),
                     [&](std::string_view part) { return folded.find(part) != std::string::npos; });
}

std::map<std::string, std::string> RedactedEvidenceFields(
    const std::map<std::string, std::string>& fields) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : fields) {
    // A secret key's value is replaced whole, even an empty one. Under other keys the cleaning
    // still masks a secret inside the text, such as "password=hunter2".
    out.emplace(key, EvidenceSensitiveFieldKey(key) ? std::string("[redacted]")
                                                    : NormalizeMutationReason(value));
  }
  return out;
}

bool DurableEvidenceEventEligible(const logs::Event& event) {
  if (event.id.starts_with("audit-")) return false;
  if (event.kind == "dns.query.observed" || event.kind == "firewall.flow.observed") return false;
  if (event.kind == "intrusion.nsm.observed") {
    // Case and outer spaces do not count, so " Alert " passes as "alert".
    const std::string type = base::ToLower(base::TrimSpace(FieldOr(event, "event_type")));
    if (type == "alert" || type == "anomaly") return true;
    return !base::TrimSpace(FieldOr(event, "alert_signature")).empty();
  }
  return true;
}

std::string EvidenceHarvestDedupeKey(const logs::Event& event) {
  std::string key = ObservabilityEventDedupeKey(event);
  if (key.empty()) return "";
  // The hash covers the fields as EvidenceInputsFromLogEvents fills them, with the id put in after
  // redaction. Events that differ only in a masked value therefore share a key.
  auto fields = RedactedEvidenceFields(event.fields);
  if (!event.id.empty()) fields["event_id"] = event.id;
  const std::string summary = NormalizeMutationReason(event.summary);
  // These are views into key, event, summary and fields, so none of them may change before the
  // hash is taken. That is why the NUL is appended to key only afterwards.
  std::vector<std::string_view> texts{key, event.severity, summary};
  texts.reserve(3 + 2 * fields.size());
  for (const auto& [k, v] : fields) {  // std::map: ascending byte order
    texts.push_back(k);
    texts.push_back(v);
  }
  const uint32_t hash = FNVHashStrings(texts);
  key.push_back('\0');
  return key + Hex8(hash);
}

std::map<std::string, base::Time> NewestEvidenceHarvestSeen(std::map<std::string, base::Time> seen,
                                                            size_t count) {
  // A count of 0 means no trimming, not an empty map. Past this line count is below the size, so
  // the position given to nth_element lies inside the range.
  if (count == 0 || count >= seen.size()) return seen;
  // Pointers spare copying the key strings while entries are moved about; they stay valid because
  // seen is not changed below.
  std::vector<std::pair<const std::string*, base::Time>> entries;
  entries.reserve(seen.size());
  for (const auto& [key, at] : seen) entries.emplace_back(&key, at);
  // Splits rather than sorts: the first count entries are the newest, in no order among
  // themselves, which is enough because the result map orders by key.
  std::nth_element(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(count), entries.end(),
                   [](const auto& a, const auto& b) { return a.second.After(b.second); });
  std::map<std::string, base::Time> out;
  for (size_t i = 0; i < count; ++i) out.emplace(*entries[i].first, entries[i].second);
  return out;
}

std::vector<store::EvidenceInput> EvidenceInputsFromLogEvents(
    const std::vector<logs::Event>& events) {
  std::vector<store::EvidenceInput> out;
  for (const logs::Event& event : events) {
    if (!DurableEvidenceEventEligible(event)) continue;
    store::EvidenceInput input{.observed_at = event.at,
                               .source = event.source,
                               .kind = event.kind,
                               .severity = event.severity,
                               .subject = {},
                               .summary = NormalizeMutationReason(event.summary),
                               .action = {},
                               .outcome = {},
                               .event_id = event.id,
                               .fields = RedactedEvidenceFields(event.fields),
                               .raw_ref = {}};
    // Set after redaction, so the event's id replaces an "event_id" field it already carried.
    if (!event.id.empty()) input.fields["event_id"] = event.id;
    out.push_back(std::move(input));
  }
  return out;
}

std::vector<logs::Event> EvidenceEventsAsLogs(const std::vector<store::EvidenceEvent>& records) {
  std::vector<logs::Event> out;
  out.reserve(records.size());
  for (const store::EvidenceEvent& r : records) {
    const std::string id = std::to_string(r.id);
    // Redaction runs again on reading, so records appended by another way than
    // EvidenceInputsFromLogEvents are masked too.
    logs::Event event{.id = "evidence-" + id,
                      .at = r.observed_at,
                      .source = r.source,
                      .kind = r.kind,
                      .severity = r.severity,
                      .summary = NormalizeMutationReason(r.summary),
                      .fields = RedactedEvidenceFields(r.fields)};
    // Written after the stored fields, so the record's own values win over fields of the same
    // name.
    event.fields["evidence_id"] = id;
    event.fields["content_hash"] = r.content_hash;
    event.fields["chain_hash"] = r.chain_hash;
    if (!r.event_id.empty()) event.fields["event_id"] = r.event_id;
    if (!r.subject.empty()) event.fields["subject"] = r.subject;
    if (!r.action.empty()) event.fields["action"] = r.action;
    if (!r.outcome.empty()) event.fields["outcome"] = r.outcome;
    out.push_back(std::move(event));
  }
  return out;
}

std::vector<logs::Event> MergeCurrentAndHistoricalEvidenceEvents(
    const std::vector<logs::Event>& current, const std::vector<logs::Event>& ledger,
    int64_t limit) {
  const int bounded = ClampEventLimit(limit);
  std::set<std::string> taken;
  std::vector<logs::Event> out;
  auto take = [&](const logs::Event& event) {
    std::string key = ObservabilityEventDedupeKey(event);
    if (key.empty() || !taken.insert(std::move(key)).second) return;
    out.push_back(event);
  };
  // Current events go first because the first holder of a key stays; a ledger copy with the same
  // source, kind and "event_id" is then refused.
  for (const logs::Event& event : current) take(event);
  for (const logs::Event& event : ledger) {
    if (HistoricalObservation(event)) take(event);
  }
  // Sorting must come before the cut, or the limit would drop events by input order instead of
  // age.
  SortNewestFirst(out);
  if (out.size() > static_cast<size_t>(bounded)) out.resize(static_cast<size_t>(bounded));
  return out;
}

}  // namespace corvane::service
