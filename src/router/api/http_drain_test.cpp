// The close of a connection whose answer left a body unread: a client that sends its whole
// body before it reads still reads the refusal, and one that stops sending is let go soon.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/memory/budget.h"
#include "router/api/http_server.h"
#include "router/api/http_server_fixture_test.h"
#include "testing/http_client.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kBody = size_t{8} << 20;

// A server of one worker within a budget of 100 bytes, 60 of which the test holds as other
// work would: a request with X-Memory is large work of that many bytes, one with X-Refuse
// is refused by the gate, and a body past what may be read is answered 400 as the routes
// answer it. /limited takes 4 MiB, the other routes 16 MiB.
struct Refusing {
  Refusing() : running(Answer, Settings()) {}

  static void Answer(Request& req, Response& res) {
    if (!req.body_too_large) return Echo(req, res);
    res.status = 400;
    res.close_connection = true;
    res.body = R"({"error":"request body too large"})";
  }
  HttpServerSettings Settings() {
    HttpServerSettings s;
    s.max_workers = 1;
    s.read_timeout = 500ms;
    s.body_limit = [](const Request& req) -> size_t {
      return req.path == "/limited" ? size_t{4} << 20 : size_t{16} << 20;
    };
    s.large_work = [](const Request& req) { return req.headers.Has("X-Memory"); };
    s.admit = [](Request& req, Response& res) {
      if (req.headers.Has("X-Refuse")) {
        res.status = 401;
        res.body = "refused";
        return Admission{.pass = false};
      }
      if (!req.headers.Has("X-Memory")) return Admission{};
      return Admission{.memory = std::stoull(std::string(req.headers.Get("X-Memory")))};
    };
    s.memory = &budget;
    s.busy = [](const memory::Refusal*, Response& res) {
      res.status = 503;
      res.headers.Set("Retry-After", "10");
      res.body = R"({"error":"busy"})";
    };
    return s;
  }

  memory::Budget budget{
      memory::BudgetSettings{.limit = 100, .floor = 0, .resident = {}, .make_room = {}}};
  std::unique_ptr<memory::Budget::Claim> other = budget.Queue(60, nullptr);
  Running running;
};

struct Refusal {
  const char* name;
  std::string head_fields;  // the request's fields past Host and Content-Length
  std::string path;
  int want_status;
  std::string want_retry_after;
  std::string want_body;
};

// Every answer that leaves a body of kBody unread.
std::vector<Refusal> Refusals() {
  return {
      {"busy: the work does not fit beside the other", "X-Memory: 50\r\n", "/large", 503, "10",
       R"({"error":"busy"})"},
      {"the work can never fit", "X-Memory: 101\r\n", "/large", 400, "",
       R"({"error":"request body too large"})"},
      {"past the route's limit", "", "/limited", 400, "", R"({"error":"request body too large"})"},
      {"refused by the gate", "X-Refuse: yes\r\n", "/large", 401, "", "refused"},
  };
}

std::string Head(const Refusal& r, bool expect_continue) {
  return "POST " + r.path + " HTTP/1.1\r\nHost: h\r\n" + r.head_fields +
         (expect_continue ? "Expect: 100-continue\r\n" : "") +
         "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
}

// Sends all of `data`, never blocked past `limit`; false when the connection failed (the
// server reset it) or the server stopped reading.
bool SendWithin(int fd, std::string_view data, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!data.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The connection has been reset (what it sent met a closed socket).
bool Reset(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
}

// Whether the server has closed its socket, not only ended its sending direction: a byte
// sent then is answered by a reset. A server still reading takes the byte in silence.
bool ServerClosed(int fd) {
  if (::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return true;
  for (int i = 0; i < 100; ++i) {
    if (Reset(fd)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(HttpDrain, AClientThatSendsItsWholeBodyFirstReadsTheRefusal) {
  Refusing server;
  const std::string body(kBody, 'b');
  for (const Refusal& r : Refusals()) {
    SCOPED_TRACE(r.name);
    testing::RawClient client(server.running.Address());
    ASSERT_TRUE(client.Connected());
    EXPECT_TRUE(SendWithin(client.fd(), Head(r, false) + body, 20s));
    auto answer = client.Read(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, r.want_status);
    EXPECT_EQ(answer->Header("Retry-After"), r.want_retry_after);
    EXPECT_EQ(answer->Header("Connection"), "close");
    EXPECT_EQ(answer->body, r.want_body);
    // With the declared body read, the connection has nothing left to wait for.
    EXPECT_TRUE(ServerClosed(client.fd()));
  }
  // Chunks are read up to the route's limit, and the rest dropped as the client sends it.
  testing::RawClient chunked(server.running.Address());
  std::string chunks = "POST /limited HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t sent = 0; sent < kBody; sent += size_t{1} << 20) {
    chunks += "100000\r\n" + std::string(size_t{1} << 20, 'c') + "\r\n";
  }
  chunks += "0\r\n\r\n";
  EXPECT_TRUE(SendWithin(chunked.fd(), chunks, 20s));
  auto answer = chunked.Read(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, R"({"error":"request body too large"})");
  EXPECT_EQ(server.budget.Held(), 60u);
}

// Each refusal comes in the place of the 100 Continue; the client, which then sends no
// body, is let go a few seconds later.
TEST(HttpDrain, AnExpectingClientGetsTheRefusalInsteadOfTheContinue) {
  Refusing server;
  std::vector<std::unique_ptr<testing::RawClient>> clients;
  for (const Refusal& r : Refusals()) {
    SCOPED_TRACE(r.name);
    clients.push_back(std::make_unique<testing::RawClient>(server.running.Address()));
    ASSERT_TRUE(clients.back()->Send(Head(r, true)));
    auto answer = clients.back()->Read(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, r.want_status);
    EXPECT_EQ(answer->Header("Retry-After"), r.want_retry_after);
    EXPECT_EQ(answer->body, r.want_body);
  }
  std::this_thread::sleep_for(5s);
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(Refusals()[i].name);
    EXPECT_TRUE(ServerClosed(clients[i]->fd()));
  }
}

// The drain goes on for as long as the client keeps sending, and ends a few seconds after
// it stops, though the connection is still open and the body not all sent.
TEST(HttpDrain, LastsWhileTheClientSendsAndEndsSoonAfterItStops) {
  Refusing server;
  testing::RawClient client(server.running.Address());
  ASSERT_TRUE(client.Send("POST /limited HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                          std::to_string(kBody) + "\r\n\r\n" + std::string(size_t{64} << 10, 'b')));
  auto answer = client.Read(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  const std::string piece(size_t{16} << 10, 'b');
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(SendWithin(client.fd(), piece, 1s)) << i;
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(Reset(client.fd())) << i;
  }
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(ServerClosed(client.fd()));
}

}  // namespace
}  // namespace corvane::api
