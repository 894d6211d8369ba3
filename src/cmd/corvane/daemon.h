// The daemon's life from its command line to its exit status: flags, start-up checks,
// store, service (in dry-run or live mode), schedulers, API and gateway listeners, the
// start-up reconciliation, the wait for a signal and the shutdown. main() is a thin call of
// RunDaemon; tests drive it in-process with their own environment. main() also holds
// glibc's mapping and trim thresholds at their starting 128 KiB, so that large bodies and
// documents leave nothing resident behind them on any number of cores (main.cpp says why).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "cmd/corvane/options.h"
#include "router/api/http_server.h"

namespace corvane::service {
class Service;
}  // namespace corvane::service

namespace corvane::corvane {

// A background task: runs until the context ends (or returns earlier).
using BackgroundTask =
    std::function<void(service::Service&, const base::Context&, const base::Logger&)>;

struct DaemonEnvironment {
  Getenv getenv = ProcessEnvironment();
  uint32_t effective_uid = 0;
  std::string system = "linux";
  base::LogSink* log_sink = nullptr;      // standard output when null
  std::ostream* err = nullptr;            // flag problems and the usage; standard error when null
  api::HttpServerSettings server_limits;  // the listeners' deadlines and limits
  std::chrono::nanoseconds shutdown_timeout = std::chrono::seconds(10);
  // How long the shutdown waits for the background tasks to return before it closes the
  // store under those still running and ends the process.
  std::chrono::nanoseconds task_wait_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds gateway_retry_interval = std::chrono::seconds(2);
  // Only the program sets it: a test that runs the daemon in-process never changes the host
  // it runs on, so "-network-apply" is refused there (tests run live mode as the built
  // program inside the router lab).
  bool live_mode_allowed = false;
  // Only the program sets these: once the flags are read, the secret flag values in its own
  // arguments (`process_args`, what `args` was copied from) are overwritten and the secret
  // variables leave its environment (executil::ClearOwnSecrets), so that neither its
  // /proc/<pid>/cmdline and environ nor any program it starts holds the password.
  std::span<char*> process_args;
  bool clear_process_secrets = false;
  // Ends the process with the status while tasks still run: the default flushes standard
  // output and exits at once, without the static destructors those tasks may still need.
  // `keep_alive` holds everything they may still reach; a test's hook that returns keeps it
  // as long as they run.
  std::function<void(int status, std::shared_ptr<void> keep_alive)> exit_with_tasks_running;
  // Tasks of the tests, started after the schedulers (none in the program).
  std::vector<BackgroundTask> extra_tasks;
};

// The exit status: 0 after a clean shutdown (or -h), 2 for a bad command line, 1 for a
// refused start, a failed store, a gateway that cannot be prepared, an API listener that
// cannot serve, or a shutdown that did not finish in time.
[[nodiscard]] int RunDaemon(const std::vector<std::string>& args, DaemonEnvironment env);

}  // namespace corvane::corvane
