#include "testing/netns.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "host/executil/process_runner.h"
#include "testing/memory_cgroup.h"
#include "testing/standin.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;

bool Exists(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

TEST(NetnsLab, LinksNamespacesAndRemovesThem) {
  CORVANE_SKIP_WITHOUT_NETNS();
  std::string a_name;
  std::string b_name;
  {
    NetnsLab lab;
    auto a = lab.Add("a");
    ASSERT_TRUE(a) << a.error().Text();
    auto b = lab.Add("b");
    ASSERT_TRUE(b) << b.error().Text();
    a_name = (*a)->Name();
    b_name = (*b)->Name();
    EXPECT_NE(a_name, b_name);
    EXPECT_TRUE(Exists(a_name));
    ASSERT_TRUE(lab.Link(**a, "veth0", **b, "veth0"));
    ASSERT_TRUE((*a)->AddAddress("veth0", "192.0.2.1/24"));
    ASSERT_TRUE((*b)->AddAddress("veth0", "192.0.2.2/24"));
    auto listener = TcpListener::Open(**b, "192.0.2.2", 7000);
    ASSERT_TRUE(listener) << listener.error().Text();
    auto connected = ConnectTcp(**a, "192.0.2.2", 7000, milliseconds(3000));
    ASSERT_TRUE(connected) << connected.error().Text();
    auto peer = listener->AcceptPeer(milliseconds(3000));
    ASSERT_TRUE(peer) << peer.error().Text();
    EXPECT_EQ(*peer, "192.0.2.1");
    // Nothing listens on this port: the peer refuses at once.
    auto refused = ConnectTcp(**a, "192.0.2.2", 7001, milliseconds(3000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "connect 192.0.2.2 port 7001: Connection refused");
    auto run = (*a)->Run({"ip", "-brief", "address", "show", "dev", "veth0"});
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_NE(run->output.find("192.0.2.1/24"), std::string::npos);
  }
  EXPECT_FALSE(Exists(a_name));
  EXPECT_FALSE(Exists(b_name));
}

// What a forked test process reported before it raised `sig`, and how it ended.
struct ChildEnd {
  std::string report;
  int status = 0;
};

// Forks a test process that builds a lab with `body`, writes what `body` returns to its
// parent and raises `sig` with the lab still standing.
template <typename Body>
ChildEnd RunChildRaising(int sig, Body body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t child = fork();
  if (child < 0) return {};
  if (child == 0) {
    close(fds[0]);
    NetnsLab lab;
    std::string report = body(lab);
    (void)!write(fds[1], report.data(), report.size());
    close(fds[1]);
    std::raise(sig);
    _exit(0);
  }
  close(fds[1]);
  ChildEnd end;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;)
    end.report.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  (void)waitpid(child, &end.status, 0);
  return end;
}

// Interrupted, the test process removes its namespaces, ends what runs inside them (a
// daemon that code under test started and detached, which nothing would find after) and
// removes the lab directories it was told of, without following a link out of them.
TEST(NetnsLab, RemovesNamespacesProcessesAndDirectoriesWhenInterrupted) {
  CORVANE_SKIP_WITHOUT_NETNS();
  const std::string dir =
      std::filesystem::temp_directory_path() / ("corvane-interrupted-" + std::to_string(getpid()));
  ChildEnd end = RunChildRaising(SIGTERM, [&](NetnsLab& lab) -> std::string {
    auto ns = lab.Add("interrupted");
    if (!ns) return "";
    std::filesystem::create_directories(dir + "/a/b");
    std::ofstream(dir + "/a/b/file") << "x";
    std::filesystem::create_symlink("/etc", dir + "/a/etc");
    RemoveOnInterrupt(dir);
    auto run = (*ns)->Run({"sh", "-c", "sleep 600 </dev/null >/dev/null 2>&1 & echo $!"});
    return run ? (*ns)->Name() + " " + run->output : "";
  });
  std::istringstream in(end.report);
  std::string name;
  int64_t sleeper = 0;
  in >> name >> sleeper;
  ASSERT_GT(sleeper, 0) << end.report;
  EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGTERM);
  EXPECT_FALSE(Exists(name));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(std::filesystem::exists("/etc/passwd")) << "a link in the tree is not followed";
  for (int i = 0; i < 100 && ProcessRunning(sleeper); ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_FALSE(ProcessRunning(sleeper));
  if (ProcessRunning(sleeper)) kill(static_cast<pid_t>(sleeper), SIGKILL);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A process outlives its namespace's name: the sweep of a later test process ends what a
// killed one left running inside its namespaces before it deletes them, or nothing finds
// those processes again.
TEST(NetnsLab, NextProcessEndsWhatAKilledOneLeftRunning) {
  CORVANE_SKIP_WITHOUT_NETNS();
  ChildEnd end = RunChildRaising(SIGKILL, [](NetnsLab& lab) -> std::string {
    auto ns = lab.Add("left");
    if (!ns) return "";
    auto run = (*ns)->Run({"sh", "-c", "sleep 600 </dev/null >/dev/null 2>&1 & echo $!"});
    return run ? (*ns)->Name() + " " + run->output : "";
  });
  std::istringstream in(end.report);
  std::string name;
  int64_t sleeper = 0;
  in >> name >> sleeper;
  ASSERT_GT(sleeper, 0) << end.report;
  ASSERT_TRUE(Exists(name));
  ASSERT_TRUE(ProcessRunning(sleeper));

  // A fresh test process: its first lab sweeps.
  executil::ProcessRunner runner;
  auto next = runner.Run(
      base::Context::Background(),
      executil::Command{.name = std::filesystem::read_symlink("/proc/self/exe").string(),
                        .args = {"--gtest_filter=NetnsLab.LinksNamespacesAndRemovesThem"},
                        .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(next) << next.error().Text();
  for (int i = 0; i < 100 && ProcessRunning(sleeper); ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_FALSE(ProcessRunning(sleeper));
  EXPECT_FALSE(Exists(name));
  if (ProcessRunning(sleeper)) kill(static_cast<pid_t>(sleeper), SIGKILL);
}

// Whether the process `pid` ended within 2 s.
bool Ended(int64_t pid) {
  for (int i = 0; i < 100 && ProcessRunning(pid); ++i)
    std::this_thread::sleep_for(milliseconds(20));
  return !ProcessRunning(pid);
}

// `script` run by sh inside `cg`.
std::expected<executil::Output, base::Error> RunInside(const MemoryCgroup& cg,
                                                       const std::string& script) {
  std::vector<std::string> argv = cg.Launcher();
  argv.insert(argv.end(), {"/bin/sh", "-c", script});
  executil::ProcessRunner runner;
  return runner.Run(
      base::Context::Background(),
      executil::Command{.name = argv[0],
                        .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                        .timeout = std::chrono::seconds(30)});
}

// A program started through the launcher is inside from its start: what it allocates past
// the limit gets it killed, and the counters say so. The cgroup goes with what still runs
// inside it.
TEST(MemoryCgroup, LimitsWhatItRunsAndGoesWithIt) {
  CORVANE_SKIP_WITHOUT_MEMORY_CGROUP();
  std::string dir;
  int64_t sleeper = 0;
  {
    auto cg = MemoryCgroup::Create(uint64_t{32} << 20);
    ASSERT_TRUE(cg) << cg.error().Text();
    dir = (*cg)->Dir();
    auto inside = RunInside(**cg, "cat /proc/self/cgroup");
    ASSERT_TRUE(inside) << inside.error().Text();
    EXPECT_NE(inside->output.find(std::filesystem::path(dir).filename().string()),
              std::string::npos)
        << inside->output;
    // One line of 64 MiB: tail holds all of it.
    EXPECT_FALSE(RunInside(**cg, "head -c 67108864 /dev/zero | tail -n 1 >/dev/null"));
    auto counters = (*cg)->Counters();
    ASSERT_TRUE(counters) << counters.error().Text();
    EXPECT_GE(counters->oom_kills, 1u);
    EXPECT_LE(counters->peak_bytes, uint64_t{32} << 20);
    auto run = RunInside(**cg, "sleep 600 </dev/null >/dev/null 2>&1 & echo $!");
    ASSERT_TRUE(run) << run.error().Text();
    sleeper = std::atoll(run->output.c_str());
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(ProcessRunning(sleeper));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(Ended(sleeper));
  if (ProcessRunning(sleeper)) kill(static_cast<pid_t>(sleeper), SIGKILL);
}

TEST(MemoryCgroup, RemovedWithWhatRunsInsideWhenInterrupted) {
  CORVANE_SKIP_WITHOUT_NETNS();
  CORVANE_SKIP_WITHOUT_MEMORY_CGROUP();
  std::unique_ptr<MemoryCgroup> kept;  // destroyed only in the parent, after the check
  ChildEnd end = RunChildRaising(SIGTERM, [&](NetnsLab&) -> std::string {
    auto cg = MemoryCgroup::Create(uint64_t{64} << 20);
    if (!cg) return "";
    auto run = RunInside(**cg, "sleep 600 </dev/null >/dev/null 2>&1 & echo $!");
    if (!run) return "";
    const std::string report = (*cg)->Dir() + " " + run->output;
    kept = std::move(*cg);
    return report;
  });
  std::istringstream in(end.report);
  std::string dir;
  int64_t sleeper = 0;
  in >> dir >> sleeper;
  ASSERT_GT(sleeper, 0) << end.report;
  EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(Ended(sleeper));
  if (ProcessRunning(sleeper)) kill(static_cast<pid_t>(sleeper), SIGKILL);
}

}  // namespace
}  // namespace corvane::testing
