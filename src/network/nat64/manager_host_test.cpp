// The manager with the real tayga in the router lab: its TUN device in the router
// namespace, an IPv6-only client on the LAN reaching the WAN web server through the NAT64
// prefix, replacements, a restore after a failed set-up, tayga's own refusal, a foreign
// tayga left alone, and the disable.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "config/codec.h"
#include "config/config.h"
#include "host/executil/process_runner.h"
#include "network/nat64/manager.h"
#include "network/nat64/render.h"
#include "testing/host_program.h"
#include "testing/netns_lab.h"
#include "testing/standin.h"

namespace corvane::nat64 {
namespace {

namespace fs = std::filesystem;
using testing::ReplaceAll;

// The pool lies outside the lab's WAN and LAN prefixes; the router masquerades it.
std::string ConfigJSON(const std::string& tun, const std::string& prefix, bool wkp_loose) {
  return R"({
  "version": "router-config/v0.1",
  "networks": [
    {"id": "wan", "interface": {"name": "wan0", "role": "wan", "mode": "static", "address": "192.0.2.1/24"}},
    {"id": "lan", "interface": {"name": "lan0", "role": "lan", "mode": "static", "address": "10.77.0.1/24"},
     "cidr": "10.77.0.0/24"}
  ],
  "nat": {"nat64": {"enabled": true, "interface": "wan", "tun_interface": ")" +
         tun + R"(", "prefix": ")" + prefix +
         R"(", "ipv4_address": "192.168.255.1", "ipv4_pool": "192.168.255.0/24",
         "allow_private_wkp_targets": )" +
         (wkp_loose ? "true" : "false") + "}}\n}";
}

std::expected<std::string, base::Error> Out(const testing::Netns& ns,
                                            const std::vector<std::string>& argv) {
  auto out = ns.Run(argv);
  if (!out) return std::unexpected(out.error());
  return out->output;
}

TEST(TaygaManagerLab, TranslatesReplacesRestoresAndStops) {
  CORVANE_SKIP_WITHOUT_LAB();
  for (const char* program : {"tayga", "curl"}) {
    if (testing::FindHostProgram(program).empty())
      GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";
  }
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::RouterLab& lab = **started;
  const testing::Netns& router = lab.router();
  auto web = lab.StartWanWeb();
  ASSERT_TRUE(web) << web.error().Text();
  (*web)->Handle("/hello", [](const testing::HttpRequestRecord&) {
    return testing::HttpReply::Text(200, "hello over NAT64");
  });

  const std::string run = lab.dir() + "/nat64";
  const ManagerSettings settings{.run_dir = run,
                                 .config_path = run + "/tayga.conf",
                                 .pid_path = run + "/tayga.pid",
                                 .data_dir = run + "/state",
                                 .command_timeout = std::chrono::seconds(10),
                                 .stop_timeout = std::chrono::seconds(3),
                                 .poll_interval = std::chrono::milliseconds(20)};
  auto artifact = [&](const std::string& tun, const std::string& prefix,
                      bool wkp_loose) -> Artifact {
    auto config = config::DecodeStrict(ConfigJSON(tun, prefix, wkp_loose));
    EXPECT_TRUE(config) << config.error().Text();
    auto rendered = Render(*config);
    EXPECT_TRUE(rendered) << rendered.error().Text();
    rendered->config = ReplaceAll(rendered->config, kDataDir, settings.data_dir);
    return *rendered;
  };
  base::StdoutLogSink sink;
  base::SystemClock clock;
  base::Logger logger(sink, clock);
  auto apply = [&](const Artifact& a) -> base::Status {
    auto result = lab.RunInRouter([&]() -> std::expected<std::string, base::Error> {
      executil::ProcessRunner runner;
      supervise::SignalProcessProbe probe;
      Manager manager(settings, runner, probe, logger);
      if (auto applied = manager.ApplyNAT64(base::Context::Background(), a); !applied) {
        return std::unexpected(applied.error());
      }
      return std::string();
    });
    if (!result) return std::unexpected(result.error());
    return {};
  };
  executil::ProcessRunner runner;
  supervise::SignalProcessProbe probe;
  Manager status(settings, runner, probe, logger);
  auto running = [&]() -> int64_t {
    ProcessStatus s = status.ManagedProcessStatus();
    EXPECT_TRUE(s.running && s.managed) << s.message;
    lab.Own(s.pid);
    return s.pid;
  };

  // The translator on a network-specific prefix, the client on IPv6 alone.
  const Artifact first = artifact("nat64t", "2001:db8:64::/96", false);
  ASSERT_TRUE(apply(first));
  const int64_t first_pid = running();
  auto link = Out(router, {"ip", "-o", "link", "show", "dev", "nat64t"});
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_NE(link->find(",UP"), std::string::npos) << *link;
  auto addr = Out(router, {"ip", "-o", "-4", "addr", "show", "dev", "nat64t"});
  ASSERT_TRUE(addr);
  EXPECT_NE(addr->find("192.168.255.1/32"), std::string::npos) << *addr;
  auto routes4 = Out(router, {"ip", "route", "show", "dev", "nat64t"});
  ASSERT_TRUE(routes4);
  EXPECT_NE(routes4->find("192.168.255.0/24"), std::string::npos) << *routes4;
  auto routes6 = Out(router, {"ip", "-6", "route", "show", "dev", "nat64t"});
  ASSERT_TRUE(routes6);
  EXPECT_NE(routes6->find("2001:db8:64::/96"), std::string::npos) << *routes6;

  ASSERT_TRUE(router.SetSysctl("net.ipv6.conf.all.forwarding", "1"));
  ASSERT_TRUE(router.Run({"nft",
                          "add table ip lab; add chain ip lab post { type nat hook "
                          "postrouting priority 100 ; } ; add rule ip lab post ip saddr "
                          "192.168.255.0/24 oifname \"wan0\" masquerade"}));
  const testing::Netns& client = lab.lan();
  ASSERT_TRUE(client.Ip({"-6", "address", "add", "fd00:77:0::100/64", "dev", "eth0", "nodad"}));
  ASSERT_TRUE(client.Ip({"-6", "route", "add", "2001:db8:64::/96", "via", "fd00:77:0::1"}));
  auto fetched = lab.RunInRouter([&]() -> std::expected<std::string, base::Error> {
    return Out(client, {"curl", "-sS", "--max-time", "10", "http://[2001:db8:64::c000:202]/hello"});
  });
  ASSERT_TRUE(fetched) << fetched.error().Text();
  EXPECT_EQ(*fetched, "hello over NAT64");

  // The same text again leaves the translator and its device as they are.
  ASSERT_TRUE(apply(first));
  EXPECT_EQ(running(), first_pid);

  // The well-known prefix with a private pool: a new device and process, and the
  // translator's own address routed to the device.
  const Artifact second = artifact("nat64w", "64:ff9b::/96", false);
  ASSERT_NE(second.config.find("ipv6-addr " + std::string(kTranslatorIPv6Address)),
            std::string::npos);
  ASSERT_TRUE(apply(second));
  const int64_t second_pid = running();
  EXPECT_NE(second_pid, first_pid);
  EXPECT_FALSE(testing::ProcessRunning(first_pid));
  EXPECT_FALSE(router.Run({"ip", "link", "show", "dev", "nat64t"}));
  routes6 = Out(router, {"ip", "-6", "route", "show", "dev", "nat64w"});
  ASSERT_TRUE(routes6);
  EXPECT_NE(routes6->find(std::string(kTranslatorIPv6Address)), std::string::npos) << *routes6;

  // The address assignment fails after --mktun: the new device goes, the previous
  // translator comes back with its own.
  Artifact broken = artifact("nat64x", "2001:db8:64::/96", false);
  broken.ipv4_address = "192.168.255.300";
  auto refused = apply(broken);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with(
      "start managed NAT64 translator: assign NAT64 IPv4 address to nat64x: "))
      << refused.error().Text();
  EXPECT_TRUE(refused.error().Text().ends_with("previous NAT64 state restored"))
      << refused.error().Text();
  EXPECT_FALSE(router.Run({"ip", "link", "show", "dev", "nat64x"}));
  const int64_t restored_pid = running();
  routes6 = Out(router, {"ip", "-6", "route", "show", "dev", "nat64w"});
  ASSERT_TRUE(routes6);
  EXPECT_NE(routes6->find("64:ff9b::/96"), std::string::npos) << *routes6;
  EXPECT_NE(routes6->find(std::string(kTranslatorIPv6Address)), std::string::npos) << *routes6;

  // tayga 0.9.2 does not know "wkpf-strict": its own message, the previous one kept.
  auto loose = apply(artifact("nat64l", "64:ff9b::/96", true));
  ASSERT_FALSE(loose);
  EXPECT_NE(loose.error().Text().find("wkpf-strict"), std::string::npos) << loose.error().Text();
  EXPECT_TRUE(loose.error().Text().ends_with("previous NAT64 state restored"))
      << loose.error().Text();
  EXPECT_NE(running(), restored_pid);  // restarted from its own file
  EXPECT_TRUE(router.Run({"ip", "link", "show", "dev", "nat64w"}));

  // A tayga on a file of its own, named by the manager's pid file, is never signalled.
  const std::string foreign = lab.dir() + "/foreign.conf";
  {
    Artifact other = artifact("nat64f", "2001:db8:65::/96", false);
    std::string text = ReplaceAll(other.config, settings.data_dir, lab.dir() + "/foreign-state");
    text = ReplaceAll(text, "192.168.255.", "192.168.254.");
    fs::create_directory(lab.dir() + "/foreign-state");
    ASSERT_TRUE(supervise::WritePrivateFile(foreign, text));
  }
  ASSERT_TRUE(router.Run({"tayga", "--config", foreign, "--mktun"}));
  ASSERT_TRUE(router.Run({"tayga", "--config", foreign, "--pidfile", lab.dir() + "/foreign.pid"}));
  // tayga's parent returns before its daemon has written the pid file.
  std::optional<int64_t> foreign_pid;
  for (int i = 0; i < 250 && !foreign_pid; ++i) {
    foreign_pid = supervise::ReadPIDFile(lab.dir() + "/foreign.pid");
    if (!foreign_pid) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(foreign_pid);
  lab.Own(*foreign_pid);
  const int64_t own_pid = status.ManagedProcessStatus().pid;
  ASSERT_TRUE(supervise::WritePrivateFile(settings.pid_path, base::Sprintf("%d\n", *foreign_pid)));
  auto not_ours = apply(Artifact{});
  ASSERT_FALSE(not_ours);
  EXPECT_EQ(not_ours.error().Text(), base::Sprintf("pid file %s points to unmanaged process %d",
                                                   settings.pid_path, *foreign_pid));
  EXPECT_TRUE(testing::ProcessRunning(*foreign_pid));
  ASSERT_TRUE(supervise::WritePrivateFile(settings.pid_path, base::Sprintf("%d\n", own_pid)));

  // Disabled: the device of the active file goes, then the file; again, nothing to do.
  ASSERT_TRUE(apply(Artifact{}));
  EXPECT_FALSE(testing::ProcessRunning(own_pid));
  EXPECT_FALSE(router.Run({"ip", "link", "show", "dev", "nat64w"}));
  EXPECT_FALSE(fs::exists(settings.config_path));
  EXPECT_TRUE(testing::ProcessRunning(*foreign_pid));
  EXPECT_TRUE(router.Run({"ip", "link", "show", "dev", "nat64f"}));
  ASSERT_TRUE(apply(Artifact{}));
}

}  // namespace
}  // namespace corvane::nat64
