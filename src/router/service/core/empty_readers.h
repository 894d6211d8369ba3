// The readers that stand in when the service was built without a neighbour or policy-rule
// reader: they list nothing and never fail.
#pragma once

#include <expected>
#include <vector>

#include "devices/neighbors/neighbors.h"
#include "network/routes/routes.h"

namespace corvane::service {

// An empty list, written [].
class EmptyNeighborReader final : public neighbors::Reader {
 public:
  [[nodiscard]] std::expected<std::vector<neighbors::Neighbor>, base::Error> ListNeighbors(
      const base::Context& ctx) override;
};

// No rules. The interface has no absent list, so a caller that writes "no rules" as null
// tells this reader apart by its type.
class EmptyPolicyRuleReader final : public routes::RuleReader {
 public:
  [[nodiscard]] std::expected<std::vector<routes::Rule>, base::Error> ListRules(
      const base::Context& ctx) override;
};

}  // namespace corvane::service
