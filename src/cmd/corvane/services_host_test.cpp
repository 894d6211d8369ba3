// The built daemon in live mode in the router lab applying the host services that no other
// lab test of the daemon applies: chronyd serving the LAN's time, avahi-daemon set to reflect
// between two LANs, and queue management on the WAN. systemctl is a stand-in that fails, so
// that the host's service manager is never reached and the managers start their daemons
// themselves; chronyd runs with -x, which leaves the host's clock alone (it would otherwise
// steer it: the clock is not a namespace's); avahi-daemon gets a system bus of the test's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "config/codec.h"
#include "config/config.h"
#include "host/supervise/files.h"
#include "testing/host_program.h"
#include "testing/lab_api.h"
#include "testing/lab_config.h"
#include "testing/lab_daemon.h"
#include "testing/netns_lab.h"
#include "testing/private_bus.h"
#include "testing/read_file.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::corvane::testing::kListen;

// The stand-ins the daemon finds first on its search path.
std::string StandinDir(const testing::RouterLab& lab) {
  const std::string dir = lab.dir() + "/standin-bin";
  fs::create_directories(dir);
  auto script = [&](const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << text;
    fs::permissions(path, fs::perms::owner_all);
  };
  script("systemctl", "echo \"System has not been booted with systemd\" >&2\nexit 1\n");
  script("chronyd", "exec " + testing::FindHostProgram("chronyd") + " -x \"$@\"\n");
  return dir;
}

class Services {
 public:
  // The daemon's environment gets `env` beside its search path.
  void SetUp(testing::LabOptions options = {}, std::vector<std::string> env = {}) {
    auto started = testing::RouterLab::Start(options);
    ASSERT_TRUE(started) << started.error().Text();
    lab = std::move(*started);
    api.emplace(lab->router(), "http://" + std::string(kListen));
    env.push_back("PATH=" + StandinDir(*lab) + ":/usr/sbin:/usr/bin:/sbin:/bin");
    auto daemon_started = testing::LabDaemon::Start(
        *lab, {.program = CORVANE_DAEMON_PATH,
               .args = {"-network-apply", "-allow-lockout-risk", "-listen", std::string(kListen),
                        "-data", lab->dir() + "/data/router.db"},
               .env = std::move(env)});
    ASSERT_TRUE(daemon_started) << daemon_started.error().Text();
    daemon = std::move(*daemon_started);
    ASSERT_TRUE(daemon->WaitForOutput("msg=\"finished live startup config reconciliation\"", 90s))
        << daemon->Out() << daemon->Err();
  }

  // Applies `c` and confirms it when it waits for that; the apply's answer.
  testing::LabHTTPAnswer Apply(const config::Config& c) const {
    auto applied = api->Apply(config::EncodeCompact(c), "services");
    if (!applied)
      return {.status = 0, .body = applied.error().Text(), .location = "", .seconds = 0};
    if (testing::LabAPI::Jq(applied->body, ".pending_confirmation.active // false").value_or("") ==
        "true") {
      auto confirmed = api->Post("/v1/router/config/confirm", "{}");
      if (!confirmed || confirmed->status != 200) {
        return {.status = 0,
                .body = confirmed ? confirmed->body : confirmed.error().Text(),
                .location = "",
                .seconds = 0};
      }
    }
    return *applied;
  }

  std::string Router(const std::vector<std::string>& argv) const {
    auto out = lab->router().Run(argv);
    return out ? out->output : "error: " + out.error().Text();
  }

  std::unique_ptr<testing::RouterLab> lab;
  std::optional<testing::LabAPI> api;
  std::unique_ptr<testing::LabDaemon> daemon;
};

// One NTP client request (mode 3) to `server` port 123 from inside `ns`: the answer's
// stratum, or an error.
std::expected<int, base::Error> NTPStratum(const testing::Netns& ns, const std::string& server) {
  auto fd = ns.Socket(AF_INET, SOCK_DGRAM);
  if (!fd) return std::unexpected(fd.error());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(123);
  ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  std::array<uint8_t, 48> request{};
  request[0] = 0x23;  // no leap warning, version 4, client
  if (::sendto(fd->Get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) < 0) {
    return std::unexpected(base::Error("send the NTP request"));
  }
  pollfd p{.fd = fd->Get(), .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 2000) <= 0) return std::unexpected(base::Error("no NTP answer"));
  std::array<uint8_t, 128> answer{};
  if (::recv(fd->Get(), answer.data(), answer.size(), 0) < 48 || (answer[0] & 0x07) != 4) {
    return std::unexpected(base::Error("not an NTP server answer"));
  }
  return answer[1];
}

TEST(LiveServicesInTheLab, ChronydServesTheLANsTimeAndStopsWithIt) {
  CORVANE_SKIP_WITHOUT_LAB();
  if (testing::FindHostProgram("chronyd").empty()) {
    CORVANE_SKIP_HOST_TEST("chronyd is not installed (scripts/install-deps installs it)");
  }
  Services s;
  ASSERT_NO_FATAL_FAILURE(s.SetUp());
  config::Config c = testing::LabRouterConfig(0);
  c.services.ntp.enabled = true;
  c.services.ntp.upstream_servers = {testing::RouterLab::WanLink(0).peer_v4};
  const testing::LabHTTPAnswer applied = s.Apply(c);
  ASSERT_EQ(applied.status, 200) << applied.body.substr(0, 3000) << s.daemon->Out();
  ASSERT_TRUE(s.lab->lan().AddAddress("eth0", "10.77.0.50/24"));
  // Unsynchronised, as nothing on the WAN serves time: the local clock at stratum 10.
  auto stratum = NTPStratum(s.lab->lan(), "10.77.0.1");
  ASSERT_TRUE(stratum) << stratum.error().Text() << s.Router({"ss", "-lnup"});
  EXPECT_EQ(*stratum, 10);
  const std::string run = testing::LabDaemon::HostDir(*s.lab, "/run") + "/vantel-router/ntp";
  EXPECT_TRUE(fs::exists(run + "/vantel-chronyd.pid"));
  EXPECT_NE(s.Router({"ss", "-lnup"}).find("chronyd"), std::string::npos);

  c.services.ntp.enabled = false;
  const testing::LabHTTPAnswer stopped = s.Apply(c);
  ASSERT_EQ(stopped.status, 200) << stopped.body.substr(0, 3000);
  EXPECT_FALSE(NTPStratum(s.lab->lan(), "10.77.0.1"));
  EXPECT_EQ(s.Router({"ss", "-lnup"}).find("chronyd"), std::string::npos);
}

TEST(LiveServicesInTheLab, AvahiRunsTheReflectorOnBothLANsAndStopsWithIt) {
  CORVANE_SKIP_WITHOUT_LAB();
  for (const char* program : {"avahi-daemon", "dbus-daemon"}) {
    if (testing::FindHostProgram(program).empty()) {
      CORVANE_SKIP_HOST_TEST(std::string(program) +
                             " is not installed (scripts/install-deps installs it)");
    }
  }
  // The bus's socket where avahi-daemon's own user reaches it.
  testing::TempDir shared;
  ::chmod(shared.path().c_str(), 0755);
  testing::PrivateBus bus(shared.path());
  ASSERT_TRUE(bus.Ready()) << "dbus-daemon did not start";
  Services s;
  ASSERT_NO_FATAL_FAILURE(
      s.SetUp({.wans = 1, .lans = 2}, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.Address()}));
  config::Config c = testing::LabRouterConfig(0);
  config::NetworkConfig iot;
  iot.id = "iot";
  iot.interface.name = "lan1";
  iot.interface.role = "opt";
  iot.interface.mode = "static";
  iot.interface.address = "10.77.1.1/24";
  iot.cidr = "10.77.1.0/24";
  c.networks.push_back(iot);
  c.dns.mdns.enabled = true;
  c.dns.mdns.reflector = true;
  const testing::LabHTTPAnswer applied = s.Apply(c);
  ASSERT_EQ(applied.status, 200) << applied.body.substr(0, 3000) << s.daemon->Out();
  const std::string pid_path = testing::LabDaemon::HostDir(*s.lab, "/run") + "/avahi-daemon/pid";
  auto pid = supervise::ReadPIDFile(pid_path);
  ASSERT_TRUE(pid) << "avahi-daemon wrote no pid file";
  s.lab->Own(*pid);
  EXPECT_TRUE(testing::ProcessRunning(*pid));
  const std::string file = testing::LabDaemon::HostDir(*s.lab, "/etc/avahi") + "/avahi-daemon.conf";
  const std::string text = testing::ReadAll(file);
  EXPECT_NE(text.find("allow-interfaces=lan0,lan1"), std::string::npos) << text;
  EXPECT_NE(text.find("enable-reflector=yes"), std::string::npos) << text;
  // It answers on both legs: mDNS's port is bound in the router namespace.
  EXPECT_NE(s.Router({"ss", "-lnup"}).find(":5353"), std::string::npos)
      << s.Router({"ss", "-lnup"});

  c.dns.mdns.enabled = false;
  const testing::LabHTTPAnswer stopped = s.Apply(c);
  ASSERT_EQ(stopped.status, 200) << stopped.body.substr(0, 3000);
  for (int i = 0; i < 300 && testing::ProcessRunning(*pid); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(testing::ProcessRunning(*pid));
}

// The kernel's queue disciplines decide: with fq_codel the WAN is shaped both ways through
// an IFB device; without it (as in some containers) the step fails with the kernel's word and
// its undoing leaves neither the IFB device nor a qdisc of the manager's behind.
TEST(LiveServicesInTheLab, QueueManagementShapesTheWANOrIsUndoneWhole) {
  CORVANE_SKIP_WITHOUT_LAB();
  Services s;
  ASSERT_NO_FATAL_FAILURE(s.SetUp());
  // Asked on the LAN client's loopback, which nothing else uses.
  const bool fq_codel =
      s.lab->lan().Run({"tc", "qdisc", "add", "dev", "lo", "root", "fq_codel"}).has_value();
  ASSERT_EQ(s.Apply(testing::LabRouterConfig(0)).status, 200);
  const std::string before = s.Router({"tc", "qdisc", "show", "dev", "wan0"});

  config::Config c = testing::LabRouterConfig(0);
  c.qos.sqm = {{.id = "wan",
                .enabled = true,
                .network_id = "wan",
                .interface = "",
                .algorithm = "fq_codel",
                .download_kbps = 50000,
                .upload_kbps = 10000,
                .link_layer = "ethernet",
                .overhead_bytes = 0,
                .ecn = false,
                .nat_awareness = false,
                .ack_filter = false,
                .control_protect = false}};
  const testing::LabHTTPAnswer applied = s.Apply(c);
  const std::string qdiscs = s.Router({"tc", "qdisc", "show", "dev", "wan0"});
  const std::string links = s.Router({"ip", "-o", "link", "show"});
  if (fq_codel) {
    ASSERT_EQ(applied.status, 200) << applied.body.substr(0, 3000);
    EXPECT_NE(qdiscs.find("qdisc htb 1: root"), std::string::npos) << qdiscs;
    EXPECT_NE(qdiscs.find("qdisc ingress ffff:"), std::string::npos) << qdiscs;
    EXPECT_NE(links.find("ifb"), std::string::npos) << links;
    c.qos.sqm.clear();
    ASSERT_EQ(s.Apply(c).status, 200);
  } else {
    std::printf("  this kernel has no fq_codel: the apply is undone\n");
    EXPECT_EQ(applied.status, 500) << applied.body.substr(0, 3000);
    EXPECT_NE(applied.body.find("Specified qdisc kind is unknown"), std::string::npos)
        << applied.body.substr(0, 3000);
  }
  EXPECT_EQ(s.Router({"tc", "qdisc", "show", "dev", "wan0"}), before);
  EXPECT_EQ(s.Router({"ip", "-o", "link", "show"}).find("ifb"), std::string::npos)
      << s.Router({"ip", "-o", "link", "show"});
}

}  // namespace
}  // namespace corvane::corvane
