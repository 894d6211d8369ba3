// The SQM manager's commands through a scripted runner: what runs, in which order, and
// which failures stop it.
#include "network/sqm/manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/executil/command_error.h"
#include "network/sqm/render.h"
#include "testing/fake_runner.h"
#include "testing/recording_log.h"

namespace corvane::sqm {
namespace {

using Lines = std::vector<std::string>;

// The name is computed by the same function the policies use, so the expected command lines follow
// it and no test spells it out. It also serves as the default device of Rig::IFB.
const std::string kIFB = IFBNameForInterface("wan0");

// Builds the error text in the form the manager's real runner reports: command line, "failed",
// cause, output. The arguments only shape that text, so a test may pass a shortened list: {"link",
// "add"} reads "ip link add failed: exit status 1: ...", whatever line the result is scripted for.
base::Error Failed(const std::string& name, const std::vector<std::string>& args,
                   const std::string& output) {
  return executil::CommandError(name, args, base::Error::WithCode("exit status 1", 1), output);
}

// For a line without a space, find gives npos and substr returns the whole line.
std::string Kind(const std::string& line) { return line.substr(0, line.find(' ')); }

// Wires a manager to a scripted runner and a recording log, so a test can script single answers,
// apply an artifact and read back what was run.
struct Rig {
  explicit Rig(std::string os_name = "linux")
      : manager(ManagerSettings{.command_timeout = std::chrono::seconds(15),
                                .os_name = std::move(os_name)},
                runner, log.logger()) {
    // These are the fallbacks by program name: a command without a scripted line of its own
    // succeeds with empty output. A test therefore scripts only the answers it depends on, and
    // SetLineResult takes precedence for its exact line.
    runner.SetResult("tc", executil::Output{});
    runner.SetResult("ip", executil::Output{});
    runner.SetResult("modprobe", executil::Output{});
  }
  // The IFB device of wan0 absent, or present with `alias` (nullopt: absent).
  void IFB(const std::optional<std::string>& alias, const std::string& ifb = kIFB) {
    // Absence is conveyed by a failed lookup whose output says "does not exist". That wording
    // matters, since a lookup that fails for another reason is returned as an error and not taken
    // as a missing device.
    if (!alias) {
      runner.SetLineResult("ip link show dev " + ifb,
                           std::unexpected(Failed("ip", {"link", "show", "dev", ifb},
                                                  "Device \"" + ifb + "\" does not exist.")));
      return;
    }
    // Only the JSON query is scripted here. The plain lookup falls back to the successful "ip"
    // answer, which already means the device exists. The alias is padded with a blank on either
    // side, so the tests that adopt a device also need the manager to ignore surrounding blanks
    // when it compares.
    runner.SetLineResult("ip -j link show dev " + ifb,
                         executil::Output{.output = R"([{"ifname":")" + ifb + R"(","ifalias":" )" +
                                                    *alias + R"( "}])"});
  }
  // Joins each recorded call into one line, in the order of the calls. Argument boundaries are
  // lost: an argument holding a space looks like two.
  [[nodiscard]] Lines Commands() const {
    Lines out;
    for (const auto& cmd : runner.Calls()) {
      std::string line = cmd.name;
      for (const std::string& arg : cmd.args) line += " " + arg;
      out.push_back(line);
      // Checked here so that each test that reads the commands also proves the configured timeout
      // reached them. EXPECT is needed, as ASSERT cannot be used in a function that returns a
      // value.
      EXPECT_EQ(cmd.timeout, std::chrono::seconds(15)) << line;
    }
    return out;
  }

  // The manager keeps pointers to the runner and the logger, so both are declared before it:
  // members are built in this order and destroyed in reverse.
  testing::RecordingLog log;
  testing::FakeRunner runner;
  Manager manager;
};

// A valid baseline that the tests alter one aspect at a time. The two rates differ, so a swap of
// upload and download would show in the commands.
Policy CakePolicy() {
  Policy policy;
  policy.id = "wan";
  policy.interface = "wan0";
  policy.ifb_interface = kIFB;
  policy.algorithm = "cake";
  policy.download_kbps = 50000;
  policy.upload_kbps = 10000;
  policy.link_layer = "ethernet";
  return policy;
}

Artifact With(std::vector<Policy> policies, Lines cleanup = {}) {
  Artifact artifact;
  // The flag merely mirrors the list. The manager goes by the two lists alone, so an artifact with
  // only cleanup entries still runs its commands although enabled is false.
  artifact.enabled = !policies.empty();
  artifact.policies = std::move(policies);
  artifact.cleanup_interfaces = std::move(cleanup);
  return artifact;
}

TEST(SQMManager, CreatesMarksAndShapesANewIFB) {
  Rig rig;
  rig.IFB(std::nullopt);
  ASSERT_TRUE(rig.manager.ApplySQM(base::Context::Background(), With({CakePolicy()})));
  // The order carries dependencies: the device must exist before it is marked or used as a
  // redirect target, and the ingress qdisc provides the ffff: parent that the filter attaches to.
  // Upload is shaped on wan0 at 10000kbit, and download on the IFB device at 50000kbit.
  EXPECT_EQ(rig.Commands(),
            (Lines{"ip link show dev " + kIFB, "modprobe ifb", "ip link add " + kIFB + " type ifb",
                   "ip link set dev " + kIFB + " alias vantel-router:sqm:wan0",
                   "ip link set dev " + kIFB + " up",
                   "tc qdisc replace dev wan0 root cake bandwidth 10000kbit ethernet",
                   "tc qdisc replace dev wan0 ingress",
                   "tc filter replace dev wan0 parent ffff: protocol all prio 10 u32 match u32 0 "
                   "0 action mirred egress redirect dev " +
                       kIFB,
                   "tc qdisc replace dev " + kIFB + " root cake bandwidth 50000kbit ethernet"}));
  EXPECT_TRUE(rig.log.Matching("level=DEBUG").empty()) << "its commands write no record";
}

TEST(SQMManager, CakeWords) {
  struct Case {
    const char* name;
    std::string link_layer;
    int64_t overhead;
    bool ecn, nat, ack_filter, control_protect;
    std::string want;  // after "bandwidth 10000kbit"
  };
  // The words come in a fixed order: link layer, overhead, then flags. An overhead of zero adds
  // nothing, while a negative one is passed on: "none" with -8 and NAT awareness becomes " noatm
  // overhead -8 nat".
  const Case cases[] = {
      {"atm", "atm", 0, false, false, false, false, " atm"},
      {"ptm", "ptm", 0, false, false, false, false, " ptm"},
      {"none", "none", -8, false, true, false, false, " noatm overhead -8 nat"},
      {"ethernet", "ethernet", 18, false, false, false, false, " ethernet overhead 18"},
      {"unknown layer gives no word", "docsis", 0, false, false, false, false, ""},
      {"the four flags in order", "ethernet", 0, true, true, true, true,
       " ethernet ecn nat ack-filter diffserv4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.IFB("vantel-router:sqm:wan0");
    Policy policy = CakePolicy();
    policy.link_layer = c.link_layer;
    policy.overhead_bytes = c.overhead;
    policy.ecn = c.ecn;
    policy.nat_awareness = c.nat;
    policy.ack_filter = c.ack_filter;
    policy.control_protect = c.control_protect;
    ASSERT_TRUE(rig.manager.ApplySQM(base::Context::Background(), With({policy})));
    const Lines commands = rig.Commands();
    ASSERT_EQ(commands.size(), 7U);  // adopted: show, alias, up, then the four tc commands
    // Indexes 0 to 2 hold the two lookups and the command that brings the device up, so index 3 is
    // the upload qdisc. An adopted device is neither created nor marked again.
    EXPECT_EQ(commands[3], "tc qdisc replace dev wan0 root cake bandwidth 10000kbit" + c.want);
  }
}

TEST(SQMManager, FQCodelOnBothDevices) {
  for (bool ecn : {false, true}) {
    SCOPED_TRACE(ecn);
    Rig rig;
    rig.IFB("vantel-router:sqm:wan0");
    Policy policy = CakePolicy();
    policy.algorithm = "fq_codel";
    policy.ecn = ecn;
    // These settings must leave no trace: the exact comparison below would fail if one of them
    // added a word to an fq_codel command.
    policy.nat_awareness = policy.ack_filter = policy.control_protect = true;  // cake only
    policy.overhead_bytes = -8;
    ASSERT_TRUE(rig.manager.ApplySQM(base::Context::Background(), With({policy})));
    const std::string leaf = ecn ? " fq_codel ecn" : " fq_codel";
    Lines tc;
    for (const std::string& line : rig.Commands()) {
      if (Kind(line) == "tc") tc.push_back(line);
    }
    // fq_codel does not limit the rate itself, so an htb class does and fq_codel sits below it as
    // the leaf. "default 10" sends unclassified traffic to class 1:10; without it that traffic
    // would pass unshaped. The fifth entry is taken from the result, as the redirect's wording is
    // checked in the cake test.
    EXPECT_EQ(tc, (Lines{"tc qdisc replace dev wan0 root handle 1: htb default 10",
                         "tc class replace dev wan0 parent 1: classid 1:10 htb rate 10000kbit "
                         "ceil 10000kbit",
                         "tc qdisc replace dev wan0 parent 1:10 handle 10:" + leaf,
                         "tc qdisc replace dev wan0 ingress", tc[4],
                         "tc qdisc replace dev " + kIFB + " root handle 1: htb default 10",
                         "tc class replace dev " + kIFB +
                             " parent 1: classid 1:10 htb rate 50000kbit ceil 50000kbit",
                         "tc qdisc replace dev " + kIFB + " parent 1:10 handle 10:" + leaf}));
  }
}

TEST(SQMManager, FQCodelKeepsAnHTBRootItCannotChange) {
  const std::vector<std::string> root = {"qdisc",  "replace", "dev", "wan0",    "root",
                                         "handle", "1:",      "htb", "default", "10"};
  struct Case {
    const char* name;
    std::string output;
    std::string want;  // empty: the apply goes on
  };
  // The first answer comes from a kernel that finds an htb root in place and cannot change it. It
  // counts as success, because the class and leaf that follow can still be replaced below that
  // root. Other failures stop the apply.
  const Case cases[] = {
      {"the htb root is there already", "Error: Change operation not supported by specified qdisc.",
       ""},
      {"any other failure", "Error: Specified qdisc kind is unknown.",
       "apply SQM upload qdisc on wan0: tc qdisc replace dev wan0 root handle 1: htb default 10 "
       "failed: exit status 1: Error: Specified qdisc kind is unknown."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.IFB("vantel-router:sqm:wan0");
    // Only the root command on wan0 is made to fail; the same command on the IFB device still
    // succeeds.
    rig.runner.SetLineResult("tc qdisc replace dev wan0 root handle 1: htb default 10",
                             std::unexpected(Failed("tc", root, c.output)));
    Policy policy = CakePolicy();
    policy.algorithm = "fq_codel";
    auto got = rig.manager.ApplySQM(base::Context::Background(), With({policy}));
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
      // Three ip commands for an adopted device plus eight tc commands, the failed root
      // replacement included: the manager skips nothing after it.
      EXPECT_EQ(rig.Commands().size(), 11U);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST(SQMManager, CleansOnlyWhatNoPolicyUses) {
  Rig rig;
  rig.IFB("vantel-router:sqm:wan0");
  const std::string old_ifb = IFBNameForInterface("wan1");
  rig.IFB("vantel-router:sqm:wan1", old_ifb);
  // Of the three cleanup entries only wan1 is acted on: wan0 belongs to a policy in the same
  // artifact, and the blank name is skipped.
  ASSERT_TRUE(rig.manager.ApplySQM(base::Context::Background(),
                                   With({CakePolicy()}, {"wan0", " ", "wan1"})));
  const Lines commands = rig.Commands();
  ASSERT_GE(commands.size(), 5U);
  // Cleanup comes before the policy's commands. Within it the qdiscs go first, then the device is
  // looked up, its alias is checked, and only then is it deleted.
  EXPECT_EQ(Lines(commands.begin(), commands.begin() + 5),
            (Lines{"tc qdisc del dev wan1 root", "tc qdisc del dev wan1 ingress",
                   "ip link show dev " + old_ifb, "ip -j link show dev " + old_ifb,
                   "ip link delete dev " + old_ifb}));
  for (const std::string& line : commands) {
    EXPECT_NE(line, "tc qdisc del dev wan0 root") << "wan0 keeps its shaping";
  }
}

TEST(SQMManager, DeleteFailures) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;  // empty: benign, the cleanup goes on
  };
  // An empty want marks answers meaning there is nothing left to remove, which makes cleanup
  // repeatable. The wording differs between iproute2 releases, hence the several forms, and the
  // capitals in one of them must not keep it from counting as benign.
  const Case cases[] = {
      {"no such file", "RTNETLINK answers: No such file or directory", ""},
      {"device gone", "Cannot find device \"wan1\"", ""},
      {"no qdisc", "Error: NO SUCH QDISC", ""},
      {"invalid argument", "RTNETLINK answers: Invalid argument", ""},
      {"iproute2 6.1, no root qdisc", "Error: Cannot delete qdisc with handle of zero.", ""},
      {"iproute2 6.1, no ingress qdisc", "Error: Cannot find specified qdisc on specified device.",
       ""},
      {"ingress qdisc deleted before", "Error: Invalid handle.", ""},
      {"anything else", "RTNETLINK answers: Operation not permitted",
       "remove SQM root qdisc from wan1: tc qdisc del dev wan1 root failed: exit status 1: "
       "RTNETLINK answers: Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // With the IFB device absent, a benign run ends at the lookup, which gives the count of three
    // below.
    rig.IFB(std::nullopt, IFBNameForInterface("wan1"));
    for (const char* qdisc : {"root", "ingress"}) {
      rig.runner.SetLineResult(
          std::string("tc qdisc del dev wan1 ") + qdisc,
          std::unexpected(Failed("tc", {"qdisc", "del", "dev", "wan1", qdisc}, c.output)));
    }
    auto got = rig.manager.ApplySQM(base::Context::Background(), With({}, {"wan1"}));
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
      EXPECT_EQ(rig.Commands().size(), 3U) << "both deletes, then the IFB lookup; no deletion";
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
      // A failure that is not benign stops the cleanup at once: the ingress qdisc is not tried and
      // the device is not looked up.
      EXPECT_EQ(rig.Commands().size(), 1U);
    }
  }
}

TEST(SQMManager, NeverTouchesAnUnownedIFB) {
  const std::string other = IFBNameForInterface("wan1");
  // No alias at all, the alias of another interface, and one that merely starts with the right
  // alias for wan0. The last shows that ownership needs a full match, not a prefix.
  for (const std::string& alias : {std::string(), std::string("vantel-router:sqm:wan9"),
                                   std::string("vantel-router:sqm:wan0x")}) {
    SCOPED_TRACE(alias);
    {
      Rig rig;
      rig.IFB(alias);
      auto got = rig.manager.ApplySQM(base::Context::Background(), With({CakePolicy()}));
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(),
                "refusing to manage existing unowned SQM IFB interface \"" + kIFB + "\"");
      // Applying a policy checks ownership before it changes anything, so the refusal leaves wan0
      // as it was, with no tc command run.
      EXPECT_EQ(rig.Commands(), (Lines{"ip link show dev " + kIFB, "ip -j link show dev " + kIFB}));
    }
    {
      Rig rig;
      rig.IFB(alias, other);
      auto got = rig.manager.ApplySQM(base::Context::Background(), With({}, {"wan1"}));
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(),
                "refusing to delete unowned SQM IFB interface \"" + other + "\"");
      // Cleanup checks ownership later, after the deletion of wan1's qdiscs has been attempted.
      // What the refusal protects is the device: the alias query is the last command, so no
      // deletion follows.
      EXPECT_EQ(rig.Commands().back(), "ip -j link show dev " + other);
    }
  }
}

TEST(SQMManager, IFBCreationFailures) {
  {
    // A device that cannot be marked is deleted again.
    Rig rig;
    rig.IFB(std::nullopt);
    rig.runner.SetLineResult("ip link set dev " + kIFB + " alias vantel-router:sqm:wan0",
                             std::unexpected(Failed("ip", {"link", "set"},
                                                    "RTNETLINK answers: Operation not permitted")));
    auto got = rig.manager.ApplySQM(base::Context::Background(), With({CakePolicy()}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "mark SQM IFB interface " + kIFB +
                                      ": ip link set failed: exit status 1: RTNETLINK answers: "
                                      "Operation not permitted");
    // Left in place without its alias, the device would count as unowned, and later applies would
    // refuse to manage it.
    EXPECT_EQ(rig.Commands().back(), "ip link delete dev " + kIFB);
  }
  {
    // A module that does not load is only a DEBUG record; the creation speaks.
    Rig rig;
    rig.IFB(std::nullopt);
    // Replaces the successful fallback that the constructor set for modprobe.
    rig.runner.SetResult("modprobe", std::unexpected(Failed("modprobe", {"ifb"}, "not found")));
    rig.runner.SetLineResult(
        "ip link add " + kIFB + " type ifb",
        std::unexpected(Failed("ip", {"link", "add"}, "Unknown device type.")));
    auto got = rig.manager.ApplySQM(base::Context::Background(), With({CakePolicy()}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "create SQM IFB interface " + kIFB +
                                      ": ip link add failed: exit status 1: Unknown device type.");
    // The two failures take different ways: the module's goes to the log, since the device type
    // may be available without it, and the creation's is what the caller gets.
    EXPECT_EQ(rig.log
                  .Matching("level=DEBUG msg=\"continue after IFB module load attempt failed\" "
                            "error=\"modprobe ifb failed: exit status 1: not found\"")
                  .size(),
              1U);
  }
  {
    // A lookup failure that is not "missing" is returned as it is.
    Rig rig;
    // This output does not say the device is missing, so the manager must not go on as if it were
    // and try to create it.
    rig.runner.SetLineResult(
        "ip link show dev " + kIFB,
        std::unexpected(Failed("ip", {"link", "show"}, "Cannot open netlink socket")));
    auto got = rig.manager.ApplySQM(base::Context::Background(), With({CakePolicy()}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "ip link show failed: exit status 1: Cannot open netlink socket");
  }
}

TEST(SQMManager, RefusesBeforeAnyCommand) {
  struct Case {
    const char* name;
    std::function<void(Policy&)> edit;
    std::string want;
  };
  // Each edit spoils one field of an otherwise valid policy, so the message can only stem from
  // that field. The long device name has 16 characters, one over the limit of 15.
  const Case cases[] = {
      {"blank id", [](Policy& p) { p.id = " "; }, "SQM policy id is required"},
      {"no interface", [](Policy& p) { p.interface.clear(); }, "interface is required"},
      {"long ifb", [](Policy& p) { p.ifb_interface = "vtsqm0123456789a"; },
       "ifb interface must be 15 characters or fewer"},
      {"zero rate", [](Policy& p) { p.upload_kbps = 0; },
       "SQM download_kbps and upload_kbps must be greater than zero"},
      {"algorithm", [](Policy& p) { p.algorithm = "sfq"; }, "unsupported SQM algorithm \"sfq\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Policy policy = CakePolicy();
    c.edit(policy);
    auto got = rig.manager.ApplySQM(base::Context::Background(), With({policy}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    // Validation has to come first because nothing is rolled back: a bad policy found halfway
    // would leave the interface partly shaped.
    EXPECT_TRUE(rig.runner.Calls().empty());
  }
  // The platform is a setting and not detected, so this refusal can be tested on Linux. It holds
  // for a valid policy and a cleanup entry alike.
  Rig other("darwin");
  auto got = other.manager.ApplySQM(base::Context::Background(), With({CakePolicy()}, {"wan1"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "SQM apply is not supported on darwin");
  // An artifact with neither policies nor cleanup entries is a success that runs nothing.
  Rig empty;
  EXPECT_TRUE(empty.manager.ApplySQM(base::Context::Background(), Artifact{}));
  EXPECT_TRUE(other.runner.Calls().empty());
  EXPECT_TRUE(empty.runner.Calls().empty());
}

}  // namespace
}  // namespace corvane::sqm
