#include "testing/lab_daemon.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

constexpr std::string_view kHostDirs[] = {"/run", "/var/log", "/var/lib", "/etc/avahi"};

// In the forked child: the message on standard error and the exit status; never returns.
[[noreturn]] void Fail(int err_fd, std::string_view message, int status) {
  const std::string line = std::string(message) + "\n";
  (void)!::write(err_fd, line.data(), line.size());
  ::_exit(status);
}

bool CountAtLeast(std::string_view text, std::string_view part, int count) {
  int seen = 0;
  for (size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    if (++seen >= count) return true;
  }
  return false;
}

}  // namespace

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
    binds.emplace_back(dir, std::string(host));
  }
  std::string base;
  for (int64_t run = 1; base.empty() || fs::exists(base + ".out"); ++run) {
    base = base::Sprintf("%s/daemon-%d", lab.dir(), run);
  }
  const std::string out_path = base + ".out";
  const std::string err_path = base + ".err";
  const bool live = AsksLiveMode(options.args);
  const std::optional<Namespaces> test_process = NamespacesOf();
  if (live && !test_process) {
    return std::unexpected(base::Error("cannot read the test process's namespaces"));
  }
  std::vector<std::string> argv = {options.program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = std::move(options.env);
  env.emplace_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  auto child = detail::ForkLabProcess("start the daemon in the router namespace");
  if (!child) return std::unexpected(child.error());
  if (*child == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0) ::_exit(125);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!detail::EnterLabNetns(lab.router())) Fail(err, "join the router namespace", 125);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      Fail(err, std::string("set up the mount namespace: ") + std::strerror(errno), 125);
    }
    for (const auto& [dir, host] : binds) {
      if (::mount(dir.c_str(), host.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        Fail(err, "bind " + dir + " over " + host + ": " + std::strerror(errno), 125);
      }
    }
    if (live) {
      if (auto refused = LiveModeRefusal(*test_process)) Fail(err, *refused, 126);
    }
    if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
    ::execve(cargv[0], cargv.data(), cenv.data());
    Fail(2, std::string("exec: ") + std::strerror(errno), 127);
  }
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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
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
    if (pid_ <= 0 ||
        (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_)) {
      return CountAtLeast(Out(), text, count);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::expected<LabHTTPAnswer, base::Error> LabCurl(const Netns& ns, const std::string& url,
                                                  const LabCurlOptions& options) {
  // The status and the redirect's target follow the body, on a line of their own.
  constexpr std::string_view kMark = "\n--lab-curl--";
  std::vector<std::string> argv = {"curl",
                                   "-sS",
                                   "-m",
                                   "30",
                                   "--retry",
                                   "30",
                                   "--retry-connrefused",
                                   "--retry-delay",
                                   "1",
                                   "-X",
                                   options.method,
                                   "-w",
                                   std::string(kMark) + "%{http_code} %{redirect_url}"};
  std::optional<std::string> input;
  if (!options.body.empty()) {
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
    input = options.body;
  }
  if (!options.ca_file.empty()) {
    argv.insert(argv.end(), {"--cacert", options.ca_file, "--capath", "/nonexistent"});
  }
  argv.insert(argv.end(), options.extra.begin(), options.extra.end());
  argv.push_back(url);
  auto ran = ns.Run(argv, input, std::chrono::seconds(90));
  if (!ran) return std::unexpected(ran.error());
  const std::string& text = ran->output;
  const size_t mark = text.rfind(kMark);
  if (mark == std::string::npos) {
    return std::unexpected(base::Errorf("curl %s: no status in %q", url, text));
  }
  LabHTTPAnswer answer;
  answer.body = text.substr(0, mark);
  const std::string tail = text.substr(mark + kMark.size());
  const size_t space = tail.find(' ');
  auto status = base::ParseInt(tail.substr(0, space));
  answer.status = status ? static_cast<int>(*status) : 0;
  if (space != std::string::npos)
    answer.location = std::string(base::TrimSpace(tail.substr(space + 1)));
  return answer;
}

}  // namespace corvane::testing
