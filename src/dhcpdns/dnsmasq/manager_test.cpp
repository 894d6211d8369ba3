// The set apply through the runner and probe seams (manager_test_rig.h): the instances'
// orders, paths, checks, what runs already, foreign processes and disabled artifacts.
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
#include "dhcpdns/dnsmasq/manager_test_rig.h"
#include "host/executil/command_error.h"
#include "host/supervise/files.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"
#include "testing/text_parts.h"

namespace corvane::dnsmasq {
namespace {

namespace fs = std::filesystem;
using testrig::ReadFile;
using testrig::Rig;

// Drives the manager with a fake host that records every command and keeps its own table of
// processes, so the tests can compare exact command lines, their order and the files left in the
// runtime directory. Most tests apply one set, reset the recorded calls, apply another and look at
// what the second one ran. The fake numbers its processes from 1000 in the order they start, which
// the expected pids rely on. A reset forgets calls but not processes, so what the first apply
// started is still running for the second.
std::string Conf(const Rig& rig, const std::string& id) { return rig.Make(id).config_path; }

TEST(ApplyDNSMasqSet, ChecksRenamesStopsAndStartsInTheirOrders) {
  Rig rig;
  auto ctx = base::Context::Background();
  // Given out of order on purpose: the checks and starts below must follow the manager's order,
  // not the caller's.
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
  // The default instance is started directly, while the others go through ip vrf exec with the
  // VRF's name, so the fake files their starts under another program.
  EXPECT_EQ(rig.host.Calls("dnsmasq"),
            (std::vector<Argv>{{"dnsmasq", "--conf-file=" + Conf(rig, "default")}}));
  EXPECT_EQ(rig.host.Calls("ip"),
            (std::vector<Argv>{
                {"ip", "vrf", "exec", "a", "dnsmasq", "--conf-file=" + Conf(rig, "vrf-a-1")},
                {"ip", "vrf", "exec", "b", "dnsmasq", "--conf-file=" + Conf(rig, "vrf-b-2")}}));
  // The whole directory is compared, so a file left over from the checks would show here as well.
  EXPECT_EQ(rig.Files(),
            (std::vector<std::string>{"vantel-dnsmasq-vrf-a-1.conf", "vantel-dnsmasq-vrf-a-1.pid",
                                      "vantel-dnsmasq-vrf-b-2.conf", "vantel-dnsmasq-vrf-b-2.pid",
                                      "vantel-dnsmasq.conf", "vantel-dnsmasq.pid"}));
  // Ends in a newline, as the pid file does, which is why the comparison with the kill argument
  // below adds one.
  const std::string dnsmasq_pid = ReadFile(rig.run + "/vantel-dnsmasq.pid");

  // The next apply stops the previous processes in the order of their configuration paths
  // ('-' sorts before '.') and starts the new ones default first.
  rig.host.Reset();
  // The marker two changes all three texts, so each instance has to restart.
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(
      ctx, Rig::Set({rig.Make("vrf-b-2", "b", "two"), rig.Make("default", "", "two"),
                     rig.Make("vrf-a-1", "a", "two")})));
  const auto kills = rig.host.Calls("kill");
  ASSERT_EQ(kills.size(), 3U);
  EXPECT_EQ(kills[0][1], "1001");  // vrf-a-1, started second
  EXPECT_EQ(kills[1][1], "1002");  // vrf-b-2
  EXPECT_EQ(kills[2][1] + "\n", dnsmasq_pid);
  const auto calls = rig.host.Calls();
  // The default starts before the VRF instances, so the last command of all is one of their
  // starts.
  EXPECT_EQ(calls.back()[0], "ip");
  // Three and not six: the old processes are gone. The new default is 1003, the first number after
  // 1000 to 1002.
  EXPECT_EQ(rig.host.Processes().size(), 3U);
  EXPECT_EQ(rig.manager.ManagedProcessStatus().message,
            base::Sprintf("managed dnsmasq pid %d is running", int64_t{1003}));
}

// An artifact the host runs already runs nothing, not even a check; any difference (a text,
// a process gone, an instance more or less) is applied, checked where it brings a text to
// run on (an instance fewer only stops one; a foreign process stops the apply first).
TEST(ApplyDNSMasqSet, WhatRunsAlreadyIsLeftAlone) {
  auto ctx = base::Context::Background();
  struct Case {
    const char* name;
    std::function<Artifact(Rig&)> change;  // after the first apply: the second artifact
    bool in_force;
    // Follows in_force unless a case gives it: three values, as in "another text" with false,
    // leave checked true. The two cases that apply something, or try to, without checking give
    // false themselves.
    bool checked = !in_force;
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
         // "eno" has the length of the default marker "one", so a comparison of sizes alone would
         // take the old text for the new one.
         return Rig::Set({rig.Make("default", "", "eno"), rig.Make("vrf-a-1", "a")});
       },
       false},
      {"an instance fewer", [](Rig& rig) { return Rig::Set({rig.Make("default")}); }, false, false},
      {"an instance more",
       [](Rig& rig) {
         return Rig::Set({rig.Make("default"), rig.Make("vrf-a-1", "a"), rig.Make("vrf-b-2", "b")});
       },
       false},
      {"a process gone",
       [](Rig& rig) {
         const std::string pid = ReadFile(rig.Make("vrf-a-1").pid_path);
         // This kill is recorded like the manager's own commands, which is why the calls are reset
         // only after change has run.
         EXPECT_TRUE(rig.host.Run(base::Context::Background(), {.name = "kill", .args = {pid}}));
         return Rig::Set({rig.Make("default"), rig.Make("vrf-a-1", "a")});
       },
       false},
      {"a foreign process on the pid file",
       [](Rig& rig) {
         // The text on disk still matches, so only the look at the process behind the pid file can
         // tell that this instance is not running.
         const int64_t foreign = rig.host.Foreign("dnsmasq --conf-file=/etc/dnsmasq.conf");
         std::ofstream(rig.Make("default").pid_path) << foreign << "\n";
         return Rig::Set({rig.Make("default"), rig.Make("vrf-a-1", "a")});
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(
        ctx, Rig::Set({rig.Make("default"), rig.Make("vrf-a-1", "a")})));
    const Artifact next = c.change(rig);
    rig.host.Reset();
    // Asked before the apply, which would otherwise make the answer true for the cases it succeeds
    // in.
    EXPECT_EQ(rig.manager.ArtifactInForce(next), c.in_force);
    EXPECT_TRUE(rig.host.Calls().empty());  // telling runs nothing
    (void)rig.manager.ApplyDNSMasqSet(ctx, next);
    EXPECT_EQ(rig.host.Calls("check").empty(), !c.checked);
  }
  // What would restart is counted by its texts, and what runs of it by its files: nothing
  // for what runs already, a changed instance's new text, then without its process (a new
  // one to start).
  {
    Rig rig;
    const Instance def = rig.Make("default");
    const Instance vrf = rig.Make("vrf-a-1", "a");
    ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(ctx, Rig::Set({def, vrf})));
    // Unchanged instances are skipped altogether, so they add neither text nor processes.
    EXPECT_EQ(rig.manager.RestartOf(Rig::Set({def, vrf})), (RestartBytes{0, 0}));
    // The longer marker gives the new text another size than the old file has, so that a mix-up of
    // the two sums cannot pass unnoticed.
    const Instance two = rig.Make("vrf-a-1", "a", "longer marker");
    // In order: the new text's bytes, the bytes of the files the running process was started from,
    // the processes to start anew, and the largest text a single check reads. There is no block
    // list, so that last figure is the size of the configuration. The unchanged default adds
    // nothing.
    EXPECT_EQ(rig.manager.RestartOf(Rig::Set({def, two})),
              (RestartBytes{two.config.size(), vrf.config.size(), 0, two.config.size()}));
    const std::string pid = ReadFile(vrf.pid_path);
    ASSERT_TRUE(rig.host.Run(ctx, {.name = "kill", .args = {pid}}));
    // The old file is still on disk but no process runs on it, so its bytes no longer count; the
    // instance counts as one new process instead.
    EXPECT_EQ(rig.manager.RestartOf(Rig::Set({def, two})),
              (RestartBytes{two.config.size(), 0, 1, two.config.size()}));
  }
  // A text made from the shield's names is compared part by part.
  Rig rig;
  Instance made = rig.Make("default");
  // Joined, the two parts give the same bytes as the plain text applied next, with the line break
  // at the seam. How a text is put together must not make it count as changed.
  made.config = testing::MadeFromParts({"# one\n", "pid-file=" + made.pid_path + "\n"});
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(ctx, Rig::Set({rig.Make("default")})));
  EXPECT_TRUE(rig.manager.ArtifactInForce(Rig::Set({made})));
}

TEST(ApplyDNSMasqSet, AFailedCheckLeavesEverythingAsItWas) {
  Rig rig;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(ctx, Rig::Set({rig.Make("default")})));
  rig.host.Reset();
  // Checks run default, vrf-a-1, vrf-b-2, so the second one is for vrf-a-1. The default's new text
  // has passed by then, and still must not be written.
  rig.host.FailCheck(2);
  auto applied = rig.manager.ApplyDNSMasqSet(
      ctx, Rig::Set({rig.Make("default", "", "two"), rig.Make("vrf-a-1", "a", "two"),
                     rig.Make("vrf-b-2", "b", "two")}));
  ASSERT_FALSE(applied);
  const auto checks = rig.host.Calls("check");
  // Two and not three: the first failure ends the checking, and vrf-b-2 is not looked at.
  ASSERT_EQ(checks.size(), 2U);
  EXPECT_EQ(applied.error().Text(), "check dnsmasq config for vrf-a-1: dnsmasq --test " +
                                        checks[1][2] + " failed: exit status 1: bad line");
  EXPECT_TRUE(rig.host.Calls("kill").empty());
  EXPECT_EQ(rig.Files(), (std::vector<std::string>{"vantel-dnsmasq.conf", "vantel-dnsmasq.pid"}));
  EXPECT_EQ(ReadFile(Conf(rig, "default")), rig.Make("default").config);
}

TEST(ApplyDNSMasqSet, KeepsEveryPathInItsDirectory) {
  Rig rig;
  // Starts each case from a valid instance and changes one field, so the error can come from that
  // field alone.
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
    // The default beside it is valid, yet nothing of it may be written or run: the paths and texts
    // of the whole set are examined before the first step.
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
  // The directory is made by hand, to hold the lease file before the first apply. It has to be
  // 0700, because the manager refuses a runtime directory that group or others can access.
  ASSERT_TRUE(fs::create_directory(rig.run));
  ::chmod(rig.run.c_str(), 0700);
  std::ofstream(rig.run + "/vantel-dnsmasq-vrf-x-5.leases") << "0 aa:bb:cc:dd:ee:ff 10.0.0.5 x *\n";
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(ctx, Rig::Set({rig.Make("default")})));
  // The lease file has neither a configuration nor a pid file beside it, so the instance must be
  // recognised from the lease file's name alone.
  EXPECT_EQ(rig.Files(), (std::vector<std::string>{"vantel-dnsmasq.conf", "vantel-dnsmasq.pid"}));
  EXPECT_TRUE(rig.log.Matching("stale").empty());
}

TEST(ApplyDNSMasqSet, AFailedStartRestoresThePreviousInstances) {
  Rig rig;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(
      ctx, Rig::Set({rig.Make("default"), rig.Make("vrf-red_x2ezone-7", "red.zone")})));
  rig.host.Reset();
  // The default starts before vrf-blue-3, so the failure comes when the new default is already
  // running, and the restore has to stop that one too.
  rig.host.FailStart(Conf(rig, "vrf-blue-3"));
  auto applied = rig.manager.ApplyDNSMasqSet(
      ctx, Rig::Set({rig.Make("default", "", "two"), rig.Make("vrf-blue-3", "blue", "two")}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(),
            "start managed dnsmasq instance vrf-blue-3: ip vrf exec blue dnsmasq --conf-file=" +
                Conf(rig, "vrf-blue-3") +
                " failed: exit status 1: address in use; previous dnsmasq state restored");
  EXPECT_EQ(ReadFile(Conf(rig, "default")), rig.Make("default").config);
  // The second set had no place for this instance, so its removal is undone as well. The text does
  // not depend on the VRF's name, so Make can do without it here.
  EXPECT_EQ(ReadFile(Conf(rig, "vrf-red_x2ezone-7")), rig.Make("vrf-red_x2ezone-7").config);
  // An instance that was new to the failed apply is gone again, its process stopped.
  EXPECT_FALSE(fs::exists(Conf(rig, "vrf-blue-3")));
  EXPECT_FALSE(fs::exists(rig.Make("vrf-blue-3").pid_path));
  // The restore restarts the VRF instance inside its VRF, recovered from its id.
  using Argv = std::vector<std::string>;
  const auto ip = rig.host.Calls("ip");
  // The first is the failed start of vrf-blue-3, the second the restore. In the id, _x2e stands
  // for the character 0x2e, a dot, and the number at the end is dropped, which gives red.zone.
  ASSERT_EQ(ip.size(), 2U);
  EXPECT_EQ(ip[1], (Argv{"ip", "vrf", "exec", "red.zone", "dnsmasq",
                         "--conf-file=" + Conf(rig, "vrf-red_x2ezone-7")}));
  const auto plain = rig.host.Calls("dnsmasq");
  ASSERT_EQ(plain.size(), 2U);  // the new default, then the restored one
  EXPECT_EQ(plain[1], (Argv{"dnsmasq", "--conf-file=" + Conf(rig, "default")}));
  // The restored default and the restored VRF instance, with nothing left over from the failed
  // apply.
  EXPECT_EQ(rig.host.Processes().size(), 2U);
  EXPECT_TRUE(rig.manager.ManagedProcessStatus().managed);
}

TEST(ApplyDNSMasqSet, RestartsAnUndecodableVRFInstancePlainly) {
  Rig rig;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(ctx, Rig::Set({rig.Make("vrf-_u00fc-3", "ü")})));
  // Drops the first apply's start, so that the ip calls looked at below can only come from the
  // restore.
  rig.host.Reset();
  rig.host.FailStart(Conf(rig, "default"));
  ASSERT_FALSE(rig.manager.ApplyDNSMasqSet(ctx, Rig::Set({rig.Make("default", "", "two")})));
  using Argv = std::vector<std::string>;
  // No VRF name can be recovered from this id, and the instance is still brought back, without ip
  // vrf exec, instead of the restore giving up on it.
  EXPECT_EQ(rig.host.Calls("dnsmasq").back(),
            (Argv{"dnsmasq", "--conf-file=" + Conf(rig, "vrf-_u00fc-3")}));
  EXPECT_TRUE(rig.host.Calls("ip").empty());
}

TEST(VRFNameFromInstanceID, UndoesTheTagOfAnInterfaceName) {
  // An empty result stands for an id without a usable name. The name ends at the last hyphen, so
  // vrf-a-b-12 keeps a-b, while vrf-blue has no number to cut off and gives nothing. The last id
  // holds 16 characters where a Linux interface name has room for 15.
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
  // The foreign pid sits on vrf-a-1, which the next set does not want. An instance that is only to
  // be stopped has to be examined too, before the default, which is rightly ours, gets a signal.
  std::ofstream(pid_path, std::ios::trunc) << foreign << "\n";
  rig.host.Reset();
  auto applied = rig.manager.ApplyDNSMasqSet(ctx, Rig::Set({rig.Make("default", "", "two")}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(),
            base::Sprintf("pid file %s points to unmanaged process %d", pid_path, foreign));
  EXPECT_TRUE(rig.host.Calls("kill").empty());
  EXPECT_EQ(ReadFile(Conf(rig, "default")), rig.Make("default").config);
  // Stop keeps the same rule: one foreign pid, and not even the default's own process is
  // signalled.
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
    // An artifact that is not enabled and names no instances stops every managed process but
    // removes only the default's files. The VRF instance keeps its configuration and leases and
    // loses just its pid file.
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
    // With an instance list, even one that names only the default, the files of vrf-a-1 go as
    // well, its leases included.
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
  // The text and the paths are given on the artifact itself; with no instances listed they make up
  // the default one. Paths left empty are filled in, as the first apply succeeds without them.
  artifact.config = "pid-file=" + rig.run + "/vantel-dnsmasq.pid\n";
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(base::Context::Background(), artifact));
  // 1000 is the first number the fake gives out, so exactly this start is the one reported.
  EXPECT_EQ(rig.manager.ManagedProcessStatus().pid, 1000);
  artifact.lease_path = "/var/lib/misc/dnsmasq.leases";
  auto refused = rig.manager.ApplyDNSMasqSet(base::Context::Background(), artifact);
  ASSERT_FALSE(refused);
  // The message names the instance default, which shows that the artifact's own lease path goes
  // through the same rule as a listed instance's.
  EXPECT_EQ(refused.error().Text(),
            "dnsmasq lease path \"/var/lib/misc/dnsmasq.leases\" for "
            "instance default must stay in " +
                rig.run);
}

TEST(ApplyDNSMasq, StatusReportsOnlyTheDefaultInstance) {
  Rig rig;
  auto ctx = base::Context::Background();
  // A VRF instance is running, but the status looks at the default's pid file alone and so reports
  // no process.
  ASSERT_TRUE(rig.manager.ApplyDNSMasqSet(ctx, Rig::Set({rig.Make("vrf-a-1", "a")})));
  EXPECT_EQ(rig.manager.ManagedProcessStatus(),
            (ProcessStatus{0, false, false, "managed pid file is missing or invalid"}));
  // The single apply stops the VRF instance too and leaves its files otherwise alone.
  ASSERT_TRUE(rig.manager.ApplyDNSMasq(ctx, true, rig.Make("default").config.str()));
  // One process is left, the default just started: the VRF instance was stopped although the
  // single apply does not mention it.
  EXPECT_EQ(rig.host.Processes().size(), 1U);
  EXPECT_TRUE(rig.manager.ManagedProcessStatus().managed);
  EXPECT_FALSE(rig.log.Matching("msg=\"running dnsmasq command\" command=dnsmasq").empty());
}

TEST(DNSMasqManager, SaysWhichHooksItWasBuiltWithout) {
  EXPECT_EQ(Rig(/*turnover=*/true).manager.MissingSeams(), std::vector<std::string>{});
  // Only the turnover hook is missing here, so the rig supplies the memory hook in both of its
  // forms.
  EXPECT_EQ(Rig(/*turnover=*/false).manager.MissingSeams(),
            std::vector<std::string>{"firewall turnover"});
  testing::TempDir tmp;
  testing::RecordingLog log;
  Rig rig;
  // Built without the rig's manager, to leave out both hooks. The fake host stands in twice, as
  // the runner and as the process probe, and both names come back in a fixed order.
  Manager bare({.run_dir = tmp.File("run")}, rig.host, rig.host, log.logger());
  EXPECT_EQ(bare.MissingSeams(), (std::vector<std::string>{"firewall turnover", "memory room"}));
}

}  // namespace
}  // namespace corvane::dnsmasq
