// Room made for large work runs on the memory budget's own thread: the I/O thread that
// queued the work goes on serving every other connection while it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

// The make_room callback is held on a future while a second connection sends five requests, each
// of which must be answered; only then is the callback let go, and the large request must finish.
TEST(HttpRoom, OtherConnectionsAreAnsweredWhileRoomIsMade) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> rooms{0};
  std::atomic<uint64_t> resident{60};
  // Declared after the promise and the atomics its callbacks refer to, and before the server that
  // points to it, so destruction runs server, budget, then captured state.
  memory::Budget budget{memory::BudgetSettings{.limit = 100,
                                               .floor = 0,
                                               .resident = [&] { return resident.load(); },
                                               .make_room =
                                                   [&] {
                                                     // Counted before the wait, so the test can tell that
                                                     // the callback has begun while it is still held. The
                                                     // wait is bounded because a failed ASSERT returns
                                                     // without setting the promise.
                                                     ++rooms;
                                                     (void)released.wait_for(10s);
                                                     // The 50 bytes asked for now fit: 50 + 10 = 60,
                                                     // within 100.
                                                     resident = 10;
                                                   }}};
  HttpServerSettings settings;
  settings.io_threads = 1;  // every connection on the thread that queued the large work
  settings.max_workers = 2;
  settings.large_work = [](const Request& req) { return req.path == "/large"; };
  settings.admit = [](Request&, Response&) { return Admission{.memory = 50}; };
  settings.memory = &budget;
  Running running(Echo, settings);

  testing::RawClient large(running.Address());
  ASSERT_TRUE(large.Send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n"));  // 50 + 60 > 100
  // Up to 5 s for the callback to start; requests sent earlier could be answered before any room
  // was being made and would prove nothing.
  for (int i = 0; i < 500 && rooms.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rooms.load(), 1);
  testing::RawClient other(running.Address());
  for (int i = 0; i < 5; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(other.Send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto answer = other.Read(5s);
    ASSERT_TRUE(answer) << "not answered while room was made";
    EXPECT_EQ(answer->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  }
  EXPECT_EQ(rooms.load(), 1);
  release.set_value();
  auto answer = large.Read(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "GET /large q= body=0 host=h");
}

}  // namespace
}  // namespace corvane::api
