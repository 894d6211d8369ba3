// The target normalisation the gate's evaluation and its tests share: a rule's target
// classified and turned into its one enforcement operation, or the reason it cannot be.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "router/protection/gate.h"
#include "world/fact.h"

namespace corvane::protection::detail {

struct Target {
  std::string kind;      // after classification: a prefix rule is "block_ip" or "block_cidr"
  std::string target;    // canonical text
  std::string set_name;  // the firewall set of an address target, else empty
  Operation operation;
  world::Subject subject;
};

// `rule.kind` is already normalised. Errors read as the gate's reasons: "IP target is
// required", "domain target contains an invalid label", "unsupported protection rule kind
// \"x\"", ...
[[nodiscard]] std::expected<Target, base::Error> NormalizeTarget(const Rule& rule);

// Trimmed, lower-cased, one trailing "." dropped, then checked as a plain domain name.
[[nodiscard]] std::expected<std::string, base::Error> NormalizeDomain(std::string_view text);

}  // namespace corvane::protection::detail
