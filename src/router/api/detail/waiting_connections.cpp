/*
 * Shares the waiting connections out by host, one queue each plus a list of hosts in turn order.
 * Add gives a host a turn only when its queue was empty, and Take puts the host back only while it
 * has more, so a host stands in the turn list exactly once while it has connections. The lock
 * guards both; the atomic count lets Size do without it.
 */
#include "router/api/detail/waiting_connections.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace corvane::api::detail {

namespace {

// Past this many hosts known, the ones with nothing waiting are forgotten.
constexpr size_t kHostsKept = 64;

}  // namespace

WaitingConnections::Host WaitingConnections::HostOf(const WaitingConnection& c) {
  Host host{};
  if (c.peer.sin6_family == AF_INET6) {
    std::memcpy(host.data(), &c.peer.sin6_addr, host.size());
  } else {
    sockaddr_in v4{};
    std::memcpy(&v4, &c.peer, sizeof v4);
    host[10] = 0xff;
    host[11] = 0xff;
    std::memcpy(host.data() + 12, &v4.sin_addr, 4);
  }
  return host;
}

void WaitingConnections::Add(std::span<const WaitingConnection> connections) {
  if (connections.empty()) return;
  std::lock_guard lock(mu_);
  // Only empty queues go, and their hosts hold no turn, so the unchecked lookup in Take still
  // finds its host.
  if (hosts_.size() > kHostsKept) {
    std::erase_if(hosts_, [](const auto& h) { return h.second.empty(); });
  }
  for (const WaitingConnection& c : connections) {
    const Host host = HostOf(c);
    std::deque<WaitingConnection>& queue = hosts_[host];
    if (queue.empty()) turns_.push_back(host);
    queue.push_back(c);
  }
  size_.fetch_add(connections.size());
}

void WaitingConnections::Take(size_t most, std::vector<WaitingConnection>& out) {
  std::lock_guard lock(mu_);
  size_t taken = 0;
  while (taken < most && !turns_.empty()) {
    const Host host = turns_.front();
    turns_.pop_front();
    std::deque<WaitingConnection>& queue = hosts_.find(host)->second;
    out.push_back(queue.front());
    queue.pop_front();
    ++taken;
    // With five from host A and then one from B, taking three yields A, B, A.
    if (!queue.empty()) turns_.push_back(host);
  }
  size_.fetch_sub(taken);
}

size_t WaitingConnections::Close() {
  std::lock_guard lock(mu_);
  size_t closed = 0;
  for (auto& [host, queue] : hosts_) {
    for (const WaitingConnection& c : queue) ::close(c.fd);
    closed += queue.size();
    queue.clear();
  }
  turns_.clear();
  size_.fetch_sub(closed);
  return closed;
}

}  // namespace corvane::api::detail
