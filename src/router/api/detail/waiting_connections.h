// The connections that the I/O threads took off the listening socket and have not begun yet.
// The threads take the kernel's queue of new connections whole, so that a new connection
// waits here rather than behind every one that came before it: here each host the
// connections come from has its turn, and a LAN device that opens connections as fast as
// they are served keeps another host's connection waiting for one turn, not for the whole
// queue. Connections from one host are begun in the order they came.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <vector>

namespace corvane::api::detail {

// An accepted connection's descriptor (non-blocking), its peer and when it was taken.
struct WaitingConnection {
  int fd = -1;
  sockaddr_in6 peer{};  // an IPv4 peer as sockaddr_in in the same bytes
  socklen_t peer_size = 0;
  std::chrono::steady_clock::time_point at;
};

class WaitingConnections {
 public:
  WaitingConnections() = default;
  WaitingConnections(const WaitingConnections&) = delete;
  WaitingConnections& operator=(const WaitingConnections&) = delete;
  // Closes the connections never begun.
  ~WaitingConnections() { Close(); }

  void Add(std::span<const WaitingConnection> connections);
  // Moves at most `most` connections into `out`, a host's first one after another's: the
  // host that has waited longest since its last turn first.
  void Take(size_t most, std::vector<WaitingConnection>& out);
  // Closes every connection still waiting; their number.
  size_t Close();
  [[nodiscard]] size_t Size() const { return size_.load(); }

 private:
  using Host = std::array<unsigned char, 16>;  // an IPv4 host as its IPv6-mapped address
  static Host HostOf(const WaitingConnection& c);

  std::mutex mu_;
  // A host's queue stays when it empties, so that a host that comes back costs no
  // allocation; the empty ones go when there are many.
  std::map<Host, std::deque<WaitingConnection>> hosts_;
  std::deque<Host> turns_;  // the hosts with connections waiting, the next to be taken first
  std::atomic<size_t> size_{0};
};

}  // namespace corvane::api::detail
