#include "cmd/corvanectl/pending.h"

namespace corvane::corvanectl {

const base::Error kNotBuilt("not available in this build");

base::Status Setup(const base::Context& /*ctx*/, const SetupFlags& /*flags*/) {
  return std::unexpected(kNotBuilt);
}

base::Status SupportBundle(const base::Context& /*ctx*/, const SupportBundleFlags& /*flags*/) {
  return std::unexpected(kNotBuilt);
}

base::Status FlushEvidence(const base::Context& /*ctx*/, const EvidenceFlags& /*flags*/) {
  return std::unexpected(kNotBuilt);
}

base::Status VerifyEvidence(const base::Context& /*ctx*/, const EvidenceFlags& /*flags*/) {
  return std::unexpected(kNotBuilt);
}

}  // namespace corvane::corvanectl
