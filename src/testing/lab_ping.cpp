/*
 * Starts ping through `ip netns exec` with its output going to a file, and turns that file into
 * loss figures once the process has ended. The process id carries the state: Start sets it, a move
 * hands it to the new object, and Stop or the destructor ends the process. Stop must wait for the
 * exit before it reads the file, since ping may still be writing until then.
 */
#include "testing/lab_ping.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "testing/detail/lab_process.h"
#include "testing/read_file.h"

extern char** environ;

namespace corvane::testing {

std::expected<LabPing, base::Error> LabPing::Start(const Netns& ns, const std::string& address,
                                                   std::string output_path,
                                                   std::chrono::milliseconds interval) {
  std::array<char, 32> seconds{};
  // ping takes seconds: 50 ms becomes "0.050".
  std::snprintf(seconds.data(), seconds.size(), "%.3f",
                static_cast<double>(interval.count()) / 1000.0);
  std::vector<std::string> args = {"ip", "netns",        "exec", ns.Name(), "ping", "-n",
                                   "-i", seconds.data(), "-W",   "1",       address};
  std::vector<char*> argv;
  // posix_spawn wants mutable, null-terminated pointers; these point into `args`, which must stay
  // unchanged until the spawn is done.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Must follow the opening of descriptor 1, so that error text lands in the same file. Stop can
  // then quote it when `ip` started but ping did not.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(base::Errorf("start ping: %s", std::strerror(err)));
  return LabPing(pid, std::move(output_path));
}

LabPing::LabPing(LabPing&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), output_path_(std::move(other.output_path_)) {}

LabPing::~LabPing() { detail::EndLabProcess(pid_); }

std::expected<PingResult, base::Error> LabPing::Stop() {
  if (pid_ <= 0) return std::unexpected(base::Error("ping is not running"));
  ::kill(pid_, SIGINT);
  int status = 0;
  (void)::waitpid(std::exchange(pid_, -1), &status, 0);
  // ping exits on SIGINT, and the wait above has already set `pid_` to -1, so a second Stop
  // reports that nothing is running.
  const std::string text = ReadAll(output_path_);
  const PingResult result = Parse(text);
  if (result.answered == 0) {
    return std::unexpected(base::Errorf("ping got no answer: %s", text.substr(0, 400)));
  }
  return result;
}

PingResult LabPing::Parse(std::string_view output) {
  std::set<int64_t> replies;
  for (std::string_view line : base::Split(output, '\n')) {
    const size_t at = line.find("icmp_seq=");
    // Error lines can carry a sequence number too; a reply also has a round-trip time.
    if (at == std::string_view::npos || line.find(" time=") == std::string_view::npos) continue;
    std::string_view seq = line.substr(at + 9);
    seq = seq.substr(0, seq.find(' '));
    if (auto n = base::ParseInt(seq)) replies.insert(*n);
  }
  PingResult result;
  result.answered = static_cast<int64_t>(replies.size());
  if (replies.empty()) return result;
  result.last = *replies.rbegin();
  // Sequence numbers start at 1, so replies 1, 2 and 5 give last 5, answered 3 and lost 2, with a
  // longest gap of 5 - 2 - 1 = 2. The set keeps a duplicated reply from counting twice.
  result.lost = result.last - result.answered;
  int64_t previous = 0;
  for (int64_t seq : replies) {
    result.longest_gap = std::max(result.longest_gap, seq - previous - 1);
    previous = seq;
  }
  return result;
}

}  // namespace corvane::testing
