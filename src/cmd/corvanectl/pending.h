// The operation of the subcommand whose work is still to come: the evidence flush, which
// needs the service's evidence harvest. It takes its parsed flags and, until it is built,
// fails with kNotBuilt.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace corvane::corvanectl {

// "not available in this build"
extern const base::Error kNotBuilt;

struct EvidenceFlags {
  std::string data;
  int64_t limit = 0;
};

[[nodiscard]] base::Status FlushEvidence(const base::Context& ctx, const EvidenceFlags& flags);

}  // namespace corvane::corvanectl
