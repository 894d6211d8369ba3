// A setup run from the options to the summary.
#include <memory>
#include <ostream>

#include "base/format.h"
#include "base/text.h"
#include "host/executil/command_error.h"
#include "host/executil/process_runner.h"
#include "router/setup/detail/join.h"
#include "router/setup/setup.h"
#include "router/setup/steps.h"

namespace corvane::setup {

namespace {

// The host's runner for setup's commands: no shell; a failure reads "<name> <args>:
// <cause>: <output>" with the command line and the output trimmed and secret-looking values
// redacted.
class OSRunner final : public executil::Runner {
 public:
  // A run without a cause hands its output through as it is. Otherwise %w passes the cause on as
  // an error, while the command line and the output go in as text.
  std::expected<executil::Output, base::Error> Run(const base::Context& ctx,
                                                   const executil::Command& cmd) override {
    executil::ProcessRunner::Execution run = runner_.Execute(ctx, cmd);
    if (!run.cause) return std::move(run.output);
    return std::unexpected(base::Errorf("%s: %w: %s", executil::CommandLine(cmd.name, cmd.args),
                                        *run.cause, executil::SanitizeOutput(run.output.output)));
  }

 private:
  executil::ProcessRunner runner_;
};

// The host's readers and runner for the options that came without them.
struct HostDefaults {
  interfaces::OSReader interfaces;
  routes::OSReader routes;
  OSRunner runner;
};

// Called before anything is applied, so the login line rests on whether a credential was resolved;
// r.admin_created is filled in only after saving.
void PrintConfirmation(std::ostream& out, const Result& r, const LANAddress& lan,
                       bool admin_will_be_created) {
  out << "\nAbout to configure Vantel Router:\n";
  out << base::Sprintf("  WAN: %s\n", r.wan_interface);
  out << base::Sprintf("  LAN: %s %s\n", r.lan_interface, lan.WithLength());
  if (r.lan_dhcp_enabled) {
    out << base::Sprintf("  LAN DHCP: %s - %s\n", r.dhcp_range_start, r.dhcp_range_end);
  }
  if (r.lan_ui_enabled) out << base::Sprintf("  UI: %s on LAN port 443\n", r.ui_url);
  if (admin_will_be_created) {
    out << base::Sprintf("  Management login: %s\n", r.admin_username);
  } else if (r.admin_existing) {
    out << "  Management login: existing local users retained\n";
  }
}

struct Choices {
  std::string wan;
  std::string lan;
  LANAddress lan_address;
  DHCPRange range;
};

// Steps 2 to 7: the ports, the address and the range; read-only.
std::expected<Choices, base::Error> Gather(const base::Context& ctx, Prompter& prompt,
                                           const Options& options) {
  auto listed = options.interfaces->List(ctx);
  if (!listed) return std::unexpected(base::Errorf("list interfaces: %w", listed.error()));
  const auto physical = PhysicalInterfaces(std::move(*listed));
  // One port is needed for each side. A host with lo, eth0 and eth1 has 2 and passes; with lo and
  // eth1 it has 1 and ends here, before any question.
  if (physical.size() < 2) {
    return std::unexpected(
        base::Errorf("router setup requires at least two non-loopback interfaces; found %d",
                     static_cast<int64_t>(physical.size())));
  }
  auto routes = options.routes->List(ctx);
  if (!routes) return std::unexpected(base::Errorf("list routes: %w", routes.error()));
  Choices c;
  auto wan = ResolveWAN(ctx, prompt, options, physical, *routes);
  if (!wan) return std::unexpected(wan.error());
  c.wan = *wan;
  auto lan = ResolveLAN(ctx, prompt, options, physical, c.wan);
  if (!lan) return std::unexpected(lan.error());
  c.lan = *lan;
  // ResolveLAN is told the WAN port, but a typed name can still repeat it, so the two are compared
  // once both are known.
  if (c.wan == c.lan)
    return std::unexpected(base::Error("WAN and LAN interfaces must be different"));
  auto address = ResolveLANAddress(prompt, options);
  if (!address) return std::unexpected(address.error());
  c.lan_address = *address;
  // With DHCP off the range stays empty, and so do the two range fields of the result.
  if (!options.no_lan_dhcp) c.range = DefaultDHCPRange(c.lan_address);
  return c;
}

}  // namespace

// Blank text counts as not given, so the three strings are trimmed before they are tested. Input
// and readers are left alone here; Run fills in the readers and the runner itself.
Options Defaults(Options o) {
  o.data_path = std::string(base::TrimSpace(o.data_path));
  if (o.data_path.empty()) o.data_path = kDefaultDataPath;
  o.router_env_path = std::string(base::TrimSpace(o.router_env_path));
  if (o.router_env_path.empty()) o.router_env_path = kDefaultRouterEnvPath;
  o.lan_ip = std::string(base::TrimSpace(o.lan_ip));
  if (o.lan_ip.empty()) o.lan_ip = "192.168.1.1";
  // 0 means no length was given, so a /0 network cannot be asked for through this field.
  if (o.lan_prefix == 0) o.lan_prefix = 24;
  if (o.out == nullptr) o.out = &DiscardingOutput();
  if (o.err == nullptr) o.err = &DiscardingOutput();
  return o;
}

// Works in three stages: choices and checks, then writing, then the services. A refusal or bad
// choice ends the run before the configuration is saved; an error in a later stage returns at once
// and leaves what was already written in place.
std::expected<Result, base::Error> Run(const base::Context& ctx, Options options) {
  options = Defaults(std::move(options));
  // The options hold plain pointers into this object, so it has to live until Run returns. Only
  // the missing ones are replaced, which is how the tests put in their fakes.
  HostDefaults host;
  if (options.interfaces == nullptr) options.interfaces = &host.interfaces;
  if (options.routes == nullptr) options.routes = &host.routes;
  if (options.runner == nullptr) options.runner = &host.runner;
  // Defaults has to come first: it replaces a null output, which would otherwise be dereferenced
  // here.
  std::ostream& out = *options.out;
  Prompter prompt(options);

  auto choices = Gather(ctx, prompt, options);
  if (!choices) return std::unexpected(choices.error());
  const Choices& c = *choices;
  const bool dhcp = !options.no_lan_dhcp;
  config::Config cfg = RouterConfig({c.wan, c.lan, c.lan_address, c.range, dhcp});
  // Checked before a password is asked for and before anything is saved, so a bad combination of
  // choices costs the user nothing.
  if (auto valid = ValidateGeneratedConfig(cfg); !valid) return std::unexpected(valid.error());

  std::optional<AdminCredential> credential;
  bool users_existed = false;
  // A dry run does not look into the store and asks for no credential, so its result has neither a
  // user name nor existing users, and the summary prints no login line.
  if (!options.dry_run) {
    auto exist = LocalUsersExist(ctx, options.data_path);
    if (!exist) return std::unexpected(exist.error());
    users_existed = *exist;
    // An existing user means no credential: the optional stays empty, and PersistSetup gets it
    // that way.
    if (!users_existed) {
      auto resolved = ResolveAdminCredential(ctx, prompt, options);
      if (!resolved) return std::unexpected(resolved.error());
      credential = std::move(*resolved);
    }
  }

  Result r;
  r.wan_interface = c.wan;
  r.lan_interface = c.lan;
  r.lan_address = c.lan_address.address;
  r.lan_cidr = c.lan_address.Subnet();
  r.lan_dhcp_enabled = dhcp;
  r.dhcp_range_start = c.range.first;
  r.dhcp_range_end = c.range.last;
  r.lan_ui_enabled = !options.no_lan_ui;
  if (r.lan_ui_enabled) r.ui_url = "https://" + c.lan_address.address + "/";
  if (credential) r.admin_username = credential->username;
  r.admin_existing = users_existed;
  r.data_path = options.data_path;
  r.router_env_path = options.router_env_path;
  r.dry_run = options.dry_run;
  r.config = cfg;

  if (!options.yes && !options.dry_run) {
    PrintConfirmation(out, r, c.lan_address, credential.has_value());
    // Enter alone applies the setup. A typed no ends it as cancelled, and a word that is neither
    // yes nor no ends it with YesNo's error.
    auto apply = prompt.YesNo("Apply this router setup now?", true);
    if (!apply) return std::unexpected(apply.error());
    if (!*apply) return std::unexpected(base::Error("router setup cancelled"));
  }
  if (options.dry_run) {
    PrintSummary(out, r);
    return r;
  }

  out << "\nApplying router setup:\n";
  const bool restart = !options.no_restart;
  if (restart) {
    // Has to run before PersistSetup, so that the statuses of the refresh are part of the
    // configuration that is saved. A failed source gives a warning and does not stop the setup.
    RuleSourceBootstrap rules = BootstrapIntrusionRuleSources(ctx, options.rule_sources, r.config);
    if (rules.attempted) {
      out << "  - Refreshing optional Suricata rule sources...\n";
      out << (rules.all_succeeded ? "    done\n"
                                  : "    warning: one or more optional Suricata rule sources "
                                    "failed; continuing with core firewall setup\n");
    }
    // Taken whether or not a refresh was attempted, so the returned config must be complete in
    // both cases.
    r.config = std::move(rules.config);
  }
  out << "  - Saving router config and management user...\n";
  auto persisted = PersistSetup(ctx, credential, options, r.config);
  if (!persisted) return std::unexpected(persisted.error());
  r.admin_created = persisted->admin_created;
  // Replaces the earlier finding with what PersistSetup saw when it saved, which is the later of
  // the two looks at the users.
  r.admin_existing = persisted->users_existed;
  out << "    done\n";
  out << "  - Writing corvane service environment...\n";
  // Written before the services are restarted below. With no_restart the run ends after this step,
  // and the readiness fields keep their initial values.
  if (auto env = WriteRouterEnv(options.router_env_path, options.data_path, r.lan_address,
                                r.lan_ui_enabled);
      !env) {
    return std::unexpected(env.error());
  }
  out << "    done\n";

  if (restart) {
    const std::string cidr = c.lan_address.WithLength();
    if (auto t = RestartServices(ctx, {c.wan, c.lan, cidr, r.lan_ui_enabled}, options); !t) {
      return std::unexpected(t.error());
    }
    r.restarted = true;
    auto verified = VerifyRuntime(ctx, {c.wan, c.lan, cidr, dhcp, r.lan_ui_enabled}, options);
    if (!verified) return std::unexpected(verified.error());
    r.wan_addresses = verified->wan_addresses;
    r.wan_ready = verified->wan_ready;
    r.lan_ready = verified->lan_ready;
    r.corvane_ready = verified->corvane_ready;
    r.backend_ready = verified->backend_ready;
    r.lan_dhcp_ready = verified->lan_dhcp_ready;
    r.firewall_ready = verified->firewall_ready;
    r.ipv4_forwarding = verified->ipv4_forwarding;
    r.management_gateway_ready = verified->gateway_ready;
    r.lan_ui_ready = verified->lan_ui_ready;
  }
  PrintSummary(out, r);
  return r;
}

void PrintSummary(std::ostream& out, const Result& r) {
  out << "\n";
  out << (r.dry_run ? "Vantel Router setup dry run complete.\n"
                    : "Vantel Router setup complete.\n");
  out << base::Sprintf("WAN: %s\n", r.wan_interface);
  // Filled in only by the verification, so dry runs and runs without a restart print no such line.
  if (!r.wan_addresses.empty()) {
    out << base::Sprintf("WAN DHCP: %s\n", detail::Join(r.wan_addresses, ", "));
  }
  out << base::Sprintf("LAN: %s %s\n", r.lan_interface, r.lan_address);
  if (r.lan_dhcp_enabled) {
    out << base::Sprintf("LAN DHCP: %s - %s\n", r.dhcp_range_start, r.dhcp_range_end);
    if (r.lan_dhcp_ready) out << "LAN DHCP runtime: active\n";
  }
  if (r.backend_ready) out << "Backend API runtime: active\n";
  // One line for two checks: a loaded table without IPv4 forwarding, or the reverse, is not
  // reported as active.
  if (r.firewall_ready && r.ipv4_forwarding) out << "Firewall/NAT runtime: active\n";
  if (r.lan_ui_enabled) {
    out << base::Sprintf("Vantel Router UI: %s\n", r.ui_url);
    if (r.lan_ui_ready) out << "LAN UI runtime: active\n";
  }
  if (!r.admin_username.empty()) {
    // A name is set only when this run resolved a credential, so it takes precedence over the line
    // about retained users.
    out << base::Sprintf("Management login: %s\n", r.admin_username);
  } else if (r.admin_existing) {
    out << "Management login: existing local users retained\n";
  }
}

}  // namespace corvane::setup
