// The daemon program under a stand-in for the service manager: a datagram socket of the
// test as its NOTIFY_SOCKET, as systemd hands one to a Type=notify service.
#include "cmd/corvane/notify.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/corvane/child_daemon_test.h"
#include "testing/http_client.h"
#include "testing/notify_socket.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The daemon's messages until one holds `key`, or nothing within `timeout`; every message
// must come from the daemon's own process (systemd's NotifyAccess=main drops others).
std::optional<testing::NotifyMessage> Await(const testing::NotifySocket& socket, pid_t daemon,
                                            std::string_view key, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto message = socket.Receive(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!message) return std::nullopt;
    EXPECT_EQ(message->pid, daemon) << message->text;
    if (message->Value(key)) return message;
  }
  return std::nullopt;
}

// Readiness comes once the API answers, with the status line of the start's figures, then
// the watchdog's pings at half its timeout, and the stop when a signal ends the daemon.
TEST(ServiceNotification, ReadyOnceTheAPIListensThenWatchdogPingsAndStopping) {
  testing::TempDir dir;
  testing::NotifySocket notify(dir.File("notify"));
  ASSERT_TRUE(notify.Bound());
  const std::string port = FreePort();
  Daemon daemon(dir, {"-listen", "127.0.0.1:" + port, "-data", dir.File("data/router.db")},
                {"NOTIFY_SOCKET=" + notify.Name(), "WATCHDOG_USEC=200000"});

  // The first message is the readiness, and the API answers at once.
  auto ready = notify.Receive(60s);
  ASSERT_TRUE(ready) << daemon.Out() << daemon.Err();
  EXPECT_EQ(ready->pid, daemon.Pid());
  EXPECT_EQ(ready->Value("READY"), "1") << ready->text;
  testing::RawClient client("127.0.0.1:" + port);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send("GET /v1/router/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto health = client.Read(5s);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;
  const std::string status = ready->Value("STATUS").value_or("");
  EXPECT_NE(status.find("dry-run mode, API on 127.0.0.1:" + port + "; memory limit "),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("; data storage "), std::string::npos) << status;
  EXPECT_EQ(status.find("unknown"), std::string::npos) << status;

  const auto since = Clock::now();
  for (int i = 0; i < 3; ++i) {
    auto ping = Await(notify, daemon.Pid(), "WATCHDOG", 2s);
    ASSERT_TRUE(ping) << "ping " << i;
    EXPECT_EQ(ping->text, "WATCHDOG=1");
  }
  // Every 100 ms: three within half a second, not within the first 200 ms.
  const auto took = Clock::now() - since;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1s);

  daemon.Signal(SIGTERM);
  auto stopping = Await(notify, daemon.Pid(), "STOPPING", 15s);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->text, "STOPPING=1\nSTATUS=shutting down");
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Out();
}

// A watchdog meant for another process (WATCHDOG_PID, as a shell started from a unit
// passes it on) is not this daemon's to ping; the socket may be an abstract one.
TEST(ServiceNotification, NoPingsForAnotherProcesssWatchdog) {
  testing::TempDir dir;
  testing::NotifySocket notify("@corvane-notify-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(notify.Bound());
  const std::string port = FreePort();
  Daemon daemon(dir, {"-listen", "127.0.0.1:" + port, "-data", dir.File("data/router.db")},
                {"NOTIFY_SOCKET=" + notify.Name(), "WATCHDOG_USEC=100000", "WATCHDOG_PID=1"});
  ASSERT_TRUE(Await(notify, daemon.Pid(), "READY", 60s)) << daemon.Out() << daemon.Err();
  EXPECT_FALSE(notify.Receive(500ms));
  daemon.Signal(SIGTERM);
  EXPECT_TRUE(Await(notify, daemon.Pid(), "STOPPING", 15s));
  EXPECT_EQ(daemon.Wait(), 0);
}

}  // namespace
}  // namespace corvane::corvane
