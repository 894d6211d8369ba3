// The first configuration, the administrator account and their storage.
#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <ostream>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "config/default.h"
#include "config/normalize.h"
#include "ids/intrusion/interfaces.h"
#include "router/authn/password.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/records.h"
#include "router/service/service.h"
#include "router/setup/detail/join.h"
#include "router/setup/steps.h"
#include "router/store/audit.h"
#include "router/store/sqlite_store.h"
#include "router/validate/validate.h"

namespace corvane::setup {

namespace {

// Recorded as the actor both for the account creation and for the audit entry of the stored
// configuration.
constexpr std::string_view kActor = "corvanectl";

// Reads until a read returns zero bytes, the end of the file, so the size need not be known
// beforehand and short reads do no harm.
std::expected<std::string, base::Error> ReadWholeFile(const std::string& path) {
  auto file = base::File::Open(path, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  std::string text;
  char chunk[4096];
  for (;;) {
    auto n = file->Read(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return text;
    text.append(chunk, *n);
  }
}

// Removes every trailing CR and LF, so "secret\r\n" becomes "secret". Trailing spaces stay, as
// they count as part of the password.
std::string StripLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// Goes through the accounts service, so the trial store and the real one apply the same rules. The
// service lives only inside this call, so the caller may close the store afterwards.
base::Status CreateAdministrator(const base::Context& ctx, store::ConfigStore& store,
                                 const AdminCredential& credential) {
  std::unique_ptr<service::Service> svc = service::NewWithRuntime(store, {});
  service::AuthUserCreateInput input;
  input.username = credential.username;
  input.role = "administrator";
  input.password = credential.password;
  auto created = svc->accounts().CreateLocalUser(ctx, kActor, input);
  if (!created) return std::unexpected(created.error());
  return {};
}

// The interactive password: asked until the policy accepts it and the confirmation matches.
std::expected<std::string, base::Error> AskPassword(Prompter& prompt, std::string_view username) {
  prompt.out() << base::Sprintf(
      "Management UI password policy: use at least %d characters, avoid common passwords, and "
      "do not include the username.\n",
      authn::kPasswordMinRunes);
  const std::string label =
      base::Sprintf("Management UI password (min %d characters)", authn::kPasswordMinRunes);
  // Left only by a confirmed password or a failed prompt. The policy is checked before the
  // confirmation, so a rejected password is not typed twice, and a mismatch starts again from the
  // first question.
  for (;;) {
    auto password = prompt.Password(label);
    if (!password) return password;
    if (auto ok = authn::ValidatePassword(username, *password); !ok) {
      prompt.out() << base::Sprintf("Password was rejected: %v\n", ok.error());
      continue;
    }
    auto confirm = prompt.Password("Confirm management UI password");
    if (!confirm) return confirm;
    if (*confirm == *password) return password;
    prompt.out() << "Passwords did not match. Try again.\n";
  }
}

}  // namespace

config::Config RouterConfig(const FirstConfigInput& input) {
  config::Config cfg = config::Default();
  // A loopback address, so this listener is reachable only from the router itself.
  cfg.system.management_listen = "127.0.0.1:8088";
  cfg.services.ntp.enabled = false;

  config::NetworkConfig lan;
  lan.id = "lan";
  lan.interface.name = input.lan;
  lan.interface.role = "lan";
  lan.interface.mode = "static";
  // The interface address keeps its host part along with the length, while the network's cidr
  // takes the subnet.
  lan.interface.address = input.lan_address.WithLength();
  lan.cidr = input.lan_address.Subnet();
  lan.dhcp.enabled = input.dhcp;
  // With DHCP off the range is not read, so the input may leave it unfilled.
  if (input.dhcp) {
    lan.dhcp.range_start = input.range.first;
    lan.dhcp.range_end = input.range.last;
  }
  // The router's own address without the length, set even when DHCP is off.
  lan.dhcp.dns_server = input.lan_address.address;

  config::NetworkConfig wan;
  wan.id = "wan";
  wan.interface.name = input.wan;
  wan.interface.role = "wan";
  wan.interface.mode = "dhcp";
  // The WAN gets its address by DHCP, so no narrower network is known here and the entry covers
  // all of IPv4.
  wan.cidr = "0.0.0.0/0";
  cfg.networks = {std::move(lan), std::move(wan)};

  config::OutboundNATRule nat;
  nat.id = "nat-lan-to-wan";
  // "lan" and "wan" in this rule are the network ids set above, not interface names such as eth0.
  // Renaming an id means changing it here too.
  nat.source = "lan";
  nat.interface = "wan";
  nat.mode = "masquerade";
  cfg.nat.outbound = {std::move(nat)};
  return config::Normalize(std::move(cfg));
}

// Reports all validation errors at once: errors "a" and "b" end the message with "a; b".
base::Status ValidateGeneratedConfig(const config::Config& config) {
  const validate::Result result = validate::Config(config);
  if (result.valid) return {};
  return std::unexpected(
      base::Errorf("generated router config is invalid: %s", detail::Join(result.errors, "; ")));
}

// The password comes from the option, then the file, then the prompt, and each source is tried
// only while the password is still empty. An empty file therefore leads on to the prompt, or to
// the error when yes is set.
std::expected<AdminCredential, base::Error> ResolveAdminCredential(const base::Context& ctx,
                                                                   Prompter& prompt,
                                                                   const Options& options) {
  AdminCredential credential;
  // A name made of blanks counts as not given and leads to the question.
  credential.username = std::string(base::TrimSpace(options.admin_user));
  if (credential.username.empty()) {
    auto name = prompt.Ask("Management UI admin username", "admin");
    if (!name) return std::unexpected(name.error());
    credential.username = *name;
  }
  credential.password = options.admin_password;
  if (credential.password.empty() && !options.admin_password_file.empty()) {
    auto text = ReadWholeFile(options.admin_password_file);
    if (!text) return std::unexpected(base::Errorf("read admin password file: %w", text.error()));
    credential.password = StripLineEnd(std::move(*text));
  }
  if (credential.password.empty()) {
    if (options.yes) {
      return std::unexpected(base::Error(
          "management UI admin password is required; provide --admin-password-file or run "
          "setup interactively"));
    }
    auto password = AskPassword(prompt, credential.username);
    if (!password) return std::unexpected(password.error());
    credential.password = *password;
  }
  // A trial on a store in memory, so a refused name or password changes nothing on disk.
  auto trial = store::OpenSQLite(ctx, ":memory:");
  if (!trial) {
    return std::unexpected(
        base::Errorf("management UI admin credential is invalid: %w", trial.error()));
  }
  // The same call PersistSetup makes on the real store, so a name or password that the account
  // rules refuse is found here first. The in-memory database is gone once it is closed.
  base::Status created = CreateAdministrator(ctx, **trial, credential);
  (void)(*trial)->Close();
  if (!created) {
    return std::unexpected(
        base::Errorf("management UI admin credential is invalid: %w", created.error()));
  }
  return credential;
}

std::expected<bool, base::Error> LocalUsersExist(const base::Context& ctx,
                                                 std::string_view data_path) {
  auto opened = store::OpenSQLite(ctx, data_path);
  if (!opened) return std::unexpected(base::Errorf("open router data store: %w", opened.error()));
  // The store is closed before the result is looked at, so a failed listing closes it as well.
  auto users = (*opened)->ListUsers(ctx);
  (void)(*opened)->Close();
  if (!users) return std::unexpected(base::Errorf("list local users: %w", users.error()));
  return !users->empty();
}

// Returns no error: a failed refresh shows only in all_succeeded and the statuses, and the caller
// always gets a normalized configuration back.
RuleSourceBootstrap BootstrapIntrusionRuleSources(const base::Context& ctx,
                                                  intrusion::RuleSourceRefresher* refresher,
                                                  config::Config config) {
  RuleSourceBootstrap out;
  out.config = config::Normalize(std::move(config));
  // A reference into out.config, not a copy, so it shows the normalized settings and must not
  // outlive out.
  const config::IntrusionConfig& intrusion = out.config.security.intrusion;
  const bool remote = std::any_of(intrusion.rule_sources.begin(), intrusion.rule_sources.end(),
                                  [](const config::IntrusionRuleSource& s) {
                                    // Local sources have nothing to fetch, and disabled or deleted
                                    // ones are passed over. One source that meets all three
                                    // conditions is enough for a refresh.
                                    return s.enabled && !s.deleted && s.kind != "local";
                                  });
  if (refresher == nullptr || !intrusion.enabled || !remote) return out;
  intrusion::RuleSourceRefresh refreshed = refresher->RefreshRuleSources(ctx, intrusion);
  out.config.security.intrusion.rule_statuses = std::move(refreshed.statuses);
  out.attempted = true;
  out.all_succeeded = refreshed.all_succeeded;
  return out;
}

// The account is written before the configuration. If storing the configuration fails and setup is
// run again, the user is found and no second account is created.
std::expected<PersistOutcome, base::Error> PersistSetup(
    const base::Context& ctx, const std::optional<AdminCredential>& credential,
    const Options& options, const config::Config& config) {
  auto opened = store::OpenSQLite(ctx, options.data_path);
  if (!opened) return std::unexpected(base::Errorf("open router data store: %w", opened.error()));
  store::SQLiteStore& db = **opened;
  // Each return after the store has opened must go through this, or the database is not closed
  // explicitly. The outcome is built before the close, so errors are read while the store is still
  // open.
  auto done = [&](std::expected<PersistOutcome, base::Error> outcome) {
    (void)db.Close();
    return outcome;
  };
  auto users = db.ListUsers(ctx);
  if (!users) return done(std::unexpected(base::Errorf("list local users: %w", users.error())));
  PersistOutcome outcome;
  // Taken before any account is created, so it tells whether users were there before this run.
  outcome.users_existed = !users->empty();
  if (!outcome.users_existed) {
    // A missing credential is accepted only when users already exist; in that case a credential
    // that was passed in is ignored.
    if (!credential) {
      return done(std::unexpected(base::Error("management UI admin credential is required")));
    }
    if (auto created = CreateAdministrator(ctx, db, *credential); !created) {
      return done(
          std::unexpected(base::Errorf("create management UI administrator: %w", created.error())));
    }
    outcome.admin_created = true;
  }
  // Handed over together with the configuration, so the change and its audit entry go to the store
  // in one call.
  const store::AuditInput audit{
      std::string(kActor), "setup.firstboot",
      "configured WAN, LAN, LAN DHCP, LAN UI, and management login first boot settings"};
  if (auto replaced = db.ReplaceConfig(ctx, config, "first boot router setup", audit); !replaced) {
    return done(std::unexpected(base::Errorf("persist router setup config: %w", replaced.error())));
  }
  return done(outcome);
}

}  // namespace corvane::setup
