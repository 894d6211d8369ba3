/*
 * Boots a systemd container by forking a child that becomes unshare, then a shell, then
 * systemd-nspawn under one process ID, while the parent waits on a notify socket for the PID of
 * the container's init and its readiness. That PID is the handle for everything later: Run and Sh
 * pass it to nsenter, and the destructor kills it. The output of the boot goes to a log file,
 * which a failed boot quotes and Log reads back.
 */
#include "testing/container.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "host/executil/look_path.h"
#include "host/executil/process_runner.h"
#include "testing/detail/lab_process.h"
#include "testing/notify_socket.h"
#include "testing/read_file.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Written as NAME=value because it serves both as an entry of the environment for execve and as an
// argument of `env -i`.
constexpr const char* kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// Run by `unshare --mount` in the container's own mount namespace: a tmpfs for the overlay's
// upper layer, the host's enabled units masked there, the overlay of "/", then nspawn on
// it. $1 the base directory, $2 the network namespace's path, the rest nspawn's options.
constexpr const char* kBootScript = R"(set -eu
base=$1
netns=$2
shift 2
mount -t tmpfs -o mode=0755 tmpfs "$base"
mkdir "$base/upper" "$base/work" "$base/root"
mkdir -p "$base/upper/etc/systemd/system"
systemctl list-unit-files --state=enabled --no-legend --no-pager | while read -r unit rest; do
  ln -sfn /dev/null "$base/upper/etc/systemd/system/$unit"
done
mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
exec systemd-nspawn --directory="$base/root" --boot --register=no --keep-unit \
  --network-namespace-path="$netns" --console=passive --notify-ready=yes \
  --resolv-conf=off --timezone=off --link-journal=no "$@"
)";

// Each digit carries 4 random bits, so the 8 digits of a machine name hold 32 bits and the 32
// digits of a UUID hold 128.
std::string RandomHex(size_t digits) {
  std::random_device device;
  std::string out;
  for (size_t i = 0; i < digits; ++i) out += "0123456789abcdef"[device() % 16];
  return out;
}

}  // namespace

std::optional<std::string> ContainerSkipReason() {
  if (auto reason = NetnsSkipReason()) return reason;
  // Boot starts unshare, its script runs systemctl on the host to list the units to mask, and Run
  // and Sh go through nsenter.
  for (const char* program : {"systemd-nspawn", "nsenter", "unshare", "systemctl"}) {
    if (!executil::LookPath(program)) {
      return base::Sprintf("%s is not installed (scripts/install-deps installs it)", program);
    }
  }
  // The tab before and the line feed after match the name as a whole field, as in
  // "nodev\toverlay\n". An overlay module that is not loaded is not listed and counts as absent.
  if (ReadAll("/proc/filesystems").find("\toverlay\n") == std::string::npos) {
    return std::string("the kernel has no overlay file system");
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<Container>, base::Error> Container::Boot(ContainerOptions options) {
  // Comes first because the network is dereferenced below and the paths are built from the
  // directory.
  if (options.network == nullptr || options.dir.empty()) {
    return std::unexpected(base::Error("boot container: a network namespace and a directory"));
  }
  const std::string base = options.dir + "/container";
  const std::string log = options.dir + "/container.log";
  // With an error code the call reports a failure instead of throwing; a directory that exists
  // already is no failure.
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return std::unexpected(base::Errorf("boot container: create %s: %s", base, ec.message()));
  // Bound before the fork, so that the child's first message already finds a receiver.
  NotifySocket notify(options.dir + "/container.notify");
  if (!notify.Bound()) return std::unexpected(base::Error("boot container: bind notify socket"));

  // The second "sh" becomes the script's $0, which makes the base directory $1 and the namespace
  // path $2. What is appended below reaches nspawn as "$@" after the script's `shift 2`.
  std::vector<std::string> argv = {"unshare",
                                   "--mount",
                                   "--propagation",
                                   "private",
                                   "sh",
                                   "-c",
                                   kBootScript,
                                   "sh",
                                   base,
                                   "/run/netns/" + options.network->Name()};
  const std::string name = "corvane-" + RandomHex(8);
  argv.push_back("--machine=" + name);
  argv.push_back("--uuid=" + RandomHex(32));
  for (const std::string& cap : options.capabilities) argv.push_back("--capability=" + cap);
  for (const auto& [host, inside] : options.bind_ro)
    argv.push_back("--bind-ro=" + host + ":" + inside);
  // Looked up before the fork, since execve does not search PATH and a missing program can still
  // be returned as an error here.
  auto unshare = executil::LookPath("unshare");
  if (!unshare) return std::unexpected(unshare.error());
  // These pointers lead into the strings of argv, which must not be changed or grown from here
  // until the fork. execve needs the null pointer at the end.
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const std::string notify_env = "NOTIFY_SOCKET=" + notify.Name();
  // This is the child's whole environment, so variables of the test process do not leak into the
  // boot. The script finds its programs by this PATH.
  std::vector<std::string> env = {kPath, notify_env, "LANG=C.UTF-8"};
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // The original descriptor closes at execve, while the copies made by dup2 do not inherit
  // O_CLOEXEC and stay open as the output.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return std::unexpected(base::Errorf("boot container: open %s", log));

  auto forked = detail::ForkLabProcess("boot container");
  if (!forked) {
    ::close(log_fd);
    return std::unexpected(forked.error());
  }
  // The child must leave through execve or _exit; a return would let a second copy of the test
  // process run on. The death signal set here stays in force across execve.
  if (*forked == 0) {
    // systemd-nspawn lives in the lab's network namespace, where a killed run's sweep
    // finds it with the container, and dies with the test process.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Status 126 means that the namespace could not be entered, 127 that unshare could not be
    // executed.
    if (!detail::EnterLabNetns(*options.network)) ::_exit(126);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::execve(unshare->c_str(), cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(log_fd);
  const pid_t nspawn = *forked;
  // Stays at -1 until nspawn reports the PID. The checks for a positive value matter, because kill
  // with -1 signals every process that the caller may signal.
  pid_t leader = -1;
  const auto deadline = Clock::now() + options.boot_timeout;
  for (;;) {
    // Waiting messages are read before the child's end or the deadline is looked at, as those are
    // checked in a turn that brought no message.
    auto message = notify.Receive(std::chrono::milliseconds(200));
    if (message) {
      // The PID is kept from one message to the next, so that READY may come in a later one than
      // the PID.
      if (auto pid = message->Value("X_NSPAWN_LEADER_PID")) leader = std::stoi(*pid);
      if (message->Value("READY") && leader > 0) break;
      continue;
    }
    int status = 0;
    // Returns 0 while nspawn runs. Once it returns the PID the child is reaped, and neither kill
    // nor waitpid may use that number again.
    const bool ended = ::waitpid(nspawn, &status, WNOHANG) == nspawn;
    if (ended || Clock::now() >= deadline) {
      if (!ended) {
        ::kill(nspawn, SIGKILL);
        ::waitpid(nspawn, nullptr, 0);
      }
      // SIGKILL gives nspawn no chance to stop the container, so its init is ended separately.
      if (leader > 0) ::kill(leader, SIGKILL);
      return std::unexpected(base::Errorf("boot container: %s: %s",
                                          ended ? "systemd-nspawn ended" : "no boot in time",
                                          base::TrimSpace(ReadAll(log))));
    }
  }
  // The constructor is private, which rules out std::make_unique. From here the object has the
  // duty to kill and reap both processes.
  return std::unique_ptr<Container>(new Container(nspawn, leader, log));
}

Container::~Container() {
  // The container's PID 1 takes its namespace's every process along; nspawn then ends.
  if (leader_ > 0) ::kill(leader_, SIGKILL);
  if (nspawn_ > 0) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms for up to 10 seconds, about 500 turns, before it kills nspawn, so that a
    // destructor cannot hang for good.
    while (::waitpid(nspawn_, nullptr, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(nspawn_, SIGKILL);
        ::waitpid(nspawn_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

std::expected<executil::Output, base::Error> Container::Run(
    const std::vector<std::string>& argv, std::chrono::seconds timeout,
    std::optional<std::string> input) const {
  // `--` ends the options of nsenter, and `env -i` drops the test's environment before it sets the
  // three variables. With {"systemctl", "is-system-running"} the command line ends in "HOME=/root
  // systemctl is-system-running". An empty argv leaves env without a program, and it prints the
  // environment instead.
  std::vector<std::string> args = {
      "--target", std::to_string(leader_), "--all",     "--", "env", "-i",
      kPath,      "LANG=C.UTF-8",          "HOME=/root"};
  args.insert(args.end(), argv.begin(), argv.end());
  executil::ProcessRunner runner;
  return runner.Run(base::Context::Background(),
                    executil::Command{.name = "nsenter",
                                      .args = std::move(args),
                                      .input = std::move(input),
                                      .timeout = timeout,
                                      .output_limit = size_t{4} << 20});
}

Container::Shell Container::Sh(const std::string& script, std::chrono::seconds timeout) const {
  executil::ProcessRunner runner;
  // Execute hands back output and exit code side by side, which lets a script that fails still
  // show what it printed.
  const executil::ProcessRunner::Execution run = runner.Execute(
      base::Context::Background(),
      executil::Command{.name = "nsenter",
                        .args = {"--target", std::to_string(leader_), "--all", "--", "env", "-i",
                                 kPath, "LANG=C.UTF-8", "HOME=/root", "sh", "-c", script},
                        .timeout = timeout,
                        .output_limit = size_t{4} << 20});
  // A real exit status lies between 0 and 255, so -1 cannot be mistaken for one.
  return Shell{.output = run.output.output, .status = run.context_ended ? -1 : run.exit_code};
}

// Read afresh on each call, so the file must still be there when a test asks.
std::string Container::Log() const { return ReadAll(log_); }

}  // namespace corvane::testing
