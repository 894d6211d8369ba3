// First-boot setup: turns a host with two or more network ports into the router. It picks
// the WAN and LAN ports, the LAN address and DHCP range, stores the first configuration and
// the administrator, writes the daemon's environment file, takes the host's network over
// and waits until the router runs. The control tool's command line calls Run.
#pragma once

#include <chrono>
#include <expected>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "config/codec_field.h"
#include "config/config.h"

namespace corvane::interfaces {
class Reader;
}
namespace corvane::routes {
class Reader;
}
namespace corvane::executil {
class Runner;
}
namespace corvane::intrusion {
class RuleSourceRefresher;
}

namespace corvane::setup {

inline constexpr std::string_view kDefaultDataPath = "/var/lib/vantel-router/router.db";
inline constexpr std::string_view kDefaultRouterEnvPath = "/etc/vantel-router/corvane.env";

// The input of one run. Every pointer is borrowed and may be null: Run then uses the
// process's standard input, a discarding output, the host's readers over /sys/class/net and
// /proc/net/route, and the host's process runner. A null rule-source refresher skips the
// refresh.
struct Options {
  std::string data_path;        // "" -> kDefaultDataPath
  std::string router_env_path;  // "" -> kDefaultRouterEnvPath
  std::string wan;              // "" -> detect or ask
  std::string lan;              // "" -> detect or ask
  std::string lan_ip;           // "" -> "192.168.1.1"; may carry "/len"
  int64_t lan_prefix = 0;       // 0 -> 24; used when lan_ip has no length
  std::string admin_user;       // "" -> ask, default "admin"
  std::string admin_password;   // never set by the command line
  std::string admin_password_file;
  bool no_lan_dhcp = false;
  bool no_lan_ui = false;
  bool dry_run = false;
  bool yes = false;
  bool no_restart = false;

  // Answers come from `in` when it is set, else straight from the descriptor `in_fd`. The
  // hidden password prompt turns echo off only when that descriptor is a terminal and no
  // stream is set.
  std::istream* in = nullptr;
  int in_fd = 0;
  std::ostream* out = nullptr;  // prompts, progress and the summary
  std::ostream* err = nullptr;  // kept for callers; setup writes nothing to it

  interfaces::Reader* interfaces = nullptr;
  routes::Reader* routes = nullptr;
  executil::Runner* runner = nullptr;
  intrusion::RuleSourceRefresher* rule_sources = nullptr;

  // Limits of the host takeover's commands and of the runtime verification; tests shorten
  // them. Zero means the production value (45 s, 5 s, 75 s, 2 s).
  std::chrono::nanoseconds service_command_timeout{0};
  std::chrono::nanoseconds check_command_timeout{0};
  std::chrono::nanoseconds verify_deadline{0};
  std::chrono::nanoseconds verify_retry{0};
};

// What a run did, written as JSON by the command line in dry-run mode.
struct Result {
  std::string wan_interface;
  std::string lan_interface;
  std::string lan_address;  // without length
  std::string lan_cidr;
  bool lan_dhcp_enabled = false;
  std::string dhcp_range_start;
  std::string dhcp_range_end;
  bool lan_ui_enabled = false;
  std::string ui_url;
  std::vector<std::string> wan_addresses;
  bool wan_ready = false;
  bool lan_ready = false;
  bool corvane_ready = false;
  bool backend_ready = false;
  bool lan_dhcp_ready = false;
  bool firewall_ready = false;
  bool ipv4_forwarding = false;
  bool management_gateway_ready = false;
  bool lan_ui_ready = false;
  std::string admin_username;
  bool admin_created = false;
  bool admin_existing = false;
  std::string data_path;
  std::string router_env_path;
  bool dry_run = false;
  bool restarted = false;
  config::Config config;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = Result;
    return std::tuple{F("wan_interface", &R::wan_interface),
                      F("lan_interface", &R::lan_interface),
                      F("lan_address", &R::lan_address),
                      F("lan_cidr", &R::lan_cidr),
                      F("lan_dhcp_enabled", &R::lan_dhcp_enabled),
                      F("dhcp_range_start", &R::dhcp_range_start, json::kOmitEmpty),
                      F("dhcp_range_end", &R::dhcp_range_end, json::kOmitEmpty),
                      F("lan_ui_enabled", &R::lan_ui_enabled),
                      F("ui_url", &R::ui_url, json::kOmitEmpty),
                      F("wan_addresses", &R::wan_addresses, json::kOmitEmpty),
                      F("wan_ready", &R::wan_ready),
                      F("lan_ready", &R::lan_ready),
                      F("corvane_ready", &R::corvane_ready),
                      F("backend_ready", &R::backend_ready),
                      F("lan_dhcp_ready", &R::lan_dhcp_ready),
                      F("firewall_ready", &R::firewall_ready),
                      F("ipv4_forwarding", &R::ipv4_forwarding),
                      F("management_gateway_ready", &R::management_gateway_ready),
                      F("lan_ui_ready", &R::lan_ui_ready),
                      F("admin_username", &R::admin_username, json::kOmitEmpty),
                      F("admin_created", &R::admin_created),
                      F("admin_existing", &R::admin_existing),
                      F("data_path", &R::data_path),
                      F("router_env_path", &R::router_env_path),
                      F("dry_run", &R::dry_run),
                      F("restarted", &R::restarted),
                      F("config", &R::config)};
  }
};

// One setup run. The first failing step ends it with its error; what was written before
// stays (setup is run again to finish). Thread: one run uses its inputs from one thread.
[[nodiscard]] std::expected<Result, base::Error> Run(const base::Context& ctx, Options options);

// The summary text that ends a run.
void PrintSummary(std::ostream& out, const Result& result);

}  // namespace corvane::setup
