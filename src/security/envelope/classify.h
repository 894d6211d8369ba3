// The classification rules that the envelope builders share: event families, the families
// and summaries of firewall and NAT rule counters, severity and status scores, base and
// per-family features, and the subject an observation is about. Pure; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "observability/metrics/rule_counter.h"

namespace corvane::envelope {

using Fields = std::map<std::string, std::string>;
using Features = std::map<std::string, double>;

// The family of an event or alert by twenty ordered rules over its trimmed, lower-cased
// source and kind and its summary; otherwise the kind in family form ("router.event" for a
// blank kind, "" when nothing of the kind survives the family form).
[[nodiscard]] std::string EventFamily(std::string_view source, std::string_view kind,
                                      std::string_view summary);
// The NAT family of a trimmed, lower-cased event kind; "nat.outbound" by default.
[[nodiscard]] std::string NatEventFamily(std::string_view kind);
// The family of a counter of the report's NAT list by its exact kind; "" for a kind that
// yields no envelope.
[[nodiscard]] std::string NatCounterFamily(std::string_view kind);
// The family of a counter of the report's firewall list; "" for an unknown one.
[[nodiscard]] std::string FirewallCounterFamily(const metrics::RuleCounter& counter);
// "firewall blocked 5 packets for drop-wan" and the NAT sentences, for a counter's target
// (its id, else its comment, else its kind).
[[nodiscard]] std::string FirewallCounterSummary(std::string_view family,
                                                 const metrics::RuleCounter& counter);
[[nodiscard]] std::string NatCounterSummary(std::string_view family,
                                            const metrics::RuleCounter& counter);

[[nodiscard]] double SeverityScore(std::string_view severity);
[[nodiscard]] double StatusScore(std::string_view status);
// Not blank and not one of the good words ("ok", "up", "active", ...).
[[nodiscard]] bool BadStatus(std::string_view status);
// Mentions blocking, denying, dropping or the WAN inbound policy.
[[nodiscard]] bool BlockedText(std::string_view text);
// The number a trimmed text reads as completely (decimal, or hexadecimal with a binary
// exponent); empty when it is none or out of range.
[[nodiscard]] std::optional<double> ParseNumeric(std::string_view text);
// The fields that turn into features ("packets", "bytes", "src_port", ...).
[[nodiscard]] bool SafeFeatureKey(std::string_view key);

// severity_score, field_count, source_<source> and field_<key> for numeric safe fields.
[[nodiscard]] Features BaseFeatures(std::string_view severity, std::string_view source,
                                    const Fields& fields);
// The flags of `family`, status_bad from a "status" field, and blocked_flow_count when the
// family and `text` read as blocked. `fields` may be null (counters have none).
void AddFamilyFeatures(Features& features, std::string_view family, const Fields* fields,
                       std::string_view text);

struct SubjectRef {
  std::string id;
  std::string type;
  bool operator==(const SubjectRef&) const = default;
};
// The subject of an observation from its fields by fourteen ordered rows ("mac:", "ip:",
// "flow:", ...); "<source or router>:<fallback id or event>" of type "router_event" when
// no field names one.
[[nodiscard]] SubjectRef SubjectFromFields(std::string_view source, std::string_view kind,
                                           const Fields& fields, std::string_view fallback_id);

}  // namespace corvane::envelope
