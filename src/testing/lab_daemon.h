// The built daemon as a process of the router lab (netns_lab.h): started in the router
// namespace with a private mount namespace in which the directories the daemon and its
// managers write on a real host (/run, /var/log, /var/lib and /etc/avahi) are the lab's
// own, shared by every daemon of one lab so that a restart finds what the last run left;
// /run is a tmpfs, as on a router. The namespace's /sys is the router namespace's, with
// the cgroup hierarchies of the memory controller mounted again, so that the daemon finds
// its memory cgroup and limit as under a service manager; given a memory cgroup, the
// daemon and everything it starts are charged there.
// Its output goes to files in the lab's directory; the test process is its parent. Live
// mode ("-network-apply") runs only here: the started process refuses to run the program
// unless it sits in network and mount namespaces of its own (live_guard.h). Requests go
// through `curl` in a lab namespace (LabCurl), so the test process keeps no thread.
//
//   auto d = testing::LabDaemon::Start(lab, {.program = CORVANE_DAEMON_PATH,
//                                            .args = {"-network-apply", ...}});
//   ASSERT_TRUE(d) << d.error().Text();
//   ASSERT_TRUE((*d)->WaitForOutput("corvane listening"));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/live_guard.h"
#include "testing/memory_cgroup.h"
#include "testing/netns_lab.h"

namespace corvane::testing {

// Where a lab daemon listens inside its namespace.
inline constexpr std::string_view kListen = "127.0.0.1:8088";

struct LabDaemonOptions {
  std::string program;            // the built daemon
  std::vector<std::string> args;  // its flags
  std::vector<std::string> env;   // "NAME=value"; a PATH of the system directories is added
  // The cgroup the daemon joins before it starts; null: the test process's own.
  const MemoryCgroup* memory_cgroup = nullptr;
  // More host paths that lab paths stand in for (host path -> lab path, a file or a
  // directory, both there), bound over them after the host directories.
  std::map<std::string, std::string> binds = {};
};

class LabDaemon {
 public:
  // Starts the program in the router namespace of `lab`, which must outlive it. Fails
  // without starting anything while the test process runs other threads.
  [[nodiscard]] static std::expected<std::unique_ptr<LabDaemon>, base::Error> Start(
      const RouterLab& lab, LabDaemonOptions options);
  LabDaemon(const LabDaemon&) = delete;
  LabDaemon& operator=(const LabDaemon&) = delete;
  // Kills the program if it still runs.
  ~LabDaemon();

  // The lab directory that stands for `host_dir` ("/run", "/var/log", "/var/lib",
  // "/etc/avahi") inside the daemon's mount namespace.
  [[nodiscard]] static std::string HostDir(const RouterLab& lab, std::string_view host_dir);

  [[nodiscard]] pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status (128 + the signal for a signal), or nothing when it did not end within
  // `timeout`. 126 means the live-mode guard refused to run it.
  [[nodiscard]] std::optional<int> Wait(std::chrono::milliseconds timeout);
  [[nodiscard]] std::string Out() const;  // standard output so far
  [[nodiscard]] std::string Err() const;  // standard error so far
  // Waits until standard output holds `text` `count` times, or the program ended.
  [[nodiscard]] bool WaitForOutput(std::string_view text,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                   int count = 1) const;

 private:
  LabDaemon(pid_t pid, std::string out, std::string err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

  pid_t pid_ = -1;
  std::string out_;
  std::string err_;
};

// `program` (the built daemon) in live mode in `lab` on the lab's database (lab.dir() +
// "/data/router.db"), its API on 127.0.0.1:8088, `env` added and `binds` mounted as
// LabDaemonOptions says, once its start-up reconcile finished (two minutes at the most);
// the error carries what it wrote to standard error.
[[nodiscard]] std::expected<std::unique_ptr<LabDaemon>, base::Error> StartLiveLabDaemon(
    const RouterLab& lab, const std::string& program, std::vector<std::string> env = {},
    std::map<std::string, std::string> binds = {});

// The answer of one request made with `curl` inside a lab namespace.
struct LabHTTPAnswer {
  int status = 0;
  std::string body;
  std::string location;  // of a redirect
  double seconds = 0;    // curl's own time of the request, without its start in the namespace
};

struct LabCurlOptions {
  std::string method = "GET";
  std::string body;                   // sent as JSON when not empty
  std::string ca_file;                // the only trust anchor of an HTTPS request
  std::vector<std::string> extra;     // further curl arguments
  std::chrono::seconds timeout{30};   // of the request once connected
  size_t max_body = size_t{1} << 20;  // a longer answer is an error
};

// Runs curl inside `ns` for `url`, without following redirects; a refused connection is
// tried again for a while. Errors: curl's own, with its message.
[[nodiscard]] std::expected<LabHTTPAnswer, base::Error> LabCurl(const Netns& ns,
                                                                const std::string& url,
                                                                const LabCurlOptions& options = {});

}  // namespace corvane::testing
