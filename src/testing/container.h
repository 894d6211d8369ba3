// A booted host for host tests of what a service manager does: this machine's own tree,
// seen through an overlay whose writes go to a tmpfs of the test's own, booted by
// systemd-nspawn with a real systemd as its PID 1 and the host's own enabled services
// masked, in a network namespace of a lab (netns.h), so that nothing it does reaches the
// host's network, files or services. The overlay is mounted in a private mount namespace
// and ends with the container. Test-only; the test process must not run threads of its
// own while it boots one (netns_lab.h).
//
//   CORVANE_SKIP_WITHOUT_CONTAINER();
//   auto host = testing::Container::Boot({.network = &lab->router(), .dir = lab->dir()});
//   ASSERT_TRUE(host) << host.error().Text();
//   auto active = (*host)->Run({"systemctl", "is-system-running"});
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "host/executil/runner.h"
#include "testing/netns.h"
#include "testing/skip.h"

namespace corvane::testing {

// Why a container cannot be booted here (no namespaces, not root, no systemd-nspawn,
// nsenter or overlay file system), or nothing when it can.
[[nodiscard]] std::optional<std::string> ContainerSkipReason();

#define CORVANE_SKIP_WITHOUT_CONTAINER()                                    \
  if (auto corvane_skip_reason = ::corvane::testing::ContainerSkipReason()) \
  CORVANE_SKIP_HOST_TEST(*corvane_skip_reason)

struct ContainerOptions {
  const Netns* network = nullptr;  // the container's network namespace; required
  std::string dir;                 // a directory of the test's own for the overlay and logs
  // Host paths (files or directories) bound read-only to paths inside the container.
  std::vector<std::pair<std::string, std::string>> bind_ro;
  // Capabilities the container keeps beyond systemd-nspawn's own set ("CAP_NET_ADMIN", which
  // it drops for a network namespace that it did not make).
  std::vector<std::string> capabilities;
  std::chrono::seconds boot_timeout{30};
};

class Container {
 public:
  // Boots the container and returns once its systemd reports the boot done. Errors carry
  // what systemd-nspawn printed.
  [[nodiscard]] static std::expected<std::unique_ptr<Container>, base::Error> Boot(
      ContainerOptions options);
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  // Kills the container's processes; its mounts go with them.
  ~Container();

  // Runs `argv` inside the container (all its namespaces) with a plain environment (PATH,
  // LANG, HOME=/root): its output, or the runner's error with the output in it.
  [[nodiscard]] std::expected<executil::Output, base::Error> Run(
      const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(60),
      std::optional<std::string> input = std::nullopt) const;
  // `sh -c script` inside: the output whatever the exit status, and the status (-1 when it
  // did not end by itself).
  struct Shell {
    std::string output;
    int status = -1;
  };
  [[nodiscard]] Shell Sh(const std::string& script,
                         std::chrono::seconds timeout = std::chrono::seconds(60)) const;

  // The container's PID 1 as this process sees it.
  [[nodiscard]] pid_t Leader() const { return leader_; }
  // What systemd-nspawn printed so far.
  [[nodiscard]] std::string Log() const;

 private:
  Container(pid_t nspawn, pid_t leader, std::string log)
      : nspawn_(nspawn), leader_(leader), log_(std::move(log)) {}

  pid_t nspawn_ = -1;
  pid_t leader_ = -1;
  std::string log_;
};

}  // namespace corvane::testing
