// The control tool's subcommands and their flags, declared once: the command line parses
// with these declarations, and the manual page (cmd/manpages) is written from them, so that
// neither can tell of a flag, help text or default that the other lacks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/flags.h"
#include "base/time.h"

namespace corvane::setup {
struct Options;
}
namespace corvane::maintenance {
struct SupportBundleOptions;
}

namespace corvane::corvanectl {

// The usage text: nine lines, no final newline.
extern const std::string_view kUsage;

// The variable's value trimmed of white space, or `fallback` when that leaves nothing.
[[nodiscard]] std::string EnvOrDefault(std::string_view name, std::string_view fallback);

// "/var/lib/vantel-router/backups/vantel-router-support-<stamp>.tar.gz" for `now` in UTC.
[[nodiscard]] std::string DefaultSupportBundlePath(base::Time now);

// What the flags default to when none is given.
struct CommandDefaults {
  std::string data;                // -data of every subcommand that has it
  std::string api;                 // support-bundle's -api
  std::string auth_user;           // support-bundle's -auth-user
  std::string auth_password_file;  // support-bundle's -auth-password-file
  std::string support_bundle_out;  // support-bundle's -out
};

// The defaults of a run: this process's VANTEL_ROUTER_DATA, VANTEL_ROUTER_API,
// VANTEL_ROUTER_AUTH_USER and VANTEL_ROUTER_AUTH_PASSWORD_FILE (trimmed; blank counts as
// unset), else the built-in ones, and the support bundle named for `now`.
[[nodiscard]] CommandDefaults EnvironmentDefaults(base::Time now);
// The built-in defaults, as the manual gives them: no environment, and the support bundle's
// time stamp written as its pattern, YYYYMMDDTHHMMSSZ.
[[nodiscard]] CommandDefaults DocumentedDefaults();

// The flags of the subcommands whose values are their own.
struct BackupFlags {
  std::string data;
  std::string out;
  bool overwrite = false;
};
struct InspectBackupFlags {
  std::string in;
};
struct RestoreFlags {
  std::string data;
  std::string in;
  bool confirm = false;
};
struct FactoryResetFlags {
  std::string data;
  bool confirm = false;
  std::string actor;
};
struct FlushEvidenceFlags {
  std::string data;
  int64_t limit = 0;
};
struct VerifyEvidenceFlags {
  std::string data;
};

// Each sets the subcommand's defaults in its record and declares its flags on `set`, bound
// to the record, in the order `-h` lists them.
void DeclareSetupFlags(flags::FlagSet& set, setup::Options& o, const CommandDefaults& d);
void DeclareBackupFlags(flags::FlagSet& set, BackupFlags& f, const CommandDefaults& d);
void DeclareInspectBackupFlags(flags::FlagSet& set, InspectBackupFlags& f,
                               const CommandDefaults& d);
void DeclareRestoreFlags(flags::FlagSet& set, RestoreFlags& f, const CommandDefaults& d);
void DeclareFactoryResetFlags(flags::FlagSet& set, FactoryResetFlags& f, const CommandDefaults& d);
void DeclareFlushEvidenceFlags(flags::FlagSet& set, FlushEvidenceFlags& f,
                               const CommandDefaults& d);
void DeclareVerifyEvidenceFlags(flags::FlagSet& set, VerifyEvidenceFlags& f,
                                const CommandDefaults& d);
void DeclareSupportBundleFlags(flags::FlagSet& set, maintenance::SupportBundleOptions& o,
                               const CommandDefaults& d);

// One subcommand: its name, what it does (one lower-case sentence for the manual), and its
// flags as `corvanectl NAME -h` lists them with the given defaults.
struct CommandInfo {
  std::string_view name;
  std::string_view summary;
  std::vector<flags::FlagSet::Description> (*describe)(const CommandDefaults& d);
};

// The eight subcommands, in the order the command line looks them up.
[[nodiscard]] std::span<const CommandInfo> Commands();

}  // namespace corvane::corvanectl
