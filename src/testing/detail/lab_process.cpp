#include "testing/detail/lab_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "base/format.h"

namespace corvane::testing::detail {
namespace {

// The kernel's flag of a task that has begun to exit (PF_EXITING in its sched.h). A thread
// has it before its join returns, and leaves /proc/self/task a little later: on a loaded
// machine, long enough for the next fork to find it still listed.
constexpr uint64_t kExitingFlag = 0x4;

// The flags word of task `tid` of this process (field 9 of its stat file); nothing once the
// task is gone.
std::optional<uint64_t> TaskFlags(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The name in parentheses may hold spaces; the fields after it are state, ppid, pgrp,
  // session, tty_nr, tpgid and then the flags.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  for (int i = 0; i < 6; ++i) fields >> skipped;
  uint64_t flags = 0;
  if (!(fields >> flags)) return std::nullopt;
  return flags;
}

// The threads of this process besides the calling one: all still listed, and those of them
// not yet ending.
struct OtherThreads {
  int all = 0;
  int running = 0;
};

OtherThreads CountOtherThreads() {
  const std::string self = std::to_string(::gettid());
  OtherThreads others;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string tid = it->path().filename().string();
    if (tid == self) continue;
    const std::optional<uint64_t> flags = TaskFlags(tid);
    if (!flags) continue;  // gone since the listing
    ++others.all;
    if ((*flags & kExitingFlag) == 0) ++others.running;
  }
  return others;
}

// Waits up to `timeout` while every other thread is ending; what is left then. Returns at
// once when one still runs.
OtherThreads AwaitEndingThreads(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  OtherThreads others = CountOtherThreads();
  while (others.all > 0 && others.running == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    others = CountOtherThreads();
  }
  return others;
}

// In a forked child: it dies with `test_process` (SIGKILL); false when that is gone already.
bool TieToTestProcess(pid_t test_process) {
  return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == test_process;
}

}  // namespace

std::expected<pid_t, base::Error> ForkLabProcess(std::string_view what) {
  // A thread still running fails at once; one that was ended is waited for.
  if (const OtherThreads others = AwaitEndingThreads(std::chrono::seconds(10)); others.all > 0) {
    return std::unexpected(base::Errorf(
        "%s: the test process runs %d threads, and a fork copies only the calling one; end "
        "the others first",
        what, static_cast<int64_t>(others.all + 1)));
  }
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(base::Errorf("%s: fork: %s", what, std::strerror(errno)));
  return pid;
}

bool EnterLabNetns(const Netns& ns) {
  const std::string path = "/run/netns/" + ns.Name();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return joined;
}

std::expected<pid_t, base::Error> StartLabServer(std::string_view what, const Netns& ns,
                                                 const std::function<void()>& serve) {
  std::array<int, 2> ready{-1, -1};
  if (::pipe2(ready.data(), O_CLOEXEC) != 0) {
    return std::unexpected(base::Errorf("%s: pipe: %s", what, std::strerror(errno)));
  }
  const pid_t test_process = ::getpid();
  auto pid = ForkLabProcess(what);
  if (pid && *pid == 0) {
    ::close(ready[0]);
    if (!TieToTestProcess(test_process) || !EnterLabNetns(ns)) ::_exit(1);
    const char there = 1;
    (void)!::write(ready[1], &there, 1);
    ::close(ready[1]);
    serve();
    ::_exit(0);
  }
  ::close(ready[1]);
  char there = 0;
  ssize_t n = -1;
  while (pid && (n = ::read(ready[0], &there, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  if (!pid) return std::unexpected(pid.error());
  if (n != 1) {
    EndLabProcess(*pid);
    return std::unexpected(base::Errorf("%s: the process could not join %s", what, ns.Name()));
  }
  return *pid;
}

void EndLabProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::expected<std::pair<sockaddr_storage, socklen_t>, base::Error> SocketAddress(
    const std::string& address, uint16_t port) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return std::pair{storage, static_cast<socklen_t>(sizeof(sockaddr_in))};
  }
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return std::pair{storage, static_cast<socklen_t>(sizeof(sockaddr_in6))};
  }
  return std::unexpected(base::Errorf("not an IP address: %q", address));
}

std::expected<Fd, base::Error> BoundSocket(const Netns& ns, const std::string& address,
                                           uint16_t port, int type) {
  auto addr = SocketAddress(address, port);
  if (!addr) return std::unexpected(addr.error());
  auto fd = ns.Socket(addr->first.ss_family, type);
  if (!fd) return std::unexpected(fd.error());
  int on = 1;
  (void)::setsockopt(fd->Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(fd->Get(), reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0) {
    return std::unexpected(base::Errorf("bind %s port %d: %s", address, static_cast<int64_t>(port),
                                        std::strerror(errno)));
  }
  if (type == SOCK_STREAM && ::listen(fd->Get(), 16) != 0) {
    return std::unexpected(base::Errorf("listen: %s", std::strerror(errno)));
  }
  return fd;
}

}  // namespace corvane::testing::detail
