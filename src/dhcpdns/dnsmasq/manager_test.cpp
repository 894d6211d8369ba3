// The set apply through the runner and probe seams: a scripted host whose dnsmasq "starts"
// write the pid file their configuration names.
#include "dhcpdns/dnsmasq/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/format.h"
#include "host/executil/command_error.h"
#include "host/supervise/files.h"
#include "router/apply/executor.h"
#include "router/compile/plan.h"
#include "testing/fake_appliers.h"
#include "testing/fake_clock.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"
#include "testing/text_parts.h"

namespace corvane::dnsmasq {
namespace {

namespace fs = std::filesystem;
using executil::Command;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runner and probe of a make-believe host: `dnsmasq --conf-file=X` (plainly or through
// `ip vrf exec`), run as a daemon's start, starts a process that writes the pid file named
// in X; `kill` ends it.
class ScriptedHost final : public executil::Runner, public supervise::ProcessProbe {
 public:
  std::expected<executil::Output, base::Error> Run(const base::Context& /*ctx*/,
                                                   const Command& cmd) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> argv = {cmd.name};
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
    calls_.push_back(argv);
    auto fail = [&](std::string_view why) -> std::expected<executil::Output, base::Error> {
      return std::unexpected(executil::CommandError(
          cmd.name, cmd.args, base::Error::WithCode("exit status 1", 1), why));
    };
    if (cmd.name == "kill") {
      int64_t pid = std::stoll(cmd.args.back());
      if (processes_.erase(pid) == 0) return fail("no such process");
      return executil::Output{};
    }
    bool vrf = cmd.name == "ip" && cmd.args.size() == 5 && cmd.args[0] == "vrf";
    if (cmd.name != "dnsmasq" && !vrf) return fail("unexpected command");
    // A check ends with the daemon that waits for it; a start leaves dnsmasq running past
    // the daemon's end.
    if (cmd.args.front() == "--test") {
      if (cmd.lifetime != executil::Lifetime::kEndsWithCaller) return fail("a check outlives us");
      checked_.push_back(cmd.input_text.str());
      if (++checks_ == fail_check_) return fail("bad line");
      return executil::Output{};
    }
    if (cmd.lifetime != executil::Lifetime::kStartsDaemon) return fail("started as a task");
    const std::string& option = cmd.args.back();
    std::string config = option.substr(std::string_view("--conf-file=").size());
    if (fail_start_.contains(config)) return fail("address in use");
    int64_t pid = next_pid_++;
    processes_[pid] = "dnsmasq " + option;
    std::istringstream lines(ReadFile(config));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("pid-file=")) std::ofstream(line.substr(9)) << pid << "\n";
    }
    return executil::Output{};
  }

  bool Alive(int64_t pid) override {
    std::lock_guard lock(mu_);
    return processes_.contains(pid);
  }
  std::expected<std::string, base::Error> Cmdline(int64_t pid) override {
    std::lock_guard lock(mu_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::unexpected(base::Error("no such process"));
    return it->second;
  }

  // A live process of someone else's.
  int64_t Foreign(std::string cmdline) {
    std::lock_guard lock(mu_);
    processes_[next_pid_] = std::move(cmdline);
    return next_pid_++;
  }
  void FailCheck(int nth) { fail_check_ = checks_ + nth; }
  void FailStart(const std::string& config_path) { fail_start_.insert(config_path); }
  void Reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
    fail_start_.clear();
  }
  [[nodiscard]] std::vector<std::vector<std::string>> Calls(std::string_view first = "") const {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& call : calls_) {
      bool is_check = call.size() > 1 && call[1] == "--test";
      if (first.empty() || (first == "check" ? is_check : call[0] == first && !is_check)) {
        out.push_back(call);
      }
    }
    return out;
  }
  // The texts checked on standard input, in order.
  [[nodiscard]] std::vector<std::string> Checked() const {
    std::lock_guard lock(mu_);
    return checked_;
  }
  [[nodiscard]] std::map<int64_t, std::string> Processes() const {
    std::lock_guard lock(mu_);
    return processes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::string> checked_;
  std::map<int64_t, std::string> processes_;
  std::set<std::string> fail_start_;
  int checks_ = 0;
  int fail_check_ = -1;
  int64_t next_pid_ = 1000;
};

struct Rig {
  Rig()
      : run(tmp.File("run")),
        logs(tmp.File("log")),
        manager(ManagerSettings{.run_dir = run,
                                .log_dir = logs,
                                .config_path = run + "/vantel-dnsmasq.conf",
                                .pid_path = run + "/vantel-dnsmasq.pid",
                                .command_timeout = std::chrono::milliseconds(300),
                                .stop_timeout = std::chrono::milliseconds(100),
                                .poll_interval = std::chrono::milliseconds(5)},
                host, host, log.logger()) {}

  [[nodiscard]] Instance Make(const std::string& id, const std::string& vrf = "",
                              const std::string& marker = "one") const {
    std::string stem = run + "/vantel-dnsmasq" + (id == "default" ? "" : "-" + id);
    Instance instance;
    instance.id = id;
    instance.enabled = true;
    instance.config_path = stem + ".conf";
    instance.pid_path = stem + ".pid";
    instance.lease_path = stem + ".leases";
    instance.log_path = logs + "/" + fs::path(stem).filename().string() + ".log";
    instance.vrf_name = vrf;
    instance.config = "# " + marker + "\npid-file=" + instance.pid_path + "\n";
    return instance;
  }
  [[nodiscard]] static Artifact Set(std::vector<Instance> instances) {
    Artifact artifact;
    artifact.enabled = true;
    artifact.instances = std::move(instances);
    return artifact;
  }
  [[nodiscard]] std::vector<std::string> Files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(run, ec)) names.push_back(e.path().filename());
    std::ranges::sort(names);
    return names;
  }

  testing::TempDir tmp;
  std::string run;
  std::string logs;
  ScriptedHost host;
  testing::RecordingLog log;
  Manager manager;
};

std::string Conf(const Rig& rig, const std::string& id) { return rig.Make(id).config_path; }

TEST(ApplyDNSMasqSet, ChecksRenamesStopsAndStartsInTheirOrders) {
  Rig rig;
  auto ctx = base::Context::Background();
  const auto set =
      Rig::Set({rig.Make("vrf-b-2", "b"), rig.Make("default"), rig.Make("vrf-a-1", "a")});
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(ctx, set));
  // Each text is checked on standard input, none of them on a file, default first.
  const auto checks = rig.host.Calls("check");
  ASSERT_EQ(checks.size(), 3U);
  EXPECT_EQ(rig.host.Checked(), (std::vector<std::string>{rig.Make("default").config.str(),
                                                          rig.Make("vrf-a-1", "a").config.str(),
                                                          rig.Make("vrf-b-2", "b").config.str()}));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(checks[i], (std::vector<std::string>{"dnsmasq", "--test", "--conf-file=-"}));
  }
  using Argv = std::vector<std::string>;
  EXPECT_EQ(rig.host.Calls("dnsmasq"),
            (std::vector<Argv>{{"dnsmasq", "--conf-file=" + Conf(rig, "default")}}));
  EXPECT_EQ(rig.host.Calls("ip"),
            (std::vector<Argv>{
                {"ip", "vrf", "exec", "a", "dnsmasq", "--conf-file=" + Conf(rig, "vrf-a-1")},
                {"ip", "vrf", "exec", "b", "dnsmasq", "--conf-file=" + Conf(rig, "vrf-b-2")}}));
  EXPECT_EQ(rig.Files(),
            (std::vector<std::string>{"vantel-dnsmasq-vrf-a-1.conf", "vantel-dnsmasq-vrf-a-1.pid",
                                      "vantel-dnsmasq-vrf-b-2.conf", "vantel-dnsmasq-vrf-b-2.pid",
                                      "vantel-dnsmasq.conf", "vantel-dnsmasq.pid"}));
  const std::string dnsmasq_pid = ReadFile(rig.run + "/vantel-dnsmasq.pid");

  // The next apply stops the previous processes in the order of their configuration paths
  // ('-' sorts before '.') and starts the new ones default first.
  rig.host.Reset();
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(
      ctx, Rig::Set({rig.Make("vrf-b-2", "b", "two"), rig.Make("default", "", "two"),
                     rig.Make("vrf-a-1", "a", "two")})));
  const auto kills = rig.host.Calls("kill");
  ASSERT_EQ(kills.size(), 3U);
  EXPECT_EQ(kills[0][1], "1001");  // vrf-a-1, started second
  EXPECT_EQ(kills[1][1], "1002");  // vrf-b-2
  EXPECT_EQ(kills[2][1] + "\n", dnsmasq_pid);
  const auto calls = rig.host.Calls();
  EXPECT_EQ(calls.back()[0], "ip");
  EXPECT_EQ(rig.host.Processes().size(), 3U);
  EXPECT_EQ(rig.manager.ManagedProcessStatus().message,
            base::Sprintf("managed dnsmasq pid %d is running", int64_t{1003}));
}

// An artifact the host runs already runs nothing, not even a check; any difference (a text,
// a process gone, an instance more or less) is applied as ever.
TEST(ApplyDNSMasqSet, WhatRunsAlreadyIsLeftAlone) {
  auto ctx = base::Context::Background();
  struct Case {
    const char* name;
    std::function<Artifact(Rig&)> change;  // after the first apply: the second artifact
    bool in_force;
  };
  const Case cases[] = {
      {"the same artifact",
       [](Rig& rig) {
         return Rig::Set({rig.Make("default"), rig.Make("vrf-a-1", "a")});
       },
       true},
      {"another text",
       [](Rig& rig) {
         return Rig::Set({rig.Make("default", "", "two"), rig.Make("vrf-a-1", "a")});
       },
       false},
      {"a text of the same size",
       [](Rig& rig) {
         return Rig::Set({rig.Make("default", "", "eno"), rig.Make("vrf-a-1", "a")});
       },
       false},
      {"an instance fewer", [](Rig& rig) { return Rig::Set({rig.Make("default")}); }, false},
      {"an instance more",
       [](Rig& rig) {
         return Rig::Set({rig.Make("default"), rig.Make("vrf-a-1", "a"), rig.Make("vrf-b-2", "b")});
       },
       false},
      {"a process gone",
       [](Rig& rig) {
         const std::string pid = ReadFile(rig.Make("vrf-a-1").pid_path);
         EXPECT_TRUE(rig.host.Run(base::Context::Background(), {.name = "kill", .args = {pid}}));
         return Rig::Set({rig.Make("default"), rig.Make("vrf-a-1", "a")});
       },
       false},
      {"a foreign process on the pid file",
       [](Rig& rig) {
         const int64_t foreign = rig.host.Foreign("dnsmasq --conf-file=/etc/dnsmasq.conf");
         std::ofstream(rig.Make("default").pid_path) << foreign << "\n";
         return Rig::Set({rig.Make("default"), rig.Make("vrf-a-1", "a")});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(
        ctx, Rig::Set({rig.Make("default"), rig.Make("vrf-a-1", "a")})));
    const Artifact next = c.change(rig);
    rig.host.Reset();
    EXPECT_EQ(rig.manager.ArtifactInForce(next), c.in_force);
    EXPECT_TRUE(rig.host.Calls().empty());  // telling runs nothing
    (void)rig.manager.ApplyDNSMasqSet(ctx, next);
    EXPECT_EQ(rig.host.Calls("check").empty(), c.in_force);
  }
  // What runs is counted by its files: both instances, then the one left running.
  {
    Rig rig;
    const Instance def = rig.Make("default");
    const Instance vrf = rig.Make("vrf-a-1", "a");
    EXPECT_EQ(rig.manager.RunningTextBytes(), 0U);
    ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(ctx, Rig::Set({def, vrf})));
    EXPECT_EQ(rig.manager.RunningTextBytes(), def.config.size() + vrf.config.size());
    const std::string pid = ReadFile(vrf.pid_path);
    ASSERT_TRUE(rig.host.Run(ctx, {.name = "kill", .args = {pid}}));
    EXPECT_EQ(rig.manager.RunningTextBytes(), def.config.size());
  }
  // A text made from the shield's names is compared part by part.
  Rig rig;
  Instance made = rig.Make("default");
  made.config = testing::MadeFromParts({"# one\n", "pid-file=" + made.pid_path + "\n"});
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(ctx, Rig::Set({rig.Make("default")})));
  EXPECT_TRUE(rig.manager.ArtifactInForce(Rig::Set({made})));
}

TEST(ApplyDNSMasqSet, AFailedCheckLeavesEverythingAsItWas) {
  Rig rig;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(ctx, Rig::Set({rig.Make("default")})));
  rig.host.Reset();
  rig.host.FailCheck(2);
  auto applied = rig.manager.ApplyDNSMasqSet(
      ctx, Rig::Set({rig.Make("default", "", "two"), rig.Make("vrf-a-1", "a", "two"),
                     rig.Make("vrf-b-2", "b", "two")}));
  ASSERT_FALSE(applied);
  const auto checks = rig.host.Calls("check");
  ASSERT_EQ(checks.size(), 2U);
  EXPECT_EQ(applied.error().Text(), "check dnsmasq config for vrf-a-1: dnsmasq --test " +
                                        checks[1][2] + " failed: exit status 1: bad line");
  EXPECT_TRUE(rig.host.Calls("kill").empty());
  EXPECT_EQ(rig.Files(), (std::vector<std::string>{"vantel-dnsmasq.conf", "vantel-dnsmasq.pid"}));
  EXPECT_EQ(ReadFile(Conf(rig, "default")), rig.Make("default").config);
}

TEST(ApplyDNSMasqSet, KeepsEveryPathInItsDirectory) {
  Rig rig;
  auto with = [&](auto change) {
    Instance instance = rig.Make("vrf-a-1", "a");
    change(instance);
    return instance;
  };
  struct Case {
    const char* name;
    Instance instance;
    std::string want;
  };
  const Case cases[] = {
      {"lease outside", with([](Instance& i) { i.lease_path = "/var/lib/x.leases"; }),
       "dnsmasq lease path \"/var/lib/x.leases\" for instance vrf-a-1 must stay in " + rig.run},
      {"config in a subdirectory",
       with([&](Instance& i) { i.config_path = rig.run + "/sub/a.conf"; }),
       "dnsmasq config path \"" + rig.run + "/sub/a.conf\" for instance vrf-a-1 must stay in " +
           rig.run},
      {"pid climbing out", with([&](Instance& i) { i.pid_path = rig.run + "/../a.pid"; }),
       "dnsmasq pid path \"" + rig.run + "/../a.pid\" for instance vrf-a-1 must stay in " +
           rig.run},
      {"blank pid", with([](Instance& i) { i.pid_path = " "; }),
       "dnsmasq pid path for instance vrf-a-1 is required"},
      {"log in a subdirectory", with([&](Instance& i) { i.log_path = rig.logs + "/old/a.log"; }),
       "dnsmasq log path \"" + rig.logs + "/old/a.log\" for instance vrf-a-1 must stay in " +
           rig.logs},
      {"empty text", with([](Instance& i) { i.config = "\n "; }),
       "dnsmasq config for instance vrf-a-1 is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto applied = rig.manager.ApplyDNSMasqSet(base::Context::Background(),
                                               Rig::Set({rig.Make("default"), c.instance}));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Text(), c.want);
    EXPECT_TRUE(rig.Files().empty());
    EXPECT_TRUE(rig.host.Calls().empty());
  }
  // An empty log path passes.
  EXPECT_TRUE(rig.manager.ApplyDNSMasqSet(
      base::Context::Background(), Rig::Set({with([](Instance& i) { i.log_path.clear(); })})));
}

TEST(ApplyDNSMasqSet, FindsAndRemovesALoneLeaseFile) {
  Rig rig;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(fs::create_directory(rig.run));
  ::chmod(rig.run.c_str(), 0700);
  std::ofstream(rig.run + "/vantel-dnsmasq-vrf-x-5.leases") << "0 aa:bb:cc:dd:ee:ff 10.0.0.5 x *\n";
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(ctx, Rig::Set({rig.Make("default")})));
  EXPECT_EQ(rig.Files(), (std::vector<std::string>{"vantel-dnsmasq.conf", "vantel-dnsmasq.pid"}));
  EXPECT_TRUE(rig.log.Matching("stale").empty());
}

TEST(ApplyDNSMasqSet, AFailedStartRestoresThePreviousInstances) {
  Rig rig;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(
      ctx, Rig::Set({rig.Make("default"), rig.Make("vrf-red_x2ezone-7", "red.zone")})));
  rig.host.Reset();
  rig.host.FailStart(Conf(rig, "vrf-blue-3"));
  auto applied = rig.manager.ApplyDNSMasqSet(
      ctx, Rig::Set({rig.Make("default", "", "two"), rig.Make("vrf-blue-3", "blue", "two")}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(),
            "start managed dnsmasq instance vrf-blue-3: ip vrf exec blue dnsmasq --conf-file=" +
                Conf(rig, "vrf-blue-3") +
                " failed: exit status 1: address in use; previous dnsmasq state restored");
  EXPECT_EQ(ReadFile(Conf(rig, "default")), rig.Make("default").config);
  EXPECT_EQ(ReadFile(Conf(rig, "vrf-red_x2ezone-7")), rig.Make("vrf-red_x2ezone-7").config);
  // A configuration that was new to the failed apply stays, its process stopped.
  EXPECT_TRUE(fs::exists(Conf(rig, "vrf-blue-3")));
  EXPECT_FALSE(fs::exists(rig.Make("vrf-blue-3").pid_path));
  // The restore restarts the VRF instance inside its VRF, recovered from its id.
  using Argv = std::vector<std::string>;
  const auto ip = rig.host.Calls("ip");
  ASSERT_EQ(ip.size(), 2U);
  EXPECT_EQ(ip[1], (Argv{"ip", "vrf", "exec", "red.zone", "dnsmasq",
                         "--conf-file=" + Conf(rig, "vrf-red_x2ezone-7")}));
  const auto plain = rig.host.Calls("dnsmasq");
  ASSERT_EQ(plain.size(), 2U);  // the new default, then the restored one
  EXPECT_EQ(plain[1], (Argv{"dnsmasq", "--conf-file=" + Conf(rig, "default")}));
  EXPECT_EQ(rig.host.Processes().size(), 2U);
  EXPECT_TRUE(rig.manager.ManagedProcessStatus().managed);
}

TEST(ApplyDNSMasqSet, RestartsAnUndecodableVRFInstancePlainly) {
  Rig rig;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(ctx, Rig::Set({rig.Make("vrf-_u00fc-3", "ü")})));
  rig.host.Reset();
  rig.host.FailStart(Conf(rig, "default"));
  ASSERT_FALSE(rig.manager.ApplyDNSMasqSet(ctx, Rig::Set({rig.Make("default", "", "two")})));
  using Argv = std::vector<std::string>;
  EXPECT_EQ(rig.host.Calls("dnsmasq").back(),
            (Argv{"dnsmasq", "--conf-file=" + Conf(rig, "vrf-_u00fc-3")}));
  EXPECT_TRUE(rig.host.Calls("ip").empty());
}

TEST(VRFNameFromInstanceID, UndoesTheTagOfAnInterfaceName) {
  const std::pair<std::string, std::string> cases[] = {
      {"vrf-blue-100", "blue"},
      {"vrf-red_x2ezone-7", "red.zone"},
      {"vrf-guest_x5fwifi-3", "guest_wifi"},
      {"vrf-a-b-12", "a-b"},
      {"vrf-_u00fc-3", ""},  // not an interface name
      {"vrf-lo-5", ""},      // the loopback is no VRF
      {"vrf--5", ""},
      {"vrf-blue", ""},
      {"default", ""},
      {"vrf-x_x2e_x2ey-1", ""},  // ".." is no interface name
      {"vrf-abcdefghijklmnop-1", ""},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(VRFNameFromInstanceID(id), want);
  }
}

TEST(ApplyDNSMasqSet, RefusesAForeignProcessBeforeAnySignal) {
  Rig rig;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(
      rig.manager.ApplyDNSMasqSet(ctx, Rig::Set({rig.Make("default"), rig.Make("vrf-a-1", "a")})));
  int64_t foreign = rig.host.Foreign("dnsmasq --conf-file=/etc/dnsmasq.conf");
  const std::string pid_path = rig.Make("vrf-a-1").pid_path;
  std::ofstream(pid_path, std::ios::trunc) << foreign << "\n";
  rig.host.Reset();
  auto applied = rig.manager.ApplyDNSMasqSet(ctx, Rig::Set({rig.Make("default", "", "two")}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(),
            base::Sprintf("pid file %s points to unmanaged process %d", pid_path, foreign));
  EXPECT_TRUE(rig.host.Calls("kill").empty());
  EXPECT_EQ(ReadFile(Conf(rig, "default")), rig.Make("default").config);
  auto stopped = rig.manager.Stop(ctx);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(rig.host.Calls("kill").empty());
}

TEST(ApplyDNSMasqSet, DisabledArtifactsStopAndRemove) {
  auto ctx = base::Context::Background();
  {
    SCOPED_TRACE("without instances");
    Rig rig;
    ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(
        ctx, Rig::Set({rig.Make("default"), rig.Make("vrf-a-1", "a")})));
    std::ofstream(rig.run + "/vantel-dnsmasq.leases") << "";
    std::ofstream(rig.run + "/vantel-dnsmasq-vrf-a-1.leases") << "";
    ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(ctx, Artifact{}));
    EXPECT_TRUE(rig.host.Processes().empty());
    EXPECT_EQ(rig.Files(), (std::vector<std::string>{"vantel-dnsmasq-vrf-a-1.conf",
                                                     "vantel-dnsmasq-vrf-a-1.leases"}));
    EXPECT_EQ(rig.manager.ManagedProcessStatus().message, "managed pid file is missing or invalid");
  }
  {
    SCOPED_TRACE("with instances");
    Rig rig;
    ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(
        ctx, Rig::Set({rig.Make("default"), rig.Make("vrf-a-1", "a")})));
    std::ofstream(rig.run + "/vantel-dnsmasq-vrf-a-1.leases") << "";
    Artifact disabled = Rig::Set({rig.Make("default")});
    disabled.enabled = false;
    ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(ctx, disabled));
    EXPECT_TRUE(rig.host.Processes().empty());
    EXPECT_TRUE(rig.Files().empty());
  }
}

TEST(ApplyDNSMasqSet, AnEnabledArtifactWithoutInstancesIsTheDefaultInstance) {
  Rig rig;
  Artifact artifact;
  artifact.enabled = true;
  artifact.config = "pid-file=" + rig.run + "/vantel-dnsmasq.pid\n";
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(base::Context::Background(), artifact));
  EXPECT_EQ(rig.manager.ManagedProcessStatus().pid, 1000);
  artifact.lease_path = "/var/lib/misc/dnsmasq.leases";
  auto refused = rig.manager.ApplyDNSMasqSet(base::Context::Background(), artifact);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "dnsmasq lease path \"/var/lib/misc/dnsmasq.leases\" for "
            "instance default must stay in " +
                rig.run);
}

TEST(ApplyDNSMasq, StatusReportsOnlyTheDefaultInstance) {
  Rig rig;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(ctx, Rig::Set({rig.Make("vrf-a-1", "a")})));
  EXPECT_EQ(rig.manager.ManagedProcessStatus(),
            (ProcessStatus{0, false, false, "managed pid file is missing or invalid"}));
  // The single apply stops the VRF instance too and leaves its files otherwise alone.
  ASSERT_TRUE(rig.manager.ApplyDNSMasq(ctx, true, rig.Make("default").config.str()));
  EXPECT_EQ(rig.host.Processes().size(), 1U);
  EXPECT_TRUE(rig.manager.ManagedProcessStatus().managed);
  EXPECT_FALSE(rig.log.Matching("msg=\"running dnsmasq command\" command=dnsmasq").empty());
}

TEST(ApplyDNSMasqSet, IsWhatThePlanExecutorCalls) {
  Rig rig;
  testing::FakeApplierSet fakes;
  testing::FakeClock clock;
  apply::Appliers appliers = fakes.Required();
  appliers.dnsmasq = &rig.manager;
  const apply::Executor executor = apply::Executor::Linux(appliers, rig.log.logger(), clock);
  compile::ApplyPlan plan;
  plan.AddStep(compile::MakeStep<compile::Action::kDNSMasqApply>(
      "apply managed dnsmasq DHCP/DNS config",
      Rig::Set({rig.Make("default"), rig.Make("vrf-a-1", "a")})));

  apply::Execution run = executor.Execute(base::Context::Background(), plan);
  ASSERT_FALSE(run.error) << run.error->Text();
  EXPECT_EQ(run.result.steps->at(0).status, "applied");
  // Only the set apply starts an instance inside its VRF.
  using Argv = std::vector<std::string>;
  EXPECT_EQ(rig.host.Calls("ip"), (std::vector<Argv>{{"ip", "vrf", "exec", "a", "dnsmasq",
                                                      "--conf-file=" + Conf(rig, "vrf-a-1")}}));
}

}  // namespace
}  // namespace corvane::dnsmasq
