/*
 * Supplies what the event builders and the stream have in common: limits, stable ids, ordering,
 * dedupe keys and the warnings about degraded visibility. Ids come from a 32-bit FNV hash of an
 * event's content written as eight hex digits, so equal content leads to equal ids. Events are
 * then sorted newest first and told apart by a key of source, kind and identity. The functions
 * keep no state between calls.
 */
#include "router/service/observability/event_stream.h"

#include <algorithm>

#include "base/text.h"
#include "router/service/audit/summaries.h"

namespace corvane::service {
namespace {

constexpr uint32_t kFNVOffset = 2166136261U;
constexpr uint32_t kFNVPrime = 16777619U;

// This is FNV-1a: XOR first, then multiply, with overflow wrapping modulo 2^32. The cast to
// unsigned char stops bytes from 0x80 up being sign-extended, which would alter the hash.
uint32_t FNVAdd(uint32_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kFNVPrime;
  }
  return hash;
}

// The text's bytes and its terminating zero byte.
uint32_t FNVAddStrings(uint32_t hash, std::string_view text) {
  // The zero byte keeps {"ab", "c"} and {"a", "bc"} apart. Its length is given explicitly because
  // a view made from the bare literal would be empty.
  return FNVAdd(FNVAdd(hash, text), std::string_view("\0", 1));
}

}  // namespace

// Compares in 64 bits before narrowing, so a huge request becomes the maximum instead of wrapping.
int ClampEventLimit(int64_t limit) {
  if (limit <= 0) return kEventDefaultLimit;
  if (limit > kEventMaxLimit) return kEventMaxLimit;
  return static_cast<int>(limit);
}

uint32_t FNVHashStrings(std::span<const std::string_view> texts) {
  uint32_t hash = kFNVOffset;
  for (std::string_view text : texts) hash = FNVAddStrings(hash, text);
  return hash;
}

uint32_t FNVHashStrings(std::initializer_list<std::string_view> texts) {
  return FNVHashStrings(std::span<const std::string_view>(texts.begin(), texts.size()));
}

// Adds no terminating byte, so its result isn't interchangeable with FNVHashStrings on the same
// text.
uint32_t FNVHashBytes(std::string_view bytes) { return FNVAdd(kFNVOffset, bytes); }

std::string Hex8(uint32_t hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(8, '0');
  // Fills from the right, lowest four bits first, and keeps leading zeros: 0x2a gives "0000002a".
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[hash & 0xFU];
    hash >>= 4U;
  }
  return out;
}

// Cuts to the whole second, so facts read at 10:00:05.2 and 10:00:05.9 carry the same time.
base::Time StableCurrentFactTime(base::Time now) {
  return now.UTC().Truncate(std::chrono::seconds(1));
}

void SortObservabilityEventsDescending(std::vector<logs::Event>& events) {
  std::stable_sort(events.begin(), events.end(), [](const logs::Event& a, const logs::Event& b) {
    // Events of the same instant are ordered by ascending id, which makes the result independent
    // of the order in which sources were read.
    if (!a.at.Equal(b.at)) return a.at.After(b.at);
    return a.id < b.id;
  });
}

// An event_id field takes precedence over the event's own id. Without either, time and summary
// stand in; if the summary is empty too, the empty result means there is no key.
std::string ObservabilityEventDedupeKey(const logs::Event& event) {
  std::string identity;
  if (auto it = event.fields.find("event_id"); it != event.fields.end()) {
    identity = base::TrimSpace(it->second);
  }
  if (identity.empty()) identity = base::TrimSpace(event.id);
  std::string key = event.source;
  key.push_back('\0');
  key += event.kind;
  key.push_back('\0');
  if (!identity.empty()) return key + identity;
  if (event.summary.empty()) return "";
  key += base::FormatRFC3339Nano(event.at.UTC());
  key.push_back('\0');
  return key + event.summary;
}

std::string EventErrorText(const base::Error* err) {
  if (err == nullptr) return "";
  return NormalizeMutationReason(err->Text());
}

// The id depends on the kind alone, so repeated reports of one kind share it. A null error leaves
// out the error field.
logs::Event RuntimeEvidenceVisibilityEvent(std::string_view source, std::string_view kind,
                                           std::string_view summary, const base::Error* err,
                                           base::Time now) {
  logs::Event event{.id = "runtime-evidence-" + std::string(kind),
                    .at = now,
                    .source = std::string(source),
                    .kind = std::string(kind),
                    .severity = std::string(logs::kSeverityWarning),
                    .summary = std::string(summary),
                    .fields = {{"time_source", std::string(kTimeSourceHarvest)}}};
  if (err != nullptr) event.fields["error"] = EventErrorText(err);
  return event;
}

logs::Event IntrusionGateRuntimeEvent(const base::Error& err, base::Time now) {
  return logs::Event{.id = "intrusion-gate-runtime-degraded",
                     .at = now,
                     .source = "intrusion",
                     .kind = "intrusion.gate.visibility_degraded",
                     .severity = std::string(logs::kSeverityWarning),
                     .summary = "intrusion gate runtime visibility is degraded",
                     .fields = {{"time_source", std::string(kTimeSourceCurrentState)},
                                {"error", EventErrorText(&err)}}};
}

}  // namespace corvane::service
