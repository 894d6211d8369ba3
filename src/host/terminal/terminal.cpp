/*
 * Runs interactive shells for callers and holds their output until it is read. Manager::Start
 * validates the shell and directory, reserves a slot, starts the process and hands the session to
 * three detached tasks: one reads output, one waits for the exit, one enforces the time limits.
 * Other calls look a session up by id and share its state with those tasks under the session's
 * lock. Where both locks are needed, the manager's is taken before the session's. The tasks use
 * the manager's clock and settings, so its destructor waits until all have ended.
 */
#include "host/terminal/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "host/terminal/detail/output_buffer.h"
#include "host/terminal/detail/shell.h"

namespace corvane::terminal {

const base::Error kDisabled("host terminal is disabled");
const base::Error kUnsupported("host terminal is supported on Linux only");
const base::Error kSessionNotFound("terminal session not found");
const base::Error kSessionExited("terminal session has exited");

namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// An exited session stays readable for this long, so that callers can still fetch its last output
// and exit error.
constexpr nanoseconds kForgetAfter = minutes(30);
// Pruning down to this number removes exited sessions only; running ones are limited by the policy
// instead.
constexpr size_t kMaxHeldSessions = 64;

using base::Fail;

// Uses the description that the C library does not translate, so error texts do not change with
// the locale: ENOENT gives "no such file or directory".
std::string ErrnoText(int err) { return base::AsciiLower(strerrordesc_np(err)); }

// Empty elements are dropped, so "//a///b/" gives "a" and "b". The results are views into `path`,
// which must outlive them.
std::vector<std::string_view> PathElements(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::string_view part : base::Split(path, '/')) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The lexical path from `base` to `target`, both clean and absolute.
std::string RelativePath(std::string_view base, std::string_view target) {
  const auto from = PathElements(base);
  const auto to = PathElements(target);
  size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  std::string rel;
  // One ".." for each element of the base beyond the common part, then the rest of the target:
  // from "/a/b" to "/a/c/d" one element is shared, which gives "../c/d".
  for (size_t i = common; i < from.size(); ++i) rel += rel.empty() ? ".." : "/..";
  for (size_t i = common; i < to.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += to[i];
  }
  return rel.empty() ? "." : rel;
}

// A quarter of the idle limit, held between 1 and 30 seconds: 60 seconds gives 15, 30 minutes
// gives 30, and 2 seconds gives 1. Without a usable idle limit it is 30 seconds, as the lifetime
// still has to be checked.
nanoseconds TimeoutCheckInterval(nanoseconds idle) {
  if (idle <= nanoseconds(0) || idle / 4 == nanoseconds(0)) return seconds(30);
  return std::clamp<nanoseconds>(idle / 4, seconds(1), seconds(30));
}

base::Status SystemRandom(std::span<uint8_t> out) {
  size_t done = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so it is called
  // until the span is full.
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("getrandom: " + ErrnoText(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// One shell and its state. The fields after `mu` are guarded by it.
class Session {
 public:
  // Takes over the terminal descriptor and the pidfd; the destructor closes both.
  Session(std::string session_id, std::string owner_name, std::string shell_path,
          std::string start_dir, base::Time now, detail::ShellProcess shell_process,
          int64_t start_rows, int64_t start_columns, int shell_pidfd)
      : id(std::move(session_id)),
        owner(std::move(owner_name)),
        shell(std::move(shell_path)),
        cwd(std::move(start_dir)),
        started_at(now),
        process(shell_process),
        pidfd(shell_pidfd),
        last_activity_at(now),
        rows(start_rows),
        columns(start_columns) {}
  // A copy would close the same descriptors a second time.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Runs when the last holder lets go. Tasks and callers each hold a shared pointer, so the
  // descriptors stay open while any of them may use them, even after the manager has forgotten the
  // session.
  ~Session() {
    if (process.master >= 0) ::close(process.master);
    if (pidfd >= 0) ::close(pidfd);
  }

  const std::string id, owner, shell, cwd;
  const base::Time started_at;
  const detail::ShellProcess process;
  const int pidfd;  // signals reach this shell only, never a process that reused its pid

  std::mutex mu;
  std::condition_variable changed;  // exit, terminal closed, manager ending
  detail::OutputBuffer output;
  base::Time last_activity_at;
  // Empty while the shell runs; set once, by WaitForExit, and the one source of `running` in
  // SessionInfo.
  std::optional<base::Time> exited_at;
  // The first reason given wins; later stops leave it as it is.
  std::string stop_reason;
  // Stays empty when the shell ended with status 0.
  std::string exit_error;
  int64_t rows, columns;
  bool closed = false;     // the terminal is closed: capture drains and ends, writes fail
  bool shutdown = false;   // the manager is going away

  // The caller must hold `mu`. Output uses this form because it already does, and locking again
  // through Info would deadlock.
  SessionInfo InfoLocked() const {
    return SessionInfo{.id = id,
                       .owner = owner,
                       .shell = shell,
                       .cwd = cwd,
                       .started_at = started_at,
                       .last_activity_at = last_activity_at,
                       .exited_at = exited_at,
                       .running = !exited_at.has_value(),
                       .pty = true,
                       .rows = rows,
                       .columns = columns,
                       .stop_reason = stop_reason,
                       .exit_error = exit_error};
  }
  SessionInfo Info() {
    std::lock_guard lock(mu);
    return InfoLocked();
  }
  // False when the signal could not be sent, for instance because the shell has already ended and
  // been reaped.
  bool Signal(int sig) const { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }
};

// The sessions' tasks; the manager waits for all of them before it goes away.
struct TaskGroup {
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;
};

namespace {

// Runs `task` on a detached thread and counts it in the group. The thread holds its own reference
// to the group, so the lock and the condition stay valid while it signs off, even if the manager
// is destroyed at that moment.
template <typename F>
void Spawn(const std::shared_ptr<TaskGroup>& group, F task) {
  {
    std::lock_guard lock(group->mu);
    // Counted before the thread exists. Otherwise the destructor could see zero while a task is
    // about to start.
    ++group->active;
  }
  std::thread([group, task = std::move(task)]() mutable {
    task();
    std::lock_guard lock(group->mu);
    --group->active;
    group->idle.notify_all();
  }).detach();
}

// Moves the shell's output into the buffer until the terminal ends. Output counts as activity, so
// a shell that keeps printing does not run into the idle timeout.
void Capture(Session& s, const std::function<base::Time()>& now) {
  std::array<char, kReadPieceBytes> buf;
  for (;;) {
    bool closed = false;
    {
      std::lock_guard lock(s.mu);
      // Read before the poll, so output the shell wrote before its end was recorded is still found
      // by that poll.
      closed = s.closed || s.shutdown;
    }
    pollfd fd{s.process.master, POLLIN, 0};
    // While the session is open, the 100 ms limit bounds how long a close goes unnoticed. Once it
    // is closed, the poll does not wait and only collects what is already there.
    const int ready = ::poll(&fd, 1, closed ? 0 : 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (closed) return;  // drained what the shell left behind
      continue;
    }
    const ssize_t n = ::read(s.process.master, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of file, or EIO once the shell's side is gone
    std::lock_guard lock(s.mu);
    const base::Time at = now();
    s.output.Append("pty", std::string_view(buf.data(), static_cast<size_t>(n)), at);
    s.last_activity_at = at;
  }
}

// Reaps the shell, waiting without the lock so that the other calls keep working, and then
// publishes the end in one locked step.
void WaitForExit(Session& s, const std::function<base::Time()>& now) {
  std::optional<std::string> failure = detail::WaitShell(s.process.pid);
  std::lock_guard lock(s.mu);
  // Tells Capture to drain and finish, which matters when a background child still holds the
  // terminal open and no end of file comes.
  s.closed = true;
  s.exited_at = now();
  if (failure) s.exit_error = *failure;
  // Wakes the timeout watcher and any pending kill, which would otherwise sleep out their full
  // waits.
  s.changed.notify_all();
}

std::optional<std::string> TimeoutReason(Session& s, base::Time now, nanoseconds idle,
                                         nanoseconds lifetime) {
  std::lock_guard lock(s.mu);
  if (s.exited_at) return std::nullopt;
  // The lifetime is checked first, so its reason is the one reported when both limits have passed.
  // A limit of zero or less is off.
  if (lifetime > nanoseconds(0) && now.Sub(s.started_at) >= lifetime) {
    return "maximum host terminal lifetime reached";
  }
  if (idle > nanoseconds(0) && now.Sub(s.last_activity_at) >= idle) {
    return "host terminal idle timeout reached";
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Asks the shell to end with SIGINT and leaves a task behind that sends SIGKILL if it is still
// there after `kill_delay`. Returns at once, so the session may still show as running. The caller
// must not hold the session's lock.
void StopSession(const std::shared_ptr<Session>& s, std::string_view raw_reason,
                 const std::shared_ptr<TaskGroup>& tasks, nanoseconds kill_delay) {
  const std::string_view reason = base::TrimSpace(raw_reason);
  {
    std::lock_guard lock(s->mu);
    if (s->exited_at) return;
    // A second stop must not hide why the session was first stopped.
    if (s->stop_reason.empty()) {
      s->stop_reason = reason.empty() ? "requested by operator" : std::string(reason);
    }
  }
  // When even SIGINT cannot be delivered, there is nothing to wait for, so SIGKILL is tried
  // straight away.
  if (!s->Signal(SIGINT)) {
    (void)s->Signal(SIGKILL);
    return;
  }
  Spawn(tasks, [s, kill_delay] {
    std::unique_lock lock(s->mu);
    // A manager that is shutting down cuts the delay short, and the kill below then follows
    // immediately.
    s->changed.wait_for(lock, kill_delay, [&] { return s->exited_at || s->shutdown; });
    if (s->exited_at) return;
    (void)s->Signal(SIGKILL);
    // From here on writes fail and Capture only drains, without waiting for WaitForExit to record
    // the end.
    s->closed = true;
  });
}

// Checks the limits once per interval until the session ends. With an idle limit of 30 minutes the
// check runs every 30 seconds, so a stop can come up to about that much late. `settings` is the
// manager's own and stays valid because the manager waits for this task.
void WatchTimeouts(const std::shared_ptr<Session>& s, const Settings& settings,
                   const std::function<base::Time()>& now, nanoseconds idle, nanoseconds lifetime,
                   const std::shared_ptr<TaskGroup>& tasks) {
  const nanoseconds interval = TimeoutCheckInterval(idle);
  // `tick` may replace the interval with another wait; the limits themselves are still measured
  // with `now`.
  const nanoseconds wait = settings.tick ? settings.tick(interval) : interval;
  for (;;) {
    {
      std::unique_lock lock(s->mu);
      if (s->changed.wait_for(lock, wait, [&] { return s->exited_at || s->shutdown; })) return;
    }
    if (auto reason = TimeoutReason(*s, now(), idle, lifetime)) {
      // This task is still counted while StopSession adds another, so the group cannot fall to
      // zero in between.
      StopSession(s, *reason, tasks, settings.kill_delay);
      return;
    }
  }
}

}  // namespace

// NormalizePolicy fills in the same values for zero or absent fields, so a change here has to be
// made there as well.
Policy DefaultPolicy() {
  return Policy{.max_running_sessions = 4,
                .idle_timeout = minutes(30),
                .max_lifetime = std::chrono::hours(2),
                .allowed_cwds = std::vector<std::string>{"/"}};
}

// Returns a policy without zero or negative limits and with a non-empty, sorted list of clean
// absolute directories, or an error naming the first problem.
std::expected<Policy, base::Error> NormalizePolicy(const Policy& in) {
  Policy out = in;
  if (out.max_running_sessions == 0) out.max_running_sessions = 4;
  if (out.max_running_sessions < 0) {
    return Fail("terminal max running sessions must be zero or greater");
  }
  if (out.idle_timeout < nanoseconds(0)) return Fail("terminal idle timeout must be zero or greater");
  if (out.max_lifetime < nanoseconds(0)) return Fail("terminal max lifetime must be zero or greater");
  if (out.idle_timeout == nanoseconds(0)) out.idle_timeout = minutes(30);
  if (out.max_lifetime == nanoseconds(0)) out.max_lifetime = std::chrono::hours(2);
  // An absent list allows everything below "/", while a list that is present but holds only blank
  // entries is an error.
  if (!in.allowed_cwds) {
    out.allowed_cwds = std::vector<std::string>{"/"};
    return out;
  }
  std::vector<std::string> cwds;
  for (const std::string& entry : *in.allowed_cwds) {
    const std::string_view trimmed = base::TrimSpace(entry);
    if (trimmed.empty()) continue;
    if (!trimmed.starts_with('/')) {
      return std::unexpected(
          base::Errorf("terminal allowed cwd %q must be an absolute path", trimmed));
    }
    cwds.push_back(CleanTerminalPath(trimmed));
  }
  // Sorting brings duplicates together for unique: "/srv/", "/etc" and "/srv" become "/etc" and
  // "/srv". It also decides the default directory, as ResolveCWD takes the first entry.
  std::ranges::sort(cwds);
  const auto [first, last] = std::ranges::unique(cwds);
  cwds.erase(first, last);
  if (cwds.empty()) return Fail("terminal policy must allow at least one cwd");
  out.allowed_cwds = std::move(cwds);
  return out;
}

// Works on the text alone, without consulting the file system: "/a/./b/../c" becomes "/a/c", and
// "a/.." becomes ".".
std::string CleanTerminalPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (const std::string_view part : PathElements(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        // ".." removes the element before it. At the root it is dropped, so "/../x" is "/x"; in a
        // relative path with nothing left to remove it is kept, so "../x" stays as it is.
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

// True when `path`, already cleaned by the caller, is an allowed directory or lies below one.
bool CWDIsAllowed(std::string_view path, const std::vector<std::string>& allowed) {
  for (const std::string& raw : allowed) {
    const std::string_view trimmed = base::TrimSpace(raw);
    if (trimmed.empty()) continue;
    const std::string entry = CleanTerminalPath(trimmed);
    if (entry == path) return true;
    if (!entry.starts_with('/') || !path.starts_with('/')) continue;
    const std::string rel = RelativePath(entry, path);
    if (rel == "." || rel.empty()) return true;
    // Elements are compared whole, so "/srv" admits "/srv/www", reached by "www", but not "/srvx",
    // reached by "../srvx".
    if (rel != ".." && !rel.starts_with("../") && !rel.starts_with('/')) return true;
  }
  return false;
}

// Sizes that are too small are replaced by the usual 24 by 80 and not raised to the minimum, so a
// request of 0 by 0 gets a normal window. Sizes that are too large are cut to 200 by 500.
std::pair<int64_t, int64_t> NormalizeWindowSize(int64_t rows, int64_t columns) {
  if (rows < 8) rows = 24;
  if (rows > 200) rows = 200;
  if (columns < 24) columns = 80;
  if (columns > 500) columns = 500;
  return {rows, columns};
}

namespace {

std::expected<std::string, base::Error> ValidateShell(std::string_view configured) {
  const std::string path = CleanTerminalPath(base::TrimSpace(configured));
  if (!path.starts_with('/')) return Fail("terminal shell must be an absolute path");
  // The path begins with a slash, so rfind always finds one. "/" itself yields an empty name,
  // which is refused below.
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  if (name != "sh" && name != "ash" && name != "bash" && name != "dash") {
    return Fail("terminal shell must be bash, sh, ash, or dash");
  }
  struct stat st{};
  // Follows links, so the type and mode checked below are those of the target, while the name
  // checked above is the one in the configured path.
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(base::Errorf("terminal shell is not available: %w",
                                        base::Error("stat " + path + ": " + ErrnoText(errno))));
  }
  if (S_ISDIR(st.st_mode)) return Fail("terminal shell must be a file");
  // One execute bit, whether for owner, group or others, is enough.
  if ((st.st_mode & 0111) == 0) return Fail("terminal shell must be executable");
  return path;
}

}  // namespace

std::expected<std::string, base::Error> ResolveShell(std::string_view configured) {
  if (!base::TrimSpace(configured).empty()) return ValidateShell(configured);
  // The order is the preference: bash, then sh, ash and dash, each in /bin before /usr/bin.
  for (const char* candidate : {"/bin/bash", "/usr/bin/bash", "/bin/sh", "/usr/bin/sh", "/bin/ash",
                                "/usr/bin/ash", "/bin/dash", "/usr/bin/dash"}) {
    struct stat st{};
    if (::lstat(candidate, &st) == 0) return std::string(candidate);
  }
  return Fail("no supported host shell found");
}

std::expected<std::string, base::Error> ResolveCWD(std::string_view requested,
                                                   const std::vector<std::string>& allowed) {
  std::string_view raw = base::TrimSpace(requested);
  // A blank request falls back to the first allowed directory, which still passes through the
  // checks below.
  if (raw.empty()) {
    if (allowed.empty()) return Fail("terminal cwd policy allows no directories");
    raw = allowed.front();
  }
  const std::string path = CleanTerminalPath(raw);
  if (!path.starts_with('/')) return Fail("terminal cwd must be an absolute path");
  if (!CWDIsAllowed(path, allowed)) {
    return std::unexpected(
        base::Errorf("terminal cwd %q is not allowed by host terminal policy", path));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(base::Errorf("terminal cwd is not available: %w",
                                        base::Error("stat " + path + ": " + ErrnoText(errno))));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("terminal cwd must be a directory");
  return path;
}

Manager::Manager(bool enabled, std::string_view shell, const terminal::Policy& policy,
                 Settings settings)
    : enabled_(enabled),
      shell_(base::TrimSpace(shell)),
      settings_(std::move(settings)),
      tasks_(std::make_shared<TaskGroup>()) {
  if (auto normalized = NormalizePolicy(policy)) {
    policy_ = std::move(*normalized);
  } else {
    // The constructor cannot return an error, so it is kept and Start reports it each time. The
    // empty list replaces the default "/", so the fallback policy allows no directory.
    policy_error_ = normalized.error();
    policy_ = DefaultPolicy();
    policy_.allowed_cwds = std::vector<std::string>{};
  }
  if (!settings_.random) settings_.random = SystemRandom;
}

// Kills the shells that still run, then waits until the last task has ended.
Manager::~Manager() {
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) {
      std::lock_guard session_lock(s->mu);
      // Ends the watchers and cuts short any pending kill delay, while Capture drains what is left
      // and stops.
      s->shutdown = true;
      if (!s->exited_at) (void)s->Signal(SIGKILL);
      s->changed.notify_all();
    }
  }
  std::unique_lock lock(tasks_->mu);
  // The tasks read this object's settings and clock through `this`, so it must not go away before
  // them. `mu_` and the session locks are released by now, and the tasks need the latter to
  // finish.
  tasks_->idle.wait(lock, [this] { return tasks_->active == 0; });
}

std::unique_ptr<Manager> NewManagerWithPolicy(bool enabled, std::string_view shell,
                                              const Policy& policy, Settings settings) {
  return std::make_unique<Manager>(enabled, shell, policy, std::move(settings));
}

// Often called with the manager's or a session's lock held, so a supplied clock must not call back
// into the manager.
base::Time Manager::Now() const {
  return settings_.now ? settings_.now().UTC() : base::Time::Now();
}

// Forgets sessions that exited more than 30 minutes ago and then, if more than 64 are still held,
// the earliest exited ones. The caller holds `mu_`.
void Manager::PruneLocked(base::Time now) {
  struct Exited {
    std::string id;
    base::Time started_at, exited_at;
  };
  std::vector<Exited> exited;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const SessionInfo info = it->second->Info();
    if (info.running) {
      ++it;
      continue;
    }
    if (now.Sub(*info.exited_at) > kForgetAfter) {
      it = sessions_.erase(it);
      continue;
    }
    exited.push_back({info.id, info.started_at, *info.exited_at});
    ++it;
  }
  if (sessions_.size() <= kMaxHeldSessions) return;
  // Earliest exit first, ties broken by start time. With 66 sessions held, 5 of them exited, the
  // two that exited first go and the loop stops at 64.
  std::ranges::sort(exited, [](const Exited& a, const Exited& b) {
    if (!a.exited_at.Equal(b.exited_at)) return a.exited_at.Before(b.exited_at);
    return a.started_at.Before(b.started_at);
  });
  for (const Exited& e : exited) {
    if (sessions_.size() <= kMaxHeldSessions) break;
    sessions_.erase(e.id);
  }
}

int Manager::ActiveLocked() const {
  int running = 0;
  for (const auto& [id, s] : sessions_) running += s->Info().running ? 1 : 0;
  // Starts in progress count too, as their shells are not in the map yet.
  return running + starting_;
}

// Prunes first, so an expired session is not found even if nothing else has pruned lately. The
// returned pointer keeps the session alive after the lock is released.
std::expected<std::shared_ptr<Session>, base::Error> Manager::Find(std::string_view raw_id) {
  const std::string id(base::TrimSpace(raw_id));
  std::lock_guard lock(mu_);
  PruneLocked(Now());
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::unexpected(kSessionNotFound);
  return it->second;
}

std::expected<SessionInfo, base::Error> Manager::Start(const base::Context&,
                                                       const StartRequest& request) {
  if (!enabled_) return std::unexpected(kDisabled);
  if (policy_error_) {
    return std::unexpected(base::Errorf("invalid host terminal policy: %w", *policy_error_));
  }
  auto shell = ResolveShell(shell_);
  if (!shell) return std::unexpected(shell.error());
  auto cwd = ResolveCWD(request.cwd, *policy_.allowed_cwds);
  if (!cwd) return std::unexpected(cwd.error());
  std::string owner(base::TrimSpace(request.owner));

  // 16 random bytes become "term-" and 32 hexadecimal digits, high half first: 0xa7 gives "a7".
  std::array<uint8_t, 16> bytes{};
  if (auto ok = settings_.random(bytes); !ok) {
    return std::unexpected(base::Errorf("generate terminal session id: %w", ok.error()));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "term-";
  for (const uint8_t b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }

  {
    std::lock_guard lock(mu_);
    PruneLocked(Now());
    const int64_t limit = policy_.max_running_sessions > 0 ? policy_.max_running_sessions : 4;
    if (ActiveLocked() >= limit) {
      return std::unexpected(base::Errorf("host terminal already has %d running sessions", limit));
    }
    // Reserves a slot, because the lock is not held while the shell starts. Without it, two
    // simultaneous calls could both pass the limit. Each path from here on has to give the slot
    // back.
    ++starting_;
  }
  const auto [rows, columns] = NormalizeWindowSize(request.rows, request.columns);
  auto process = detail::StartShell(*shell, *cwd, rows, columns);
  int pidfd = -1;
  if (process) {
    // Nothing has waited for the child yet, so its pid cannot have been reused, even if the shell
    // has already ended.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process->pid, 0));
    // No Session owns the process yet, so killing, reaping and closing the terminal must all
    // happen here.
    if (pidfd < 0) {
      ::kill(process->pid, SIGKILL);
      (void)detail::WaitShell(process->pid);
      ::close(process->master);
      process = std::unexpected(base::Error("start host shell pty: pidfd_open: " + ErrnoText(errno)));
    }
  }
  if (!process) {
    std::lock_guard lock(mu_);
    starting_ = std::max(0, starting_ - 1);
    PruneLocked(Now());
    return std::unexpected(process.error());
  }
  auto session = std::make_shared<Session>(std::move(id), std::move(owner), *shell, *cwd, Now(),
                                           *process, rows, columns, pidfd);
  {
    std::lock_guard lock(mu_);
    // The slot is released and the session added under one lock, so ActiveLocked counts this shell
    // exactly once at every moment.
    starting_ = std::max(0, starting_ - 1);
    sessions_[session->id] = session;
    PruneLocked(Now());
  }
  // Capturing `this` is sound only because the destructor waits for these tasks.
  auto now = [this] { return Now(); };
  Spawn(tasks_, [session, now] { Capture(*session, now); });
  Spawn(tasks_, [session, now] { WaitForExit(*session, now); });
  Spawn(tasks_, [this, session, now, idle = policy_.idle_timeout,
                 lifetime = policy_.max_lifetime] {
    WatchTimeouts(session, settings_, now, idle, lifetime, tasks_);
  });
  return session->Info();
}

base::Status Manager::Write(const base::Context&, std::string_view id, std::string_view data) {
  auto s = Find(id);
  if (!s) return std::unexpected(s.error());
  // Empty input succeeds even on an exited session and does not count as activity.
  if (data.empty()) return {};
  if (data.size() > kMaxInputBytes) {
    return std::unexpected(base::Errorf("terminal input exceeds %d bytes", kMaxInputBytes));
  }
  bool exited = false;
  {
    std::lock_guard lock((*s)->mu);
    (*s)->last_activity_at = Now();
    exited = (*s)->exited_at.has_value() || (*s)->closed;
  }
  // Checked once, before writing. The lock is not held during the write, so a terminal that takes
  // its input slowly does not block the reading of output.
  if (exited) return std::unexpected(kSessionExited);
  size_t done = 0;
  // A write may take only part of the data, so it goes on until all is written; after an error the
  // earlier part has already reached the shell.
  while (done < data.size()) {
    const ssize_t n = ::write((*s)->process.master, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("write terminal: " + ErrnoText(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<OutputResult, base::Error> Manager::Output(const base::Context&, std::string_view id,
                                                         int64_t after) {
  auto s = Find(id);
  if (!s) return std::unexpected(s.error());
  std::lock_guard lock((*s)->mu);
  // Reading counts as activity, so a client that keeps polling keeps a running session from idling
  // out.
  if (!(*s)->exited_at) (*s)->last_activity_at = Now();
  // State, chunks and number are taken under one lock and belong together. `next_seq` is the
  // number of the last chunk, to be passed as the next `after`: with 3 returned, the next call
  // starts at chunk 4.
  return OutputResult{.session = (*s)->InfoLocked(),
                      .chunks = (*s)->output.Since(after),
                      .next_seq = (*s)->output.LastSeq()};
}

std::expected<SessionInfo, base::Error> Manager::Info(const base::Context&, std::string_view id) {
  auto s = Find(id);
  if (!s) return std::unexpected(s.error());
  return (*s)->Info();
}

std::expected<SessionInfo, base::Error> Manager::Stop(const base::Context&, std::string_view id) {
  auto s = Find(id);
  if (!s) return std::unexpected(s.error());
  StopSession(*s, "requested by operator", tasks_, settings_.kill_delay);
  // Usually taken before the shell has ended, so `running` can still be true beside the stop
  // reason.
  return (*s)->Info();
}

std::vector<SessionInfo> Manager::StopByOwner(const base::Context&, std::string_view raw_owner,
                                              std::string_view raw_reason) {
  const std::string_view owner = base::TrimSpace(raw_owner);
  // A blank owner stops nothing; otherwise it would match the sessions that were started without
  // one.
  if (owner.empty()) return {};
  std::string_view reason = base::TrimSpace(raw_reason);
  if (reason.empty()) reason = "owner session invalidated";
  // Matches are collected under the manager's lock and stopped after it is released, so signalling
  // does not hold up other calls.
  std::vector<std::shared_ptr<Session>> matched;
  {
    std::lock_guard lock(mu_);
    PruneLocked(Now());
    for (const auto& [id, s] : sessions_) {
      if (base::EqualFold(s->owner, owner) && s->Info().running) {
        matched.push_back(s);
      }
    }
  }
  std::vector<SessionInfo> out;
  for (const auto& s : matched) {
    StopSession(s, reason, tasks_, settings_.kill_delay);
    out.push_back(s->Info());
  }
  return out;
}

// Unlike ActiveLocked, leaves out shells that are still being started.
int Manager::RunningSessions() {
  std::lock_guard lock(mu_);
  PruneLocked(Now());
  int running = 0;
  for (const auto& [id, s] : sessions_) running += s->Info().running ? 1 : 0;
  return running;
}

base::Status Manager::Resize(const base::Context&, std::string_view id,
                             const ResizeRequest& request) {
  auto s = Find(id);
  if (!s) return std::unexpected(s.error());
  {
    std::lock_guard lock((*s)->mu);
    (*s)->last_activity_at = Now();
    if ((*s)->exited_at) return std::unexpected(kSessionExited);
  }
  const auto [rows, columns] = NormalizeWindowSize(request.rows, request.columns);
  if (auto ok = detail::SetWindowSize((*s)->process.master, rows, columns); !ok) return ok;
  // The new size is recorded only after the terminal has accepted it, so Info does not report a
  // size that was never set.
  std::lock_guard lock((*s)->mu);
  (*s)->rows = rows;
  (*s)->columns = columns;
  return {};
}

}  // namespace corvane::terminal
