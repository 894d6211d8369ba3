// The protection gate: decides whether a requested protective action (block an address or
// prefix, block a domain, quarantine a device) may be enforced at once without a person's
// approval. Pure: it keeps no state, touches no host and never fails; every problem is a
// decision with a reason. Enforcing the accepted operations is the caller's.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"
#include "world/fact.h"

namespace corvane::protection {

inline constexpr std::string_view kStatusAccepted = "accepted";
inline constexpr std::string_view kStatusHeld = "held";
inline constexpr std::string_view kStatusRejected = "rejected";

inline constexpr std::string_view kKindBlockIP = "block_ip";
inline constexpr std::string_view kKindBlockCIDR = "block_cidr";
inline constexpr std::string_view kKindBlockDomain = "block_domain";
inline constexpr std::string_view kKindQuarantineDevice = "quarantine_device";

// The firewall sets an accepted address block goes into, by family.
inline constexpr std::string_view kBlockSetV4 = "protection_block_v4";
inline constexpr std::string_view kBlockSetV6 = "protection_block_v6";

inline constexpr std::string_view kPlaneNftables = "nftables";
inline constexpr std::string_view kActionAddElement = "add_element";

// The request. Every text is normalised on entry (see Evaluate).
struct Rule {
  std::string id;          // derived when empty
  std::string kind;        // kKindBlockIP, kKindBlockCIDR, kKindBlockDomain, kKindQuarantineDevice
  std::string target;      // the address or prefix, the domain, or the device identifier
  std::string source;      // who asks: "intrusion", "operator", ...
  std::string source_ref;  // the record that caused the request (an intrusion alert's key)
  std::string reason;
  double confidence = 0;
  std::vector<std::string> evidence;  // references; lower-cased, "-" as "_"
  std::string authority;              // world authority word; "suggest" otherwise
  base::Time requested_at;            // zero: the evaluation time
  std::optional<base::Time> expires_at;

  bool operator==(const Rule&) const = default;
};

// What governs automatic enforcement.
struct Policy {
  bool enabled = false;
  bool allow_narrow_autonomous = false;
  double min_confidence = 0;                // 0 or less: 0.95
  std::chrono::nanoseconds default_ttl{0};  // 0 or less: 1 h
  std::chrono::nanoseconds max_ttl{0};      // 0 or less: 24 h
  bool require_evidence = false;            // evidence or a source reference needed
  std::vector<std::string> trusted_sources;
  std::vector<std::string> allowed_kinds;
};

// One enforcement step.
struct Operation {
  std::string plane;   // "nftables", "dns" or "device"
  std::string action;  // "add_element", "block_domain" or "quarantine"
  std::string set;
  std::vector<std::string> elements;
  std::string value;
  std::optional<base::Time> expires_at;

  bool operator==(const Operation&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("plane", &Operation::plane),
                      F("action", &Operation::action),
                      F("set", &Operation::set, kOmitEmpty),
                      F("elements", &Operation::elements, kOmitEmpty),
                      F("value", &Operation::value, kOmitEmpty),
                      F("expires_at", &Operation::expires_at, kOmitEmpty)};
  }
};

struct Decision {
  std::string id;
  std::string status;     // kStatusAccepted, kStatusHeld or kStatusRejected
  std::string authority;  // "apply_narrow_autonomous" when accepted, else "request_approval"
  std::string reason;
  Rule rule;                          // the normalised rule
  std::vector<Operation> operations;  // exactly one when accepted, else none
  std::string audit_summary;          // "protection gate <status> <target> from <source>: ..."
  world::Fact fact;                   // the decision as a normalised world fact

  bool operator==(const Decision&) const = default;
};

// The decision on `rule` under `policy` at `now`. A held decision waits for a person's
// approval; a rejected one cannot be enforced as asked (a bad target, an expiry already
// passed). An accepted operation always carries an expiry: now + the default lifetime when
// the rule has none, at most now + the longest lifetime. The same inputs give the same
// identifiers. Safe to call from any thread.
[[nodiscard]] Decision Evaluate(base::Time now, const Rule& rule, const Policy& policy);

}  // namespace corvane::protection
