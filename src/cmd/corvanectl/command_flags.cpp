/*
 * Declares the flags of each subcommand, works out their default values and keeps the table that
 * describes them. A declare function writes its defaults into a record first and then binds the
 * flags to the record's fields, so parsing changes just the fields whose flags were given. The
 * subcommands call these functions with defaults read from the environment, while the table calls
 * the same functions on a temporary record to list the flags without parsing anything. No changing
 * state is shared: defaults are built afresh on each call and the table is constant.
 */
#include "cmd/corvanectl/command_flags.h"

#include <cstdlib>

#include "base/text.h"
#include "router/maintenance/paths.h"
#include "router/maintenance/support_bundle.h"
#include "router/setup/setup.h"

namespace corvane::corvanectl {
namespace {

// Both sets of defaults take the address from here, so the manual and a run without the variable
// agree.
constexpr std::string_view kDefaultAPI = "http://127.0.0.1:8088";

// The flags of a subcommand declared on a set of its own, bound to a record that lives as
// long as the call.
template <typename Record, void (*Declare)(flags::FlagSet&, Record&, const CommandDefaults&)>
std::vector<flags::FlagSet::Description> DescribeWith(const CommandDefaults& d) {
  // Taking the declare function as a template argument turns each use into a plain function with
  // the signature CommandInfo::describe expects, although the record types differ. That is also
  // what allows the table below to be constexpr. The record must stay alive while the set is used,
  // because the set points into it.
  Record record;
  flags::FlagSet set("describe");
  Declare(set, record, d);
  return set.Describe();
}

// Each row must pair a declare function with its own record type, or the template does not
// compile. The name is repeated in the flag set that the subcommand builds for itself, and the two
// must match because the usage heading is compared with the name given here. A new subcommand
// needs a row here as well as its declare function.
constexpr CommandInfo kCommands[] = {
    {"setup",
     "sets the host up as the router: picks the WAN and LAN ports, stores the first "
     "configuration and the administrator, writes the daemon's environment file, takes the "
     "host's network over from NetworkManager, enables and restarts vantel-corvane.service and "
     "waits until the router answers",
     DescribeWith<setup::Options, DeclareSetupFlags>},
    {"backup", "copies the database while the daemon runs, with a JSON manifest beside the copy",
     DescribeWith<BackupFlags, DeclareBackupFlags>},
    {"inspect-backup", "checks a backup against its manifest and summarises its configuration",
     DescribeWith<InspectBackupFlags, DeclareInspectBackupFlags>},
    {"restore",
     "replaces the database with a backup while the daemon runs, the old files moved to an "
     "archive directory",
     DescribeWith<RestoreFlags, DeclareRestoreFlags>},
    {"factory-reset",
     "replaces the database with one holding the default configuration, the old files moved to "
     "an archive directory",
     DescribeWith<FactoryResetFlags, DeclareFactoryResetFlags>},
    {"flush-evidence", "harvests the pending evidence events into the ledger and reports them",
     DescribeWith<FlushEvidenceFlags, DeclareFlushEvidenceFlags>},
    {"verify-evidence",
     "verifies the evidence ledger's hash chain and exits with status 1 when it does not hold",
     DescribeWith<VerifyEvidenceFlags, DeclareVerifyEvidenceFlags>},
    {"support-bundle",
     "writes a gzip-compressed tar archive of the host's state, the daemon's read-only API views "
     "and the configuration, its secrets masked",
     DescribeWith<maintenance::SupportBundleOptions, DeclareSupportBundleFlags>},
};

}  // namespace

// A const at namespace scope is normally private to its source file. The extern declaration in the
// header is what makes this one visible to others, so that header has to stay included here.
// Whoever prints the text adds the final newline.
const std::string_view kUsage =
    "usage:\n"
    "  corvanectl backup -data /var/lib/vantel-router/router.db -out "
    "/var/lib/vantel-router/backups/router-backup.db\n"
    "  corvanectl inspect-backup -in /var/lib/vantel-router/backups/router-backup.db\n"
    "  corvanectl restore -data /var/lib/vantel-router/router.db -in "
    "/var/lib/vantel-router/backups/router-backup.db -confirm-restore\n"
    "  corvanectl factory-reset -data /var/lib/vantel-router/router.db -confirm-factory-reset\n"
    "  corvanectl setup [-wan eth0] [-lan eth1] [-lan-ip 192.168.1.1] [-lan-prefix 24] "
    "[-admin-user admin]\n"
    "  corvanectl flush-evidence [-data /var/lib/vantel-router/router.db] [-limit 5000]\n"
    "  corvanectl verify-evidence [-data /var/lib/vantel-router/router.db]\n"
    "  corvanectl support-bundle [-out "
    "/var/lib/vantel-router/backups/vantel-router-support.tar.gz] [-include-db-backup]";

std::string EnvOrDefault(std::string_view name, std::string_view fallback) {
  // The name is copied into a string because getenv needs a terminated string and a string_view
  // need not be one. The copy may vanish after this statement, since the returned pointer refers
  // to the environment and not to the name.
  const char* value = std::getenv(std::string(name).c_str());
  // An unset variable becomes an empty view, so unset and blank take the same branch below. For "
  // /x.db  " the view covers just "/x.db" and still points into the environment, which is why the
  // result is returned as a string of its own.
  const std::string_view trimmed = value == nullptr ? "" : base::TrimSpace(value);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

// The stamp has a resolution of one second, so two calls within the same second give the same
// path.
std::string DefaultSupportBundlePath(base::Time now) {
  return "/var/lib/vantel-router/backups/vantel-router-support-" + maintenance::UTCStamp(now) +
         ".tar.gz";
}

CommandDefaults EnvironmentDefaults(base::Time now) {
  return {.data = EnvOrDefault("VANTEL_ROUTER_DATA", setup::kDefaultDataPath),
          .api = EnvOrDefault("VANTEL_ROUTER_API", kDefaultAPI),
          .auth_user = EnvOrDefault("VANTEL_ROUTER_AUTH_USER", ""),
          .auth_password_file = EnvOrDefault("VANTEL_ROUTER_AUTH_PASSWORD_FILE", ""),
          .support_bundle_out = DefaultSupportBundlePath(now)};
}

// Nothing here reads the environment or the clock, so the manual comes out the same wherever it is
// built.
CommandDefaults DocumentedDefaults() {
  return {.data = std::string(setup::kDefaultDataPath),
          .api = std::string(kDefaultAPI),
          .auth_user = "",
          .auth_password_file = "",
          .support_bundle_out =
              "/var/lib/vantel-router/backups/vantel-router-support-YYYYMMDDTHHMMSSZ.tar.gz"};
}

// The fields not assigned here, such as the interface names and the switches, keep the initial
// values that setup::Options gives them.
void DeclareSetupFlags(flags::FlagSet& set, setup::Options& o, const CommandDefaults& d) {
  o.data_path = d.data;
  o.router_env_path = std::string(setup::kDefaultRouterEnvPath);
  o.lan_ip = "192.168.1.1";
  o.lan_prefix = 24;
  // No default is passed along with a flag: the value already in the field plays that part, so the
  // assignments above have to come first.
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
}

void DeclareBackupFlags(flags::FlagSet& set, BackupFlags& f, const CommandDefaults& d) {
  f.data = d.data;
  set.String(&f.data, "data", "SQLite data path");
  // The output has no default and may stay empty here. The parser accepts that, and the backup
  // itself then refuses with status 1.
  set.String(&f.out, "out", "backup output .db path");
  set.Bool(&f.overwrite, "overwrite", "overwrite an existing backup and manifest");
}

// The defaults are not used, but the parameter must stay so that the function fits the template
// that builds the table.
void DeclareInspectBackupFlags(flags::FlagSet& set, InspectBackupFlags& f,
                               const CommandDefaults& /*d*/) {
  set.String(&f.in, "in", "backup .db path");
}

void DeclareRestoreFlags(flags::FlagSet& set, RestoreFlags& f, const CommandDefaults& d) {
  f.data = d.data;
  set.String(&f.data, "data", "SQLite data path");
  set.String(&f.in, "in", "backup .db path");
  // The switch starts as false from the record, so leaving it out reaches the restore as a refusal
  // and not as a flag error.
  set.Bool(&f.confirm, "confirm-restore", "confirm replacement of the target SQLite database");
}

void DeclareFactoryResetFlags(flags::FlagSet& set, FactoryResetFlags& f, const CommandDefaults& d) {
  f.data = d.data;
  // The actor gets a default because the record's own value is empty. A caller can replace it with
  // -actor.
  f.actor = "corvanectl";
  set.String(&f.data, "data", "SQLite data path");
  set.Bool(&f.confirm, "confirm-factory-reset",
           "confirm factory reset of the target SQLite database");
  set.String(&f.actor, "actor", "audit actor for the reset initialization");
}

void DeclareFlushEvidenceFlags(flags::FlagSet& set, FlushEvidenceFlags& f,
                               const CommandDefaults& d) {
  f.data = d.data;
  // This replaces the record's initial 0, which the flush would take as a request for 100 events.
  f.limit = 1000;
  set.String(&f.data, "data", "SQLite data path");
  set.Int(&f.limit, "limit", "maximum evidence events to harvest per source and return");
}

void DeclareVerifyEvidenceFlags(flags::FlagSet& set, VerifyEvidenceFlags& f,
                                const CommandDefaults& d) {
  f.data = d.data;
  set.String(&f.data, "data", "SQLite data path");
}

// The five values come from the defaults for this run, whereas the two switches keep the values
// the options record starts with.
void DeclareSupportBundleFlags(flags::FlagSet& set, maintenance::SupportBundleOptions& o,
                               const CommandDefaults& d) {
  o.data_path = d.data;
  o.output_path = d.support_bundle_out;
  o.api_url = d.api;
  o.auth_user = d.auth_user;
  o.auth_password_file = d.auth_password_file;
  set.String(&o.data_path, "data", "SQLite data path");
  set.String(&o.output_path, "out", "support bundle output .tar.gz path");
  set.String(&o.api_url, "api", "router API base URL; empty disables API collection");
  set.String(&o.auth_user, "auth-user", "router API Basic Auth username");
  set.String(&o.auth_password_file, "auth-password-file", "router API Basic Auth password file");
  set.Bool(&o.include_db_backup, "include-db-backup",
           "include a raw SQLite backup in the bundle; it is unmasked, so the bundle is then as "
           "sensitive as a backup");
  set.Bool(&o.overwrite, "overwrite", "overwrite an existing bundle");
}

// The table has static storage, so the span stays valid for the life of the program.
std::span<const CommandInfo> Commands() { return kCommands; }

}  // namespace corvane::corvanectl
