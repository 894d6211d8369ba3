// The gateway's pieces in-process on loopback: the redirect's Location forms, the retrying
// listener's reports to the tracker, and its end on shutdown.
#include "cmd/corvane/gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "cmd/corvane/child_daemon_test.h"
#include "router/management/gateway_status.h"
#include "testing/recording_log.h"

namespace corvane::corvane {
namespace {

using namespace std::chrono_literals;

// The IPv6 cases come once bare and once in brackets, to show that brackets are neither lost nor
// doubled. The name and the IPv4 address, having no colon, stay without them.
TEST(URLHostForListen, BracketsIPv6AndDropsTheHTTPSPort) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  };
  const Case cases[] = {
      {"192.168.50.1", "443", "192.168.50.1"}, {"192.168.50.1", "8443", "192.168.50.1:8443"},
      {"fd00::1", "443", "[fd00::1]"},         {"[fd00::1]", "8443", "[fd00::1]:8443"},
      {"router.lan", "443", "router.lan"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(URLHostForListen(c.host, c.port), c.want) << c.host << " " << c.port;
  }
}

// Calls the handler directly with hand-made requests, so raw and decoded paths can be set
// independently, including pairs that do not match, and no server is needed.
TEST(NativeManagementRedirect, SendsEveryRequestToTheConfiguredAddress) {
  struct Case {
    const char* https;
    const char* method;
    const char* raw_path;  // as received; the decoded path follows from it
    const char* path;
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"192.168.50.1:443", "GET", "/v1/router/health", "/v1/router/health", "a=1&b=%20",
       "https://192.168.50.1/v1/router/health?a=1&b=%20"},
      {"192.168.50.1:8443", "POST", "/v1/router/config/apply", "/v1/router/config/apply", "",
       "https://192.168.50.1:8443/v1/router/config/apply"},
      {"[fd00::1]:443", "GET", "/", "/", "", "https://[fd00::1]/"},
      {"192.168.50.1:443", "GET", "/a%2Fb/c%20d", "/a/b/c d", "",
       "https://192.168.50.1/a%2Fb/c%20d"},
      {"192.168.50.1:443", "HEAD", "", "", "", "https://192.168.50.1/"},
      // A raw path that does not encode the path is escaped from the path instead.
      {"192.168.50.1:443", "GET", "/x", "/a b", "", "https://192.168.50.1/a%20b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.raw_path + " on " + c.https);
    auto handler = NativeManagementRedirectHandler(c.https);
    ASSERT_TRUE(handler) << handler.error().Text();
    api::Request req;
    req.method = c.method;
    req.raw_path = c.raw_path;
    req.path = c.path;
    req.raw_query = c.query;
    // The request names a different host in both the field and the header, so a Location built
    // from either would not equal `want`.
    req.host = "evil.example:80";
    req.headers.Set("Host", "evil.example:80");
    api::Response res;
    (*handler)(req, res);
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.headers.Get("Location"), c.want);
    const bool note = std::string_view(c.method) == "GET" || std::string_view(c.method) == "HEAD";
    // The body must be there for GET and HEAD and empty for POST; comparing with the negated flag
    // covers both directions in one check.
    EXPECT_EQ(res.body.empty(), !note) << res.body;
    if (note) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(res.body.find("Moved Permanently"), std::string::npos);
    }
  }
  // An address without a port cannot be split, so the factory returns the error and no handler.
  EXPECT_FALSE(NativeManagementRedirectHandler("192.168.50.1"));
}

// Holds a loopback port so that a server cannot listen on it.
class PortBlocker {
 public:
  explicit PortBlocker(const std::string& port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    // True only if both calls succeed. The tests assert Bound() first, since without a held port
    // the server would listen at once and the expected warnings would never come.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortBlocker() { Release(); }
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;
  [[nodiscard]] bool Bound() const { return bound_; }
  // Can be called more than once. Resetting the descriptor keeps the destructor from closing the
  // same number again after an explicit release, when it may already belong to another socket,
  // such as the server's.
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool bound_ = false;
};

api::HttpServerSettings On(const std::string& address) {
  api::HttpServerSettings settings;
  settings.address = address;
  return settings;
}

// The condition is checked once more after the deadline, so one that came true during the last 10
// ms sleep still counts.
bool WaitForDone(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Follows one server through failure, recovery and shutdown: the port is held until two attempts
// have failed, then released, and the same thread must start to listen without being restarted.
TEST(RetryingGatewayServer, ReportsDegradedUntilItCanListenThenOk) {
  testing::RecordingLog log;
  management::GatewayTracker tracker;
  const std::string address = "127.0.0.1:" + FreePort();
  tracker.Configure(address, "", "/tls", {"127.0.0.1"});
  PortBlocker blocker(address.substr(address.find(':') + 1));
  ASSERT_TRUE(blocker.Bound());
  api::HttpServer server(On(address), [](api::Request&, api::Response& res) { res.body = "ok"; });
  const base::Context ctx = base::Context::Background().WithCancel();
  std::thread serving = StartRetryingManagedGatewayServer(
      ctx, log.logger(), server, "native management gateway", "", "", &tracker, "https", 50ms);

  // Two warnings show that the loop came round again after a failure; the 50 ms retry keeps this
  // short. "degraded" is reported before each warning is logged, so the tracker has already
  // received it when the warning appears.
  ASSERT_TRUE(WaitForDone([&] { return log.Matching("server unavailable; retrying").size() >= 2; }));
  const std::string warn = log.Matching("server unavailable; retrying")[0];
  EXPECT_NE(warn.find("level=WARN msg=\"native management gateway server unavailable; retrying\" "
                      "addr=" +
                      address + " retry_interval=50ms error=\"listen tcp " + address +
                      ": bind: address already in use\""),
            std::string::npos)
      << warn;
  management::GatewayStatus status = tracker.Status();
  EXPECT_EQ(status.https_status, "degraded");
  EXPECT_EQ(status.last_error, "listen tcp " + address + ": bind: address already in use");

  blocker.Release();
  // "ok" is reported before the bind, so once the server has a local address the tracker already
  // holds the new status.
  ASSERT_TRUE(WaitForDone([&] { return !server.LocalAddress().empty(); }));
  status = tracker.Status();
  EXPECT_EQ(status.https_status, "ok");
  EXPECT_EQ(status.https_message, "listener started");
  // The earlier bind error must not outlast the recovery.
  EXPECT_EQ(status.last_error, "");

  ctx.Cancel();
  const auto start = std::chrono::steady_clock::now();
  // Cancelling `ctx` does not stop a server that is already listening; the shutdown makes the
  // serving call return so that the join can finish. It gets a context of its own because `ctx`
  // has already ended.
  ASSERT_TRUE(server.Shutdown(base::Context::Background().WithTimeout(5s)));
  serving.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// With a retry of one hour, the join can finish within 2 s only if the end of the context
// interrupts the wait. The null sink also takes the loop through its path without a tracker.
TEST(RetryingGatewayServer, EndsAtOnceWhenTheContextEndsDuringTheWait) {
  testing::RecordingLog log;
  const std::string address = "127.0.0.1:" + FreePort();
  PortBlocker blocker(address.substr(address.find(':') + 1));
  ASSERT_TRUE(blocker.Bound());
  api::HttpServer server(On(address), [](api::Request&, api::Response&) {});
  const base::Context ctx = base::Context::Background().WithCancel();
  std::thread serving = StartRetryingManagedGatewayServer(ctx, log.logger(), server, "gw", "", "",
                                                          nullptr, "https", std::chrono::hours(1));
  // The warning is logged just before the wait begins, so once it is seen the thread has finished
  // its failed attempt and is waiting or about to wait.
  ASSERT_TRUE(WaitForDone([&] { return !log.Matching("gw server unavailable").empty(); }));
  const auto start = std::chrono::steady_clock::now();
  ctx.Cancel();
  serving.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A server that never listened shuts down without an error.
  EXPECT_TRUE(server.Shutdown(base::Context::Background().WithTimeout(1s)));
}

}  // namespace
}  // namespace corvane::corvane
