// The faults of a continuity run: the daemon killed at each point of a block-list change's
// turnover and started again on the same data, the second dnsmasq killed during a change, and
// a change on a full /run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "testing/detail/lab_continuity_run.h"
#include "testing/standin.h"

// Runs a block-list change of the live daemon and breaks it midway, while the prober keeps
// counting what a LAN client meets. Two of the scenarios post the refresh from a separate curl
// process and poll the turnover's state every millisecond, so that they can strike at an exact
// moment; the third shrinks /run and makes the request in line. Each scenario appends its figures
// to steps_. The round number picks the feed name that tells the new list from the old, so a
// caller must hand out rounds in order: KilledAt uses up two, and RunFull expects the list of the
// round before to be in force.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace corvane::testing::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A POST of `path` to the daemon by curl in the router namespace, in a process of its own
// that this one waits for: the test goes on while the change runs.
pid_t SpawnPost(const RouterLab& lab, const std::string& path) {
  // ip replaces itself with curl after entering the namespace, so the pid returned is curl's own
  // and waiting for it waits for the request. The 120 seconds bound every later blocking wait on
  // it.
  std::vector<std::string> args = {"ip",   "netns", "exec",         lab.router().Name(),
                                   "curl", "-sS",   "-o",           "/dev/null",
                                   "-m",   "120",   "-X",           "POST",
                                   std::string(kContinuityAPI) + path};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns its error instead of setting errno. A pid of -1 makes Ended say true at
  // once, so a failed spawn ends the polling loops without a wait.
  if (posix_spawnp(&pid, "ip", &files, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// Whether `pid` ended; it is reaped then.
bool Ended(pid_t& pid) {
  // This test must come before waitpid, which takes -1 to mean any child and could then reap the
  // daemon. It also makes a second call after the reaping harmless.
  if (pid <= 0) return true;
  if (::waitpid(pid, nullptr, WNOHANG) != pid) return false;
  pid = -1;
  return true;
}

const char* PointName(ContinuityLab::KillPoint point) {
  switch (point) {
    case ContinuityLab::KillPoint::kSecondAnswers:
      return "the second instance answers";
    case ContinuityLab::KillPoint::kTurnedOver:
      return "the DNS is turned over";
    case ContinuityLab::KillPoint::kBeforeTurnedBack:
      return "the DNS is about to come back";
  }
  return "";
}

// Remounts the tmpfs at `dir` with room for `bytes`.
base::Status Resize(const std::string& dir, uint64_t bytes) {
  const std::string options = base::Sprintf("size=%d,mode=0755", static_cast<int64_t>(bytes));
  // A remount keeps the files in the tmpfs but sets its flags anew, so nosuid and nodev are given
  // again.
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV,
              options.c_str()) != 0) {
    return std::unexpected(base::Errorf("remount %s: %s", dir, std::strerror(errno)));
  }
  return {};
}

}  // namespace

// Starts a change, freezes the daemon as soon as the polled state matches the point, and kills it
// there. Then the daemon is started on the same data and a further change is made, which gives
// three steps in all.
void ContinuityLab::KilledAt(KillPoint point, const std::string& program, int round) {
  ContinuityStep step{.name = std::string("killed when ") + PointName(point), .block_list = true};
  step.pid_before = Pid();
  // Counts can be had as the difference of two snapshots, but a worst case cannot, so it is reset
  // before the first snapshot.
  if (prober_ != nullptr) prober_->ResetWorst();
  const ProbeCounts before = prober_ != nullptr ? prober_->Counts() : ProbeCounts{};
  WriteFeeds(lab_.dir(), round);
  const auto begun = Clock::now();
  pid_t curl = SpawnPost(lab_, "/v1/dns/shield/refresh");
  const int64_t first = Pid();
  bool seen = false;
  // When curl ends first, the change finished without the point being seen. Ended then sets curl
  // to -1, which skips the blocking wait below.
  while (Clock::now() - begun < 60s && !Ended(curl)) {
    bool at = false;
    switch (point) {
      case KillPoint::kSecondAnswers:
        at = ProcessRunning(Pid("turnover-vantel-dnsmasq.pid"));
        break;
      case KillPoint::kTurnedOver:
        at = TurnedOver();
        break;
      case KillPoint::kBeforeTurnedBack: {
        // The first instance counts as back when its pid file names a new, running process while
        // the DNS is still turned over. With 410 at the start, a pid of 410 or 0 does not match,
        // and a running 655 does.
        const int64_t now = Pid();
        at = now > 0 && now != first && ProcessRunning(now) && TurnedOver();
        break;
      }
    }
    if (at) {
      // Stopping the daemon first holds the turnover where it is while the state is read for the
      // report; SIGKILL also ends a stopped process.
      daemon_->Signal(SIGSTOP);
      seen = true;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  const std::string state =
      base::Sprintf("second dnsmasq %s, the set %s, dnsmasq pid %d",
                    ProcessRunning(Pid("turnover-vantel-dnsmasq.pid")) ? "running" : "not running",
                    TurnedOver() ? "filled" : "empty", Pid());
  StopDaemon(SIGKILL);
  if (curl > 0) ::waitpid(curl, nullptr, 0);
  step.api_seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  std::this_thread::sleep_for(300ms);
  if (prober_ != nullptr) step.probes = prober_->Counts() - before;
  step.pid_after = Pid();
  // In this step the flag says that the daemon was caught at the point, not that the new list is
  // in force.
  step.in_effect = seen;
  step.effect = seen ? "killed with " + state
                     : std::string("the change ended before ") + PointName(point);
  steps_.push_back(step);

  // Started again on the same data: nothing of the turnover is left 5 s after.
  auto started = Clock::now();
  // Its reconcile puts back what the stored configuration holds, which the killed change may
  // have replaced: the DNS instance may restart.
  Step(
      "started again after the kill", true,
      [&]() -> std::expected<LabHTTPAnswer, base::Error> {
        started = Clock::now();
        if (auto again = StartDaemon(program); !again) return std::unexpected(again.error());
        // No request is made here, so an answer of 200 with no time stands in for one and lets the
        // step go on to its check.
        return LabHTTPAnswer{.status = 200, .body = "{}", .location = "", .seconds = 0};
      },
      [&]() -> std::expected<std::string, base::Error> {
        // Counted from before the start, so a start that took longer than 5 s is looked at without
        // further delay.
        std::this_thread::sleep_until(started + 5s);
        const std::string left = TurnoverLeft();
        if (!left.empty()) return std::unexpected(base::Errorf("left 5 s after the start: %s", left));
        return "nothing of the turnover left 5 s after the start";
      });
  Step("a block-list change after the kill", true, Refresh(round + 1),
       Answers(base::Sprintf("adsnew%d.feed-example.net", int64_t{round + 1}), "0.0.0.0"));
}

void ContinuityLab::SecondInstanceKilled(int round) {
  int64_t killed = 0;
  // The first instance's end after the kill: the change goes on to restart it, and the LAN's
  // hole is measured against that restart.
  std::optional<std::chrono::system_clock::time_point> first_ended;
  Step(
      "the second instance killed", true,
      [&]() -> std::expected<LabHTTPAnswer, base::Error> {
        WriteFeeds(lab_.dir(), round);
        const auto begun = Clock::now();
        const int64_t first = Pid();
        pid_t curl = SpawnPost(lab_, "/v1/dns/shield/refresh");
        while (Clock::now() - begun < 60s && !Ended(curl)) {
          // Zero means not killed yet, so the signal is sent once. Without a pid to kill the loop
          // stops, and the check reports that the instance was not seen.
          if (killed == 0 && TurnedOver()) {
            killed = Pid("turnover-vantel-dnsmasq.pid");
            if (killed > 0) ::kill(static_cast<pid_t>(killed), SIGKILL);
            if (killed <= 0) break;
          }
          if (killed > 0 && !first_ended && !ProcessRunning(first)) {
            // Wall-clock time, unlike the loop's steady clock, because it is compared with the
            // prober's end of the longest hole. It is late by about one polling pause at the most.
            first_ended = std::chrono::system_clock::now();
          }
          std::this_thread::sleep_for(1ms);
        }
        if (curl > 0) ::waitpid(curl, nullptr, 0);
        return LabHTTPAnswer{.status = 200,
                             .body = "{}",
                             .location = "",
                             .seconds = std::chrono::duration<double>(Clock::now() - begun).count()};
      },
      [&]() -> std::expected<std::string, base::Error> {
        if (killed <= 0) return std::unexpected(base::Error("the second instance was not seen"));
        auto answered =
            Answers(base::Sprintf("adsnew%d.feed-example.net", int64_t{round}), "0.0.0.0")();
        if (!answered) return answered;
        return base::Sprintf("second dnsmasq %d killed; %s", killed, *answered);
      });
  ContinuityStep& step = steps_.back();
  // A first instance gone at 10.000 s and a hole that ended at 10.350 s give 350,000 microseconds;
  // a hole that ended earlier leaves zero.
  if (first_ended && step.probes.dns.longest_hole_end > *first_ended) {
    step.first_restart = std::chrono::duration_cast<std::chrono::microseconds>(
        step.probes.dns.longest_hole_end - *first_ended);
  }
}

void ContinuityLab::RunFull(int round) {
  const std::string run = LabDaemon::HostDir(lab_, "/run");
  struct statvfs fs {};
  uint64_t used = 0;
  if (::statvfs(run.c_str(), &fs) == 0) {
    // With 262,144 blocks of 4096 bytes and 261,120 of them free, 1024 are used, or 4 MiB, and the
    // tmpfs is then cut to 5 MiB.
    used = static_cast<uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
  }
  // Room for what runs, not for a block list beside it.
  const base::Status full = Resize(run, used + (uint64_t{1} << 20));
  ContinuityStep step{.name = "a block-list change on a full /run", .block_list = true};
  step.pid_before = Pid();
  if (prober_ != nullptr) prober_->ResetWorst();
  const ProbeCounts before = prober_ != nullptr ? prober_->Counts() : ProbeCounts{};
  // When the remount failed no request is made, and its error becomes the step's effect.
  auto answer = full ? Refresh(round)() : std::expected<LabHTTPAnswer, base::Error>(
                                              std::unexpected(full.error()));
  step.api_seconds = answer ? answer->seconds : 0;
  std::this_thread::sleep_for(300ms);
  if (prober_ != nullptr) step.probes = prober_->Counts() - before;
  step.pid_after = Pid();
  (void)Resize(run, uint64_t{1} << 30);
  if (!answer) {
    step.effect = answer.error().Text();
  } else if (answer->status >= 200 && answer->status < 300) {
    // in_effect stays false: on a full /run the step expects the change to be refused.
    step.effect = "the change was answered as done";
  } else {
    // The old list in force: its last name blocked, the new one not.
    auto old = Answers(base::Sprintf("adsnew%d.feed-example.net", int64_t{round - 1}), "0.0.0.0")();
    auto fresh = Answers(base::Sprintf("adsnew%d.feed-example.net", int64_t{round}), "0.0.0.0")();
    // A refusal counts only if it left everything alone: the previous round's name still blocked,
    // this round's not, and dnsmasq the same process.
    step.in_effect = old.has_value() && !fresh.has_value() && step.pid_after == step.pid_before;
    step.effect = base::Sprintf("status %d: %s; %s", static_cast<int64_t>(answer->status),
                                answer->body.substr(0, 240),
                                old ? "the old list in force" : old.error().Text());
  }
  steps_.push_back(step);
  // The round is used again because its change was refused; now its name has to be blocked.
  Step("the same change with room back", true, Refresh(round),
       Answers(base::Sprintf("adsnew%d.feed-example.net", int64_t{round}), "0.0.0.0"));
}

}  // namespace corvane::testing::detail
