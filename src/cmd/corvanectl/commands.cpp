#include <ostream>

#include "base/flags/flags.h"
#include "base/format.h"
#include "cmd/corvanectl/cli.h"
#include "ids/suricata/rule_sources.h"
#include "router/maintenance/backup.h"
#include "router/maintenance/evidence.h"
#include "router/maintenance/restore.h"
#include "router/maintenance/support_bundle.h"
#include "router/setup/setup.h"

namespace corvane::corvanectl {

namespace {

constexpr std::string_view kDefaultDataPath = "/var/lib/vantel-router/router.db";
constexpr std::string_view kDefaultAPI = "http://127.0.0.1:8088";

std::string DefaultData() { return EnvOrDefault("VANTEL_ROUTER_DATA", kDefaultDataPath); }

// Parses `args`; on a flag error or a help request writes the problem (if any) and the
// flags to `err`. Returns false then, and the subcommand answers 2.
bool ParseFlags(flags::FlagSet& set, const Args& args, std::ostream& err) {
  const flags::FlagSet::Result parsed = set.Parse(args);
  switch (parsed.outcome) {
    case flags::FlagSet::Outcome::kOk:
      return true;
    case flags::FlagSet::Outcome::kHelp:
      err << set.Usage();
      return false;
    case flags::FlagSet::Outcome::kError:
      err << parsed.problem << "\n" << set.Usage();
      return false;
  }
  return false;
}

int Fail(std::ostream& err, std::string_view command, const base::Error& error) {
  err << base::Sprintf("%s failed: %v\n", command, error);
  return 1;
}

// The answer of an operation whose result is a record: its JSON, or its failure line.
template <typename T>
int Answer(std::ostream& out, std::ostream& err, std::string_view command,
           const std::expected<T, base::Error>& result) {
  if (!result) return Fail(err, command, result.error());
  return WriteJSON(out, err, *result);
}

}  // namespace

int RunSetup(const base::Context& ctx, const Args& args, std::ostream& out, std::ostream& err) {
  flags::FlagSet set("setup");
  setup::Options o;
  o.data_path = DefaultData();
  o.router_env_path = std::string(setup::kDefaultRouterEnvPath);
  o.lan_ip = "192.168.1.1";
  o.lan_prefix = 24;
  set.String(&o.data_path, "data", "SQLite data path");
  set.String(&o.router_env_path, "router-env", "corvane environment file to write");
  set.String(&o.wan, "wan", "WAN interface name; when empty setup detects or prompts");
  set.String(&o.lan, "lan", "LAN interface name; when empty setup detects or prompts");
  set.String(&o.lan_ip, "lan-ip", "LAN gateway IPv4 address, or CIDR such as 192.168.1.1/24");
  set.Int(&o.lan_prefix, "lan-prefix", "LAN subnet prefix length when -lan-ip has no CIDR");
  set.String(&o.admin_user, "admin-user",
             "management UI admin username; prompts with default admin when empty");
  set.String(&o.admin_password_file, "admin-password-file",
             "file containing management UI admin password");
  set.Bool(&o.no_lan_dhcp, "no-lan-dhcp", "do not enable the LAN DHCP server");
  set.Bool(&o.no_lan_ui, "no-lan-ui", "do not configure LAN HTTPS UI on port 443");
  set.Bool(&o.dry_run, "dry-run",
           "show generated setup without writing files or restarting services");
  set.Bool(&o.yes, "yes", "accept detected/default setup choices");
  set.Bool(&o.no_restart, "no-restart", "write config files but do not restart systemd services");
  if (!ParseFlags(set, args, err)) return 2;
  o.out = &out;
  o.err = &err;
  suricata::RuleSourceRefresher rule_sources;
  o.rule_sources = &rule_sources;
  const bool dry_run = o.dry_run;
  auto result = setup::Run(ctx, std::move(o));
  if (!result) return Fail(err, "setup", result.error());
  // A real run's output is the summary it printed; a dry run adds the JSON.
  return dry_run ? WriteJSON(out, err, *result) : 0;
}

int RunBackup(const base::Context& ctx, const Args& args, std::ostream& out, std::ostream& err) {
  flags::FlagSet set("backup");
  std::string data = DefaultData();
  std::string out_path;
  bool overwrite = false;
  set.String(&data, "data", "SQLite data path");
  set.String(&out_path, "out", "backup output .db path");
  set.Bool(&overwrite, "overwrite", "overwrite an existing backup and manifest");
  if (!ParseFlags(set, args, err)) return 2;
  return Answer(out, err, "backup",
                maintenance::BackupSQLite(ctx, data, out_path, overwrite, nullptr));
}

int RunInspectBackup(const base::Context& ctx, const Args& args, std::ostream& out,
                     std::ostream& err) {
  flags::FlagSet set("inspect-backup");
  std::string in;
  set.String(&in, "in", "backup .db path");
  if (!ParseFlags(set, args, err)) return 2;
  return Answer(out, err, "inspect-backup", maintenance::InspectBackup(ctx, in));
}

int RunRestore(const base::Context& ctx, const Args& args, std::ostream& out, std::ostream& err) {
  flags::FlagSet set("restore");
  std::string data = DefaultData();
  std::string in;
  bool confirm = false;
  set.String(&data, "data", "SQLite data path");
  set.String(&in, "in", "backup .db path");
  set.Bool(&confirm, "confirm-restore", "confirm replacement of the target SQLite database");
  if (!ParseFlags(set, args, err)) return 2;
  return Answer(out, err, "restore", maintenance::RestoreSQLite(ctx, data, in, confirm, nullptr));
}

int RunFactoryReset(const base::Context& ctx, const Args& args, std::ostream& out,
                    std::ostream& err) {
  flags::FlagSet set("factory-reset");
  std::string data = DefaultData();
  bool confirm = false;
  std::string actor = "corvanectl";
  set.String(&data, "data", "SQLite data path");
  set.Bool(&confirm, "confirm-factory-reset",
           "confirm factory reset of the target SQLite database");
  set.String(&actor, "actor", "audit actor for the reset initialization");
  if (!ParseFlags(set, args, err)) return 2;
  return Answer(out, err, "factory-reset",
                maintenance::FactoryReset(ctx, data, confirm, actor, nullptr));
}

int RunFlushEvidence(const base::Context& ctx, const Args& args, std::ostream& out,
                     std::ostream& err) {
  flags::FlagSet set("flush-evidence");
  std::string data = DefaultData();
  int64_t limit = 1000;
  set.String(&data, "data", "SQLite data path");
  set.Int(&limit, "limit", "maximum evidence events to harvest per source and return");
  if (!ParseFlags(set, args, err)) return 2;
  return Answer(out, err, "flush-evidence", maintenance::FlushEvidence(ctx, data, limit));
}

int RunVerifyEvidence(const base::Context& ctx, const Args& args, std::ostream& out,
                      std::ostream& err) {
  flags::FlagSet set("verify-evidence");
  std::string data = DefaultData();
  set.String(&data, "data", "SQLite data path");
  if (!ParseFlags(set, args, err)) return 2;
  auto verification = maintenance::VerifyEvidenceLedger(ctx, data);
  if (!verification) return Fail(err, "verify-evidence", verification.error());
  // A ledger that does not verify is reported in full, and answers 1.
  const int written = WriteJSON(out, err, *verification);
  return written != 0 || !verification->valid ? 1 : 0;
}

int RunSupportBundle(const base::Context& ctx, const Args& args, std::ostream& out,
                     std::ostream& err) {
  flags::FlagSet set("support-bundle");
  maintenance::SupportBundleOptions o;
  o.data_path = DefaultData();
  o.output_path = DefaultSupportBundlePath(base::Time::Now());
  o.api_url = EnvOrDefault("VANTEL_ROUTER_API", kDefaultAPI);
  o.auth_user = EnvOrDefault("VANTEL_ROUTER_AUTH_USER", "");
  o.auth_password_file = EnvOrDefault("VANTEL_ROUTER_AUTH_PASSWORD_FILE", "");
  set.String(&o.data_path, "data", "SQLite data path");
  set.String(&o.output_path, "out", "support bundle output .tar.gz path");
  set.String(&o.api_url, "api", "router API base URL; empty disables API collection");
  set.String(&o.auth_user, "auth-user", "router API Basic Auth username");
  set.String(&o.auth_password_file, "auth-password-file", "router API Basic Auth password file");
  set.Bool(&o.include_db_backup, "include-db-backup",
           "include a raw SQLite backup in the bundle; it is unmasked, so the bundle is then as "
           "sensitive as a backup");
  set.Bool(&o.overwrite, "overwrite", "overwrite an existing bundle");
  if (!ParseFlags(set, args, err)) return 2;
  return Answer(out, err, "support-bundle", maintenance::BuildSupportBundle(ctx, o));
}

}  // namespace corvane::corvanectl
