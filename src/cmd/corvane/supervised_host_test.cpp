// The built daemon in live mode in the router lab with the daemons it supervises and a
// WireGuard interface (testing/lab_supervised.h): what runs on the host goes on running
// where nothing of it changed, through a restart of the daemon and the changes of its
// operator.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <string>

#include "base/text.h"
#include "config/codec.h"
#include "host/executil/process_runner.h"
#include "host/supervise/supervise.h"
#include "testing/host_program.h"
#include "testing/lab_api.h"
#include "testing/lab_daemon.h"
#include "testing/lab_supervised.h"
#include "testing/netns_lab.h"

namespace corvane::corvane {
namespace {

using namespace std::chrono_literals;

using ::corvane::testing::kListen;

std::expected<std::unique_ptr<testing::LabDaemon>, base::Error> StartLive(
    const testing::RouterLab& lab) {
  auto started = testing::LabDaemon::Start(
      lab, {.program = CORVANE_DAEMON_PATH,
            .args = {"-network-apply", "-allow-lockout-risk", "-listen", std::string(kListen),
                     "-data", lab.dir() + "/data/router.db"},
            .env = {}});
  if (!started) return started;
  if (!(*started)->WaitForOutput("msg=\"finished live startup config reconciliation\"", 90s)) {
    return std::unexpected(base::Error("no start-up reconcile:\n" + (*started)->Out()));
  }
  return started;
}

// Plan, apply and, when the change waits for it, confirm `c`.
base::Status ApplyConfirmed(const testing::LabAPI& api, const config::Config& c) {
  auto applied = api.Apply(config::EncodeCompact(c), "supervised");
  if (!applied) return std::unexpected(applied.error());
  if (applied->status != 200) return std::unexpected(base::Error(applied->body.substr(0, 2000)));
  auto pending = testing::LabAPI::Jq(applied->body, ".pending_confirmation.active // false");
  if (!pending || *pending != "true") return {};
  auto confirmed = api.Post("/v1/router/config/confirm", "{}");
  if (!confirmed) return std::unexpected(confirmed.error());
  if (confirmed->status != 200) return std::unexpected(base::Error(confirmed->body));
  return {};
}

// The public keys of wg0's peers in byte order, through the daemon's wireguard-go socket
// in the lab's /run.
std::set<std::string> Peers(const testing::RouterLab& lab) {
  auto listed = lab.RunInRouter(
      []() -> std::expected<std::string, base::Error> {
        executil::ProcessRunner runner;
        auto out = runner.Run(base::Context::Background(),
                              {.name = "wg", .args = {"show", "wg0", "peers"}, .timeout = 10s});
        if (!out) return std::unexpected(out.error());
        return out->output;
      },
      {{"/run/wireguard", testing::LabDaemon::HostDir(lab, "/run") + "/wireguard"}});
  if (!listed) return {"error: " + listed.error().Text()};
  std::set<std::string> keys;
  for (std::string_view line : base::Split(*listed, '\n')) {
    if (!line.empty()) keys.emplace(line);
  }
  return keys;
}

// The first of `programs` that this host lacks, or "".
std::string Missing(std::initializer_list<const char*> programs) {
  for (const char* program : programs) {
    if (testing::FindHostProgram(program).empty()) return program;
  }
  return "";
}

TEST(LiveModeInTheLab, SupervisedDaemonsAndTunnelsRunOnWhereNothingOfThemChanged) {
  CORVANE_SKIP_WITHOUT_LAB();
  if (std::string missing = Missing(
          {"unbound", "keepalived", "softflowd", "tayga", "wg", "wg-quick", "wireguard-go"});
      !missing.empty()) {
    CORVANE_SKIP_HOST_TEST(missing + " is not installed (scripts/install-deps installs it)");
  }
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  const testing::RouterLab& lab = **started;
  ASSERT_TRUE(testing::PrepareLabRun(lab));
  const testing::LabAPI api(lab.router(), "http://" + std::string(kListen), 120s);
  auto first_run = StartLive(lab);
  ASSERT_TRUE(first_run) << first_run.error().Text();

  const config::Config supervised = testing::LabSupervisedConfig(true);
  auto applied = ApplyConfirmed(api, supervised);
  ASSERT_TRUE(applied) << applied.error().Text();
  const std::map<std::string, int64_t> running = testing::LabSupervisedPids(lab);
  supervise::SignalProcessProbe probe;
  for (const auto& [name, pid] : running) {
    EXPECT_GT(pid, 0) << name;
    if (name != "wg0") {
      EXPECT_TRUE(probe.Alive(pid)) << name;
    }
  }

  // The start-up reconcile finds each on its very file and leaves it.
  (*first_run)->Signal(SIGTERM);
  ASSERT_EQ((*first_run)->Wait(30s), std::optional<int>(0)) << (*first_run)->Out();
  auto second_run = StartLive(lab);
  ASSERT_TRUE(second_run) << second_run.error().Text();
  EXPECT_EQ(testing::LabSupervisedPids(lab), running) << (*second_run)->Out();

  // A change that no daemon's file holds, then a second peer and its removal, rolled back
  // once: wg0 is the same device throughout.
  ASSERT_TRUE(ApplyConfirmed(api, testing::WithUnrelatedChange(supervised)));
  EXPECT_EQ(testing::LabSupervisedPids(lab), running);
  ASSERT_TRUE(ApplyConfirmed(api, testing::LabSupervisedConfig(true, /*second_peer=*/true)));
  EXPECT_EQ(Peers(lab), (std::set<std::string>{std::string(testing::kLabRoadWarriorPublic),
                                               std::string(testing::kLabSecondPeerPublic)}));
  const std::set<std::string> both = Peers(lab);
  // The second peer's removal rolled back by the operator, then applied for good.
  auto removal = api.Apply(config::EncodeCompact(supervised), "remove the phone");
  ASSERT_TRUE(removal && removal->status == 200) << (removal ? removal->body : "");
  EXPECT_EQ(Peers(lab), std::set<std::string>{std::string(testing::kLabRoadWarriorPublic)});
  auto rolled = api.Post("/v1/router/config/pending/rollback", R"({"reason":"keep the phone"})");
  ASSERT_TRUE(rolled) << rolled.error().Text();
  EXPECT_EQ(rolled->status, 200) << rolled->body.substr(0, 2000);
  EXPECT_EQ(Peers(lab), both);
  EXPECT_EQ(testing::LabSupervisedPids(lab), running);
  ASSERT_TRUE(ApplyConfirmed(api, supervised));
  EXPECT_EQ(Peers(lab), std::set<std::string>{std::string(testing::kLabRoadWarriorPublic)});
  EXPECT_EQ(testing::LabSupervisedPids(lab), running);
  for (const auto& [name, pid] : running) {
    if (name != "wg0") {
      EXPECT_TRUE(probe.Alive(pid)) << name;
    }
  }

  (*second_run)->Signal(SIGTERM);
  EXPECT_EQ((*second_run)->Wait(30s), std::optional<int>(0)) << (*second_run)->Out();
}

// The daemons a change started while a later step of it failed, with no configuration in
// force and then with one: afterwards none of them runs that the configuration in force
// does not say. The flow export's step fails at its stop of leftovers: a directory in its
// run directory named like a pid file, which it cannot remove.
TEST(LiveModeInTheLab, AChangeThatFailsLeavesNoDaemonItStarted) {
  CORVANE_SKIP_WITHOUT_LAB();
  if (std::string missing = Missing({"unbound", "keepalived", "tayga", "softflowd"});
      !missing.empty()) {
    CORVANE_SKIP_HOST_TEST(missing + " is not installed (scripts/install-deps installs it)");
  }
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  const testing::RouterLab& lab = **started;
  ASSERT_TRUE(testing::PrepareLabRun(lab));
  const std::string blocker =
      testing::LabDaemon::HostDir(lab, "/run") + "/vantel-router/flowexport/blocker.pid";
  ASSERT_TRUE(std::filesystem::create_directories(blocker));
  const testing::LabAPI api(lab.router(), "http://" + std::string(kListen), 120s);
  auto run = StartLive(lab);
  ASSERT_TRUE(run) << run.error().Text();
  supervise::SignalProcessProbe probe;
  auto running = [&](const std::string& name) {
    const int64_t pid = testing::LabSupervisedPids(lab)[name];
    return pid > 0 && probe.Alive(pid);
  };
  const config::Config supervised = testing::LabSupervisedConfig(true);
  const std::string why = "stop previous managed flow exporters: remove flow export runtime file";

  auto first = api.Apply(config::EncodeCompact(supervised), "nothing in force yet");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->status, 500) << first->body.substr(0, 2000);
  EXPECT_NE(first->body.find(why), std::string::npos) << first->body.substr(0, 2000);
  for (const char* name : {"unbound", "keepalived", "tayga", "dnsmasq"}) {
    EXPECT_FALSE(running(name)) << name << " started by the failed change still runs";
  }

  std::filesystem::remove(blocker);
  ASSERT_TRUE(ApplyConfirmed(api, testing::LabSupervisedConfig(false)));
  ASSERT_TRUE(running("dnsmasq"));
  const int64_t dnsmasq = testing::LabSupervisedPids(lab)["dnsmasq"];
  ASSERT_TRUE(std::filesystem::create_directories(blocker));
  auto second = api.Apply(config::EncodeCompact(supervised), "a configuration in force");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->status, 500) << second->body.substr(0, 2000);
  EXPECT_NE(second->body.find(why), std::string::npos) << second->body.substr(0, 2000);
  for (const char* name : {"unbound", "keepalived", "tayga"}) {
    EXPECT_FALSE(running(name)) << name << " started by the failed change still runs";
  }
  EXPECT_TRUE(running("dnsmasq")) << "the configuration in force runs dnsmasq";
  EXPECT_GT(dnsmasq, 0);
  (*run)->Signal(SIGTERM);
  EXPECT_EQ((*run)->Wait(30s), std::optional<int>(0)) << (*run)->Out();
}

}  // namespace
}  // namespace corvane::corvane
