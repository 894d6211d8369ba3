/*
 * Builds throwaway networks from Linux network namespaces joined by veth pairs, and runs programs,
 * opens sockets and passes traffic inside them. Links, addresses and routes are set up by running
 * the ip program; sockets and sysctls go through InNamespace, whose short-lived thread joins the
 * namespace so that the calling thread never leaves its own. A namespace's name carries the pid of
 * the process that made it, and its path and identity are kept in g_slots. Cleanup has three
 * routes: the lab's destructor, the signal handler, and the sweep by a later process that finds
 * the pid gone. The handler can neither lock nor allocate, so it works from fixed arrays filled in
 * beforehand.
 */
#include "testing/netns.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "host/executil/process_runner.h"
#include "testing/detail/errno_error.h"
#include "testing/detail/interrupt.h"
#include "testing/detail/path_slots.h"

namespace corvane::testing {
namespace {

constexpr std::string_view kRunDir = "/run/netns/";
// NetnsLab::Add puts the pid straight after this prefix and SweepStale reads it back from there,
// so the two must change together.
constexpr std::string_view kNamePrefix = "corvane-";

// Paths of this process's live namespaces, readable from a signal handler.
constexpr size_t kSlots = 64;
constexpr size_t kPathMax = 128;
// A slot's fields count only while `used` is true. The handler reads them without g_slots_mu,
// since taking a mutex there could deadlock against the thread it interrupted.
struct Slot {
  std::atomic<bool> used{false};
  std::array<char, kPathMax> path{};
  // The namespace's identity, as /proc/<pid>/ns/net of a process inside it shows it.
  dev_t dev = 0;
  ino_t ino = 0;
};
std::array<Slot, kSlots> g_slots;
std::mutex g_slots_mu;

// Expects the namespace to exist already, because the stat reads its identity from the mounted
// file. With all 64 slots taken the path is not recorded.
void Register(const std::string& path) {
  std::lock_guard lock(g_slots_mu);
  for (auto& slot : g_slots) {
    if (slot.used.load()) continue;
    // Copies at most 127 bytes, so the last byte of the zero-filled array stays the terminator.
    std::strncpy(slot.path.data(), path.c_str(), kPathMax - 1);
    struct stat ns {};
    if (stat(path.c_str(), &ns) == 0) {
      slot.dev = ns.st_dev;
      slot.ino = ns.st_ino;
    }
    // Set last: a signal that lands before this line finds the slot unused rather than half
    // filled.
    slot.used.store(true);
    return;
  }
}

// Clears only the flag; the old path stays in the slot until the next Register writes over it.
void Unregister(const std::string& path) {
  std::lock_guard lock(g_slots_mu);
  for (auto& slot : g_slots) {
    if (slot.used.load() && path == slot.path.data()) slot.used.store(false);
  }
}

// In a signal handler: SIGKILL to every process inside one of the lab's namespaces (the
// daemons that code under test started), which would outlive their namespace's removal
// with nothing left to find them by. Only async-signal-safe calls: /proc read with
// getdents64, each process's namespace compared by stat.
void KillLabProcessesOnSignal() {
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  // The records are read in place as dirent64, which begins with 64-bit fields, hence the
  // alignment.
  alignas(8) std::array<char, 4096> buf{};
  while (true) {
    const long n = syscall(SYS_getdents64, proc, buf.data(), buf.size());
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf.data() + at);
      // Records vary in length, so the step to the next one comes from the record itself, and is
      // taken before any `continue` below.
      at += entry->d_reclen;
      pid_t pid = 0;
      const char* c = entry->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      // Only all-digit names are processes: "self" stops at its first letter with pid 0. This
      // process is left out, or it would die before the rest of the cleanup.
      if (*c != '\0' || pid <= 0 || pid == getpid()) continue;
      std::array<char, 64> path{};
      const char prefix[] = "/proc/";
      size_t len = 0;
      for (const char* p = prefix; *p != '\0'; ++p) path[len++] = *p;
      // The bound keeps the path inside its 64 bytes: at most 50 after the name, 57 after
      // "/ns/net", and the zeroed rest ends the string.
      for (const char* p = entry->d_name; *p != '\0' && len < 50; ++p) path[len++] = *p;
      for (const char* p = "/ns/net"; *p != '\0'; ++p) path[len++] = *p;
      struct stat ns {};
      // A process may exit between the listing and this call; it is then passed over.
      if (stat(path.data(), &ns) != 0) continue;
      for (const auto& slot : g_slots) {
        // An inode number is unique only within its filesystem, so the device has to match as
        // well.
        if (slot.used.load() && slot.ino == ns.st_ino && slot.dev == ns.st_dev) {
          kill(pid, SIGKILL);
          break;
        }
      }
    }
  }
  close(proc);
}

// Lab directories to remove on a signal, readable from the handler.
detail::PathSlots<8> g_dirs;
// Mounts inside them, detached first.
detail::PathSlots<8> g_mounts;

// In a signal handler: removes the directory `name` below `parent` with everything in it,
// never following a symbolic link; what cannot be removed stays. Only system calls.
void RemoveTreeOnSignal(int parent, const char* name, int depth) {
  // O_DIRECTORY and O_NOFOLLOW make the open fail for a plain file or a symbolic link, and the
  // unlinkat below then removes that entry itself, not what a link points to.
  const int dir = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    unlinkat(parent, name, 0);
    return;
  }
  alignas(8) std::array<char, 2048> buf{};
  // Entries removed while the directory is read may hide others: a few passes.
  bool again = true;
  // `again` is set even for an entry that could not be removed, so the limit of four passes is
  // what ends the loop when something refuses to go.
  for (int pass = 0; again && pass < 4; ++pass) {
    again = false;
    // Every pass reads from the start again; without the rewind the second one would begin at the
    // end and find nothing.
    lseek(dir, 0, SEEK_SET);
    for (long n; (n = syscall(SYS_getdents64, dir, buf.data(), buf.size())) > 0;) {
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buf.data() + at);
        at += entry->d_reclen;
        const char* child = entry->d_name;
        // Skips "." and "..": following the latter would climb out of the tree being removed.
        if (child[0] == '.' && (child[1] == '\0' || (child[1] == '.' && child[2] == '\0'))) {
          continue;
        }
        // Each level holds an open descriptor and a 2 KiB buffer on the stack, so the depth is
        // capped. At depth 32 only unlinkat is tried, and a directory found there stays.
        if (entry->d_type == DT_DIR && depth < 32) {
          RemoveTreeOnSignal(dir, child, depth + 1);
        } else if (unlinkat(dir, child, 0) != 0 && depth < 32) {
          RemoveTreeOnSignal(dir, child, depth + 1);  // a directory of unknown type
        }
        again = true;  // entries moved under the reading: read the directory again
      }
    }
  }
  close(dir);
  // Succeeds only on an empty directory, so anything left inside keeps its parents too.
  unlinkat(parent, name, AT_REMOVEDIR);
}

// Only async-signal-safe calls: a namespace is a bind mount of a file under /run/netns.
void RemoveAllOnSignal(int sig) {
  // The order matters. Processes go first, so that they no longer hold the cgroups and directories
  // removed after them. Mounts are detached before the directories are walked, or the walk would
  // enter a mounted filesystem and delete its contents.
  KillLabProcessesOnSignal();
  detail::RemoveCgroupsOnSignal();
  g_mounts.ForEach([](const char* path) { umount2(path, MNT_DETACH); });
  g_dirs.ForEach([](const char* dir) { RemoveTreeOnSignal(AT_FDCWD, dir, 0); });
  for (auto& slot : g_slots) {
    if (!slot.used.load()) continue;
    // The bind mount has to go before the file, since unlink refuses a file that is a mount point
    // in this mount namespace.
    umount2(slot.path.data(), MNT_DETACH);
    unlink(slot.path.data());
  }
  // With the default action back, raising the signal again ends the process as killed by it, which
  // is what its parent should see. The signal is blocked while its handler runs, so it takes
  // effect on return.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Reached from every entry point that records something to clean up; call_once keeps the handlers
// from being installed again each time.
void InstallSignalCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction action {};
      action.sa_handler = RemoveAllOnSignal;
      sigemptyset(&action.sa_mask);
      sigaction(sig, &action, nullptr);
    }
  });
}

// Runs ip in this process's own namespace and drops its output; callers select another namespace
// through the arguments. `input` is handed to the command as its input.
base::Status RunIp(const std::vector<std::string>& args, std::optional<std::string> input = {}) {
  executil::ProcessRunner runner;
  auto out = runner.Run(base::Context::Background(),
                        executil::Command{.name = "ip",
                                          .args = args,
                                          .input = std::move(input),
                                          .timeout = std::chrono::seconds(20)});
  if (!out) return std::unexpected(out.error());
  return {};
}

// Removes namespaces that earlier test processes, since killed, left behind, with what
// still runs inside them: a process outlives its deleted namespace, and nothing would find
// it after.
void SweepStale() {
  static std::once_flag once;
  std::call_once(once, [] {
    DIR* dir = opendir(std::string(kRunDir).c_str());
    if (dir == nullptr) return;
    // Names are collected first and deleted after closedir, so the directory does not change while
    // it is being read.
    std::vector<std::string> stale;
    while (dirent* entry = readdir(dir)) {
      std::string_view name = entry->d_name;
      if (!name.starts_with(kNamePrefix)) continue;
      // atoi stops at the dash after the pid: "corvane-1234-2-lan" gives 1234. A name without a
      // number there gives 0 and is left alone.
      int pid = std::atoi(std::string(name.substr(kNamePrefix.size())).c_str());
      if (pid <= 0 || pid == getpid()) continue;
      // Signal 0 only asks whether the process exists. Any answer but ESRCH counts as alive, so a
      // pid since taken by another process keeps its namespace.
      if (kill(pid, 0) == -1 && errno == ESRCH) stale.emplace_back(name);
    }
    closedir(dir);
    for (const auto& name : stale) {
      KillProcessesIn(name);
      (void)RunIp({"netns", "del", name});
    }
  });
}

// Looks for an executable `program` in each directory of PATH, or in a usual list when PATH is
// unset. A PATH that is set but empty finds nothing.
bool OnPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (access((dir + "/" + std::string(program)).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

using detail::Errno;

// Runs `fn` on a thread that has joined the namespace at `path`.
template <typename Fn>
auto InNamespace(const std::string& path, Fn fn) -> decltype(fn()) {
  // `fn` must return a std::expected with base::Error, since failures to open or join are reported
  // through the same type. The thread writes `result` by reference, which is sound because it is
  // joined before the return.
  decltype(fn()) result = std::unexpected(base::Error("namespace thread did not run"));
  std::thread worker([&] {
    Fd ns(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (ns.Get() < 0) {
      result = std::unexpected(Errno("open " + path));
      return;
    }
    // setns moves only the calling thread, and that thread ends after `fn`, so there is no old
    // namespace to restore and no other test thread is affected.
    if (setns(ns.Get(), CLONE_NEWNET) != 0) {
      result = std::unexpected(Errno("setns " + path));
      return;
    }
    result = fn();
  });
  worker.join();
  return result;
}

// The address of `peer` as text ("203.0.113.1", "2001:db8::1").
std::string PeerText(const sockaddr_storage& peer) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  // Any family but AF_INET is read as IPv6, so callers pass only peers of sockets made from a
  // SocketAddress result.
  const void* bytes =
      peer.ss_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr);
  inet_ntop(peer.ss_family, bytes, text.data(), text.size());
  return std::string(text.data());
}

// Tries IPv4, then IPv6, on the same storage, and sets `size` to the length of the matching
// structure, as bind and connect expect. On failure `size` is untouched. Host names are not
// resolved.
std::expected<sockaddr_storage, base::Error> SocketAddress(std::string_view address, uint16_t port,
                                                           socklen_t& size) {
  sockaddr_storage storage{};
  std::string text(address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof(sockaddr_in);
    return storage;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof(sockaddr_in6);
    return storage;
  }
  return std::unexpected(base::Errorf("not an IP address: %q", address));
}

}  // namespace

void detail::InstallInterruptCleanup() { InstallSignalCleanup(); }

// The handlers are installed before the path is recorded, so a recorded mount is already covered.
void detail::UnmountOnInterrupt(const std::string& path) {
  InstallSignalCleanup();
  g_mounts.Add(path);
}

void detail::ForgetMountOnInterrupt(const std::string& path) { g_mounts.Remove(path); }

std::optional<std::string> NetnsSkipReason() {
  // Worked out once and kept for the process, so later changes to PATH or privileges go unnoticed.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (geteuid() != 0) {
      return base::Sprintf("needs root to create network namespaces (running as uid %d)",
                           static_cast<int64_t>(geteuid()));
    }
    for (std::string_view program : {"ip", "nft"}) {
      if (!OnPath(program)) {
        return base::Sprintf("%s is not installed (scripts/install-deps installs it)", program);
      }
    }
    std::string failure;
    // Root may still be refused a namespace, for example in a container, so one is really made. It
    // is made on a thread of its own because unshare would otherwise move the caller into the
    // empty namespace.
    std::thread probe([&] {
      if (unshare(CLONE_NEWNET) != 0) failure = std::strerror(errno);
    });
    probe.join();
    if (!failure.empty()) return "network namespaces are not available: " + failure;
    return std::nullopt;
  }();
  return reason;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

// Leaves -1 behind, which the destructor ignores, so ownership passes to the caller.
int Fd::Release() { return std::exchange(fd_, -1); }

// Goes through "ip netns exec", so `argv` is the program and its arguments: {"ping", "::1"}
// becomes "ip netns exec <name> ping ::1".
std::expected<executil::Output, base::Error> Netns::Run(const std::vector<std::string>& argv,
                                                        std::optional<std::string> input,
                                                        std::chrono::seconds timeout,
                                                        size_t output_limit) const {
  std::vector<std::string> args = {"netns", "exec", name_};
  args.insert(args.end(), argv.begin(), argv.end());
  executil::ProcessRunner runner;
  return runner.Run(base::Context::Background(), executil::Command{.name = "ip",
                                                                   .args = std::move(args),
                                                                   .input = std::move(input),
                                                                   .timeout = timeout,
                                                                   .output_limit = output_limit});
}

base::Status Netns::Ip(const std::vector<std::string>& args) const {
  // "-n" is an option of ip itself and has to come before the object, such as "link" or "route".
  std::vector<std::string> full = {"-n", name_};
  full.insert(full.end(), args.begin(), args.end());
  return RunIp(full);
}

// The device is brought up only if the address was accepted.
base::Status Netns::AddAddress(std::string_view device, std::string_view prefix) const {
  if (auto s = Ip({"address", "add", std::string(prefix), "dev", std::string(device)}); !s) {
    return s;
  }
  return Ip({"link", "set", std::string(device), "up"});
}

// The kernel rejects a gateway it cannot reach directly, so the address on the gateway's network
// is added, and its device up, before this.
base::Status Netns::AddRoute(std::string_view destination, std::string_view gateway) const {
  return Ip({"route", "add", std::string(destination), "via", std::string(gateway)});
}

base::Status Netns::SetSysctl(std::string_view key, std::string_view value) const {
  std::string file = "/proc/sys/" + std::string(key);
  // Dots after the prefix become slashes: "net.ipv4.ip_forward" opens
  // /proc/sys/net/ipv4/ip_forward. The same happens to a dot in a device name, so a key cannot
  // name such a device.
  for (size_t i = std::string("/proc/sys/").size(); i < file.size(); ++i) {
    if (file[i] == '.') file[i] = '/';
  }
  // Entries under /proc/sys/net belong to the network namespace of the thread that opens them,
  // hence the open on the joined thread.
  return InNamespace(std::string(kRunDir) + name_, [&]() -> base::Status {
    Fd fd(open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.Get() < 0) return std::unexpected(Errno("open " + file));
    if (write(fd.Get(), value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
      return std::unexpected(Errno("write " + file));
    }
    return {};
  });
}

// A socket stays in the namespace it was created in, so the caller can use it from any thread
// after the worker has ended.
std::expected<Fd, base::Error> Netns::Socket(int domain, int type) const {
  return InNamespace(std::string(kRunDir) + name_, [&]() -> std::expected<Fd, base::Error> {
    int fd = socket(domain, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(Errno("socket"));
    return Fd(fd);
  });
}

std::expected<TcpListener, base::Error> TcpListener::Open(const Netns& ns, std::string_view address,
                                                          uint16_t port) {
  socklen_t size = 0;
  auto addr = SocketAddress(address, port, size);
  if (!addr) return std::unexpected(addr.error());
  auto fd = ns.Socket(addr->ss_family, SOCK_STREAM);
  if (!fd) return std::unexpected(fd.error());
  int on = 1;
  // Lets a port be bound again while connections of an earlier listener on it are still in
  // TIME_WAIT.
  setsockopt(fd->Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(fd->Get(), reinterpret_cast<const sockaddr*>(&*addr), size) != 0) {
    return std::unexpected(Errno("bind"));
  }
  if (listen(fd->Get(), 8) != 0) return std::unexpected(Errno("listen"));
  return TcpListener(std::move(*fd));
}

std::expected<std::string, base::Error> TcpListener::AcceptPeer(
    std::chrono::milliseconds timeout) const {
  // accept itself has no timeout, so poll does the waiting; a negative timeout would wait without
  // end.
  pollfd p{.fd = fd_.Get(), .events = POLLIN, .revents = 0};
  int ready = poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready < 0) return std::unexpected(Errno("poll"));
  if (ready == 0) return std::unexpected(base::Error("accept: no connection arrived"));
  sockaddr_storage peer{};
  socklen_t size = sizeof(peer);
  // The connection is closed on return: only the peer's address is wanted, and the client sees its
  // connection accepted and then closed.
  Fd conn(accept4(fd_.Get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
  if (conn.Get() < 0) return std::unexpected(Errno("accept"));
  return PeerText(peer);
}

// Lets a test wait for a connection in a child process while it goes on to cause that connection
// itself. The outcome comes back over a pipe, read by PendingPeer::Wait.
std::expected<TcpListener::PendingPeer, base::Error> TcpListener::AcceptPeerInChild(
    std::chrono::milliseconds timeout) const {
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(Errno("pipe"));
  Fd result_in(fds[0]);
  Fd result_out(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(Errno("fork"));
  if (pid == 0) {
    auto peer = AcceptPeer(timeout);
    const std::string message = peer ? "+" + *peer : "-" + peer.error().Text();
    (void)!::write(result_out.Get(), message.data(), message.size());
    ::_exit(0);
  }
  // The parent's copy of the write end closes as this returns. Were it kept open, Wait would never
  // see the end of the pipe.
  return PendingPeer(pid, std::move(result_in));
}

TcpListener::PendingPeer::~PendingPeer() {
  // Nothing to do once Wait has reaped the child. Otherwise the child is killed first, so that the
  // waitpid below need not sit out its timeout, and then reaped so that no zombie stays.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::expected<std::string, base::Error> TcpListener::PendingPeer::Wait() {
  if (pid_ <= 0) return std::unexpected(base::Error("accept: already waited"));
  std::string message;
  std::array<char, 256> buf{};
  // Reads to the end of the pipe, which comes when the child exits, so the waitpid after it is
  // brief.
  while (true) {
    const ssize_t n = ::read(result_.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buf.data(), static_cast<size_t>(n));
  }
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Marks the child as reaped: the destructor must not signal a pid the kernel may have given to
  // another process, and a second Wait gets an error.
  pid_ = -1;
  // The child writes at least its mark, so an empty message means that it died before it could
  // answer.
  if (message.empty()) return std::unexpected(base::Error("accept: the child said nothing"));
  if (message.front() == '-') return std::unexpected(base::Error(message.substr(1)));
  return message.substr(1);
}

std::expected<UdpListener, base::Error> UdpListener::Open(const Netns& ns, std::string_view address,
                                                          uint16_t port) {
  socklen_t size = 0;
  auto addr = SocketAddress(address, port, size);
  if (!addr) return std::unexpected(addr.error());
  auto fd = ns.Socket(addr->ss_family, SOCK_DGRAM);
  if (!fd) return std::unexpected(fd.error());
  if (bind(fd->Get(), reinterpret_cast<const sockaddr*>(&*addr), size) != 0) {
    return std::unexpected(Errno("bind"));
  }
  return UdpListener(std::move(*fd));
}

std::expected<std::string, base::Error> UdpListener::ReceivePeer(
    std::chrono::milliseconds timeout) const {
  pollfd p{.fd = fd_.Get(), .events = POLLIN, .revents = 0};
  int ready = poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready < 0) return std::unexpected(Errno("poll"));
  if (ready == 0) return std::unexpected(base::Error("receive: no datagram arrived"));
  sockaddr_storage peer{};
  socklen_t size = sizeof(peer);
  // A longer datagram is cut to fit; only its sender matters here.
  std::array<char, 512> buffer{};
  if (recvfrom(fd_.Get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer),
               &size) < 0) {
    return std::unexpected(Errno("recvfrom"));
  }
  return PeerText(peer);
}

void RemoveOnInterrupt(const std::string& dir) {
  InstallSignalCleanup();
  g_dirs.Add(dir);
}

void ForgetOnInterrupt(const std::string& dir) { g_dirs.Remove(dir); }

// Processes that start after ip has made its list are not in it, and if ip fails nothing is
// killed. This process is skipped in case one of its own threads is inside.
void KillProcessesIn(const std::string& name) {
  executil::ProcessRunner runner;
  auto out = runner.Run(
      base::Context::Background(),
      executil::Command{
          .name = "ip", .args = {"netns", "pids", name}, .timeout = std::chrono::seconds(10)});
  if (!out) return;
  for (std::string_view field : base::Fields(out->output)) {
    auto pid = base::ParseInt(field);
    if (pid && *pid > 0 && *pid != getpid()) kill(static_cast<pid_t>(*pid), SIGKILL);
  }
}

base::Status SendUdp(const Netns& ns, std::string_view address, uint16_t port,
                     std::string_view payload) {
  socklen_t size = 0;
  auto addr = SocketAddress(address, port, size);
  if (!addr) return std::unexpected(addr.error());
  auto fd = ns.Socket(addr->ss_family, SOCK_DGRAM);
  if (!fd) return std::unexpected(fd.error());
  // The socket is not bound, so the kernel picks the source address from the namespace's routes,
  // and a port. Success means the datagram was sent, not that it arrived.
  if (sendto(fd->Get(), payload.data(), payload.size(), 0,
             reinterpret_cast<const sockaddr*>(&*addr), size) < 0) {
    return std::unexpected(
        Errno(base::Sprintf("send to %s port %d", address, static_cast<int64_t>(port))));
  }
  return {};
}

base::Status ConnectTcp(const Netns& ns, std::string_view address, uint16_t port,
                        std::chrono::milliseconds timeout) {
  socklen_t size = 0;
  auto addr = SocketAddress(address, port, size);
  if (!addr) return std::unexpected(addr.error());
  // Non-blocking, so that connect returns at once and poll can enforce `timeout` in place of the
  // kernel's much longer one.
  auto fd = ns.Socket(addr->ss_family, SOCK_STREAM | SOCK_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  std::string what = base::Sprintf("connect %s port %d", address, static_cast<int64_t>(port));
  if (connect(fd->Get(), reinterpret_cast<const sockaddr*>(&*addr), size) == 0) return {};
  if (errno != EINPROGRESS) return std::unexpected(Errno(what));
  pollfd p{.fd = fd->Get(), .events = POLLOUT, .revents = 0};
  int ready = poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready < 0) return std::unexpected(Errno("poll"));
  if (ready == 0) return std::unexpected(base::Error(what + ": timed out"));
  int error = 0;
  socklen_t len = sizeof(error);
  // A refused connection makes the socket ready as well, so readiness alone proves nothing;
  // SO_ERROR tells success (0) from the reason for failure.
  getsockopt(fd->Get(), SOL_SOCKET, SO_ERROR, &error, &len);
  if (error != 0) return std::unexpected(base::Errorf("%s: %s", what, std::strerror(error)));
  return {};
}

NetnsLab::NetnsLab() {
  InstallSignalCleanup();
  SweepStale();
}

NetnsLab::~NetnsLab() {
  // Newest first. If ip cannot delete a namespace, its mount and file are removed directly, as the
  // signal handler does.
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    std::string path = std::string(kRunDir) + (*it)->Name();
    if (!RunIp({"netns", "del", (*it)->Name()})) {
      umount2(path.c_str(), MNT_DETACH);
      unlink(path.c_str());
    }
    // Only after the removal, so that a signal during it still finds the namespace.
    Unregister(path);
  }
}

std::expected<Netns*, base::Error> NetnsLab::Add(std::string_view role) {
  static std::atomic<int> sequence{0};
  // The pid separates test processes and the sequence separates labs within one: the first "lan"
  // of process 1234 is "corvane-1234-1-lan".
  std::string name = base::Sprintf("%s%d-%d-%s", kNamePrefix, static_cast<int64_t>(getpid()),
                                   static_cast<int64_t>(++sequence), role);
  if (auto s = RunIp({"netns", "add", name}); !s) return std::unexpected(s.error());
  // Follows the creation because Register reads the identity from the file that ip has just made.
  Register(std::string(kRunDir) + name);
  namespaces_.push_back(std::make_unique<Netns>(name));
  // The vector holds pointers, so this address stays valid while later calls make it grow; it ends
  // with the lab. The namespace is stored before "lo" is brought up, so a failure there still
  // leaves it to the destructor.
  Netns* ns = namespaces_.back().get();
  if (auto s = ns->Ip({"link", "set", "lo", "up"}); !s) return std::unexpected(s.error());
  return ns;
}

base::Status NetnsLab::Link(const Netns& a, std::string_view a_device, const Netns& b,
                            std::string_view b_device) {
  // The peer is created directly in `b`, so both ends may carry the same device name without a
  // clash.
  auto s = a.Ip({"link", "add", std::string(a_device), "type", "veth", "peer", "name",
                 std::string(b_device), "netns", b.Name()});
  if (!s) return s;
  if (s = a.Ip({"link", "set", std::string(a_device), "up"}); !s) return s;
  return b.Ip({"link", "set", std::string(b_device), "up"});
}

std::expected<executil::Output, base::Error> NetnsRunner::Run(const base::Context& ctx,
                                                              const executil::Command& cmd) {
  // The runner is called on the joined thread, and a process started from that thread inherits its
  // network namespace, so no "ip netns exec" is needed around the command.
  return InNamespace(std::string(kRunDir) + ns_.Name(), [&]() {
    executil::ProcessRunner runner;
    return runner.Run(ctx, cmd);
  });
}

}  // namespace corvane::testing
