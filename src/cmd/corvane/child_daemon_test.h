// The built daemon as a child process for black-box tests: a free loopback port, and one
// run of the program with its standard output and error in files of a temporary directory.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/live_guard.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback port that binds now, taken below the kernel's ephemeral range (32768 and up on
// Linux): a port the kernel handed out and this closed again is the next one it gives some
// other test's outgoing connection, and the daemon's bind then fails on a busy machine.
inline std::string FreePort() {
  // Each test process starts at a place of its own, so that parallel shards rarely meet.
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 7919U};
  for (int tries = 0; tries < 12000; ++tries) {
    const uint16_t port = static_cast<uint16_t>(20000 + next.fetch_add(1) % 12000);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (bound) return std::to_string(port);
  }
  return "0";
}

// The program the tests run: the environment's CORVANE_DAEMON when set (a build of the
// daemon without the sanitizers, for the tests that measure its allocator), else the one
// built beside the tests.
inline std::string DaemonProgram() {
  const char* other = std::getenv("CORVANE_DAEMON");
  return other != nullptr && *other != '\0' ? other : CORVANE_DAEMON_PATH;
}

// One run of the program; standard output and error go to files in `dir`. A `launcher`
// (an absolute program path and its arguments) runs the program in its place. Live mode is
// never started here, in the test's own namespaces (testing/lab_daemon.h runs it in the lab).
class Daemon {
 public:
  Daemon(const testing::TempDir& dir, std::vector<std::string> args,
         std::vector<std::string> env = {}, std::vector<std::string> launcher = {})
      : out_(dir.File("stdout")), err_(dir.File("stderr")) {
    // With recovery mode too, the daemon's own checks refuse the start before live mode.
    if (testing::AsksLiveMode(args) && !testing::BoolFlagSet(args, "recovery-mode")) {
      ADD_FAILURE() << "live mode runs only in the router lab (testing/lab_daemon.h)";
      return;
    }
    std::vector<std::string> argv = std::move(launcher);
    argv.emplace_back(DaemonProgram());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    env_ = std::move(env);
    posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 when it did not end within `timeout` (it is killed then).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  [[nodiscard]] pid_t Pid() const { return pid_; }
  [[nodiscard]] std::string Out() const { return ReadFile(out_); }
  [[nodiscard]] std::string Err() const { return ReadFile(err_); }
  // Waits for `text` on standard output.
  bool WaitForOutput(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::string out_;
  std::string err_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

}  // namespace corvane::corvane
