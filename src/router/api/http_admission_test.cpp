// Large work waits for the memory budget on its connection's I/O thread, its body unread.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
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
// X-Memory header names, within a budget of 100 bytes that the test holds part of. One with
// X-Per-Byte takes that many bytes per byte of its body, which is first taken to be 4
// bytes; one with X-Answer is answered with that many bytes.
struct Admitting {
  explicit Admitting(std::chrono::milliseconds read_timeout = 5s, uint64_t resident = 0)
      : budget(memory::BudgetSettings{
            .limit = 100,
            .floor = 0,
            .resident =
                resident > 0 ? std::function<uint64_t()>([resident] { return resident; }) : nullptr,
            .make_room = {}}),
        running(
            [this](Request& req, Response& res) {
              ++handled;
              held_while_handled = budget.Held();
              Echo(req, res);
              if (req.headers.Has("X-Answer")) {
                res.body.assign(std::stoull(std::string(req.headers.Get("X-Answer"))), 'a');
              }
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
      if (req.headers.Has("X-Per-Byte")) {
        const uint64_t per_byte = std::stoull(std::string(req.headers.Get("X-Per-Byte")));
        return Admission{.memory = 4 * per_byte,
                         .body_assumed = 4,
                         .memory_for_body = [per_byte](uint64_t body) { return per_byte * body; }};
      }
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

  memory::Budget budget;
  std::atomic<int> handled{0};
  std::atomic<uint64_t> held_while_handled{0};
  Running running;
};

// A chunked body of `body` bytes in one chunk: a claim that follows it grows in one step.
std::string Chunked(size_t body) {
  std::array<char, 16> size{};
  const auto end = std::to_chars(size.data(), size.data() + size.size(), body, 16).ptr;
  return std::string(size.data(), end) + "\r\n" + std::string(body, 'c') + "\r\n0\r\n\r\n";
}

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

// The work's claim goes when its handler returns: an answer that waits for a slow client,
// and the body a refused client goes on sending, hold none of it.
TEST(HttpAdmission, TheClaimEndsWithTheWork) {
  Admitting a;
  // 32 MiB of answer, more than the sockets hold, which the client does not read yet.
  testing::RawClient slow(a.running.Address());
  ASSERT_TRUE(
      slow.Send("POST /large HTTP/1.1\r\nHost: h\r\nX-Memory: 50\r\nX-Answer: 33554432\r\n"
                "Content-Length: 3\r\n\r\nabc"));
  EXPECT_TRUE(Admitting::Within2s([&] { return a.handled.load() == 1; }));
  EXPECT_EQ(a.held_while_handled.load(), 50u);
  EXPECT_TRUE(Admitting::Within2s([&] { return a.budget.Held() == 0; }));
  auto answer = slow.Read(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body.size(), size_t{32} << 20);

  // A chunked body past the route's limit of 1000 is answered as too large while its client
  // still sends; the drain that follows holds nothing.
  testing::RawClient trickling(a.running.Address());
  ASSERT_TRUE(trickling.Send(
      "POST /large HTTP/1.1\r\nHost: h\r\nX-Memory: 50\r\nTransfer-Encoding: chunked\r\n\r\n"
      "7d0\r\n" +
      std::string(2000, 'c') + "\r\n"));
  auto refused = trickling.Read(2s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, "POST /large q= body=0 too-large host=h");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(trickling.Send("10\r\n" + std::string(16, 'c') + "\r\n"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(a.budget.Held(), 0u) << i;
  }
}

// A chunked body's claim follows the bytes read: past the body it assumed it is claimed
// again, and the work runs holding what its whole body asks for; a body whose claim could
// never fit is answered as too large, its work not run.
TEST(HttpAdmission, AChunkedBodysClaimFollowsTheBytesRead) {
  struct Case {
    const char* name;
    size_t body;
    uint64_t held_by_others;
    const char* want_body;
    uint64_t want_held_while_handled;
  };
  const Case cases[] = {
      {"grows from 4 to 10 bytes", 10, 0, "POST /large q= body=10 host=h", 50},
      {"grows past what could ever fit", 30, 0, "POST /large q= body=0 too-large host=h", 0},
      {"grows beside other work", 8, 40, "POST /large q= body=8 host=h", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Admitting a;
    std::unique_ptr<memory::Budget::Claim> other;
    if (c.held_by_others > 0) other = a.Hold(c.held_by_others);
    testing::RawClient client(a.running.Address());
    ASSERT_TRUE(client.Send(
        "POST /large HTTP/1.1\r\nHost: h\r\nX-Per-Byte: 5\r\nTransfer-Encoding: chunked\r\n\r\n" +
        Chunked(c.body)));
    auto answer = client.Read(2s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, c.want_body);
    EXPECT_EQ(a.held_while_handled.load(), c.want_held_while_handled);
    EXPECT_TRUE(Admitting::Within2s([&] { return a.budget.Held() == c.held_by_others; }));
  }
}

// A chunked body that grows past what fits beside other work is turned away after a moment
// rather than wait holding memory, as other growing bodies may; when all that is held is its
// own, nothing would free memory for it, and it is turned away at once.
TEST(HttpAdmission, AChunkedBodyThatOutgrowsTheRoomIsTurnedAway) {
  // 4 bytes assumed (20) fit beside the 60; 10 bytes (50) do not.
  const std::string request =
      "POST /large HTTP/1.1\r\nHost: h\r\nX-Per-Byte: 5\r\nTransfer-Encoding: chunked\r\n\r\n" +
      Chunked(10);
  {
    Admitting a;
    auto other = a.Hold(60);
    testing::RawClient client(a.running.Address());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(request));
    auto busy = client.Read(4s);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // not the 5 s of its read limit
    EXPECT_EQ(a.handled.load(), 0);
    EXPECT_TRUE(Admitting::Within2s([&] { return a.budget.Held() == 60; }));
  }
  // The daemon holds 30 at rest: 4 bytes assumed (24) fit, 15 (90) do not.
  Admitting alone(5s, 30);
  testing::RawClient big(alone.running.Address());
  ASSERT_TRUE(big.Send(
      "POST /large HTTP/1.1\r\nHost: h\r\nX-Per-Byte: 6\r\nTransfer-Encoding: chunked\r\n\r\n" +
      Chunked(15)));
  auto busy = big.Read(2s);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(alone.handled.load(), 0);
  EXPECT_TRUE(Admitting::Within2s([&] { return alone.budget.Held() == 0; }));
}

}  // namespace
}  // namespace corvane::api
