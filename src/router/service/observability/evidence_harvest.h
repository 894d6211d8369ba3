// The evidence harvest's pure parts: which events are durable, how their fields are
// redacted, the key of the recently-harvested map and its trim, the store inputs, ledger
// entries as events, and the merge of current and historical events. The harvest pass,
// the map and the scheduler are the service's (Observability::HarvestEvidence).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "observability/logs/event.h"

namespace corvane::store {
struct EvidenceEvent;
struct EvidenceInput;
}  // namespace corvane::store

namespace corvane::service {

inline constexpr int kEvidenceHarvestDefaultLimit = 1000;
inline constexpr int kEvidenceHarvestMaxLimit = 5000;
inline constexpr int kEvidenceListDefaultLimit = 100;
inline constexpr int kEvidenceListMaxLimit = 5000;
inline constexpr std::chrono::hours kEvidenceHarvestWindow{24};
inline constexpr size_t kEvidenceHarvestTrimAbove = 20000;
inline constexpr size_t kEvidenceHarvestKeep = 10000;
inline constexpr std::chrono::seconds kEvidenceHarvestPeriod{60};

// Whether a field key names a secret: after trimming, lower-casing and folding "-", "."
// and " " to "_", it contains password, passwd, secret, token, api_key, private_key,
// preshared_key, cookie or credential.
[[nodiscard]] bool EvidenceSensitiveFieldKey(std::string_view key);
// A new map: secret keys' values "[redacted]", every other value cleaned like an audit text.
[[nodiscard]] std::map<std::string, std::string> RedactedEvidenceFields(
    const std::map<std::string, std::string>& fields);
// Not audit entries, DNS queries, observed firewall flows, nor monitoring events other than
// alerts, anomalies and those with an alert signature.
[[nodiscard]] bool DurableEvidenceEventEligible(const logs::Event& event);
// The de-duplication key, NUL and the FNV of key, severity, summary and the redacted fields
// (with "event_id"); empty when the de-duplication key is.
[[nodiscard]] std::string EvidenceHarvestDedupeKey(const logs::Event& event);
// The map's `count` newest entries (ties in no particular order); the map itself when the
// count is 0 or less or not below its size.
[[nodiscard]] std::map<std::string, base::Time> NewestEvidenceHarvestSeen(
    std::map<std::string, base::Time> seen, size_t count);
// The store inputs of the durable events, in their order.
[[nodiscard]] std::vector<store::EvidenceInput> EvidenceInputsFromLogEvents(
    const std::vector<logs::Event>& events);
// Ledger records as events "evidence-<id>", in the given order.
[[nodiscard]] std::vector<logs::Event> EvidenceEventsAsLogs(
    const std::vector<store::EvidenceEvent>& records);
// The current events and the ledger's historical observations, each key once (the current
// one first), newest first, at most `limit` (0 or less: 100, at most 1000).
[[nodiscard]] std::vector<logs::Event> MergeCurrentAndHistoricalEvidenceEvents(
    const std::vector<logs::Event>& current, const std::vector<logs::Event>& ledger, int64_t limit);

}  // namespace corvane::service
