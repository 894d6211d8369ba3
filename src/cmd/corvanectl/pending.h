// The operations of the subcommands whose work is still to come: the support bundle and
// the evidence commands. Each takes its parsed flags and, until it is built,
// fails with kNotBuilt.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace corvane::corvanectl {

// "not available in this build"
extern const base::Error kNotBuilt;

struct SupportBundleFlags {
  std::string data;
  std::string out;
  std::string api;
  std::string auth_user;
  std::string auth_password_file;
  bool include_db_backup = false;
  bool overwrite = false;
};
struct EvidenceFlags {
  std::string data;
  int64_t limit = 0;  // flush only
};

[[nodiscard]] base::Status SupportBundle(const base::Context& ctx, const SupportBundleFlags& flags);
[[nodiscard]] base::Status FlushEvidence(const base::Context& ctx, const EvidenceFlags& flags);
[[nodiscard]] base::Status VerifyEvidence(const base::Context& ctx, const EvidenceFlags& flags);

}  // namespace corvane::corvanectl
