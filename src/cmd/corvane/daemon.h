// The daemon's life from its command line to its exit status: flags, start-up checks,
// store, service, API listener, the wait for a signal and the shutdown. main() is a thin
// call of RunDaemon; tests drive it in-process with their own environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/corvane/options.h"
#include "router/api/http_server.h"

namespace corvane::corvane {

struct DaemonEnvironment {
  Getenv getenv = ProcessEnvironment();
  uint32_t effective_uid = 0;
  std::string system = "linux";
  base::LogSink* log_sink = nullptr;      // standard output when null
  std::ostream* err = nullptr;            // flag problems and the usage; standard error when null
  api::HttpServerSettings server_limits;  // the listeners' deadlines and limits
  std::chrono::nanoseconds shutdown_timeout = std::chrono::seconds(10);
};

// The exit status: 0 after a clean shutdown (or -h), 2 for a bad command line, 1 for a
// refused start, a failed store, an API listener that cannot serve, or a shutdown that
// did not finish in time.
[[nodiscard]] int RunDaemon(const std::vector<std::string>& args, DaemonEnvironment env);

}  // namespace corvane::corvane
