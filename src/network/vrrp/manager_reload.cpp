// keepalived's reload in place: SIGHUP, proven by its data dump.
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "host/supervise/files.h"
#include "network/vrrp/manager.h"

namespace corvane::vrrp {
namespace {

// Whether `pid` was started with `entry` ("TMPDIR=/run/...") in its environment.
bool StartedWith(int64_t pid, std::string_view entry) {
  // Linux keeps the entries a process was started with here, each ended by a NUL byte. If the
  // process is gone or the file cannot be opened, the text stays empty and the answer is false,
  // which makes PlanReload refuse.
  std::ifstream in(base::Sprintf("/proc/%d/environ", pid), std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  const std::string text = read.str();
  for (std::string_view item : base::Split(text, '\0')) {
    if (item == entry) return true;
  }
  return false;
}

}  // namespace

std::expected<std::vector<InstanceState>, base::Error> Manager::DumpStates(const base::Context& ctx,
                                                                           int64_t pid) {
  supervise::Supervisor& core = supervision_.core();
  // A dump left by an earlier signal has to go before SIGUSR1 is sent, or the loop below could
  // take the old states for new ones.
  const std::string path = settings_.run_dir + "/keepalived.data";
  (void)supervise::RemoveFile(path);
  if (auto asked = core.Run(ctx, "kill", {"-USR1", std::to_string(pid)}); !asked) {
    return std::unexpected(asked.error());
  }
  const auto deadline = base::Context::Clock::now() + std::chrono::seconds(1);
  while (true) {
    // A missing file, a failed read and a half-written dump are treated alike: the file stays
    // where it is and the next round reads it again.
    auto file = supervise::ReadRegularFile(path, "keepalived data dump");
    if (file && file->exists) {
      if (auto states = ParseDataDump(file->bytes)) {
        (void)supervise::RemoveFile(path);
        return std::move(*states);
      }
    }
    // Checked after the read, so at least one attempt is made, and one more follows a sleep that
    // overran the deadline.
    if (base::Context::Clock::now() > deadline) {
      (void)supervise::RemoveFile(path);
      return std::unexpected(base::Error("keepalived wrote no whole data dump"));
    }
    if (auto slept = supervise::SleepOrDone(ctx, settings_.poll_interval); !slept) {
      return std::unexpected(slept.error());
    }
  }
}

// The checks run from cheap to costly: comparing texts, reading the environment, then signalling
// the process. A refusal fills in the reason alone; tell and prove are set once all three have
// passed.
supervise::ReloadPlan Manager::PlanReload(const base::Context& ctx, int64_t pid,
                                          std::string_view previous, std::string_view next) {
  if (std::string blocker = ReloadBlocker(previous, next); !blocker.empty()) {
    return supervise::ReloadPlan{.reason = std::move(blocker)};
  }
  // An earlier version started it without a data directory: its dump would go to /tmp.
  if (!StartedWith(pid, "TMPDIR=" + settings_.run_dir)) {
    return supervise::ReloadPlan{.reason = "it was started without its data directory"};
  }
  // Read before SIGHUP, because afterwards nobody could say which instances had been MASTER. It
  // also shows that this process answers with a dump where DumpStates looks.
  auto before = DumpStates(ctx, pid);
  if (!before) {
    return supervise::ReloadPlan{.reason =
                                     "its states could not be read: " + before.error().Text()};
  }
  // Both callbacks hold this, so the manager must outlive the plan. The two texts arrive as views
  // and are copied, since prove may run after the caller's strings are gone.
  return supervise::ReloadPlan{
      .reason = "SIGHUP restarts only the groups that changed",
      .tell =
          [this](const base::Context& c, int64_t running) {
            return supervision_.core().Run(c, "kill", {"-HUP", std::to_string(running)});
          },
      .prove = [this, states = std::move(*before), was = std::string(previous),
                want = std::string(next)](const base::Context& c, int64_t running) -> base::Status {
        auto now = DumpStates(c, running);
        if (!now) return std::unexpected(now.error());
        // If an unchanged instance lan was MASTER in the saved states and the new dump says
        // BACKUP, the reason comes back as the error.
        if (std::string why = NotInEffect(was, want, states, *now); !why.empty()) {
          return std::unexpected(base::Error(why));
        }
        return {};
      }};
}

}  // namespace corvane::vrrp
