#include "testing/netns.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;

bool Exists(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

TEST(NetnsLab, LinksNamespacesAndRemovesThem) {
  CORVANE_SKIP_WITHOUT_NETNS();
  std::string a_name;
  std::string b_name;
  {
    NetnsLab lab;
    auto a = lab.Add("a");
    ASSERT_TRUE(a) << a.error().Text();
    auto b = lab.Add("b");
    ASSERT_TRUE(b) << b.error().Text();
    a_name = (*a)->Name();
    b_name = (*b)->Name();
    EXPECT_NE(a_name, b_name);
    EXPECT_TRUE(Exists(a_name));
    ASSERT_TRUE(lab.Link(**a, "veth0", **b, "veth0"));
    ASSERT_TRUE((*a)->AddAddress("veth0", "192.0.2.1/24"));
    ASSERT_TRUE((*b)->AddAddress("veth0", "192.0.2.2/24"));
    auto listener = TcpListener::Open(**b, "192.0.2.2", 7000);
    ASSERT_TRUE(listener) << listener.error().Text();
    auto connected = ConnectTcp(**a, "192.0.2.2", 7000, milliseconds(3000));
    ASSERT_TRUE(connected) << connected.error().Text();
    auto peer = listener->AcceptPeer(milliseconds(3000));
    ASSERT_TRUE(peer) << peer.error().Text();
    EXPECT_EQ(*peer, "192.0.2.1");
    // Nothing listens on this port: the peer refuses at once.
    auto refused = ConnectTcp(**a, "192.0.2.2", 7001, milliseconds(3000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "connect 192.0.2.2 port 7001: Connection refused");
    auto run = (*a)->Run({"ip", "-brief", "address", "show", "dev", "veth0"});
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_NE(run->output.find("192.0.2.1/24"), std::string::npos);
  }
  EXPECT_FALSE(Exists(a_name));
  EXPECT_FALSE(Exists(b_name));
}

TEST(NetnsLab, RemovesNamespacesWhenInterrupted) {
  CORVANE_SKIP_WITHOUT_NETNS();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    NetnsLab lab;
    auto ns = lab.Add("interrupted");
    std::string name = ns ? (*ns)->Name() : "";
    (void)!write(fds[1], name.data(), name.size());
    close(fds[1]);
    std::raise(SIGTERM);
    _exit(0);
  }
  close(fds[1]);
  char buffer[128] = {};
  ssize_t n = read(fds[0], buffer, sizeof(buffer) - 1);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(Exists(std::string(buffer, static_cast<size_t>(n))));
}

}  // namespace
}  // namespace corvane::testing
