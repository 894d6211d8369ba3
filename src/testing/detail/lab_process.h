// The processes of the router lab: forks of the test process for its servers and for code
// in the router namespace, their namespace and their end. Shared by the lab's files only.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "testing/netns.h"

namespace corvane::testing::detail {

// Forks the test process; the child gets 0. Fails, and forks nothing, while the test
// process runs more than its one thread: a fork copies only the calling thread, and a lock
// that another thread held stays locked in the child for good. A thread that is ending (a
// joined one that the kernel still lists) is waited for, up to 10 s. `what` starts the
// error.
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

// `address` ("192.0.2.2", "2001:db8::2") and `port` as a socket address and its length;
// an error for a text that is no IP address.
[[nodiscard]] std::expected<std::pair<sockaddr_storage, socklen_t>, base::Error> SocketAddress(
    const std::string& address, uint16_t port);

// A socket of `type` made inside `ns` and bound to `address` and `port`, listening when it
// is a stream socket: what a lab server process serves on.
[[nodiscard]] std::expected<Fd, base::Error> BoundSocket(const Netns& ns,
                                                         const std::string& address, uint16_t port,
                                                         int type);

}  // namespace corvane::testing::detail
