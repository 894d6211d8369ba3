/*
 * Starts the built daemon inside the router lab, watches it as a child process and sends it
 * requests through curl. Start prepares paths, arguments and the list of cgroup mounts in the test
 * process, then forks; the child joins the cgroup and the namespaces, lays the lab's directories
 * over the host's, passes the live-mode guard and only then executes the program. The parent keeps
 * the pid and two output files, and pid_ turns to -1 once Wait has reaped the child, so that no
 * later call signals or waits for a stranger's pid. StartLiveLabDaemon builds on this and returns
 * once the log reports the start-up reconcile as finished.
 */
#include "testing/lab_daemon.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "testing/detail/lab_process.h"
#include "testing/read_file.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// Each path must be absolute, since HostDir drops the first character. /run is singled out by name
// in Start, which mounts a tmpfs for it.
constexpr std::string_view kHostDirs[] = {"/run", "/var/log", "/var/lib", "/etc/avahi"};

// In the forked child: the message on standard error and the exit status; never returns.
[[noreturn]] void Fail(int err_fd, std::string_view message, int status) {
  // Joined into one string so that the message goes out in a single write. _exit then leaves
  // without running the exit handlers or flushing the stdio buffers copied from the test process.
  const std::string line = std::string(message) + "\n";
  (void)!::write(err_fd, line.data(), line.size());
  ::_exit(status);
}

// A cgroup hierarchy that the test process sees below /sys: the memory controller's on
// cgroup v1, the unified one of cgroup v2.
struct CgroupMount {
  std::string point;
  std::string type;     // "cgroup" or "cgroup2"
  std::string options;  // v1: the controllers it was mounted with
};

// Reads the mounts as the test process sees them, so it has to run before the child mounts its own
// /sys.
std::vector<CgroupMount> CgroupMounts() {
  std::vector<CgroupMount> out;
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    const std::vector<std::string_view> f = base::Split(line, ' ');
    // A line has a varying number of optional fields before the lone dash, so the file system's
    // type and options are found from the dash. In "30 25 0:26 / /sys/fs/cgroup/memory rw - cgroup
    // cgroup rw,memory" the dash is field 6 and four fields run from it to the end, which just
    // meets the limits below.
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 10 || dash - f.begin() < 6 || f.end() - dash < 4) continue;
    const std::string point(f[4]);
    if (!point.starts_with("/sys/")) continue;
    if (dash[1] == "cgroup2") {
      out.push_back({point, "cgroup2", ""});
      continue;
    }
    if (dash[1] != "cgroup") continue;
    std::string controllers;
    bool memory = false;
    for (std::string_view option : base::Split(dash[3], ',')) {
      // These two are mount flags, not controllers: "rw,cpu,memory" becomes "cpu,memory". A v1
      // hierarchy that exists already can be mounted again only with the same set of controllers.
      if (option == "rw" || option == "ro") continue;
      memory = memory || option == "memory";
      controllers += (controllers.empty() ? "" : ",") + std::string(option);
    }
    if (memory) out.push_back({point, "cgroup", controllers});
  }
  return out;
}

// In the forked child, whose fresh /sys hides the test process's cgroup hierarchies: the
// same hierarchies at the same places, below a tmpfs where the host has one, as a service
// manager mounts them. The error's text, or nothing.
std::optional<std::string> RemountCgroups(const std::vector<CgroupMount>& mounts) {
  constexpr unsigned long kFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  bool below = false;
  for (const CgroupMount& m : mounts) {
    // The trailing slash tells v1 hierarchies in subdirectories from a v2 one mounted on
    // /sys/fs/cgroup itself, which needs no tmpfs. Directories cannot be made in sysfs, hence the
    // tmpfs, and it is mounted once because a second would hide the hierarchies already placed on
    // the first.
    if (m.point.starts_with("/sys/fs/cgroup/") && !below) {
      if (::mount("tmpfs", "/sys/fs/cgroup", "tmpfs", kFlags, "mode=0755") != 0) {
        return std::string("mount a tmpfs on /sys/fs/cgroup: ") + std::strerror(errno);
      }
      below = true;
    }
    // An existing directory is fine: sysfs provides /sys/fs/cgroup itself.
    if (::mkdir(m.point.c_str(), 0755) != 0 && errno != EEXIST) {
      return "mkdir " + m.point + ": " + std::strerror(errno);
    }
    if (::mount(m.type.c_str(), m.point.c_str(), m.type.c_str(), kFlags,
                m.options.empty() ? nullptr : m.options.c_str()) != 0) {
      return "mount " + m.type + " on " + m.point + ": " + std::strerror(errno);
    }
  }
  return std::nullopt;
}

bool CountAtLeast(std::string_view text, std::string_view part, int count) {
  int seen = 0;
  // Matches do not overlap, as the search goes on after the whole of the last one: "aaaa" holds
  // "aa" twice. It stops as soon as the count is reached.
  for (size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    if (++seen >= count) return true;
  }
  return false;
}

}  // namespace

// "/var/log" becomes "host-var-log" in the lab's directory. The name depends on the lab and the
// path alone, so a restarted daemon gets the same directory.
std::string LabDaemon::HostDir(const RouterLab& lab, std::string_view host_dir) {
  std::string name(host_dir.substr(1));
  for (char& c : name) {
    if (c == '/') c = '-';
  }
  return lab.dir() + "/host-" + name;
}

std::expected<std::unique_ptr<LabDaemon>, base::Error> LabDaemon::Start(const RouterLab& lab,
                                                                        LabDaemonOptions options) {
  std::vector<std::pair<std::string, std::string>> binds;
  for (std::string_view host : kHostDirs) {
    if (!fs::is_directory(host)) continue;  // nothing to stand in for
    const std::string dir = HostDir(lab, host);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(base::Errorf("create %s: %s", dir, ec.message()));
    if (host == "/run") {
      if (auto mounted = lab.MountTmpfs(dir); !mounted) return std::unexpected(mounted.error());
    }
    binds.emplace_back(dir, std::string(host));
  }
  // The option maps host path to lab path, while binds holds the lab path first. Coming last,
  // these mounts can also cover a path inside one of the host directories.
  for (const auto& [host, dir] : options.binds) binds.emplace_back(dir, host);
  const std::vector<CgroupMount> cgroups = CgroupMounts();
  const std::string cgroup_procs =
      options.memory_cgroup != nullptr ? options.memory_cgroup->Dir() + "/cgroup.procs" : "";
  std::string base;
  // Takes the first number without an output file, so a restart does not overwrite what an earlier
  // daemon wrote: with daemon-1.out there, this one gets daemon-2.
  for (int64_t run = 1; base.empty() || fs::exists(base + ".out"); ++run) {
    base = base::Sprintf("%s/daemon-%d", lab.dir(), run);
  }
  const std::string out_path = base + ".out";
  const std::string err_path = base + ".err";
  const bool live = AsksLiveMode(options.args);
  // Read before the fork, while this is still the test process, so that the child can hold its own
  // namespaces against them.
  const std::optional<Namespaces> test_process = NamespacesOf();
  if (live && !test_process) {
    return std::unexpected(base::Error("cannot read the test process's namespaces"));
  }
  std::vector<std::string> argv = {options.program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // The daemon gets just these variables and the PATH below; nothing is inherited from the test's
  // environment.
  std::vector<std::string> env = std::move(options.env);
  env.emplace_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  // The pointers lead into the strings of argv, which must not change from here on.
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  auto child = detail::ForkLabProcess("start the daemon in the router namespace");
  if (!child) return std::unexpected(child.error());
  if (*child == 0) {
    // Both files close on exec, but the copies that dup2 makes on 1 and 2 stay open in the daemon.
    // Exit status 125 stands for a failed set-up, 126 for the guard's refusal and 127 for a failed
    // exec.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0) ::_exit(125);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The path is the test process's, so it is opened before the mounts below replace /sys.
    // Joining before the exec also puts whatever the daemon starts into the same cgroup.
    if (!cgroup_procs.empty()) {
      const std::string pid = std::to_string(::getpid());
      const int procs = ::open(cgroup_procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (procs < 0 || ::write(procs, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
        Fail(err, "join " + cgroup_procs + ": " + std::strerror(errno), 125);
      }
      ::close(procs);
    }
    // Must come before sysfs is mounted, because a sysfs mount shows the network devices of the
    // namespace it was mounted from.
    if (!detail::EnterLabNetns(lab.router())) Fail(err, "join the router namespace", 125);
    // Making the whole tree private keeps the mounts that follow from spreading back to the host's
    // mount namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      Fail(err, std::string("set up the mount namespace: ") + std::strerror(errno), 125);
    }
    if (auto failed = RemountCgroups(cgroups)) Fail(err, *failed, 125);
    for (const auto& [dir, host] : binds) {
      if (::mount(dir.c_str(), host.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        Fail(err, "bind " + dir + " over " + host + ": " + std::strerror(errno), 125);
      }
    }
    if (live) {
      // Asked after all namespace changes and right before the exec, so the guard judges the state
      // the program would run in.
      if (auto refused = LiveModeRefusal(*test_process)) Fail(err, *refused, 126);
    }
    // Done last, since the failures above are written to err; from here on standard error is that
    // same file.
    if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
    ::execve(cargv[0], cargv.data(), cenv.data());
    Fail(2, std::string("exec: ") + std::strerror(errno), 127);
  }
  // The constructor is private, which rules out make_unique. The object owns the child from here
  // on and must reap it.
  return std::unique_ptr<LabDaemon>(new LabDaemon(*child, out_path, err_path));
}

LabDaemon::~LabDaemon() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void LabDaemon::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> LabDaemon::Wait(std::chrono::milliseconds timeout) {
  // The child is looked at before the deadline is, so a timeout of zero still makes one check.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      // A daemon ended by SIGKILL, signal 9, gives 137. The status is handed out once: after the
      // reaping, a further call finds no pid and returns nothing.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string LabDaemon::Out() const { return ReadAll(out_); }
std::string LabDaemon::Err() const { return ReadAll(err_); }

bool LabDaemon::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout,
                              int count) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (CountAtLeast(Out(), text, count)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended child unreaped, so that Wait can still fetch its status. While it
    // runs, waitid succeeds too but leaves si_pid at zero, hence the comparison.
    if (pid_ <= 0 ||
        (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_)) {
      // Read once more, because the program may have written the text between the last look and
      // its end.
      return CountAtLeast(Out(), text, count);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::expected<LabHTTPAnswer, base::Error> LabCurl(const Netns& ns, const std::string& url,
                                                  const LabCurlOptions& options) {
  // The status and the redirect's target follow the body, on a line of their own.
  constexpr std::string_view kMark = "\n--lab-curl--";
  // No --retry: curl would send a request again after an answer of 500 or 503, which
  // may have changed something; only a refused connection is tried again, below.
  std::vector<std::string> argv = {
      "curl", "-sS",
      "-m",   std::to_string(options.timeout.count()),
      "-X",   options.method,
      "-w",   std::string(kMark) + "%{http_code} %{time_total} %{redirect_url}"};
  std::optional<std::string> input;
  if (!options.body.empty()) {
    // The body goes through standard input, which spares it the length limit of an argument and
    // keeps its line breaks.
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
    input = options.body;
  }
  if (!options.ca_file.empty()) {
    // The missing directory keeps curl from also trusting the system's certificate directory.
    argv.insert(argv.end(), {"--cacert", options.ca_file, "--capath", "/nonexistent"});
  }
  argv.insert(argv.end(), options.extra.begin(), options.extra.end());
  argv.push_back(url);
  // A daemon still starting refuses the connection (curl's exit status 7) for a while.
  constexpr int kCouldNotConnect = 7;
  // Five seconds more than curl's own limit, so that curl gives up first and its message is the
  // one reported. The extra 4096 bytes leave room for the mark and the figures after the body.
  auto ran =
      ns.Run(argv, input, options.timeout + std::chrono::seconds(5), options.max_body + 4096);
  // Up to 29 more tries, a second apart. Any other error ends the loop at once, as the request may
  // have reached the daemon.
  for (int attempt = 1; !ran && base::CodeOf(ran.error()) == kCouldNotConnect && attempt < 30;
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ran = ns.Run(argv, input, options.timeout + std::chrono::seconds(5), options.max_body + 4096);
  }
  if (!ran) return std::unexpected(ran.error());
  const std::string& text = ran->output;
  // Searched from the end, since the body could hold the same text.
  const size_t mark = text.rfind(kMark);
  if (mark == std::string::npos) {
    return std::unexpected(base::Errorf("curl %s: no status in %q", url, text));
  }
  LabHTTPAnswer answer;
  answer.body = text.substr(0, mark);
  std::string_view tail = std::string_view(text).substr(mark + kMark.size());
  const size_t space = tail.find(' ');
  // A tail of "200 0.012345 " gives status 200, 0.012345 seconds and an empty location, because
  // curl writes nothing for the target without a redirect. A status that does not parse becomes 0.
  auto status = base::ParseInt(tail.substr(0, space));
  answer.status = status ? static_cast<int>(*status) : 0;
  tail = space == std::string_view::npos ? std::string_view() : tail.substr(space + 1);
  const size_t second = tail.find(' ');
  answer.seconds = std::strtod(std::string(tail.substr(0, second)).c_str(), nullptr);
  if (second != std::string_view::npos) {
    answer.location = std::string(base::TrimSpace(tail.substr(second + 1)));
  }
  return answer;
}

std::expected<std::unique_ptr<LabDaemon>, base::Error> StartLiveLabDaemon(
    const RouterLab& lab, const std::string& program, std::vector<std::string> env,
    std::map<std::string, std::string> binds) {
  auto started =
      LabDaemon::Start(lab, {.program = program,
                             .args = {"-network-apply", "-allow-lockout-risk", "-listen",
                                      "127.0.0.1:8088", "-data", lab.dir() + "/data/router.db"},
                             .env = std::move(env),
                             .memory_cgroup = nullptr,
                             .binds = std::move(binds)});
  if (!started) return std::unexpected(started.error());
  // Also false as soon as the daemon ends, so a crash at start does not use up the two minutes. On
  // failure the error text is read first, and leaving the function then destroys the object, which
  // kills a daemon still running.
  if (!(*started)->WaitForOutput("msg=\"finished live startup config reconciliation\"",
                                 std::chrono::seconds(120))) {
    return std::unexpected(
        base::Errorf("the daemon did not start: %s", (*started)->Err().substr(0, 400)));
  }
  return started;
}

}  // namespace corvane::testing
