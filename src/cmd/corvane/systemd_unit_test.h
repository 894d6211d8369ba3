// The fixture of the tests of the daemon's unit and package under a real systemd: this host's
// own tree booted in a container (testing/container.h) inside the router lab's namespace, the
// lab's WAN handing out an address by DHCP and its LAN client asking for one. The router is
// installed as a host gets it, by dpkg: the package CORVANE_PACKAGE names (`make package`
// runs these tests so), or else one made here of this build's programs, unit, dashboard,
// manual pages and maintainer scripts; beside it the same package as a newer version, for
// the upgrade. The tests share one container and run in their order (systemd_host_test.cpp,
// then package_host_test.cpp): the unit on its defaults, its refused starts, setup and what a
// restart keeps, the journal, the secrets, the upgrade, and last the removal and the purge.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "cmd/corvane/child_daemon_test.h"
#include "host/executil/process_runner.h"
#include "testing/container.h"
#include "testing/netns_lab.h"

namespace corvane::corvane::systemd_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kUnit = "vantel-corvane.service";
inline constexpr const char* kEnvFile = "/etc/vantel-router/corvane.env";
inline constexpr const char* kAdminPassword = "correct-horse-battery-staple";

struct Booted {
  std::unique_ptr<testing::RouterLab> lab;
  std::unique_ptr<testing::Container> host;
  std::string skip;           // why the container cannot run here
  std::string error;          // why it did not boot
  std::string newer_version;  // of /root/corvane-newer.deb
  bool set_up = false;
  std::string setup_error;
};
inline Booted* booted = nullptr;

// `argv` on this host, which must succeed within two minutes: its output.
inline std::expected<std::string, base::Error> HostRun(std::vector<std::string> argv) {
  executil::ProcessRunner runner;
  executil::Command cmd{.name = argv.front(),
                        .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                        .timeout = std::chrono::minutes(2)};
  auto out = runner.Run(base::Context::Background(), cmd);
  if (!out) return std::unexpected(out.error());
  return std::string(base::TrimSpace(out->output));
}

inline void Install(const fs::path& from, const fs::path& to, fs::perms mode) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, mode);
}

// A package of this build in `dir`: the files at the places CPack's puts them, the
// maintainer scripts of packaging/debian, and a control file without dependencies (the tree
// the container boots is this host's, with what the tests need). Uncompressed: the programs
// of a test build are large, and the package is unpacked once.
inline std::expected<std::string, base::Error> BuildPackage(const fs::path& dir) {
  const fs::path stage = dir / "stage";
  constexpr auto kProgram = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
  constexpr auto kFile = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read;
  std::error_code ec;
  fs::remove_all(stage, ec);
  Install(DaemonProgram(), stage / "usr/sbin/corvane", kProgram);
  Install(CORVANECTL_PATH, stage / "usr/bin/corvanectl", kProgram);
  Install(CORVANE_UNIT_PATH, stage / "lib/systemd/system/vantel-corvane.service", kFile);
  Install(fs::path(CORVANE_DASHBOARD_DIR) / "index.html",
          stage / "usr/share/vantel-router/dashboard/index.html", kFile);
  for (const char* page : {"corvane.8.gz", "corvanectl.8.gz"}) {
    Install(fs::path(CORVANE_MAN_DIR) / page, stage / "usr/share/man/man8" / page, kFile);
  }
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    Install(fs::path(CORVANE_PACKAGING_DIR) / "debian" / script, stage / "DEBIAN" / script,
            kProgram);
  }
  auto arch = HostRun({"dpkg", "--print-architecture"});
  if (!arch) return std::unexpected(arch.error());
  std::ofstream(stage / "DEBIAN/control")
      << "Package: corvane\nVersion: 0.1.0\nArchitecture: " << *arch
      << "\nMaintainer: corvane tests <tests@example.test>\n"
         "Description: the router daemon and control tool of this build\n";
  const std::string deb = (dir / "corvane.deb").string();
  auto built =
      HostRun({"dpkg-deb", "--root-owner-group", "-Znone", "--build", stage.string(), deb});
  if (!built) return std::unexpected(built.error());
  fs::remove_all(stage, ec);
  return deb;
}

// `deb` again, one version up ("+1" after its own), in `dir`; its version.
inline std::expected<std::string, base::Error> Repack(const std::string& deb, const fs::path& dir,
                                                      const std::string& out) {
  const fs::path tree = dir / "newer";
  std::error_code ec;
  fs::remove_all(tree, ec);
  if (auto r = HostRun({"dpkg-deb", "--raw-extract", deb, tree.string()}); !r) {
    return std::unexpected(r.error());
  }
  auto version = HostRun({"dpkg-deb", "--field", deb, "Version"});
  if (!version) return std::unexpected(version.error());
  const std::string newer = *version + "+1";
  std::ifstream in(tree / "DEBIAN/control");
  std::string control;
  for (std::string line; std::getline(in, line);) {
    control += (line.starts_with("Version: ") ? "Version: " + newer : line) + "\n";
  }
  in.close();
  std::ofstream(tree / "DEBIAN/control") << control;
  if (auto r = HostRun({"dpkg-deb", "--root-owner-group", "-Znone", "--build", tree.string(), out});
      !r) {
    return std::unexpected(r.error());
  }
  fs::remove_all(tree, ec);
  return newer;
}

// The lab's WAN serves DHCP; the router's side of both links is left to setup and the
// daemon.
inline void Boot(Booted& b) {
  if (auto reason = testing::ContainerSkipReason()) {
    b.skip = *reason;
    return;
  }
  if (auto reason = testing::LabSkipReason()) {
    b.skip = *reason;
    return;
  }
  const char* package = std::getenv("CORVANE_PACKAGE");
  const bool from_package = package != nullptr && *package != '\0';
  // The daemon the container runs is a build without the sanitizers (DaemonProgram): their
  // leak check at exit needs system calls the unit's filter refuses.
#ifdef CORVANE_ASAN
  if (!from_package && std::getenv("CORVANE_DAEMON") == nullptr) {
    b.skip = "needs a build of the daemon without the sanitizers (make test makes one)";
    return;
  }
#endif
  auto lab = testing::RouterLab::Start();
  if (!lab) {
    b.error = lab.error().Text();
    return;
  }
  b.lab = std::move(*lab);
  const testing::Netns& router = b.lab->router();
  for (const char* device : {"wan0", "lan0"}) {
    if (auto flushed = router.Ip({"address", "flush", "dev", device}); !flushed) {
      b.error = flushed.error().Text();
      return;
    }
  }
  if (auto dhcp = b.lab->StartWanDNS({{"www.example.test", "192.0.2.2"}}, 0, true); !dhcp) {
    b.error = dhcp.error().Text();
    return;
  }
  const fs::path dir = b.lab->dir();
  auto deb = from_package ? std::expected<std::string, base::Error>(fs::absolute(package).string())
                          : BuildPackage(dir);
  if (!deb) {
    b.error = "make the package: " + deb.error().Text();
    return;
  }
  const std::string newer = (dir / "corvane-newer.deb").string();
  auto version = Repack(*deb, dir, newer);
  if (!version) {
    b.error = "make the newer package: " + version.error().Text();
    return;
  }
  b.newer_version = *version;
  testing::ContainerOptions options{
      .network = &router,
      .dir = b.lab->dir(),
      .bind_ro = {{*deb, "/root/corvane.deb"}, {newer, "/root/corvane-newer.deb"}},
      .capabilities = {"CAP_NET_ADMIN"}};
  const auto start = Clock::now();
  auto host = testing::Container::Boot(options);
  if (!host) {
    b.error = host.error().Text();
    return;
  }
  b.host = std::move(*host);
  std::cout << "container booted in " << std::chrono::duration<double>(Clock::now() - start).count()
            << " s\n";
  // A Debian host lets its maintainer scripts start and stop services; the policy of a
  // container image that forbids it (this tree's may) goes, inside the container only.
  const testing::Container::Shell installed =
      b.host->Sh("rm -f /usr/sbin/policy-rc.d && dpkg -i /root/corvane.deb 2>&1", 120s);
  if (installed.status != 0) b.error = "dpkg -i: " + installed.output;
}

class SystemdUnit : public ::testing::Test {
 protected:
  // Once for the suite, whose tests stand in two files.
  static void SetUpTestSuite() {
    booted = new Booted();
    Boot(*booted);
  }
  static void TearDownTestSuite() {
    delete booted;
    booted = nullptr;
  }
  void SetUp() override {
    if (!booted->skip.empty()) CORVANE_SKIP_HOST_TEST(booted->skip);
    ASSERT_TRUE(booted->error.empty()) << booted->error;
  }

  static const testing::Container& Host() { return *booted->host; }

  // `script` inside, which must succeed: its output.
  static std::string MustSh(const std::string& script, std::chrono::seconds timeout = 60s) {
    const testing::Container::Shell run = Host().Sh(script, timeout);
    EXPECT_EQ(run.status, 0) << script << "\n" << run.output;
    return std::string(base::TrimSpace(run.output));
  }
  static std::string Show(const std::string& property) {
    return MustSh("systemctl show --value -p " + property + " " + kUnit);
  }
  // Waits until `script` prints `want`; its last output.
  static std::string Await(const std::string& script, const std::string& want,
                           std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string got;
    while (Clock::now() < deadline) {
      got = std::string(base::TrimSpace(Host().Sh(script).output));
      if (got == want) break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  }
  // The times the start-up reconciliation finished, which the live checks wait for.
  static int Reconciled() {
    const std::string n = std::string(
        base::TrimSpace(Host()
                            .Sh(std::string("journalctl -q -o cat -u ") + kUnit +
                                " | grep -c 'finished live startup config reconciliation'")
                            .output));
    return n.empty() ? 0 : std::stoi(n);
  }
  // Waits for the start-up reconciliation after `before` of them.
  static void AwaitReconciled(int before) {
    const auto deadline = Clock::now() + 60s;
    while (Reconciled() == before && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_GT(Reconciled(), before) << "the start-up reconciliation did not finish";
  }

  // Runs setup once, as its done-when asks: non-interactive, on the two lab interfaces, the
  // LAN UI left on; every readiness check must pass.
  static void EnsureSetUp() {
    if (booted->set_up || !booted->setup_error.empty()) {
      ASSERT_TRUE(booted->setup_error.empty()) << booted->setup_error;
      return;
    }
    MustSh(std::string("umask 077; printf '%s\\n' '") + kAdminPassword +
           "' > /root/admin-password");
    const auto start = Clock::now();
    const testing::Container::Shell setup = Host().Sh(
        "corvanectl setup -yes -wan wan0 -lan lan0 -admin-user admin "
        "-admin-password-file /root/admin-password 2>&1",
        180s);
    std::cout << "corvanectl setup took "
              << std::chrono::duration<double>(Clock::now() - start).count() << " s\n";
    booted->set_up = setup.status == 0;
    if (!booted->set_up) booted->setup_error = "setup failed:\n" + setup.output;
    ASSERT_EQ(setup.status, 0) << setup.output;
    for (const char* line : {"Vantel Router setup complete.", "LAN DHCP runtime: active",
                             "Backend API runtime: active", "Firewall/NAT runtime: active",
                             "LAN UI runtime: active"}) {
      EXPECT_NE(setup.output.find(line), std::string::npos) << line << "\n" << setup.output;
    }
  }
};

}  // namespace corvane::corvane::systemd_test
