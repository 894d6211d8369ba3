#include "host/executil/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "host/executil/child_environment.h"
#include "host/executil/command_error.h"

namespace corvane::executil {

const base::Error kOutputLimitReached("output limit reached");

namespace {

using std::chrono::milliseconds;

// The longest poll() wait, so that a cancelled context is noticed soon.
constexpr milliseconds kSlice{50};
constexpr size_t kChunk = 64 * 1024;
// Reads per wake-up before the context is looked at again (a child may write forever).
constexpr int kReadsPerWake = 16;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string ErrnoText(int err) {
  const char* text = strerrordesc_np(err);
  if (text == nullptr) return base::Sprintf("errno %d", err);
  return base::AsciiLower(text);
}

base::Error SyscallError(std::string_view call, int err) {
  return base::Error(base::Sprintf("%s: %s", call, ErrnoText(err)));
}

// Blocks SIGPIPE on this thread while a run writes to a child's input, and afterwards
// consumes a SIGPIPE that a write of ours raised, so that none is delivered later.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (raised_ && !was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t pipe_set_{};
  sigset_t old_mask_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

// A started child: its pid and our ends of its pipes. The destructor kills and reaps a
// child that was not waited for, so no path leaves a zombie or a stray process group.
class Child {
 public:
  Child(pid_t pid, Fd out, Fd err, Fd in)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)), in_(std::move(in)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      Kill();
      (void)WaitBlocking();
    }
  }

  // The wait status once the child has ended; nothing while it runs.
  std::optional<int> TryWait() {
    int status = 0;
    pid_t r = 0;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    reaped_ = true;
    return status;
  }
  int WaitBlocking() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }
  void Kill() const { ::kill(-pid_, SIGKILL); }

  Fd& out() { return out_; }
  Fd& err() { return err_; }
  Fd& in() { return in_; }

 private:
  pid_t pid_;
  Fd out_;
  Fd err_;  // open only when standard error is kept apart
  Fd in_;
  bool reaped_ = false;
};

base::Error StartError(const std::string& name, int err) {
  if (err == ENOENT && name.find('/') == std::string::npos) {
    return base::Errorf("exec: %q: executable file not found in $PATH", name);
  }
  return base::Error(base::Sprintf("fork/exec %s: %s", name, ErrnoText(err)));
}

// What the child does between its start and the program's, all decided before it starts:
// until it executes the program it shares this process's memory (vfork), so it makes
// system calls only.
struct ChildPlan {
  const char* file = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;  // the input pipe, or /dev/null
  int out_fd = -1;
  int err_fd = -1;  // the error pipe, or the output pipe
  bool ends_with_parent = true;
  pid_t parent = 0;
  const char* oom_score_adj = nullptr;  // written to /proc/self/oom_score_adj; null: inherited
  size_t oom_score_adj_size = 0;
};

// In the child, never returning: the plan's signals, descriptors, process group and scores,
// then the program. A failure's errno is left in `failure` for the parent, which waits
// until the child has executed the program or ended.
[[noreturn]] void RunChild(const ChildPlan& p, volatile int* failure) {
  // No handler of this process may run in the child, which shares its memory: each goes
  // back to its default, and so does SIGPIPE, which the caller may ignore.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_DFL || (action.sa_handler == SIG_IGN && sig != SIGPIPE)) continue;
    action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
  if (p.ends_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      *failure = errno;
      ::_exit(127);
    }
    // The parent ended before the signal was asked for: nobody waits for this run.
    if (::getppid() != p.parent) ::_exit(127);
  }
  if (::setpgid(0, 0) != 0) {
    *failure = errno;
    ::_exit(127);
  }
  if (p.oom_score_adj != nullptr) {
    // Best effort: without /proc the program runs with the inherited score.
    const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, p.oom_score_adj, p.oom_score_adj_size);
      ::close(fd);
    }
  }
  // Every descriptor of the plan lies above standard error (Start), so none is overwritten
  // before it is copied.
  if (::dup2(p.stdin_fd, STDIN_FILENO) < 0 || ::dup2(p.out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(p.err_fd, STDERR_FILENO) < 0) {
    *failure = errno;
    ::_exit(127);
  }
  ::closefrom(STDERR_FILENO + 1);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.file, p.argv, p.envp);
  *failure = errno;
  ::_exit(127);
}

// Starts the child of `plan`; 0 and the pid, or the errno of the failed start. Apart, so
// that nothing the compiler keeps in registers across vfork lives in this frame.
[[gnu::noinline]] int VforkAndRun(const ChildPlan& plan, pid_t* pid) {
  // Until the child has reset them, no signal handler may run in it.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  volatile int failure = 0;
  const pid_t child = ::vfork();
  if (child == 0) RunChild(plan, &failure);
  const int err = child < 0 ? errno : failure;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return err;
  if (err != 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *pid = child;
  return 0;
}

// The descriptors a child starts with: its three standard ones, each above standard error
// here.
struct ChildFds {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `file` under the command's name; 0 and the pid, or the errno of the failed start.
int SpawnChild(const Command& cmd, const std::string& file, const ChildFds& fds,
               const ProcessRunner::Settings& settings, pid_t* pid) {
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.name.c_str()));
  for (const std::string& arg : cmd.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Made before the child starts, which may only make system calls.
  std::vector<std::string> env = ChildEnvironment(environ);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const bool task = cmd.lifetime == Lifetime::kEndsWithCaller;
  const std::optional<int> score =
      task ? std::optional<int>(settings.task_oom_score_adj) : settings.daemon_oom_score_adj;
  std::array<char, 16> score_text{};
  size_t score_size = 0;
  if (score) {
    const auto [end, ec] = std::to_chars(score_text.data(), score_text.data() + score_text.size(),
                                         std::clamp(*score, -1000, 1000));
    score_size = ec == std::errc() ? static_cast<size_t>(end - score_text.data()) : 0;
  }
  const ChildPlan plan{.file = file.c_str(),
                       .argv = argv.data(),
                       .envp = envp.data(),
                       .stdin_fd = fds.in,
                       .out_fd = fds.out,
                       .err_fd = fds.err,
                       .ends_with_parent = task,
                       .parent = ::getpid(),
                       .oom_score_adj = score_size > 0 ? score_text.data() : nullptr,
                       .oom_score_adj_size = score_size};

  return VforkAndRun(plan, pid);
}

// Spawns the command's program: a name with a '/' as it is, any other found through
// `paths`. A kept path whose file is gone is forgotten and the name looked up again once.
int Spawn(const Command& cmd, ProgramPaths& paths, const ChildFds& fds,
          const ProcessRunner::Settings& settings, pid_t* pid,
          std::optional<base::Error>& not_found) {
  if (cmd.name.find('/') != std::string::npos) {
    return SpawnChild(cmd, cmd.name, fds, settings, pid);
  }
  auto file = paths.Find(cmd.name);
  if (file) {
    const int rc = SpawnChild(cmd, *file, fds, settings, pid);
    if (rc != ENOENT) return rc;
    paths.Forget(cmd.name, *file);
    file = paths.Find(cmd.name);
    if (file) return SpawnChild(cmd, *file, fds, settings, pid);
  }
  // LookPath's error for a name is the one a spawn on the search path would give.
  not_found = file.error();
  return ENOENT;
}

// `fd` itself when it lies above standard error, else a copy there (with this process's
// standard descriptors closed, a new one may be 0, 1 or 2, which the child overwrites).
std::expected<Fd, base::Error> AboveStdio(Fd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(SyscallError("fcntl", errno));
  return Fd(moved);
}

// A pipe with both ends above standard error.
base::Status Pipe(Fd& read_end, Fd& write_end) {
  std::array<int, 2> ends{-1, -1};
  if (::pipe2(ends.data(), O_CLOEXEC) < 0) return std::unexpected(SyscallError("pipe", errno));
  auto r = AboveStdio(Fd(ends[0]));
  auto w = AboveStdio(Fd(ends[1]));
  if (!r) return std::unexpected(r.error());
  if (!w) return std::unexpected(w.error());
  read_end = std::move(*r);
  write_end = std::move(*w);
  return {};
}

std::expected<std::unique_ptr<Child>, base::Error> Start(const Command& cmd, ProgramPaths& paths,
                                                         const ProcessRunner::Settings& settings) {
  if (cmd.name.empty()) return std::unexpected(base::Error("exec: no command"));
  Fd out_read;
  Fd out_write;
  if (auto piped = Pipe(out_read, out_write); !piped) return std::unexpected(piped.error());
  Fd err_read;
  Fd err_write;
  if (cmd.split_error_output) {
    if (auto piped = Pipe(err_read, err_write); !piped) return std::unexpected(piped.error());
  }
  Fd in_read;
  Fd in_write;
  if (cmd.input || !cmd.input_text.empty()) {
    if (auto piped = Pipe(in_read, in_write); !piped) return std::unexpected(piped.error());
  } else {
    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null.open()) return std::unexpected(SyscallError("open /dev/null", errno));
    auto above = AboveStdio(std::move(null));
    if (!above) return std::unexpected(above.error());
    in_read = std::move(*above);
  }
  const ChildFds fds{.in = in_read.get(),
                     .out = out_write.get(),
                     .err = err_write.open() ? err_write.get() : out_write.get()};
  pid_t pid = 0;
  std::optional<base::Error> not_found;
  int rc = Spawn(cmd, paths, fds, settings, &pid, not_found);
  if (not_found) return std::unexpected(*not_found);
  if (rc != 0) return std::unexpected(StartError(cmd.name, rc));
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  if (err_read.open()) ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  if (in_write.open()) ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
  auto child =
      std::make_unique<Child>(pid, std::move(out_read), std::move(err_read), std::move(in_write));
  if (cmd.input && cmd.input->empty()) child->in().Close();
  return child;
}

// Moves bytes between the child's pipes and our buffers without ever blocking.
class Pump {
 public:
  // `cmd`'s input is borrowed for the pump's life.
  Pump(Child& child, SigpipeBlock& sigpipe, const Command& cmd)
      : child_(child),
        sigpipe_(sigpipe),
        input_(cmd.input ? base::PartCursor(std::string_view(*cmd.input))
                         : base::PartCursor(cmd.input_text)),
        limit_(cmd.output_limit) {}

  // True once an output holds `limit` bytes: what came after was dropped, or may follow.
  [[nodiscard]] bool LimitReached() const {
    return kept_.size() >= limit_ || kept_error_.size() >= limit_;
  }

  // Reads at most `max_reads` chunks of each output, stopping early when nothing is left
  // right now.
  void Read(int max_reads) {
    ReadFrom(child_.out(), kept_, max_reads);
    ReadFrom(child_.err(), kept_error_, max_reads);
  }

  void Write() {
    while (child_.in().open()) {
      if (input_.Done()) {
        child_.in().Close();
        return;
      }
      const std::string_view pending = input_.Run();
      size_t len = std::min(kChunk, pending.size());
      ssize_t n = ::write(child_.in().get(), pending.data(), len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) {
        // The child closed its input early; its exit status tells the rest.
        if (errno == EPIPE) sigpipe_.Raised();
        child_.in().Close();
        return;
      }
      input_.Skip(static_cast<size_t>(n));
    }
  }

  // Waits up to `wait` for the pipes to be ready and serves them.
  void Serve(milliseconds wait) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    if (child_.out().open()) fds[count++] = {child_.out().get(), POLLIN, 0};
    if (child_.err().open()) fds[count++] = {child_.err().get(), POLLIN, 0};
    if (child_.in().open()) fds[count++] = {child_.in().get(), POLLOUT, 0};
    if (count == 0) {
      // The child closed its output but runs on; look again soon.
      std::this_thread::sleep_for(std::min(wait, milliseconds(idle_wait_)));
      idle_wait_ = std::min<int64_t>(idle_wait_ * 2, kSlice.count());
      return;
    }
    if (::poll(fds.data(), count, static_cast<int>(wait.count())) <= 0) return;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child_.out().get()) ReadFrom(child_.out(), kept_, kReadsPerWake);
      if (fds[i].fd == child_.err().get()) ReadFrom(child_.err(), kept_error_, kReadsPerWake);
      if (fds[i].fd == child_.in().get()) Write();
    }
  }

  std::string TakeOutput() { return std::move(kept_); }
  std::string TakeErrorOutput() { return std::move(kept_error_); }

 private:
  void ReadFrom(Fd& fd, std::string& kept, int max_reads) {
    std::array<char, kChunk> buf;
    for (int i = 0; i < max_reads && fd.open(); ++i) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        fd.Close();
        return;
      }
      size_t room = limit_ - std::min(limit_, kept.size());
      kept.append(buf.data(), std::min(room, static_cast<size_t>(n)));
    }
  }

  Child& child_;
  SigpipeBlock& sigpipe_;
  base::PartCursor input_;
  size_t limit_;
  std::string kept_;
  std::string kept_error_;
  int64_t idle_wait_ = 1;
};

// How long to wait before looking at the context again.
milliseconds NextWait(const base::Context& ctx) {
  std::optional<base::Context::Clock::time_point> deadline = ctx.Deadline();
  if (!deadline) return kSlice;
  auto left = std::chrono::ceil<milliseconds>(*deadline - base::Context::Clock::now());
  return std::clamp(left, milliseconds(0), kSlice);
}

std::optional<base::Error> ExitCause(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return std::nullopt;
    return base::Error::WithCode(base::Sprintf("exit status %d", code), code);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sigdescr_np(sig);
    std::string text = name != nullptr ? base::AsciiLower(name) : base::Sprintf("%d", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return base::Error("signal: " + text);
  }
  return base::Error(base::Sprintf("wait status %d", status));
}

}  // namespace

ProcessRunner::Execution ProcessRunner::Execute(const base::Context& ctx, const Command& cmd) {
  const base::Context child_ctx = cmd.timeout.count() > 0 ? ctx.WithTimeout(cmd.timeout) : ctx;
  Execution result;
  if (std::optional<base::Error> err = child_ctx.Err()) {
    result.cause = *err;
    result.context_ended = true;
    return result;
  }

  SigpipeBlock sigpipe;
  auto started = Start(cmd, paths_, settings_);
  if (!started) {
    result.cause = started.error();
    return result;
  }
  Child& child = **started;
  Pump pump(child, sigpipe, cmd);

  std::optional<int> status;
  std::optional<base::Error> ended;
  while (!status) {
    status = child.TryWait();
    if (status) break;
    if ((ended = child_ctx.Err())) {
      child.Kill();
      status = child.WaitBlocking();
      break;
    }
    pump.Serve(NextWait(child_ctx));
    if (cmd.fail_at_output_limit && pump.LimitReached()) {
      child.Kill();
      status = child.WaitBlocking();
    }
  }
  // What the child wrote before it ended is in the pipe; anything later comes from a
  // process it left behind, which we do not wait for.
  pump.Read(kReadsPerWake);
  const bool over_limit = cmd.fail_at_output_limit && pump.LimitReached();
  result.output.output = pump.TakeOutput();
  result.output.error_output = pump.TakeErrorOutput();

  if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
  result.cause = ExitCause(*status);
  if (!result.cause && ended) result.cause = ended;  // killed, but it had just exited on its own
  if (over_limit && !ended) result.cause = kOutputLimitReached;
  result.context_ended = ended.has_value() || child_ctx.Err().has_value();
  return result;
}

std::expected<Output, base::Error> ProcessRunner::Run(const base::Context& ctx,
                                                      const Command& cmd) {
  const base::Context child_ctx = cmd.timeout.count() > 0 ? ctx.WithTimeout(cmd.timeout) : ctx;
  Command bounded = cmd;
  bounded.timeout = std::chrono::nanoseconds(0);  // already carried by child_ctx
  Execution run = Execute(child_ctx, bounded);
  if (run.cause) {
    std::string_view shown =
        run.output.error_output.empty() ? run.output.output : run.output.error_output;
    if (!cmd.output_in_error) shown = {};
    return std::unexpected(CommandContextError(cmd.name, cmd.args, &child_ctx, *run.cause, shown));
  }
  return std::move(run.output);
}

}  // namespace corvane::executil
