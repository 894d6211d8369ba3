// The manager with the real dhcpcd in the router lab, against kea-dhcp6 on the WAN side:
// dhcpcd's run directory, its state directory, the resolver file and the host's hook
// directory are the lab's own inside the router's mount namespace, so nothing of the host
// changes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/netaddr/ip.h"
#include "config/codec.h"
#include "config/config.h"
#include "dhcpdns/ipv6pd/manager.h"
#include "dhcpdns/ipv6pd/render.h"
#include "host/executil/process_runner.h"
#include "testing/host_program.h"
#include "testing/netns_lab.h"
#include "testing/read_file.h"
#include "testing/standin.h"

namespace corvane::ipv6pd {
namespace {

namespace fs = std::filesystem;

std::string ConfigJSON(int64_t prefix_length) {
  return R"({
    "version": "router-config/v0.1",
    "networks": [
      {"id": "wan", "interface": {"name": "wan0", "role": "wan", "mode": "static", "address": "192.0.2.1/24"}},
      {"id": "lan", "interface": {"name": "lan0", "role": "lan", "mode": "static",
                                  "address": "10.77.0.1/24"}, "cidr": "10.77.0.0/24"}
    ],
    "ipv6": {
      "enabled": true,
      "wan_interface": "wan",
      "prefix_delegation": {"prefix_length": )" +
         std::to_string(prefix_length) + R"(},
      "lan_prefixes": [{"network_id": "lan", "enabled": true, "prefix_id": 0, "slaac": true,
                        "router_advertisements": true}]
    }
  })";
}

using corvane::testing::ReadAll;

TEST(DhcpcdManagerLab, TakesADelegatedPrefixReplacesAndStops) {
  CORVANE_SKIP_WITHOUT_LAB();
  for (const char* program : {"dhcpcd", "kea-dhcp6"}) {
    if (testing::FindHostProgram(program).empty())
      GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";
  }
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::RouterLab& lab = **started;
  ASSERT_TRUE(lab.StartWanDHCPv6PD());

  // The router's view of the host: /run (dhcpcd's pid files and sockets), dhcpcd's state,
  // the resolver file and the host's hooks, which its hook runner would otherwise run.
  const std::string host_run = lab.dir() + "/host-run";
  const std::map<std::string, std::string> replace = {
      {"/run", host_run},
      {"/var/lib/dhcpcd", lab.dir() + "/dhcpcd-state"},
      {"/etc/resolv.conf", lab.dir() + "/resolv.conf"},
      {"/lib/dhcpcd/dhcpcd-hooks", lab.dir() + "/no-hooks"}};
  for (const char* dir : {"/host-run", "/dhcpcd-state", "/no-hooks"}) {
    fs::create_directory(lab.dir() + dir);
  }
  std::ofstream(lab.dir() + "/resolv.conf") << "nameserver 127.0.0.1\n";
  for (const auto& [host, replacement] : replace) {
    if (!fs::exists(host)) GTEST_SKIP() << host << " is missing on this host";
  }

  const ManagerSettings settings{.run_dir = lab.dir() + "/ipv6pd",
                                 .dhcpcd_pid_dir = std::string(kDHCPCDPIDDir),
                                 .hook_runners = DefaultHookRunners(),
                                 .command_timeout = std::chrono::seconds(20),
                                 .stop_timeout = std::chrono::seconds(3),
                                 .poll_interval = std::chrono::milliseconds(50)};
  auto artifact = [](int64_t prefix_length) {
    auto config = config::DecodeStrict(ConfigJSON(prefix_length));
    EXPECT_TRUE(config) << config.error().Text();
    auto rendered = Render(*config);
    EXPECT_TRUE(rendered) << rendered.error().Text();
    return *rendered;
  };
  base::StdoutLogSink sink;
  base::SystemClock clock;
  base::Logger logger(sink, clock);
  auto apply = [&](const Artifact& a, bool installed = true) -> base::Status {
    auto result = lab.RunInRouter(
        [&]() -> std::expected<std::string, base::Error> {
          executil::ProcessRunner runner;
          supervise::HostProcessProbe probe(runner);
          ProcProcessTable table;
          executil::PathLookup look_path = executil::LookPath;
          if (!installed) {
            look_path = [](std::string_view name) -> std::expected<std::string, base::Error> {
              return std::unexpected(
                  base::Errorf("exec: %q: executable file not found in $PATH", name));
            };
          }
          Manager manager(settings, runner, probe, table, look_path, logger);
          if (auto applied = manager.ApplyIPv6PD(base::Context::Background(), a); !applied) {
            return std::unexpected(applied.error());
          }
          return std::string();
        },
        replace);
    if (!result) return std::unexpected(result.error());
    return {};
  };
  executil::ProcessRunner runner;
  supervise::SignalProcessProbe probe;
  ProcProcessTable table;
  Manager status(settings, runner, probe, table, executil::LookPath, logger);

  const Artifact first = artifact(56);
  ASSERT_TRUE(apply(first));
  ProcessStatus process = status.ManagedProcessStatus();
  ASSERT_TRUE(process.running && process.managed) << process.message;
  lab.Own(process.pid);
  EXPECT_EQ(ReadAll(status.PIDPath()), std::to_string(process.pid) + "\n");
  EXPECT_EQ(ReadAll(host_run + "/dhcpcd/wan0-6.pid"), std::to_string(process.pid) + "\n");

  // The hook's report of kea's delegation.
  HookStatus hook;
  for (int i = 0; i < 200 && hook.delegated_prefixes.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hook = status.ManagedRuntimeStatus().hook;
  }
  ASSERT_EQ(hook.delegated_prefixes.size(), 1U)
      << HookStatusJSON(hook) << "\nkea: " << ReadAll(lab.dir() + "/wan0-dhcp6.log");
  EXPECT_TRUE(hook.delegated_prefixes[0].starts_with("2001:db8:1")) << hook.delegated_prefixes[0];
  EXPECT_TRUE(hook.delegated_prefixes[0].ends_with("/56")) << hook.delegated_prefixes[0];
  EXPECT_EQ(hook.interface, "wan0");
  EXPECT_EQ(hook.dns_servers, (std::vector<std::string>{"2001:db8::2"}));
  EXPECT_EQ(hook.search_domains, (std::vector<std::string>{"lab.test"}));
  EXPECT_TRUE(hook.updated_at.has_value()) << hook.message;

  // The same artifact again: only the hook script is written anew.
  std::ofstream(status.HookPath(), std::ios::trunc) << "#!/bin/sh\n";
  ASSERT_TRUE(apply(first));
  EXPECT_EQ(status.ManagedProcessStatus().pid, process.pid);
  EXPECT_NE(ReadAll(status.HookPath()).find("DELEGATED_PREFIXES"), std::string::npos);

  // A changed configuration replaces the client.
  ASSERT_TRUE(apply(artifact(60)));
  ProcessStatus second = status.ManagedProcessStatus();
  ASSERT_TRUE(second.running && second.managed) << second.message;
  lab.Own(second.pid);
  EXPECT_NE(second.pid, process.pid);
  EXPECT_FALSE(testing::ProcessRunning(process.pid));
  // The replacement's own report (the hook's times have whole seconds): it runs, though it
  // may not have taken its predecessor's delegation over yet when IPv6 goes below.
  HookStatus replaced = status.ManagedRuntimeStatus().hook;
  for (int i = 0; i < 100 && replaced.updated_at == hook.updated_at; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    replaced = status.ManagedRuntimeStatus().hook;
  }
  EXPECT_NE(replaced.updated_at, hook.updated_at) << HookStatusJSON(replaced);

  // The delegation's sub-prefix 0 on the LAN, which a replacement keeps there.
  auto lan_addresses = [&](const std::string& prefix) {
    auto shown =
        lab.router().Run({"ip", "-6", "-o", "address", "show", "dev", "lan0", "to", prefix});
    return shown ? shown->output : shown.error().Text();
  };
  auto routes_into = [&](const std::string& prefix) {
    auto shown = lab.router().Run({"ip", "-6", "route", "show", "root", prefix});
    return shown ? shown->output : shown.error().Text();
  };
  const std::string delegated = hook.delegated_prefixes[0];
  EXPECT_NE(lan_addresses(delegated).find(delegated.substr(0, delegated.find("::")) + "::1/64"),
            std::string::npos)
      << lan_addresses(delegated);

  // Disabled, as on a host without dhcpcd: the client gives back what it holds and stops, no
  // address or route of the delegation stays, and the four files go.
  auto disable = [&](int64_t pid, const std::string& prefix) {
    // Its privilege-separation helpers, which set its addresses.
    std::vector<int64_t> helpers;
    for (int64_t child : table.Pids()) {
      if (table.ParentPID(child) == pid) helpers.push_back(child);
    }
    EXPECT_FALSE(helpers.empty());
    ASSERT_TRUE(apply(Artifact{}, false));
    EXPECT_EQ(lan_addresses(prefix), "");
    EXPECT_EQ(routes_into(prefix), "");
    EXPECT_FALSE(testing::ProcessRunning(pid));
    for (int64_t helper : helpers) EXPECT_FALSE(table.Alive(helper)) << helper;
    for (const std::string& path :
         {status.ConfigPath(), status.PIDPath(), status.HookPath(), status.StatusPath()}) {
      EXPECT_FALSE(fs::exists(path)) << path;
    }
  };
  disable(second.pid, delegated);

  // A client that has taken its delegation (the server may choose another) gives it back to
  // the server.
  ASSERT_TRUE(apply(first));
  ProcessStatus third = status.ManagedProcessStatus();
  ASSERT_TRUE(third.running && third.managed) << third.message;
  lab.Own(third.pid);
  auto address = lab.AwaitDelegatedAddress(0, 0, std::chrono::seconds(30));
  ASSERT_TRUE(address) << address.error().Text();
  auto taken = netaddr::ParsePrefix(*address + "/56");
  ASSERT_TRUE(taken) << taken.error().Text();
  const std::string kea_log = lab.dir() + "/wan0-dhcp6.log";
  auto releases = [&] {
    const std::string log = ReadAll(kea_log);
    size_t count = 0;
    for (size_t at = log.find("DHCP6_RELEASE_PD"); at != std::string::npos;
         at = log.find("DHCP6_RELEASE_PD", at + 1)) {
      ++count;
    }
    return count;
  };
  const size_t before = releases();
  disable(third.pid, taken->Masked().String());
  for (int i = 0; i < 100 && releases() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(releases(), before + 1) << ReadAll(kea_log);
}

}  // namespace
}  // namespace corvane::ipv6pd
