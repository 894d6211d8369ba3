/*
 * Answers both list requests with a fresh empty vector, without looking at the context.
 */
#include "router/service/core/empty_readers.h"

namespace corvane::service {

std::expected<std::vector<neighbors::Neighbor>, base::Error> EmptyNeighborReader::ListNeighbors(
    const base::Context& /*ctx*/) {
  return std::vector<neighbors::Neighbor>{};
}

std::expected<std::vector<routes::Rule>, base::Error> EmptyPolicyRuleReader::ListRules(
    const base::Context& /*ctx*/) {
  // Holds a value, not an error, even when the context has ended.
  return std::vector<routes::Rule>{};
}

}  // namespace corvane::service
