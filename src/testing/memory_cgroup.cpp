#include "testing/memory_cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "host/memory/limit.h"
#include "testing/detail/interrupt.h"
#include "testing/detail/path_slots.h"
#include "testing/read_file.h"

namespace corvane::testing {
namespace {

constexpr std::string_view kCgroupNamePrefix = "corvane-";

// This process's cgroups, readable from the signal handler.
detail::PathSlots<8> g_cgroups;
constexpr size_t kCgroupPathMax = detail::PathSlots<8>::kPathMax;

// SIGKILL to every process listed in `dir`/cgroup.procs; whether any was listed. Only
// system calls, so that the signal handler may use it.
bool KillMembers(const char* dir) {
  std::array<char, kCgroupPathMax + 16> path{};
  size_t len = 0;
  for (const char* p = dir; *p != '\0' && len < kCgroupPathMax; ++p) path[len++] = *p;
  for (const char* p = "/cgroup.procs"; *p != '\0'; ++p) path[len++] = *p;
  const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool any = false;
  std::array<char, 4096> buf{};
  pid_t pid = 0;
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
      } else if (pid > 0) {
        if (pid != getpid()) kill(pid, SIGKILL);
        any = true;
        pid = 0;
      }
    }
  }
  close(fd);
  return any;
}

// Kills what runs inside, then removes the cgroup once the kernel lets go of it: a cgroup is
// removed only empty, and its killed processes take a moment to leave. Only system calls.
bool KillAndRemove(const char* dir) {
  for (int attempt = 0; attempt < 250; ++attempt) {
    KillMembers(dir);
    if (rmdir(dir) == 0 || errno == ENOENT) return true;
    const timespec pause{.tv_sec = 0, .tv_nsec = 20'000'000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

// Where this process makes its cgroups: below its own memory cgroup on v1; below the root
// of the v2 hierarchy, since a v2 cgroup with processes of its own (the test's) cannot
// hand its controllers down to a child.
std::expected<memory::Cgroup, base::Error> ParentCgroup() {
  auto own = memory::OwnMemoryCgroup();
  if (!own) return std::unexpected(base::Error("no memory cgroup is mounted"));
  if (own->v2) {
    own->dir = own->hierarchy;
    // Handed down to the children, as a service manager does; left as it is otherwise.
    const std::string controllers = ReadAll(own->dir + "/cgroup.subtree_control");
    const auto names = base::Fields(controllers);
    if (std::find(names.begin(), names.end(), "memory") == names.end()) {
      return std::unexpected(
          base::Errorf("the memory controller is not enabled for the children of %s", own->dir));
    }
  }
  if (access(own->dir.c_str(), W_OK) != 0) {
    return std::unexpected(base::Errorf("%s: %s", own->dir, std::strerror(errno)));
  }
  return *own;
}

base::Status WriteControl(const std::string& path, std::string_view value) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::Errorf("open %s: %s", path, std::strerror(errno)));
  const ssize_t n = write(fd, value.data(), value.size());
  const int error = errno;
  close(fd);
  if (n != static_cast<ssize_t>(value.size())) {
    return std::unexpected(base::Errorf("write %s: %s", path, std::strerror(error)));
  }
  return {};
}

// The cgroups of this harness in `parent`, and whether `keep(name)` keeps each out.
template <typename Keep>
std::vector<std::string> OwnCgroupsIn(const std::string& parent, Keep keep) {
  std::vector<std::string> found;
  DIR* dir = opendir(parent.c_str());
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(kCgroupNamePrefix) && !keep(name)) {
      found.push_back(parent + "/" + std::string(name));
    }
  }
  closedir(dir);
  return found;
}

// Removes the cgroup `dir` with the harness's cgroups below it, children first.
void RemoveTree(const std::string& dir) {
  for (const auto& child : OwnCgroupsIn(dir, [](std::string_view) { return false; })) {
    RemoveTree(child);
  }
  KillAndRemove(dir.c_str());
}

// Removes the cgroups that earlier test processes, since killed, left in `parent`, with
// what still runs inside them.
void SweepStale(const std::string& parent) {
  static std::once_flag once;
  std::call_once(once, [&parent] {
    const auto stale = OwnCgroupsIn(parent, [](std::string_view name) {
      const std::string_view rest = name.substr(kCgroupNamePrefix.size());
      auto pid = base::ParseInt(rest.substr(0, rest.find('-')));
      if (!pid || *pid <= 0 || *pid == getpid()) return true;
      return !(kill(static_cast<pid_t>(*pid), 0) == -1 && errno == ESRCH);
    });
    for (const auto& path : stale) RemoveTree(path);
  });
}

uint64_t Count(const std::string& text) {
  auto n = base::ParseInt(base::TrimSpace(text));
  return n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
}

// The value of the line "<key> <number>" of memory.events, memory.oom_control or
// memory.stat.
uint64_t Keyed(const std::string& text, std::string_view key) {
  for (std::string_view line : base::Split(text, '\n')) {
    const auto fields = base::Fields(line);
    if (fields.size() == 2 && fields[0] == key) return Count(std::string(fields[1]));
  }
  return 0;
}

}  // namespace

base::Status WriteUncachedFile(const std::string& path, uint64_t bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::Errorf("open %s: %s", path, std::strerror(errno)));
  const std::string block(size_t{1} << 20, 'x');
  for (uint64_t done = 0; done < bytes; done += block.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - done));
    if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      const int error = errno;
      close(fd);
      return std::unexpected(base::Errorf("write %s: %s", path, std::strerror(error)));
    }
  }
  // Clean once synced, its pages can be dropped.
  const int error = fdatasync(fd) == 0 ? posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) : errno;
  close(fd);
  if (error != 0) {
    return std::unexpected(
        base::Errorf("drop %s from the page cache: %s", path, std::strerror(error)));
  }
  return {};
}

void detail::RemoveCgroupsOnSignal() {
  // A cgroup is removed only once the ones below it are, whatever their slots' order: each
  // pass removes what it can.
  for (int attempt = 0; attempt < 250; ++attempt) {
    bool left = false;
    g_cgroups.ForEach([&left](const char* dir) {
      KillMembers(dir);
      if (rmdir(dir) != 0 && errno != ENOENT) left = true;
    });
    if (!left) return;
    const timespec pause{.tv_sec = 0, .tv_nsec = 20'000'000};
    nanosleep(&pause, nullptr);
  }
}

std::optional<std::string> MemoryCgroupSkipReason() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (geteuid() != 0) {
      return base::Sprintf("needs root to make memory cgroups (running as uid %d)",
                           static_cast<int64_t>(geteuid()));
    }
    auto parent = ParentCgroup();
    if (!parent) return "memory cgroups cannot be made: " + parent.error().Text();
    return std::nullopt;
  }();
  return reason;
}

std::expected<std::unique_ptr<MemoryCgroup>, base::Error> MemoryCgroup::Create(
    uint64_t limit_bytes) {
  auto parent = ParentCgroup();
  if (!parent) return std::unexpected(parent.error());
  detail::InstallInterruptCleanup();
  SweepStale(parent->dir);
  return Make(parent->dir, parent->v2, limit_bytes);
}

std::expected<std::unique_ptr<MemoryCgroup>, base::Error> MemoryCgroup::Child(
    std::optional<uint64_t> limit_bytes) const {
  if (v2_) {
    const std::string controllers = ReadAll(dir_ + "/cgroup.subtree_control");
    const auto names = base::Fields(controllers);
    if (std::find(names.begin(), names.end(), "memory") == names.end()) {
      if (auto handed = WriteControl(dir_ + "/cgroup.subtree_control", "+memory"); !handed) {
        return std::unexpected(handed.error());
      }
    }
  }
  return Make(dir_, v2_, limit_bytes);
}

std::expected<std::unique_ptr<MemoryCgroup>, base::Error> MemoryCgroup::Make(
    std::string parent, bool v2, std::optional<uint64_t> limit_bytes) {
  static std::atomic<int> made{0};
  const std::string dir =
      base::Sprintf("%s/%s%d-%d", parent, kCgroupNamePrefix, static_cast<int64_t>(getpid()),
                    static_cast<int64_t>(made.fetch_add(1)));
  if (mkdir(dir.c_str(), 0755) != 0) {
    return std::unexpected(base::Errorf("mkdir %s: %s", dir, std::strerror(errno)));
  }
  g_cgroups.Add(dir);
  std::unique_ptr<MemoryCgroup> cg(new MemoryCgroup(dir, v2));
  if (!limit_bytes) return cg;
  const std::string limit = std::to_string(*limit_bytes);
  // Without swap the limit is the memory the program has: past it, the kernel kills.
  const std::vector<std::pair<std::string, std::string>> settings =
      v2 ? std::vector<std::pair<std::string, std::string>>{{"memory.max", limit},
                                                            {"memory.swap.max", "0"}}
         : std::vector<std::pair<std::string, std::string>>{{"memory.limit_in_bytes", limit},
                                                            {"memory.memsw.limit_in_bytes", limit}};
  for (const auto& [file, value] : settings) {
    const std::string path = dir + "/" + file;
    if (file.find("swap") != std::string::npos && access(path.c_str(), F_OK) != 0) continue;
    if (auto written = WriteControl(path, value); !written) {
      return std::unexpected(written.error());
    }
  }
  return cg;
}

bool MemoryCgroup::Enter() const {
  // "0" names the process that writes it.
  const int fd = open(procs_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, "0", 1) == 1;
  const int error = errno;
  close(fd);
  errno = error;
  return written;
}

MemoryCgroup::~MemoryCgroup() {
  KillAndRemove(dir_.c_str());
  g_cgroups.Remove(dir_);
}

std::vector<std::string> MemoryCgroup::Launcher() const {
  return {CORVANE_CGROUP_EXEC_PATH, procs_};
}

std::expected<MemoryCounters, base::Error> MemoryCgroup::Counters() const {
  MemoryCounters counters;
  if (v2_) {
    const std::string events = ReadAll(dir_ + "/memory.events");
    if (events.empty()) return std::unexpected(base::Errorf("read %s/memory.events", dir_));
    counters.oom_kills = Keyed(events, "oom_kill");
    counters.limit_hits = Keyed(events, "max");
    counters.peak_bytes = Count(ReadAll(dir_ + "/memory.peak"));
    counters.charge_bytes = Count(ReadAll(dir_ + "/memory.current"));
    const std::string stat = ReadAll(dir_ + "/memory.stat");
    counters.file_bytes = Keyed(stat, "active_file") + Keyed(stat, "inactive_file");
    return counters;
  }
  const std::string failcnt = ReadAll(dir_ + "/memory.failcnt");
  if (failcnt.empty()) return std::unexpected(base::Errorf("read %s/memory.failcnt", dir_));
  counters.oom_kills = Keyed(ReadAll(dir_ + "/memory.oom_control"), "oom_kill");
  // With swap limited too, the charge may meet the limit of memory and swap first.
  counters.limit_hits = std::max(Count(failcnt), Count(ReadAll(dir_ + "/memory.memsw.failcnt")));
  counters.peak_bytes = Count(ReadAll(dir_ + "/memory.max_usage_in_bytes"));
  counters.charge_bytes = Count(ReadAll(dir_ + "/memory.usage_in_bytes"));
  const std::string stat = ReadAll(dir_ + "/memory.stat");
  counters.file_bytes = Keyed(stat, "total_active_file") + Keyed(stat, "total_inactive_file");
  return counters;
}

std::expected<std::unique_ptr<ThisProcessIn>, base::Error> ThisProcessIn::Enter(
    const MemoryCgroup& cg) {
  auto own = memory::OwnMemoryCgroup();
  if (!own) return std::unexpected(base::Error("no memory cgroup is mounted"));
  std::unique_ptr<ThisProcessIn> in(new ThisProcessIn(own->dir));
  if (!cg.Enter()) {
    return std::unexpected(base::Errorf("enter %s: %s", cg.Dir(), std::strerror(errno)));
  }
  return in;
}

ThisProcessIn::~ThisProcessIn() {
  (void)WriteControl(left_ + "/cgroup.procs", std::to_string(getpid()));
}

}  // namespace corvane::testing
