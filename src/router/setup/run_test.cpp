// Whole setup runs over scripted input, fake host readers and a recording runner.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json/codec.h"
#include "config/codec.h"
#include "router/setup/setup.h"
#include "router/setup/steps.h"
#include "router/store/sqlite_store.h"
#include "testing/fake_interface_reader.h"
#include "testing/fake_rule_source_refresher.h"
#include "testing/fake_runner.h"
#include "testing/golden.h"
#include "testing/temp_dir.h"

namespace corvane::setup {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

// 31 characters, above the 15 the policy text asks for, with blanks inside that have to survive
// the trimming of the line.
constexpr std::string_view kPassword = "correct horse battery staple 42";

// Ignores the context and returns a copy, so repeated verification passes see the same routes
// until a test changes the public field.
class FakeRoutes final : public routes::Reader {
 public:
  std::expected<std::vector<routes::Route>, base::Error> List(const base::Context&) override {
    return routes;
  }
  std::vector<routes::Route> routes;
};

// A runner whose commands never end on their own: each waits for its context.
class HangingRunner final : public executil::Runner {
 public:
  std::expected<executil::Output, base::Error> Run(const base::Context& ctx,
                                                   const executil::Command& cmd) override {
    // The hour is only an upper bound. The test has to give its commands a short timeout, which
    // ends the context and with it this wait.
    ctx.WaitFor(std::chrono::hours(1));
    return std::unexpected(base::Errorf("%s: %w", cmd.name, base::kDeadlineExceeded));
  }
};

// Name and arguments in one list, so that a whole command line can be compared with a single ==.
Argv ArgvOf(const executil::Command& c) {
  Argv argv{c.name};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  return argv;
}

// A host with eth0 (DHCP address, default route) and eth1 (the LAN address once set up).
struct Host {
  Host() {
    interfaces::Interface lo;
    lo.name = "lo";
    // The loopback flag is what the port count has to go by: this host has three interfaces but
    // only two usable ports.
    lo.flags = {"up", "loopback"};
    interfaces::Interface eth0;
    eth0.name = "eth0";
    eth0.carrier = true;
    eth0.addresses = {{.address = "203.0.113.7/24"}, {.address = "fe80::1/64"}};
    interfaces::Interface eth1;
    eth1.name = "eth1";
    eth1.carrier = true;
    // With the carrier up, a state of unknown must still count as online; the takeover run expects
    // lan_ready with it.
    eth1.oper_state = "unknown";
    eth1.addresses = {{.address = "192.168.1.1/24"}};
    // The order matters to the tests: index 1 is eth1, index 2 is eth0, and pop_back removes eth0.
    // As eth1 comes before eth0, a WAN choice that took the first port would be noticed; eth0 has
    // to be found through its default route.
    reader.interfaces = {lo, eth1, eth0};
    routes.routes = {{.destination = "0.0.0.0/0",
                      .gateway = "203.0.113.1",
                      .interface = "eth0",
                      .metric = 100,
                      .table = "main"}};
  }

  // The options point into this Host, which must outlive them. str() replaces the text but does
  // not clear an end-of-file state, so a second Make on the same Host works only if the run before
  // it did not read past the last newline.
  Options Make(std::string answers = "") {
    in.str(std::move(answers));
    Options o;
    // Neither data nor etc exists in the new directory: the run has to create them, and a dry run
    // must not.
    o.data_path = dir.File("data/router.db");
    o.router_env_path = dir.File("etc/corvane.env");
    o.in = &in;
    o.out = &out;
    o.interfaces = &reader;
    o.routes = &routes;
    o.runner = &runner;
    // Keeps the pause between verification passes short, so tests that need several passes finish
    // quickly.
    o.verify_retry = 1ms;
    return o;
  }
  // Writes the content exactly as given, so a test decides itself whether the file ends in a line
  // break.
  std::string PasswordFile(std::string_view content) {
    const std::string path = dir.File("admin-password");
    std::ofstream(path) << content;
    return path;
  }
  // Opens the same file the run wrote to. Tests that start another run or open it again close this
  // store first.
  std::unique_ptr<store::SQLiteStore> Store() {
    auto opened = store::OpenSQLite(base::Context::Background(), dir.File("data/router.db"));
    EXPECT_TRUE(opened) << opened.error().Text();
    return std::move(*opened);
  }

  testing::TempDir dir;
  std::istringstream in;
  std::ostringstream out;
  testing::FakeInterfaceReader reader;
  FakeRoutes routes;
  testing::FakeRunner runner;
};

TEST(SetupRun, DryRunWithYesAsksNothingWritesNothingAndShowsTheConfiguration) {
  Host host;
  // There is input to read, so a question asked by mistake would show up as a prompt in the exact
  // output below.
  Options o = host.Make("never read\n");
  o.yes = true;
  o.dry_run = true;
  auto got = setup::Run(base::Context::Background(), o);
  ASSERT_TRUE(got) << got.error().Text();
  // No login line, because a dry run does not look for users, and no confirmation. The LAN line
  // shows the address without its /24.
  EXPECT_EQ(host.out.str(),
            "\nVantel Router setup dry run complete.\n"
            "WAN: eth0\n"
            "LAN: eth1 192.168.1.1\n"
            "LAN DHCP: 192.168.1.100 - 192.168.1.250\n"
            "Vantel Router UI: https://192.168.1.1/\n");
  EXPECT_TRUE(host.runner.Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(host.dir.File("data")));
  EXPECT_FALSE(std::filesystem::exists(host.dir.File("etc")));
  testing::ExpectGolden(SETUP_TESTDATA, "first_config.json", config::EncodeIndented(got->config));

  const std::string json = json::Encode(*got, json::Format::kIndent);
  EXPECT_NE(json.find("\"ui_url\": \"https://192.168.1.1/\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"dry_run\": true"), std::string::npos);
  // Fields without a value are left out of the JSON altogether: no credential was resolved, and no
  // verification read the WAN addresses.
  EXPECT_EQ(json.find("admin_username"), std::string::npos);
  EXPECT_EQ(json.find("wan_addresses"), std::string::npos);
}

TEST(SetupRun, GeneratedConfigurationFollowsTheChoices) {
  Host host;
  Options o = host.Make();
  o.yes = true;
  o.dry_run = true;
  o.no_lan_dhcp = true;
  o.no_lan_ui = true;
  o.lan_ip = "10.20.0.1/16";
  auto got = setup::Run(base::Context::Background(), o);
  ASSERT_TRUE(got) << got.error().Text();
  const config::Config& cfg = got->config;
  ASSERT_EQ(cfg.networks.size(), 2u);
  EXPECT_EQ(cfg.networks[0].id, "lan");
  EXPECT_EQ(cfg.networks[0].interface.address, "10.20.0.1/16");
  EXPECT_EQ(cfg.networks[0].cidr, "10.20.0.0/16");
  EXPECT_FALSE(cfg.networks[0].dhcp.enabled);
  EXPECT_EQ(cfg.networks[0].dhcp.range_start, "");
  // The DNS server is filled in although DHCP is off; only the range stays empty.
  EXPECT_EQ(cfg.networks[0].dhcp.dns_server, "10.20.0.1");
  EXPECT_EQ(cfg.networks[1].interface.name, "eth0");
  ASSERT_EQ(cfg.nat.outbound.size(), 1u);
  EXPECT_EQ(cfg.nat.outbound[0].id, "nat-lan-to-wan");
  EXPECT_EQ(got->ui_url, "");
  // Without DHCP and UI the summary is down to the two ports.
  EXPECT_EQ(host.out.str(),
            "\nVantel Router setup dry run complete.\nWAN: eth0\nLAN: eth1 10.20.0.1\n");
  const std::string json = json::Encode(*got, json::Format::kIndent);
  EXPECT_EQ(json.find("ui_url"), std::string::npos);
  EXPECT_EQ(json.find("dhcp_range_start"), std::string::npos);
}

TEST(SetupRun, InteractiveRunWithoutRestartStoresTheAdministratorAndTheConfiguration) {
  Host host;
  // WAN detected (yes), LAN proposed (yes), address and length defaults, the user name
  // typed with capitals, a password the policy refuses, then a mismatch, then a match,
  // and the confirmation.
  const std::string answers = std::string("\n\n\n\nAdminUser\nshort\n") + std::string(kPassword) +
                              "\nsomething else entirely\n" + std::string(kPassword) + "\n" +
                              std::string(kPassword) + "\n\n";
  Options o = host.Make(answers);
  o.no_restart = true;
  auto got = setup::Run(base::Context::Background(), o);
  ASSERT_TRUE(got) << got.error().Text() << "\n" << host.out.str();
  const std::string out = host.out.str();
  // No newline was printed after the last question: the one behind "Y/n: " is the start of the
  // "Applying" heading, since scripted input is not echoed.
  const std::string want_tail =
      "\nAbout to configure Vantel Router:\n"
      "  WAN: eth0\n"
      "  LAN: eth1 192.168.1.1/24\n"
      "  LAN DHCP: 192.168.1.100 - 192.168.1.250\n"
      "  UI: https://192.168.1.1/ on LAN port 443\n"
      "  Management login: AdminUser\n"
      "Apply this router setup now? Y/n: \n"
      "Applying router setup:\n"
      "  - Saving router config and management user...\n"
      "    done\n"
      "  - Writing corvane service environment...\n"
      "    done\n"
      "\nVantel Router setup complete.\n"
      "WAN: eth0\n"
      "LAN: eth1 192.168.1.1\n"
      "LAN DHCP: 192.168.1.100 - 192.168.1.250\n"
      "Vantel Router UI: https://192.168.1.1/\n"
      "Management login: AdminUser\n";
  ASSERT_GE(out.size(), want_tail.size());
  // Only the beginning and the end are compared literally. The middle holds the policy text and
  // the reason for the refusal, which are looked up by fragments.
  EXPECT_EQ(out.substr(out.size() - want_tail.size()), want_tail) << out;
  EXPECT_TRUE(
      out.starts_with("Detected WAN interface eth0. Use it? Y/n: Use eth1 as LAN? Y/n: "
                      "LAN gateway IP address [192.168.1.1]: LAN subnet prefix length "
                      "[24]: Management UI admin username [admin]: "
                      "Management UI password policy: use at least 15 characters"))
      << out;
  EXPECT_NE(out.find("Password was rejected: "), std::string::npos);
  EXPECT_NE(out.find("Passwords did not match. Try again.\n"), std::string::npos);
  // The password was typed three times and must not show up anywhere in the output.
  EXPECT_EQ(out.find(kPassword), std::string::npos);
  EXPECT_TRUE(got->admin_created);
  EXPECT_FALSE(got->admin_existing);
  EXPECT_FALSE(got->restarted);
  // Without a restart no command runs at all, yet the environment file and the database are
  // written.
  EXPECT_TRUE(host.runner.Calls().empty());
  EXPECT_TRUE(std::filesystem::exists(o.router_env_path));

  auto db = host.Store();
  const base::Context ctx = base::Context::Background();
  auto users = db->ListUsers(ctx);
  ASSERT_TRUE(users && users->size() == 1u);
  // The store holds the name in lower case, while the prompts and the summary show it as typed.
  EXPECT_EQ(users->front().username, "adminuser");
  EXPECT_EQ(users->front().role, "administrator");
  auto cfg = db->LoadConfig(ctx);
  ASSERT_TRUE(cfg && cfg->has_value());
  EXPECT_EQ(**cfg, got->config);
  auto audit = db->ListAudit(ctx, 10);
  ASSERT_TRUE(audit);
  // Looks for the entry among the last ones instead of at a fixed place, as saving may record
  // other actions too.
  bool found = false;
  for (const auto& a : *audit)
    found = found || (a.action == "setup.firstboot" && a.actor == "corvanectl");
  EXPECT_TRUE(found);
  (void)db->Close();

  // A second run finds the user and asks nothing about the administrator.
  host.out.str("");
  // Five empty lines: WAN, LAN, address, length and the confirmation. A question about the
  // administrator would take one of them and change the output.
  Options again = host.Make("\n\n\n\n\n");
  again.no_restart = true;
  auto second = setup::Run(base::Context::Background(), again);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(second->admin_existing);
  EXPECT_FALSE(second->admin_created);
  EXPECT_EQ(host.out.str().find("admin username"), std::string::npos);
  EXPECT_NE(host.out.str().find("  Management login: existing local users retained\n"),
            std::string::npos);
  EXPECT_TRUE(host.out.str().ends_with("Management login: existing local users retained\n"));
  // The second store snapshots the first configuration under setup's reason; still one user.
  auto reopened = host.Store();
  auto snapshots = reopened->ListSnapshots(ctx);
  ASSERT_TRUE(snapshots);
  // Two saves leave one snapshot, because the first run had no earlier configuration to keep.
  ASSERT_EQ(snapshots->size(), 1u);
  EXPECT_EQ(snapshots->front().reason, "first boot router setup");
  EXPECT_EQ(reopened->ListUsers(ctx)->size(), 1u);
  (void)reopened->Close();
}

TEST(SetupRun, EndsBeforeWritingOnRefusalsAndBadChoices) {
  struct Case {
    const char* name;
    std::string answers;
    bool yes;
    int interfaces;  // how many non-loopback ports the host has
    std::string want;
  };
  // The same-port case says no to eth0, types eth0 for the WAN, says no to the proposed LAN and
  // types eth0 again. In the last two cases the five empty lines answer WAN, LAN, address, length
  // and user name; then either the password follows twice with a no, or the input is over.
  const std::vector<Case> cases{
      {"one port", "", true, 1,
       "router setup requires at least two non-loopback interfaces; found 1"},
      {"same port twice", "n\neth0\nn\neth0\n", false, 2,
       "WAN and LAN interfaces must be different"},
      {"yes without a password", "", true, 2,
       "management UI admin password is required; provide --admin-password-file or run setup "
       "interactively"},
      {"cancelled",
       "\n\n\n\n\n" + std::string(kPassword) + "\n" + std::string(kPassword) + "\nno\n", false, 2,
       "router setup cancelled"},
      {"input ends at the password", "\n\n\n\n\n", false, 2, "end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    // Removes eth0, the last entry, and leaves lo and eth1, so one usable port is found.
    if (c.interfaces == 1) host.reader.interfaces.pop_back();
    Options o = host.Make(c.answers);
    o.yes = c.yes;
    auto got = setup::Run(base::Context::Background(), o);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_FALSE(std::filesystem::exists(o.router_env_path));
    EXPECT_TRUE(host.runner.Calls().empty());
    // The run may have created the database while looking for users. That is allowed as long as it
    // holds neither a user nor a configuration.
    if (std::filesystem::exists(o.data_path)) {
      auto db = host.Store();
      EXPECT_TRUE(db->ListUsers(base::Context::Background())->empty());
      EXPECT_FALSE(db->LoadConfig(base::Context::Background())->has_value());
      (void)db->Close();
    }
  }
}

// The takeover's commands in order, then one verification pass that finds everything up.
const std::vector<Argv> kTakeover{
    {"systemctl", "daemon-reload"},
    {"systemctl", "disable", "--now", "firewalld.service"},
    {"sh", "-c", "command -v nmcli >/dev/null 2>&1 && systemctl is-active --quiet NetworkManager"},
    {"sh", "-c", "<auto-defaults>", "vantel-router-nm-auto-defaults", "eth0", "eth1"},
    {"sh", "-c", "command -v nmcli >/dev/null 2>&1 && systemctl is-active --quiet NetworkManager"},
    {"sh", "-c", "<wan>", "vantel-router-nm-wan", "eth0", "vantel-router-wan-eth0"},
    {"sh", "-c", "command -v nmcli >/dev/null 2>&1 && systemctl is-active --quiet NetworkManager"},
    {"sh", "-c", "<lan>", "vantel-router-nm-lan", "eth1", "vantel-router-lan-eth1",
     "192.168.1.1/24"},
    {"systemctl", "disable", "--now", "dnsmasq.service"},
    {"systemctl", "disable", "--now", "caddy.service"},
    {"systemctl", "enable", "--now", "vantel-corvane.service"},
    {"systemctl", "restart", "vantel-corvane.service"},
    {"ip", "link", "set", "dev", "eth1", "up"},
    {"ip", "addr", "replace", "192.168.1.1/24", "dev", "eth1"},
    {"systemctl", "is-active", "--quiet", "vantel-corvane.service"},
    {"curl", "-fsS", "--max-time", "5", "http://127.0.0.1:8088/v1/auth/session"},
    {"nft", "list", "table", "inet", "vantel"},
    {"sh", "-c", "test \"$(sysctl -n net.ipv4.ip_forward 2>/dev/null)\" = \"1\""},
    {"sh", "-c",
     "test -s /run/vantel-router/dnsmasq/vantel-dnsmasq.pid && kill -0 \"$(cat "
     "/run/vantel-router/dnsmasq/vantel-dnsmasq.pid)\""},
    {"curl", "-k", "-fsS", "--max-time", "5", "https://192.168.1.1/"},
    {"curl", "-k", "-fsS", "--max-time", "5", "https://192.168.1.1/v1/auth/session"},
};

// The script texts shortened to a marker, so the table stays readable.
std::vector<Argv> Shortened(const std::vector<executil::Command>& calls) {
  std::vector<Argv> out;
  for (const auto& c : calls) {
    Argv argv = ArgvOf(c);
    // More than three entries means that arguments follow the script, which also makes argv[3]
    // valid. The short checks, such as the one for nmcli, have exactly three and keep their text.
    if (argv.size() > 3 && argv[0] == "sh") {
      if (argv[2] == kNetworkManagerAutoDefaultsScript) argv[2] = "<auto-defaults>";
      if (argv[2] == kNetworkManagerLANScript) argv[2] = "<lan>";
      // This script is told by the name in argv[3] instead of by its text. With sh -c the first
      // word after the script is $0, so the port that follows is $1.
      if (argv[3] == "vantel-router-nm-wan") argv[2] = "<wan>";
    }
    out.push_back(std::move(argv));
  }
  return out;
}

TEST(SetupRun, TakesTheHostOverAndVerifiesTheRouter) {
  Host host;
  Options o = host.Make();
  o.yes = true;
  // The file ends in CRLF, and the run has to accept the password in spite of it.
  o.admin_password_file = host.PasswordFile(std::string(kPassword) + "\r\n");
  testing::FakeRuleSourceRefresher refresher;
  o.rule_sources = &refresher;
  // firewalld is not installed: systemd's words for it are no failure.
  host.runner.QueueResult({});
  // Queued results are used up in the order of the calls: the empty one above answers
  // daemon-reload, this one the disabling of firewalld. After that the results set by program name
  // apply.
  host.runner.QueueResult(std::unexpected(base::Error(
      "systemctl disable --now firewalld.service: exit status 1: Failed to disable unit: Unit "
      "file firewalld.service does not exist.")));
  host.runner.SetResult("sh", executil::Output{});
  host.runner.SetResult("systemctl", executil::Output{});
  host.runner.SetResult("ip", executil::Output{});
  host.runner.SetResult("curl", executil::Output{});
  host.runner.SetResult("nft", executil::Output{});
  auto got = setup::Run(base::Context::Background(), o);
  ASSERT_TRUE(got) << got.error().Text() << "\n" << host.out.str();
  // The first 14 commands take the host over; the last 7 are the single verification pass. A
  // second pass would add to the list and fail the comparison.
  EXPECT_EQ(Shortened(host.runner.Calls()), kTakeover);
  // With yes there is no confirmation, so the text starts at the heading. The second "done" after
  // the Caddy step belongs to the reloading step, which stays open while the steps below it run.
  EXPECT_EQ(host.out.str(),
            "\nApplying router setup:\n"
            "  - Saving router config and management user...\n"
            "    done\n"
            "  - Writing corvane service environment...\n"
            "    done\n"
            "  - Reloading systemd and restarting corvane...\n"
            "  - Disabling OS firewalld service so Vantel owns nftables...\n"
            "    done\n"
            "  - Guarding unassigned NICs from NetworkManager auto-DHCP...\n"
            "    done\n"
            "  - Releasing WAN DHCP ownership from NetworkManager...\n"
            "    done\n"
            "  - Persisting LAN interface ownership...\n"
            "    done\n"
            "  - Disabling stock dnsmasq service so Vantel owns LAN DHCP/DNS...\n"
            "    done\n"
            "  - Disabling Caddy so Vantel owns LAN HTTPS management...\n"
            "    done\n"
            "    done\n"
            "  - Preparing LAN address for native management gateway on LAN port 443...\n"
            "    done\n"
            "  - Verifying backend, LAN UI, WAN DHCP, LAN DHCP, firewall/NAT, and LAN "
            "address...\n"
            "    done\n"
            "\nVantel Router setup complete.\n"
            "WAN: eth0\n"
            "WAN DHCP: 203.0.113.7/24\n"
            "LAN: eth1 192.168.1.1\n"
            "LAN DHCP: 192.168.1.100 - 192.168.1.250\n"
            "LAN DHCP runtime: active\n"
            "Backend API runtime: active\n"
            "Firewall/NAT runtime: active\n"
            "Vantel Router UI: https://192.168.1.1/\n"
            "LAN UI runtime: active\n"
            "Management login: admin\n");
  EXPECT_TRUE(got->restarted);
  EXPECT_TRUE(got->wan_ready && got->lan_ready && got->corvane_ready && got->backend_ready &&
              got->lan_dhcp_ready && got->firewall_ready && got->ipv4_forwarding &&
              got->management_gateway_ready && got->lan_ui_ready);
  // The link-local IPv6 address of eth0 is not among them.
  EXPECT_EQ(got->wan_addresses, std::vector<std::string>{"203.0.113.7/24"});
  // The default configuration has intrusion detection off: no refresh.
  EXPECT_EQ(refresher.Calls().size(), 0u);
}

TEST(SetupRun, ATakeoverStepThatFailsOrHangsEndsSetupWithItsLabel) {
  {
    Host host;
    Options o = host.Make();
    o.yes = true;
    o.admin_password_file = host.PasswordFile(kPassword);
    host.runner.QueueResult({});
    // Again the second command. Unlike the message about a unit that does not exist, a denied
    // access is a real failure and must end the setup.
    host.runner.QueueResult(std::unexpected(base::Error("systemctl disable: Access denied")));
    auto got = setup::Run(base::Context::Background(), o);
    ASSERT_FALSE(got);
    // The label in front comes from the step, the rest is the runner's own error.
    EXPECT_EQ(got.error().Text(), "disable OS firewalld service: systemctl disable: Access denied");
    // What was written before the takeover stays.
    EXPECT_TRUE(std::filesystem::exists(o.router_env_path));
  }
  {
    Host host;
    HangingRunner hanging;
    Options o = host.Make();
    o.yes = true;
    o.admin_password_file = host.PasswordFile(kPassword);
    o.runner = &hanging;
    // The background context has no deadline, so this timeout is what ends the hanging command.
    // The first one, daemon-reload, is hit, and the message names the step and the 50ms.
    o.service_command_timeout = 50ms;
    auto got = setup::Run(base::Context::Background(), o);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "reload systemd units timed out after 50ms");
  }
}

// The two flags at the end are DHCP and UI, in the order in which Run fills them in; with both on,
// a pass makes all of its checks.
VerifyInput Verify() { return {"eth0", "eth1", "192.168.1.1/24", true, true}; }

TEST(VerifyRuntime, RepeatsUntilTheRouterIsUpAndNamesWhatIsMissing) {
  // Everything fails: every problem, in table order, after the deadline.
  {
    Host host;
    // No result is set for any program, so the commands fail as well; these three lines break what
    // is read from the interfaces and routes.
    host.reader.interfaces[1].carrier = false;    // eth1: address, link down
    host.reader.interfaces[2].addresses.clear();  // eth0: no address
    // A default route in another table must not count for the WAN, although its port and gateway
    // are right.
    host.routes.routes[0].table = "wan1";         // default route only outside main
    Options o = host.Make();
    // Room for several passes at 1ms apart. The message lists each problem once, not once per
    // pass.
    o.verify_deadline = 20ms;
    auto got = VerifyRuntime(base::Context::Background(), Verify(), o);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              "runtime verification failed after 20ms: vantel-corvane service is not active; "
              "router backend API is not responding on 127.0.0.1:8088; WAN eth0 has no IPv4 DHCP "
              "address; WAN eth0 has no main default route; LAN eth1 has 192.168.1.1/24 but the "
              "link is not online; managed dnsmasq LAN DHCP/DNS service is not running; vantel "
              "nftables firewall/NAT table is not loaded; IPv4 forwarding is not enabled; LAN "
              "HTTPS UI is not responding on https://192.168.1.1/");
    // The step is announced a single time, however many passes it takes, and without a "done" when
    // it fails.
    EXPECT_EQ(host.out.str(),
              "  - Verifying backend, LAN UI, WAN DHCP, LAN DHCP, firewall/NAT, and LAN "
              "address...\n");
  }
  // Without DHCP and UI no such checks run; a LAN without the address says so.
  {
    Host host;
    // eth1 keeps its carrier, so the missing address is the one thing left to report.
    host.reader.interfaces[1].addresses.clear();
    host.runner.SetResult("systemctl", executil::Output{});
    host.runner.SetResult("curl", executil::Output{});
    host.runner.SetResult("nft", executil::Output{});
    host.runner.SetResult("sh", executil::Output{});
    Options o = host.Make();
    // Calls a single pass directly, so nothing is repeated and the problems can be compared as a
    // list.
    auto pass = ReadRuntimeVerification(base::Context::Background(),
                                        {"eth0", "eth1", "192.168.1.1/24", false, false}, o);
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->problems, std::vector<std::string>{"LAN eth1 does not have 192.168.1.1/24"});
    // A check that is switched off counts as ready, so that a router without DHCP or UI can still
    // pass.
    EXPECT_TRUE(pass->state.lan_dhcp_ready && pass->state.gateway_ready &&
                pass->state.lan_ui_ready);
    // Service, backend, firewall table and forwarding. Of the seven commands of a full pass, the
    // dnsmasq check and the two curl calls to the LAN address are gone.
    EXPECT_EQ(host.runner.Calls().size(), 4u);
  }
  // The daemon comes up on a later pass.
  {
    Host host;
    // Only the first call gets this error. The second pass asks systemctl again, gets the result
    // set below and finds the service active.
    host.runner.QueueResult(std::unexpected(base::Error("inactive")));  // first is-active
    host.runner.SetResult("systemctl", executil::Output{});
    host.runner.SetResult("curl", executil::Output{});
    host.runner.SetResult("nft", executil::Output{});
    host.runner.SetResult("sh", executil::Output{});
    Options o = host.Make();
    auto got = VerifyRuntime(base::Context::Background(), Verify(), o);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->corvane_ready);
    EXPECT_EQ(host.out.str(),
              "  - Verifying backend, LAN UI, WAN DHCP, LAN DHCP, firewall/NAT, and LAN "
              "address...\n    done\n");
  }
  // An interrupted wait says so with the problems of the last pass.
  {
    Host host;
    Options o = host.Make();
    // Much longer than the 50ms of the context, so the context ends during the wait after the
    // first pass and not during a check.
    o.verify_retry = 10s;
    const base::Context ctx = base::Context::Background().WithTimeout(50ms);
    auto got = VerifyRuntime(ctx, Verify(), o);
    ASSERT_FALSE(got);
    // The wording differs from a passed deadline, which reads "failed after"; the list of problems
    // follows in both cases.
    EXPECT_TRUE(got.error().Text().starts_with(
        "runtime verification interrupted: vantel-corvane service is not active; "))
        << got.error().Text();
  }
  // A listing failure ends it at once.
  {
    Host host;
    // A reader that fails is not a problem to wait out: the error comes back with its own prefix
    // and without the "failed after" text.
    host.reader.error = base::Error("sysfs gone");
    Options o = host.Make();
    auto got = VerifyRuntime(base::Context::Background(), Verify(), o);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "verify runtime interfaces: sysfs gone");
  }
}

TEST(BootstrapIntrusionRuleSources, RefreshesOnlyWithRemoteSourcesAndKeepsTheStatuses) {
  testing::FakeRuleSourceRefresher refresher;
  // The generated configuration has intrusion detection off, so there is nothing to refresh, even
  // though a refresher is given.
  config::Config cfg = RouterConfig({"eth0", "eth1", {"192.168.1.1", 24}, {}, false});
  auto skipped = BootstrapIntrusionRuleSources(base::Context::Background(), &refresher, cfg);
  EXPECT_FALSE(skipped.attempted);
  EXPECT_EQ(refresher.Calls().size(), 0u);

  cfg.security.intrusion.enabled = true;
  config::IntrusionRuleSource local;
  local.id = "mine";
  local.kind = "local";
  local.enabled = true;
  // A local source has nothing to fetch, so detection being on is not enough for an attempt.
  cfg.security.intrusion.rule_sources = {local};
  EXPECT_FALSE(
      BootstrapIntrusionRuleSources(base::Context::Background(), &refresher, cfg).attempted);

  // Starts as a copy, so it is enabled too; kind and url make it the remote source that sets off
  // the refresh.
  config::IntrusionRuleSource remote = local;
  remote.id = "feed";
  remote.kind = "url";
  remote.url = "https://rules.example.test/rules.tar.gz";
  cfg.security.intrusion.rule_sources.push_back(remote);
  config::IntrusionRuleStatus status;
  status.source_id = "feed";
  status.status = "error";
  // The refresh answers with a failed source. It still counts as attempted, and the status must
  // reach the returned config, which Run goes on to save.
  refresher.Answer({status}, false);
  auto refreshed = BootstrapIntrusionRuleSources(base::Context::Background(), &refresher, cfg);
  EXPECT_TRUE(refreshed.attempted);
  EXPECT_FALSE(refreshed.all_succeeded);
  ASSERT_EQ(refreshed.config.security.intrusion.rule_statuses.size(), 1u);
  EXPECT_EQ(refreshed.config.security.intrusion.rule_statuses[0].source_id, "feed");
}

}  // namespace
}  // namespace corvane::setup
