// The processes of the router lab: forks of the test process for its servers and for code
// in the router namespace, their namespace and their end. Shared by the lab's files only.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "testing/netns.h"

namespace corvane::testing::detail {

// Forks the test process; the child gets 0. Fails, and forks nothing, while the test
// process runs more than its one thread: a fork copies only the calling thread, and a lock
// that another thread held stays locked in the child for good. `what` starts the error.
[[nodiscard]] std::expected<pid_t, base::Error> ForkLabProcess(std::string_view what);

// In a forked child: moves into the network namespace of `ns`, where the lab's sweep of a
// killed run finds it too.
[[nodiscard]] bool EnterLabNetns(const Netns& ns);

// Forks a server process of the lab that dies with the test process and runs `serve` (which
// should not return) inside the network namespace of `ns`; the pid, once the process is
// there, so that the lab's sweep of a killed run would find it.
[[nodiscard]] std::expected<pid_t, base::Error> StartLabServer(std::string_view what,
                                                               const Netns& ns,
                                                               const std::function<void()>& serve);

// SIGKILL and the wait for it; nothing for a pid of 0 or less.
void EndLabProcess(pid_t pid);

}  // namespace corvane::testing::detail
