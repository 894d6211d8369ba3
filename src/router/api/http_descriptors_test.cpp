// A connection's descriptor, served on at once and handed to the reactor only when it has to
// wait, is closed however the connection ends; accepts are taken in turns, a burst whole,
// and the connections taken are begun a host at a time, and by more than one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

// Each client reads its answer, the path it asked for: `prefix` and its index.
void EachReadsItsPath(std::vector<std::unique_ptr<testing::RawClient>>& clients,
                      std::string_view prefix) {
  for (size_t i = 0; i < clients.size(); ++i) {
    auto res = clients[i]->Read(5s);
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->body, std::string(prefix) + std::to_string(i));
  }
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
  EachReadsItsPath(burst, "/b");
  std::this_thread::sleep_for(100ms);
  testing::RawClient after(running.Address());
  ASSERT_TRUE(after.Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto res = after.Read(2s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "/after");
}

// A server of one I/O thread whose inline handler answers every request, holding the thread
// while it answers one of the paths `holds` names until that path is released, and records
// the order of the paths it saw.
class HeldServer {
 public:
  explicit HeldServer(const std::vector<std::string>& holds) {
    for (const std::string& path : holds) gates_[path].released = gates_[path].release.get_future();
    HttpServerSettings settings;
    settings.io_threads = 1;
    settings.inline_handler = [this](Request& req, Response& res) {
      if (auto gate = gates_.find(req.path); gate != gates_.end()) {
        gate->second.entered.set_value();
        gate->second.released.wait();
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req.path);
      }
      res.body = req.path;
      return Dispatch::kAnswered;
    };
    running_ = std::make_unique<Running>(BigOrPath, settings);
  }
  ~HeldServer() {
    for (auto& [path, gate] : gates_) Release(path);
  }
  Running& running() { return *running_; }
  // Waits until the I/O thread holds on `path`.
  void Entered(const std::string& path) { gates_[path].entered.get_future().wait(); }
  void Release(const std::string& path) {
    Gate& gate = gates_[path];
    if (!gate.done) gate.release.set_value();
    gate.done = true;
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  struct Gate {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released;
    bool done = false;
  };
  std::map<std::string, Gate> gates_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::unique_ptr<Running> running_;
};

std::string Get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

// Keep-alive connections that wait together, as a client's pool opened at once does, are
// begun by more than one I/O thread when the others wait for connections: the one thread
// that takes them would otherwise serve them all for their whole life. Both threads are held
// while the pool queues up; each of its answers then holds its thread a while, so that the
// thread that took them cannot begin the rest before the other comes for them.
TEST(HttpConnections, ConnectionsWaitingTogetherAreBegunByMoreThanOneThread) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::map<std::string, std::promise<void>> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future();
  for (const char* path : {"/h1", "/h2"}) entered[path];
  HttpServerSettings settings;
  settings.io_threads = 2;
  settings.inline_handler = [&](Request& req, Response& res) {
    if (auto e = entered.find(req.path); e != entered.end()) {
      e->second.set_value();
      released.wait();
    } else {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    if (req.path.starts_with("/p")) std::this_thread::sleep_for(20ms);
    res.body = req.path;
    return Dispatch::kAnswered;
  };
  Running running(BigOrPath, settings);
  // The second is taken by the thread the first does not hold.
  std::vector<std::unique_ptr<testing::RawClient>> holders;
  for (const char* path : {"/h1", "/h2"}) {
    holders.push_back(std::make_unique<testing::RawClient>(running.Address()));
    ASSERT_TRUE(holders.back()->Send(Get(path)));
    ASSERT_EQ(entered.at(path).get_future().wait_for(5s), std::future_status::ready) << path;
  }
  constexpr int kPool = 8;
  std::vector<std::unique_ptr<testing::RawClient>> pool;
  for (int i = 0; i < kPool; ++i) {
    pool.push_back(std::make_unique<testing::RawClient>(running.Address()));
    ASSERT_TRUE(pool.back()->Send(Get("/p" + std::to_string(i)))) << i;
  }
  release.set_value();
  EachReadsItsPath(pool, "/p");
  std::lock_guard lock(mu);
  EXPECT_EQ(threads.size(), 2u);
}

// Connections that queued up while the server was busy are begun a host's at a time: one
// from another host is served within the next turns, not behind all of one host's.
TEST(HttpConnections, AnotherHostIsServedAheadOfOneHostsQueue) {
  HeldServer held({"/hold"});
  const std::string address = held.running().Address();
  testing::RawClient holder(address);
  ASSERT_TRUE(holder.Send(Get("/hold")));
  held.Entered("/hold");
  // The one I/O thread is held: these wait in the listener's queue, the other host's last.
  constexpr int kQueued = 120;
  std::vector<std::unique_ptr<testing::RawClient>> queued;
  for (int i = 0; i < kQueued; ++i) {
    queued.push_back(std::make_unique<testing::RawClient>(address));
    ASSERT_TRUE(queued.back()->Send(Get("/q" + std::to_string(i))));
  }
  testing::RawClient other(address, 0ms, "127.0.0.2");
  ASSERT_TRUE(other.Connected());
  ASSERT_TRUE(other.Send(Get("/other")));
  held.Release("/hold");
  auto res = other.Read(5s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "/other");
  EachReadsItsPath(queued, "/q");
  const std::vector<std::string> seen = held.Seen();
  ASSERT_EQ(seen.size(), kQueued + 2u);
  const auto at = std::find(seen.begin(), seen.end(), "/other") - seen.begin();
  EXPECT_LT(at, 30) << "served after " << at - 1 << " of the other host's";
  // One host's own are served in the order they came.
  std::vector<std::string> ones;
  for (const std::string& path : seen) {
    if (path.starts_with("/q")) ones.push_back(path);
  }
  for (int i = 0; i < kQueued; ++i) EXPECT_EQ(ones[i], "/q" + std::to_string(i));
}

// Connections taken off the listener and not yet begun when the server ends: a graceful
// shutdown still answers each (and closes it), an abrupt close closes each unanswered; either
// way every descriptor is given back.
TEST(HttpConnections, ConnectionsNotYetBegunAreAnsweredByAShutdownAndClosedByAClose) {
  for (const bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "shutdown" : "close");
    const size_t idle = OpenDescriptors();
    {
      HeldServer held({"/first", "/second"});
      const std::string address = held.running().Address();
      testing::RawClient first(address);
      ASSERT_TRUE(first.Send(Get("/first")));
      held.Entered("/first");
      // Queued behind the held thread; once it is let go, it takes them all and holds again
      // on the first of them, the rest waiting to be begun.
      testing::RawClient second(address);
      ASSERT_TRUE(second.Send(Get("/second")));
      constexpr int kQueued = 40;
      std::vector<std::unique_ptr<testing::RawClient>> queued;
      for (int i = 0; i < kQueued; ++i) {
        queued.push_back(std::make_unique<testing::RawClient>(address));
        ASSERT_TRUE(queued.back()->Send(Get("/q" + std::to_string(i))));
      }
      held.Release("/first");
      held.Entered("/second");
      std::future<base::Status> shutdown;
      if (graceful) {
        shutdown = std::async(std::launch::async, [&held] {
          return held.running().server().Shutdown(base::Context::Background().WithTimeout(5s));
        });
        // Serve returns once the shutdown has begun.
        ASSERT_EQ(held.running().serving().wait_for(5s), std::future_status::ready);
      } else {
        held.running().server().Close();
      }
      held.Release("/second");
      int answered = 0;
      for (int i = 0; i < kQueued; ++i) {
        auto r = queued[i]->Read(5s);
        if (r) {
          ++answered;
          EXPECT_EQ(r->body, "/q" + std::to_string(i));
          EXPECT_EQ(r->Header("Connection"), "close");
        }
        EXPECT_TRUE(queued[i]->ClosedWithin(2s)) << i;
      }
      if (graceful) {
        EXPECT_EQ(answered, kQueued);
        EXPECT_TRUE(shutdown.get());
      } else {
        // The ones begun in the turn that held stay begun; every other one goes unanswered.
        EXPECT_LT(answered, 8);
      }
    }
    EXPECT_EQ(OpenDescriptors(), idle);
  }
}

}  // namespace
}  // namespace corvane::api
