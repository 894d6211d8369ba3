#include "vpn/wireguard/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/executil/command_error.h"
#include "router/config/codec.h"
#include "router/config/config.h"
#include "testing/fake_runner.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::wireguard {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::string_view kSecret = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

// The host as wg-quick, wg and ip present it: a set of interfaces that are up, files read
// from the manager's directory. Each call is recorded as "<program> <verb> <name>"; a
// scripted outcome per call line overrides the simulation (empty: simulate), and a call on
// an ended context fails as the process runner would.
class FakeWireGuardHost final : public executil::Runner {
 public:
  std::set<std::string> up;
  std::vector<std::string> calls;
  std::vector<std::optional<base::Context::Clock::time_point>> deadlines;
  std::map<std::string, std::string> started_with;  // name -> file text at its last start

  // The next calls of `line` fail with `output` ("" lets that call simulate).
  void Script(const std::string& line, std::vector<std::string> outcomes) {
    for (std::string& o : outcomes) scripted_[line].push_back(std::move(o));
  }

  [[nodiscard]] std::expected<executil::Output, base::Error> Run(
      const base::Context& ctx, const executil::Command& cmd) override {
    const std::string name = NameOf(cmd);
    const std::string line = cmd.name + " " + cmd.args.front() + " " + name;
    calls.push_back(line);
    deadlines.push_back(ctx.Deadline());
    if (auto err = ctx.Err()) {
      return std::unexpected(executil::CommandContextError(cmd.name, cmd.args, &ctx, *err, ""));
    }
    if (auto it = scripted_.find(line); it != scripted_.end() && !it->second.empty()) {
      std::string outcome = std::move(it->second.front());
      it->second.pop_front();
      if (!outcome.empty()) return Fail(cmd, outcome);
    }
    return Simulate(cmd, line, name);
  }

 private:
  static std::string NameOf(const executil::Command& cmd) {
    const std::string& last = cmd.args.back();
    if (cmd.name != "wg-quick") return last;
    return fs::path(last).stem().string();
  }

  static std::unexpected<base::Error> Fail(const executil::Command& cmd, std::string_view output) {
    return std::unexpected(executil::CommandError(
        cmd.name, cmd.args, base::Error::WithCode("exit status 1", 1), output));
  }

  std::expected<executil::Output, base::Error> Simulate(const executil::Command& cmd,
                                                        const std::string& line,
                                                        const std::string& name) {
    const bool is_up = up.contains(name);
    if (line.starts_with("wg-quick up")) {
      if (is_up) return Fail(cmd, "wg-quick: `" + name + "' already exists");
      std::ifstream in(cmd.args.back());
      std::stringstream text;
      text << in.rdbuf();
      started_with[name] = text.str();
      up.insert(name);
    } else if (line.starts_with("wg-quick down")) {
      if (!is_up) return Fail(cmd, "wg-quick: `" + name + "' is not a WireGuard interface");
      up.erase(name);
    } else if (line.starts_with("wg show")) {
      if (!is_up) return Fail(cmd, "Unable to access interface: Protocol not supported");
    } else if (line.starts_with("ip link")) {
      if (!is_up) return Fail(cmd, "Cannot find device \"" + name + "\"");
      up.erase(name);
    }
    return executil::Output{};
  }

  std::map<std::string, std::deque<std::string>> scripted_;
};

InterfaceConfig Entry(const std::string& name, const std::string& text) {
  InterfaceConfig entry;
  entry.id = name;
  entry.name = name;
  entry.config_path = "/elsewhere/" + name + ".conf";  // never consulted
  entry.config = text;
  return entry;
}

ConfigSet Set(std::vector<InterfaceConfig> entries) {
  return ConfigSet{.enabled = false, .config_dir = "/elsewhere", .interfaces = std::move(entries)};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777U;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class WireGuardManagerTest : public ::testing::Test {
 protected:
  WireGuardManagerTest()
      : dir_(tmp_.File("run/wireguard")),
        manager_({.config_dir = dir_, .command_timeout = seconds(1)}, host_, log_.logger()) {}

  [[nodiscard]] std::string Path(const std::string& name) const {
    return dir_ + "/" + name + ".conf";
  }
  // A file before the call, and its interface up when `up`.
  void Existing(const std::string& name, const std::string& text, bool up) {
    fs::create_directories(dir_);
    std::ofstream(Path(name)) << text;
    if (up) host_.up.insert(name);
  }

  testing::TempDir tmp_;
  std::string dir_;
  testing::RecordingLog log_;
  FakeWireGuardHost host_;
  Manager manager_;
};

std::string Text(const std::string& name) {
  return "[Interface]\nPrivateKey = " + std::string(kSecret) + "\n# " + name + "\n";
}

TEST_F(WireGuardManagerTest, DisablesThenAppliesTheSet) {
  Existing("wg2", "old wg2", /*up=*/true);
  Existing("wg0", "old wg0", /*up=*/false);  // its device is gone already
  host_.up.insert("wg3");                    // a device without a file
  auto applied = manager_.ApplyWireGuard(
      base::Context::Background(), Set({Entry("wg0", Text("wg0")), Entry("wg1", Text("wg1"))}),
      {"wg2", "wg3"});
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(host_.calls, (std::vector<std::string>{
                             "wg-quick down wg2", "wg show wg3", "ip link wg3", "wg-quick down wg0",
                             "wg show wg0", "wg-quick up wg0", "wg show wg1", "wg-quick up wg1"}));
  EXPECT_EQ(host_.up, (std::set<std::string>{"wg0", "wg1"}));
  EXPECT_EQ(host_.started_with["wg1"], Text("wg1"));
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"wg0.conf", "wg1.conf"}));
  EXPECT_EQ(ReadFile(Path("wg0")), Text("wg0"));
  EXPECT_EQ(ModeOf(Path("wg0")), 0600U);
  EXPECT_EQ(ModeOf(dir_), 0700U);

  const auto records = log_.Matching("running WireGuard command");
  ASSERT_EQ(records.size(), host_.calls.size());
  EXPECT_NE(records[5].find("level=DEBUG"), std::string::npos) << records[5];
  EXPECT_NE(records[5].find("command=wg-quick args=\"[up " + Path("wg0") + "]\""),
            std::string::npos)
      << records[5];
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

// An interface the host runs already is left up, its tunnels kept: no wg-quick runs for it.
TEST_F(WireGuardManagerTest, WhatRunsAlreadyIsLeftUp) {
  const ConfigSet set = Set({Entry("wg0", Text("wg0")), Entry("wg1", Text("wg1"))});
  ASSERT_TRUE(manager_.ApplyWireGuard(base::Context::Background(), set, {}));
  EXPECT_TRUE(manager_.ConfigSetInForce(set, {}));
  EXPECT_FALSE(manager_.ConfigSetInForce(set, {"wg1"}));
  EXPECT_TRUE(manager_.ConfigSetInForce(set, {"wg9"}));
  host_.calls.clear();
  ASSERT_TRUE(manager_.ApplyWireGuard(base::Context::Background(), set, {}));
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"wg show wg0", "wg show wg1"}));

  // A changed file or a device gone is brought up again, the rest left alone.
  const ConfigSet changed = Set({Entry("wg0", Text("wg0")), Entry("wg1", Text("wg1 again"))});
  EXPECT_FALSE(manager_.ConfigSetInForce(changed, {}));
  host_.calls.clear();
  ASSERT_TRUE(manager_.ApplyWireGuard(base::Context::Background(), changed, {}));
  EXPECT_EQ(host_.calls,
            (std::vector<std::string>{"wg show wg0", "wg-quick down wg1", "wg-quick up wg1"}));
  host_.up.erase("wg0");
  EXPECT_FALSE(manager_.ConfigSetInForce(changed, {}));
  host_.calls.clear();
  ASSERT_TRUE(manager_.ApplyWireGuard(base::Context::Background(), changed, {}));
  EXPECT_EQ(std::count(host_.calls.begin(), host_.calls.end(), "wg-quick up wg0"), 1);
  EXPECT_EQ(std::count(host_.calls.begin(), host_.calls.end(), "wg-quick up wg1"), 0);
  EXPECT_EQ(host_.up, (std::set<std::string>{"wg0", "wg1"}));
}

TEST_F(WireGuardManagerTest, NothingToDoOnlyMakesTheDirectoryPrivate) {
  auto made = manager_.ApplyWireGuard(base::Context::Background(), Set({}), {});
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(ModeOf(dir_), 0700U);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  auto tightened = manager_.ApplyWireGuard(base::Context::Background(), Set({}), {});
  ASSERT_TRUE(tightened) << tightened.error().Text();
  EXPECT_EQ(ModeOf(dir_), 0700U);
  EXPECT_TRUE(host_.calls.empty());
}

// What cannot be captured ends the call before any change, so nothing is rolled back.
TEST_F(WireGuardManagerTest, RefusesBeforeAnyChange) {
  Existing("wg2", "old wg2", /*up=*/true);
  fs::create_directories(tmp_.File("elsewhere"));
  fs::create_symlink(tmp_.File("elsewhere/target"), Path("wg1"));
  fs::create_directory(Path("wg4"));
  const struct {
    const char* name;
    std::vector<std::string> disable;
    std::vector<std::string> set;
    const char* want;
  } cases[] = {
      {"empty name after a valid one",
       {"wg2", ""},
       {"wg0"},
       "WireGuard interface name is required"},
      {"name of blanks",
       {"wg2", "  "},
       {},
       "WireGuard interface name must not contain leading or trailing whitespace"},
      {"symlinked file",
       {"wg2"},
       {"wg0", "wg1"},
       "existing WireGuard config for wg1 must not be a symlink"},
      {"directory for a file",
       {"wg2"},
       {"wg4"},
       "existing WireGuard config for wg4 is not a regular file"},
      {"name too long",
       {},
       {"wg0", "wireguard-tunnel"},
       "WireGuard interface name must be 15 characters or fewer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InterfaceConfig> entries;
    for (const std::string& name : c.set) entries.push_back(Entry(name, Text(name)));
    auto applied =
        manager_.ApplyWireGuard(base::Context::Background(), Set(std::move(entries)), c.disable);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Text(), c.want);
    EXPECT_TRUE(host_.calls.empty()) << host_.calls.front();
    EXPECT_EQ(ReadFile(Path("wg2")), "old wg2");
    EXPECT_TRUE(fs::is_symlink(Path("wg1")));
    EXPECT_FALSE(fs::exists(Path("wg0")));
  }
}

TEST_F(WireGuardManagerTest, RefusesAnotherSystemAndABadDirectory) {
  testing::FakeRunner runner;
  const std::string link = tmp_.File("link");
  fs::create_directories(tmp_.File("real"));
  fs::create_symlink(tmp_.File("real"), link);
  std::ofstream(tmp_.File("file")) << "x";
  const struct {
    const char* name;
    ManagerSettings settings;
    std::string want;
  } cases[] = {
      {"not linux",
       {.config_dir = dir_, .os_name = "darwin"},
       "wireguard apply is not supported on darwin"},
      {"directory is a link",
       {.config_dir = link},
       "create WireGuard config directory: WireGuard config directory \"" + link +
           "\" must not be a symlink"},
      {"directory is a file",
       {.config_dir = tmp_.File("file")},
       "create WireGuard config directory: WireGuard config path \"" + tmp_.File("file") +
           "\" is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager manager(c.settings, runner, log_.logger());
    auto applied =
        manager.ApplyWireGuard(base::Context::Background(), Set({Entry("wg0", "x")}), {"wg1"});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Text(), c.want);
  }
  EXPECT_TRUE(runner.Calls().empty());
}

TEST_F(WireGuardManagerTest, FailedStartRestoresEveryTouchedInterfaceLastFirst) {
  Existing("wg0", "old wg0", /*up=*/true);
  host_.Script("wg-quick up wg1", {"RTNETLINK answers: Operation not permitted"});
  auto applied = manager_.ApplyWireGuard(
      base::Context::Background(), Set({Entry("wg0", Text("wg0")), Entry("wg1", Text("wg1"))}), {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(),
            "start WireGuard interface wg1: wg-quick up " + Path("wg1") +
                " failed: exit status 1: RTNETLINK answers: Operation not permitted; WireGuard "
                "transaction rolled back");
  EXPECT_EQ(base::CodeOf(applied.error()), 1) << "the command error stays wrapped";
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"wg-quick down wg0", "wg-quick up wg0",
                                                   "wg show wg1", "wg-quick up wg1",
                                                   // wg1: its new file taken down, then removed
                                                   "wg-quick down wg1", "wg show wg1",
                                                   // wg0: down, its old file back and up
                                                   "wg-quick down wg0", "wg-quick up wg0"}));
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{"wg0.conf"});
  EXPECT_EQ(ReadFile(Path("wg0")), "old wg0");
  EXPECT_EQ(host_.started_with["wg0"], "old wg0");
  EXPECT_EQ(host_.up, std::set<std::string>{"wg0"});
}

TEST_F(WireGuardManagerTest, NameDisabledAndInTheSetKeepsItsStateFromBeforeTheCall) {
  Existing("wg0", "old wg0", /*up=*/true);
  host_.Script("wg-quick up wg0", {"boom"});
  auto applied = manager_.ApplyWireGuard(base::Context::Background(),
                                         Set({Entry("wg0", Text("wg0"))}), {"wg0"});
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().Text().ends_with("boom; WireGuard transaction rolled back"))
      << applied.error().Text();
  EXPECT_EQ(host_.calls,
            (std::vector<std::string>{"wg-quick down wg0", "wg show wg0", "wg-quick up wg0",
                                      "wg-quick down wg0", "wg show wg0", "wg-quick up wg0"}));
  EXPECT_EQ(ReadFile(Path("wg0")), "old wg0");
  EXPECT_EQ(host_.up, std::set<std::string>{"wg0"});
}

TEST_F(WireGuardManagerTest, CancelledApplyIsStillRolledBackOnItsOwnContext) {
  Existing("wg0", "old wg0", /*up=*/true);
  const base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  const auto before = base::Context::Clock::now();
  auto applied = manager_.ApplyWireGuard(ctx, Set({Entry("wg0", Text("wg0"))}), {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(), "stop WireGuard interface wg0: wg-quick down " + Path("wg0") +
                                        " failed: context canceled; WireGuard transaction "
                                        "rolled back");
  EXPECT_TRUE(base::Is(applied.error(), base::kCanceled));
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"wg-quick down wg0", "wg-quick down wg0",
                                                   "wg-quick up wg0"}));
  for (size_t i = 1; i < host_.deadlines.size(); ++i) {
    ASSERT_TRUE(host_.deadlines[i].has_value());
    EXPECT_GT(*host_.deadlines[i], before + seconds(1));
    EXPECT_LE(*host_.deadlines[i], base::Context::Clock::now() + seconds(2));
  }
  EXPECT_EQ(ReadFile(Path("wg0")), "old wg0");
  EXPECT_EQ(host_.up, std::set<std::string>{"wg0"});
}

TEST_F(WireGuardManagerTest, FailedTakeDownDuringRestoreIsReported) {
  Existing("wg0", "old wg0", /*up=*/true);
  Existing("wg1", "old wg1", /*up=*/true);
  host_.Script("wg-quick up wg1", {"boom"});
  host_.Script("wg-quick down wg1", {"", "Permission denied"});
  host_.Script("wg-quick up wg0", {"", "Address already in use"});
  auto applied = manager_.ApplyWireGuard(
      base::Context::Background(), Set({Entry("wg0", Text("wg0")), Entry("wg1", Text("wg1"))}), {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(),
            "start WireGuard interface wg1: wg-quick up " + Path("wg1") +
                " failed: exit status 1: boom; WireGuard transaction rollback failed: "
                "restore WireGuard interface wg1: stop current interface: stop WireGuard "
                "interface wg1: wg-quick down " +
                Path("wg1") +
                " failed: exit status 1: Permission denied\n"
                "restore WireGuard interface wg0: restore previous interface: wg-quick up " +
                Path("wg0") + " failed: exit status 1: Address already in use");
  // wg1's take-down failed, yet its device check, file and start went on.
  EXPECT_EQ(host_.calls,
            (std::vector<std::string>{"wg-quick down wg0", "wg-quick up wg0", "wg-quick down wg1",
                                      "wg-quick up wg1", "wg-quick down wg1", "wg show wg1",
                                      "wg-quick up wg1", "wg-quick down wg0", "wg-quick up wg0"}));
  EXPECT_EQ(ReadFile(Path("wg1")), "old wg1");
  EXPECT_EQ(ReadFile(Path("wg0")), "old wg0");
  EXPECT_EQ(host_.up, std::set<std::string>{"wg1"});
}

TEST(WireGuardHostMessages, RecogniseDownAndMissingInterfaces) {
  const struct {
    const char* output;
    bool down_already;
    bool missing;
  } cases[] = {
      {"wg-quick: `wg0' is not a WireGuard interface", true, true},
      {"Cannot find device \"wg0\"", true, true},
      {"Device \"wg0\" does not exist.", true, true},
      {"RTNETLINK answers: No such device", true, true},
      {"Unable to access interface: No such device", true, true},
      {"Unable to access interface: no such device", false, true},
      {"Unable to access interface: No such interface", false, true},
      {"Unable to access interface: Protocol not supported", false, true},
      {"wg-quick: `wg0' already exists", false, false},
      {"RTNETLINK answers: Operation not permitted", false, false},
      {"CANNOT FIND DEVICE", false, false},
  };
  const std::vector<std::string> args = {"show", "wg0"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const base::Error err =
        executil::CommandError("wg", args, base::Error("exit status 1"), c.output);
    EXPECT_EQ(IsWireGuardDownAlready(err), c.down_already);
    EXPECT_EQ(IsWireGuardDeviceMissing(err), c.missing);
  }
  EXPECT_TRUE(IsWireGuardDownAlready(std::nullopt));
  EXPECT_FALSE(IsWireGuardDeviceMissing(std::nullopt));
}

constexpr std::string_view kPeerConfig = R"({"vpn": {"wireguard": {"interfaces": [
  {"id": "road", "enabled": true, "name": "wg0", "private_key": "k", "peers": [
    {"id": "laptop", "enabled": true, "public_key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}]}]}}})";

TEST(WireGuardStatus, ReadsTheDumpThroughTheRunner) {
  auto cfg = config::DecodeStrict(kPeerConfig);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  testing::RecordingLog log;
  testing::FakeRunner runner;
  Manager manager({.config_dir = "/nonexistent"}, runner, log.logger());
  runner.QueueResult(executil::Output{.output = "wg0\tcHJpdmF0ZQ==\tcHVibGlj\t51820\toff\n"
                                                "wg0\tAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
                                                "\t(none)\t(none)\t(none)\t0\t5\t6\toff\n"});
  auto listed = manager.ListWireGuardStatus(base::Context::Background(), *cfg);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].observed && (*listed)[0].configured);
  EXPECT_EQ((*listed)[0].transfer_tx_bytes, 6);
  const std::vector<executil::Command> calls = runner.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const executil::Command& cmd = calls[0];
  EXPECT_EQ(cmd.name, "wg");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"show", "all", "dump"}));
  EXPECT_EQ(cmd.timeout, std::chrono::seconds(45));
  EXPECT_FALSE(cmd.output_in_error) << "the dump holds private keys";
  EXPECT_TRUE(cmd.fail_at_output_limit) << "a cut dump would be read as a shorter one";
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("cHJpdmF0ZQ=="), std::string::npos) << line;
  }

  const base::Error failure("wg show all dump failed: exit status 1");
  runner.QueueResult(std::unexpected(failure));
  auto failed = manager.ListWireGuardStatus(base::Context::Background(), *cfg);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), failure));

  Manager elsewhere({.os_name = "darwin"}, runner, log.logger());
  auto configured = elsewhere.ListWireGuardStatus(base::Context::Background(), *cfg);
  ASSERT_TRUE(configured) << configured.error().Text();
  ASSERT_EQ(configured->size(), 1u);
  EXPECT_EQ((*configured)[0].state, "idle");
  EXPECT_EQ(runner.Calls().size(), 2u) << "no command elsewhere";
}

}  // namespace
}  // namespace corvane::wireguard
