// The event stream's shared vocabulary: its limits, the identity hash of event ids, the
// collection time, the order and de-duplication key of events, and the events that stand
// for a source that could not be read. Pure functions, safe from any thread; collecting
// the stream is the service's (Observability::ListObservabilityEvents).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "observability/logs/event.h"

namespace corvane::service {

inline constexpr int kEventDefaultLimit = 100;
inline constexpr int kEventMaxLimit = 1000;
// The harvest run before each listing and the ledger entries merged into it.
inline constexpr int kEventListingHarvestLimit = 1000;
inline constexpr int kEventListingLedgerLimit = 1000;

// The "time_source" words that say where an event's `at` comes from.
inline constexpr std::string_view kTimeSourceCurrentState = "current_state";
inline constexpr std::string_view kTimeSourceFirstSeen = "device_observation.first_seen";
inline constexpr std::string_view kTimeSourceLastSeen = "device_observation.last_seen";
inline constexpr std::string_view kTimeSourceFinishedAt = "result.finished_at";
inline constexpr std::string_view kTimeSourceStartedAt = "result.started_at";
inline constexpr std::string_view kTimeSourceCreatedAt = "history.created_at";
inline constexpr std::string_view kTimeSourceFeedStatus = "feed_status.updated_at";
inline constexpr std::string_view kTimeSourceKernelLog = "kernel_log";
inline constexpr std::string_view kTimeSourceNSM = "suricata_eve_nsm";
inline constexpr std::string_view kTimeSourceHarvest = "runtime_evidence_harvest";

// 0 or less gives 100, above 1000 gives 1000.
[[nodiscard]] int ClampEventLimit(int64_t limit);

// 32-bit FNV-1a over the texts, each followed by one zero byte; no texts give the offset
// basis 2166136261.
[[nodiscard]] uint32_t FNVHashStrings(std::span<const std::string_view> texts);
[[nodiscard]] uint32_t FNVHashStrings(std::initializer_list<std::string_view> texts);
// 32-bit FNV-1a over the bytes alone.
[[nodiscard]] uint32_t FNVHashBytes(std::string_view bytes);
// The hash as 8 lower-case hex digits.
[[nodiscard]] std::string Hex8(uint32_t hash);

// The current time in UTC cut to the whole second: the time of every present-state event
// of one collection.
[[nodiscard]] base::Time StableCurrentFactTime(base::Time now);

// Newest first; the same instant (whatever the zones) by id in byte order; equal events
// keep their order.
void SortObservabilityEventsDescending(std::vector<logs::Event>& events);

// Source, NUL, kind, NUL and the identity (the trimmed "event_id" field, else the trimmed
// id); without an identity the UTC time and the summary take its place; empty when the
// summary is empty too.
[[nodiscard]] std::string ObservabilityEventDedupeKey(const logs::Event& event);

// An error's text as the stream shows it: cleaned like every audit text; empty for none.
[[nodiscard]] std::string EventErrorText(const base::Error* err);

// The one event in place of a log source that could not be read: "runtime-evidence-<kind>",
// a warning at `now`, "time_source" "runtime_evidence_harvest" and the cleaned "error".
[[nodiscard]] logs::Event RuntimeEvidenceVisibilityEvent(std::string_view source,
                                                         std::string_view kind,
                                                         std::string_view summary,
                                                         const base::Error* err, base::Time now);

// "intrusion-gate-runtime-degraded": the router's or the gateways' addresses could not be
// read while intrusion detection is on.
[[nodiscard]] logs::Event IntrusionGateRuntimeEvent(const base::Error& err, base::Time now);

}  // namespace corvane::service
