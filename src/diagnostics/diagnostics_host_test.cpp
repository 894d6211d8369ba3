// The four tools run for real inside namespaces of our own: ping and traceroute across a
// veth pair, dig against a dnsmasq started for the test, and a short capture.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json/codec.h"
#include "diagnostics/diagnostics.h"
#include "testing/netns.h"

namespace corvane::diagnostics {
namespace {

// Both pointers come from lab.Add and stay null until SetUp fills them in. Keeping the lab beside
// them makes all three last as long as the fixture.
struct Pair {
  testing::NetnsLab lab;
  testing::Netns* client = nullptr;
  testing::Netns* server = nullptr;
};

// Starts the probe program inside `ns` and decodes the JSON it prints. `args` are the probe's
// positions: tool, target or interface, count, resolver. A refused request prints plain text
// instead of JSON, so it cannot come back as a Result.
std::expected<Result, base::Error> RunIn(const testing::Netns& ns, std::vector<std::string> args) {
  // GCC 12 -O3 reports a false null dereference inside std::string for this insert.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
  args.insert(args.begin(), DIAGNOSTICS_PROBE);
#pragma GCC diagnostic pop
  auto run = ns.Run(args, std::nullopt, std::chrono::seconds(60));
  if (!run) return std::unexpected(run.error());
  return json::Decode<Result>(run->output, json::Mode::kLenient);
}

class DiagnosticsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_SKIP_WITHOUT_NETNS();
    auto client = pair_.lab.Add("client");
    ASSERT_TRUE(client) << client.error().Text();
    auto server = pair_.lab.Add("server");
    ASSERT_TRUE(server) << server.error().Text();
    pair_.client = *client;
    pair_.server = *server;
    // The link comes first because the addresses are put on the interfaces it creates. Both ends
    // can be called veth0 since they live in different namespaces.
    ASSERT_TRUE(pair_.lab.Link(*pair_.client, "veth0", *pair_.server, "veth0"));
    ASSERT_TRUE(pair_.client->AddAddress("veth0", "192.0.2.1/24"));
    ASSERT_TRUE(pair_.server->AddAddress("veth0", "192.0.2.2/24"));
  }
  Pair pair_;
};

TEST_F(DiagnosticsHost, PingAndTracerouteAcrossTheVeth) {
  auto ping = RunIn(*pair_.client, {"ping", "192.0.2.2", "2"});
  ASSERT_TRUE(ping) << ping.error().Text();
  EXPECT_EQ(ping->status, "ok") << ping->error << ping->stderr_text;
  EXPECT_NE(ping->stdout_text.find("2 packets transmitted, 2 received"), std::string::npos) << ping->stdout_text;

  auto unreachable = RunIn(*pair_.client, {"ping", "192.0.2.9", "1"});
  ASSERT_TRUE(unreachable) << unreachable.error().Text();
  EXPECT_EQ(unreachable->status, "failed");
  EXPECT_EQ(unreachable->exit_code, 1);
  EXPECT_EQ(unreachable->error, "exit status 1");

  auto trace = RunIn(*pair_.client, {"traceroute", "192.0.2.2", "3"});
  ASSERT_TRUE(trace) << trace.error().Text();
  EXPECT_EQ(trace->status, "ok") << trace->error << trace->stderr_text;
  EXPECT_NE(trace->stdout_text.find("192.0.2.2"), std::string::npos) << trace->stdout_text;
}

TEST_F(DiagnosticsHost, DigAsksTheGivenResolver) {
  const std::string pid_file = "/tmp/corvane-diag-dnsmasq-" + std::to_string(getpid()) + ".pid";
  // dnsmasq puts itself in the background, so this call returns while the server keeps running,
  // and the pid file is the way to find it again.
  auto started = pair_.server->Run({"dnsmasq", "--conf-file=/dev/null", "--pid-file=" + pid_file,
                                    "--listen-address=192.0.2.2", "--bind-interfaces", "--no-resolv",
                                    "--no-hosts", "--address=/probe.test/198.51.100.7"});
  ASSERT_TRUE(started) << started.error().Text();
  // Being a destructor, this also runs when an ASSERT below leaves the test early. The pid must be
  // above 0 because kill with 0 would signal the test's own process group.
  struct Stop {
    std::string path;
    ~Stop() {
      std::ifstream in(path);
      pid_t pid = 0;
      if (in >> pid && pid > 0) kill(pid, SIGTERM);
      std::filesystem::remove(path);
    }
  } stop{pid_file};
  // The "0" merely fills the count position so that the resolver can follow it; a DNS lookup plans
  // a count of 1 whatever is asked.
  auto dig = RunIn(*pair_.client, {"dns_lookup", "probe.test", "0", "192.0.2.2"});
  ASSERT_TRUE(dig) << dig.error().Text();
  EXPECT_EQ(dig->status, "ok") << dig->error << dig->stderr_text;
  EXPECT_EQ(dig->args, (std::vector<std::string>{"+time=3", "+tries=1", "@192.0.2.2", "probe.test"}));
  EXPECT_NE(dig->stdout_text.find("198.51.100.7"), std::string::npos) << dig->stdout_text;
}

TEST_F(DiagnosticsHost, CaptureStopsAtItsPacketCount) {
  // The capture below blocks this thread, so the packets must come from another one. The half
  // second gives tcpdump time to start listening before the first ping.
  std::thread traffic([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    (void)pair_.server->Run({"ping", "-c", "6", "-i", "0.2", "192.0.2.1"});
  });
  auto capture = RunIn(*pair_.client, {"packet_capture", "veth0", "2"});
  // Joined before any ASSERT can return, since destroying a thread that is still joinable ends the
  // whole program.
  traffic.join();
  ASSERT_TRUE(capture) << capture.error().Text();
  EXPECT_EQ(capture->status, "ok") << capture->error << capture->stderr_text;
  EXPECT_EQ(capture->interface, "veth0");
  // Two packets, one line each (the veth's own IPv6 chatter counts too).
  EXPECT_EQ(std::ranges::count(capture->stdout_text, '\n'), 2) << capture->stdout_text;
}

}  // namespace
}  // namespace corvane::diagnostics
