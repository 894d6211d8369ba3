#include "router/api/detail/waiting_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace corvane::api::detail {
namespace {

// A waiting connection from `host` (IPv4 or IPv6 text) on a descriptor of its own.
WaitingConnection From(const std::string& host) {
  WaitingConnection w;
  w.fd = ::eventfd(0, EFD_CLOEXEC);
  if (host.find(':') == std::string::npos) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &v4.sin_addr);
    std::memcpy(&w.peer, &v4, sizeof v4);
    w.peer_size = sizeof v4;
  } else {
    w.peer.sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &w.peer.sin6_addr);
    w.peer_size = sizeof w.peer;
  }
  return w;
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each host has its turn, its own connections in the order they came, whichever thread
// added them and however many came at once; an IPv4 host and its IPv6-mapped address are
// one host; and a host that comes back after its queue emptied goes to the back.
TEST(WaitingConnections, EachHostHasItsTurnItsConnectionsInOrder) {
  WaitingConnections waiting;
  std::vector<WaitingConnection> added;
  auto add = [&](std::initializer_list<const char*> hosts) {
    std::vector<WaitingConnection> batch;
    for (const char* h : hosts) batch.push_back(From(h));
    added.insert(added.end(), batch.begin(), batch.end());
    waiting.Add(batch);
  };
  // Which added connection (its index) each taken one is.
  auto take = [&](size_t most) {
    std::vector<WaitingConnection> out;
    waiting.Take(most, out);
    std::vector<int> which;
    for (const WaitingConnection& w : out) {
      // A descriptor's number comes back once it was closed: the latest added is this one.
      for (size_t i = added.size(); i-- > 0;) {
        if (added[i].fd == w.fd) {
          which.push_back(static_cast<int>(i));
          break;
        }
      }
      ::close(w.fd);
    }
    return which;
  };
  add({"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2"});
  EXPECT_EQ(waiting.Size(), 6u);
  EXPECT_EQ(take(3), (std::vector<int>{0, 5, 1}));
  // 127.0.0.2 again, as an IPv6-mapped address; a third host, IPv6.
  add({"::ffff:127.0.0.2", "127.0.0.1", "fd00::5", "fd00::5"});
  EXPECT_EQ(take(100), (std::vector<int>{2, 6, 8, 3, 9, 4, 7}));
  EXPECT_EQ(waiting.Size(), 0u);
  EXPECT_TRUE(take(5).empty());

  // Many hosts, more than are kept while nothing of theirs waits: none is lost or repeated.
  for (int round = 0; round < 2; ++round) {
    added.clear();
    std::vector<WaitingConnection> batch;
    for (int i = 0; i < 200; ++i) batch.push_back(From("10.0." + std::to_string(i) + ".1"));
    added = batch;
    waiting.Add(batch);
    std::vector<int> want(200);
    for (int i = 0; i < 200; ++i) want[i] = i;
    EXPECT_EQ(take(1000), want);
  }
}

// What was never begun is closed, by Close and by the queue's end.
TEST(WaitingConnections, CloseClosesEveryConnectionNeverBegun) {
  std::vector<WaitingConnection> batch = {From("127.0.0.1"), From("127.0.0.1"), From("::1")};
  {
    WaitingConnections waiting;
    waiting.Add(batch);
    std::vector<WaitingConnection> out;
    waiting.Take(1, out);
    EXPECT_EQ(waiting.Close(), 2u);
    EXPECT_EQ(waiting.Size(), 0u);
    EXPECT_TRUE(IsOpen(out[0].fd));
    EXPECT_FALSE(IsOpen(batch[1].fd));
    EXPECT_FALSE(IsOpen(batch[2].fd));
    ::close(out[0].fd);
  }
  std::vector<WaitingConnection> left = {From("127.0.0.1"), From("fd00::1")};
  {
    WaitingConnections waiting;
    waiting.Add(left);
  }
  EXPECT_FALSE(IsOpen(left[0].fd));
  EXPECT_FALSE(IsOpen(left[1].fd));
}

}  // namespace
}  // namespace corvane::api::detail
