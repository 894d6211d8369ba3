// A connection's descriptor, served on at once and handed to the reactor only when it has to
// wait, is closed however the connection ends; accepts are taken in turns, a burst whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "router/api/http_server.h"
#include "router/api/http_server_fixture_test.h"
#include "testing/http_client.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// An answer larger than the sockets' buffers, whose write has to wait for its reader.
const std::string& BigAnswer() {
  static const std::string text = [] {
    std::string t(4 << 20, '\0');
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char>('a' + i % 23);
    return t;
  }();
  return text;
}

void BigOrPath(Request& req, Response& res) {
  res.body = req.path == "/big" ? BigAnswer() : req.path;
}

// The client reads `want` as its answer, and the server closes the connection after it.
void AnsweredAndClosed(testing::RawClient& c, const std::string& want) {
  auto res = c.Read(5s);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body == want) << res->body.size();
  EXPECT_TRUE(c.ClosedWithin(2s));
}

// Whatever ends a connection (its answer, its client, a timeout, on the descriptor or in the
// reactor), its client reads all it was answered and the descriptor is given back.
TEST(HttpConnections, EveryDescriptorIsGivenBackWhateverEndsTheConnection) {
  HttpServerSettings settings;
  settings.io_threads = 2;
  settings.idle_timeout = 200ms;
  settings.read_header_timeout = 300ms;
  Running running(BigOrPath, settings);
  {
    testing::RawClient warm(running.Address());
    ASSERT_TRUE(warm.Send("GET /warm HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(warm.Read(2s));
    ASSERT_TRUE(warm.ClosedWithin(2s));
  }
  const size_t idle = OpenDescriptors();

  struct Case {
    const char* name;
    std::function<void(testing::RawClient&)> run;
  };
  const Case cases[] = {
      {"answered whole and closed",
       [](testing::RawClient& c) {
         ASSERT_TRUE(c.Send("GET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
         AnsweredAndClosed(c, "/small");
       }},
      {"HTTP/1.0, closed after its answer",
       [](testing::RawClient& c) {
         ASSERT_TRUE(c.Send("GET /old HTTP/1.0\r\n\r\n"));
         AnsweredAndClosed(c, "/old");
       }},
      // The server's write waits for the reader; the close after it loses nothing.
      {"a large answer read late, then closed",
       [](testing::RawClient& c) {
         ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
         std::this_thread::sleep_for(100ms);
         AnsweredAndClosed(c, BigAnswer());
       }},
      // The read waits for the rest of the head; the kept-alive connection ends idle.
      {"a request in pieces, then idle",
       [](testing::RawClient& c) {
         ASSERT_TRUE(c.Send("GET /pieces HTTP/1.1\r\n"));
         std::this_thread::sleep_for(50ms);
         ASSERT_TRUE(c.Send("Host: h\r\n\r\n"));
         AnsweredAndClosed(c, "/pieces");
       }},
      {"a head never finished",
       [](testing::RawClient& c) {
         ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n"));
         EXPECT_TRUE(c.ClosedWithin(2s));
       }},
      {"gone before its request", [](testing::RawClient&) {}},
      {"gone before its answer was read",
       [](testing::RawClient& c) {
         ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
         std::this_thread::sleep_for(50ms);
       }},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      testing::RawClient client(running.Address());
      ASSERT_TRUE(client.Connected());
      c.run(client);
    }
  }
  size_t open = OpenDescriptors();
  for (int i = 0; i < 200 && open != idle; ++i) {
    std::this_thread::sleep_for(10ms);
    open = OpenDescriptors();
  }
  EXPECT_EQ(open, idle);
}

// One I/O thread takes a burst of connections, more than it takes at a turn, and answers
// every one; a connection kept alive from before it goes on being served, and one that comes
// after it is taken once the thread waits for connections again.
TEST(HttpConnections, OneThreadTakesABurstWholeAndTheConnectionsAfterIt) {
  HttpServerSettings settings;
  settings.io_threads = 1;
  Running running(BigOrPath, settings);
  testing::RawClient kept(running.Address());
  ASSERT_TRUE(kept.Send("GET /before HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(kept.Read(2s));

  constexpr int kBurst = 60;
  std::vector<std::unique_ptr<testing::RawClient>> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back(std::make_unique<testing::RawClient>(running.Address()));
    ASSERT_TRUE(burst.back()->Connected()) << i;
  }
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(burst[i]->Send("GET /b" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  ASSERT_TRUE(kept.Send("GET /during HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto during = kept.Read(2s);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->body, "/during");
  for (int i = 0; i < kBurst; ++i) {
    auto res = burst[i]->Read(2s);
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->body, "/b" + std::to_string(i));
  }
  std::this_thread::sleep_for(100ms);
  testing::RawClient after(running.Address());
  ASSERT_TRUE(after.Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto res = after.Read(2s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "/after");
}

}  // namespace
}  // namespace corvane::api
