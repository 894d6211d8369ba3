// The operations of the subcommands whose work is still to come: setup, the support
// bundle and the evidence commands. Each takes its parsed flags and, until it is built,
// fails with kNotBuilt.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace corvane::corvanectl {

// "not available in this build"
extern const base::Error kNotBuilt;

struct SetupFlags {
  std::string data;
  std::string router_env;
  std::string wan;
  std::string lan;
  std::string lan_ip;
  int64_t lan_prefix = 0;
  std::string admin_user;
  std::string admin_password_file;
  bool no_lan_dhcp = false;
  bool no_lan_ui = false;
  bool dry_run = false;
  bool yes = false;
  bool no_restart = false;
};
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

[[nodiscard]] base::Status Setup(const base::Context& ctx, const SetupFlags& flags);
[[nodiscard]] base::Status SupportBundle(const base::Context& ctx, const SupportBundleFlags& flags);
[[nodiscard]] base::Status FlushEvidence(const base::Context& ctx, const EvidenceFlags& flags);
[[nodiscard]] base::Status VerifyEvidence(const base::Context& ctx, const EvidenceFlags& flags);

}  // namespace corvane::corvanectl
