// Re-verification of the evidence ledger in the daemon's database, from the control tool.
#pragma once

#include <string_view>

#include "base/context.h"
#include "router/maintenance/paths.h"
#include "router/store/evidence.h"

namespace corvane::maintenance {

// Opens the store at `data_path` as the daemon does (a missing database is created empty,
// and then verifies as an empty, valid ledger), walks the whole ledger and closes the store
// on every path. A ledger that does not verify is a result with `valid` false, not an
// error; errors are those of opening and reading.
[[nodiscard]] Result<store::EvidenceVerification> VerifyEvidenceLedger(const base::Context& ctx,
                                                                       std::string_view data_path);

}  // namespace corvane::maintenance
