#include "testing/detail/lab_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/format.h"

namespace corvane::testing::detail {
namespace {

int ThreadCount() {
  std::error_code ec;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

}  // namespace

std::expected<pid_t, base::Error> ForkLabProcess(std::string_view what) {
  if (const int threads = ThreadCount(); threads > 1) {
    return std::unexpected(base::Errorf(
        "%s: the test process runs %d threads, and a fork copies only the calling one; end "
        "the others first",
        what, static_cast<int64_t>(threads)));
  }
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(base::Errorf("%s: fork: %s", what, std::strerror(errno)));
  return pid;
}

bool TieToTestProcess(pid_t test_process) {
  return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == test_process;
}

bool EnterLabNetns(const Netns& ns) {
  const std::string path = "/run/netns/" + ns.Name();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return joined;
}

void EndLabProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace corvane::testing::detail
