/*
 * Answers each evidence flush with the same shared error, reading neither context nor flags.
 */
#include "cmd/corvanectl/pending.h"

namespace corvane::corvanectl {

const base::Error kNotBuilt("not available in this build");

base::Status FlushEvidence(const base::Context& /*ctx*/, const EvidenceFlags& /*flags*/) {
  return std::unexpected(kNotBuilt);
}

}  // namespace corvane::corvanectl
