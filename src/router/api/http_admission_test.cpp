// Large work waits for the memory budget on its connection's I/O thread, its body unread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "host/memory/budget.h"
#include "router/api/http_server.h"
#include "router/api/http_server_fixture_test.h"
#include "testing/http_client.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;

// A request of large work that takes 50 bytes, its body of 10 to follow once asked for.
constexpr std::string_view kLargeHead =
    "POST /large HTTP/1.1\r\nHost: h\r\nX-Memory: 50\r\nExpect: 100-continue\r\n"
    "Content-Length: 10\r\n\r\n";

// A server of one worker whose requests to /large are large work of the bytes their
// X-Memory header names, within a budget of 100 bytes that the test holds part of.
struct Admitting {
  explicit Admitting(std::chrono::milliseconds read_timeout = 5s)
      : running(
            [this](Request& req, Response& res) {
              ++handled;
              Echo(req, res);
            },
            Settings(read_timeout)) {}

  HttpServerSettings Settings(std::chrono::milliseconds read_timeout) {
    HttpServerSettings s;
    s.max_workers = 1;
    s.read_timeout = read_timeout;
    s.max_body_bytes = 4;  // past it, 1000 are allowed
    s.body_limit = [](const Request&) -> size_t { return 1000; };
    s.large_work = [](const Request& req) { return req.path == "/large"; };
    s.admit = [](Request& req, Response&) {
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
  // The bytes the test holds, as other work would.
  std::unique_ptr<memory::Budget::Claim> Hold(uint64_t bytes) {
    auto claim = budget.Queue(bytes, nullptr);
    EXPECT_TRUE(claim->Granted());
    return claim;
  }
  // A client that has sent kLargeHead.
  std::unique_ptr<testing::RawClient> SendLarge() {
    auto client = std::make_unique<testing::RawClient>(running.Address());
    EXPECT_TRUE(client->Send(kLargeHead));
    return client;
  }
  // Waits until `done` holds, for at most 2 s.
  template <typename Fn>
  static bool Within2s(Fn done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }

  memory::Budget budget{
      memory::BudgetSettings{.limit = 100, .floor = 0, .resident = {}, .make_room = {}}};
  std::atomic<int> handled{0};
  Running running;
};

TEST(HttpAdmission, LargeWorkWaitsUnreadWithoutAWorkerAndHoldsUntilAnswered) {
  Admitting a;
  auto other = a.Hold(60);
  auto large = a.SendLarge();
  // Its body is not asked for while it waits, and the one worker serves others meanwhile.
  EXPECT_FALSE(large->Read(300ms));
  testing::RawClient small(a.running.Address());
  ASSERT_TRUE(small.Send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto health = small.Read(2s);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "GET /health q= body=0 host=h");
  EXPECT_EQ(a.handled.load(), 1);

  other.reset();  // it fits now: its body is asked for, read and handled
  auto go_on = large->Read(2s);
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(large->Send("0123456789"));
  auto answer = large->Read(2s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "POST /large q= body=10 host=h");
  EXPECT_TRUE(Admitting::Within2s([&] { return a.budget.Held() == 0; }));
  // A bodiless GET of large work waits and holds the same way.
  ASSERT_TRUE(large->Send("GET /large HTTP/1.1\r\nHost: h\r\nX-Memory: 100\r\n\r\n"));
  auto get = large->Read(2s);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "GET /large q= body=0 host=h");
}

TEST(HttpAdmission, TurnedAwayAtTheRequestsTimeLimit) {
  Admitting a(400ms);
  auto other = a.Hold(60);
  const auto start = std::chrono::steady_clock::now();
  auto large = a.SendLarge();
  auto answer = large->Read(3s);
  ASSERT_TRUE(answer);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->Header("Retry-After"), "10");
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_EQ(answer->body, R"({"error":"busy"})");
  EXPECT_TRUE(large->ClosedWithin(2s));
  EXPECT_EQ(a.handled.load(), 0);
  EXPECT_EQ(a.budget.Held(), 60u);
}

TEST(HttpAdmission, AClientThatHangsUpLosesItsPlace) {
  Admitting a;
  auto other = a.Hold(60);
  EXPECT_FALSE(a.SendLarge()->Read(200ms));  // and hangs up
  // 40 more fit beside the 60, but only once the one that asked first has left the queue.
  auto next = a.budget.Queue(40, nullptr);
  EXPECT_TRUE(Admitting::Within2s([&] { return next->Granted(); }));
  EXPECT_EQ(a.budget.Held(), 100u);
  EXPECT_EQ(a.handled.load(), 0);
}

// Work whose estimate is past what the budget could ever give: a body past the ordinary
// limit is not read, its handler sees it as past its limit and the connection closes;
// other such work (no body, or an ordinary one, large for the stored document) is turned
// away at once.
TEST(HttpAdmission, WorkThatCanNeverFitIsAnsweredAtOnce) {
  Admitting a;
  testing::RawClient body(a.running.Address());
  ASSERT_TRUE(
      body.Send("POST /large HTTP/1.1\r\nHost: h\r\nX-Memory: 101\r\nContent-Length: 10\r\n\r\n"));
  auto too_large = body.Read(2s);
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->body, "POST /large q= body=0 too-large host=h");
  EXPECT_TRUE(body.ClosedWithin(2s));
  for (const char* request :
       {"GET /large HTTP/1.1\r\nHost: h\r\nX-Memory: 101\r\n\r\n",
        "POST /large HTTP/1.1\r\nHost: h\r\nX-Memory: 101\r\nContent-Length: 3\r\n\r\nabc"}) {
    SCOPED_TRACE(request);
    testing::RawClient other(a.running.Address());
    ASSERT_TRUE(other.Send(request));
    auto busy = other.Read(2s);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_TRUE(other.ClosedWithin(2s));
  }
  EXPECT_EQ(a.handled.load(), 1);
}

}  // namespace
}  // namespace corvane::api
