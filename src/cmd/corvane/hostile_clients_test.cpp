// The built daemon under hostile clients on loopback, measured from outside through /proc:
// large bodies from callers the gate refuses, the memory and threads that large requests
// leave behind, endless chunk framing, and more idle connections than the daemon has
// descriptors.
//
// The memory tests measure the allocator the daemon ships with, glibc's, which the
// sanitizers replace: against a sanitizer build of the daemon they skip, and `make test`
// runs them against a build without the sanitizers (CORVANE_DAEMON names it).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "base/format.h"
#include "cmd/corvane/loopback_clients_test.h"
#include "config/codec.h"
#include "host/crypto/crypto.h"
#include "router/api/http_server.h"
#include "testing/http_client.h"
#include "testing/large_document.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

using namespace std::chrono_literals;

// A valid configuration document of at least `bytes`, compact: the large document with as
// many blocked domains as it takes.
std::string ConfigOfAtLeast(size_t bytes) {
  config::Config c = testing::LargeDocument();
  std::string text = config::EncodeCompact(c);
  std::vector<std::string> domains = c.dns.shield.managed_blocked_domains.ToStrings();
  const size_t per_domain = 30;
  if (text.size() < bytes) {
    for (size_t d = domains.size(), want = d + (bytes - text.size()) / per_domain + 1; d < want;
         ++d) {
      domains.push_back(base::Sprintf("more%d.tracker-example.org", d));
    }
    c.dns.shield.managed_blocked_domains = domains;
    text = config::EncodeCompact(c);
  } else {
    domains.resize(domains.size() - std::min(domains.size(), (text.size() - bytes) / per_domain));
    c.dns.shield.managed_blocked_domains = domains;
    text = config::EncodeCompact(c);
    while (text.size() < bytes) {
      domains.push_back(base::Sprintf("more%d.tracker-example.org", domains.size()));
      c.dns.shield.managed_blocked_domains = domains;
      text = config::EncodeCompact(c);
    }
  }
  return text;
}

TEST(HostileClients, BodiesOfCallersTheGateRefusesAreNotRead) {
  testing::TempDir dir;
  const std::string password_file = dir.File("pw");
  std::ofstream(password_file) << "hostile-pass-1";
  ::chmod(password_file.c_str(), 0600);
  LoopbackRouter r(dir, {"-auth-password-file", password_file}, {"VANTEL_ROUTER_AUTH_USER=admin"});
  if (r.sanitized) GTEST_SKIP() << kNotGlibc;
  const std::string basic =
      "Basic " + crypto::Base64Encode("admin:hostile-pass-1", crypto::Base64Form::kStandardPadded);
  ASSERT_EQ(r.Health(basic).first, 200);
  size_t idle = 0;
  int idle_threads = 0;
  r.Settle(idle, idle_threads);
  ResetPeak(r.Pid());

  // 50 callers without credentials, each declaring 60 MiB and sending what it can.
  const std::string filler(64 * 1024, '[');
  struct Target {
    const char* path;
    bool chunked;
  };
  const Target targets[] = {{"/v1/router/config/validate", false},
                            {"/v1/router/config/apply", true},
                            {"/v1/not-a-route", false},
                            {"/v1/router/snapshots", false},
                            {"/v1/router/config/restore", false}};
  HealthProbe probe(r, basic);
  std::vector<std::future<int>> uploads;
  for (int i = 0; i < 50; ++i) {
    const Target& t = targets[i % std::size(targets)];
    uploads.push_back(std::async(std::launch::async, [&r, &filler, t] {
      return Upload(r.address, PostHead(t.path, 60 * kMiB, t.chunked), filler, 60 * kMiB, t.chunked,
                    60s);
    }));
  }
  for (size_t i = 0; i < uploads.size(); ++i) {
    EXPECT_EQ(uploads[i].get(), 401) << targets[i % std::size(targets)].path;
  }
  ExpectHealthy(probe.Stop());
  const size_t peak = PeakRSSBytes(r.Pid());
  EXPECT_LE(peak, idle + 40 * kMiB) << "idle " << idle << ", peak " << peak;

  // An admitted caller's large configuration is still read and validated.
  const std::string doc = ConfigOfAtLeast(8 * kMiB);
  EXPECT_EQ(Upload(r.address, PostHead("/v1/router/config/validate", doc.size(), false, basic), doc,
                   doc.size(), false),
            200);
}

// Health is probed throughout, as a dashboard polls. What a large request took goes back
// once it is answered: within half a second, long before an idle worker ends (2 s), so that
// a worker that goes on serving does not keep it.
TEST(HostileClients, LargeRequestsLeaveNoMemoryOrThreadsBehind) {
  testing::TempDir dir;
  LoopbackRouter r(dir);
  if (r.sanitized) GTEST_SKIP() << kNotGlibc;
  ASSERT_EQ(r.Health().first, 200);
  size_t idle = 0;
  int idle_threads = 0;
  r.Settle(idle, idle_threads);
  const int bound = idle_threads + api::DefaultMaxWorkers();
  std::atomic<int> most_threads{0};
  std::atomic<bool> done{false};
  std::thread counter([&] {
    while (!done.load()) {
      most_threads = std::max(most_threads.load(), Threads(r.Pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  auto memory_returns = [&](const char* after, Clock::time_point answered) {
    SCOPED_TRACE(after);
    size_t rss = 0;
    const bool back = WaitUntil(10s, [&] { return (rss = RSSBytes(r.Pid())) <= idle + 64 * kMiB; });
    EXPECT_TRUE(back) << "idle " << idle << ", now " << rss;
    if (back) {
      EXPECT_LT(Clock::now() - answered, 500ms) << "the memory came back only as workers ended";
    }
  };
  auto threads_return = [&](const char* after) {
    SCOPED_TRACE(after);
    int threads = 0;
    EXPECT_TRUE(WaitUntil(10s, [&] { return (threads = Threads(r.Pid())) <= idle_threads; }))
        << "idle " << idle_threads << ", now " << threads;
  };

  auto probe = std::make_unique<HealthProbe>(r, "");
  const std::string invalid = "{\"networks\":" + std::string(60 * kMiB, '[');
  EXPECT_EQ(Upload(r.address, PostHead("/v1/router/config/validate", invalid.size(), false),
                   invalid, invalid.size(), false),
            400);
  memory_returns("one 60 MiB invalid body", Clock::now());
  ExpectHealthy(probe->Stop());
  threads_return("one 60 MiB invalid body");

  // The validates take every worker, and health waits its turn meanwhile; it is probed
  // again once they are answered.
  const std::string doc = ConfigOfAtLeast(21 * kMiB);
  std::vector<std::future<int>> validates;
  for (int i = 0; i < 16; ++i) {
    validates.push_back(std::async(std::launch::async, [&] {
      return Upload(r.address, PostHead("/v1/router/config/validate", doc.size(), false), doc,
                    doc.size(), false, 300s);
    }));
  }
  for (auto& v : validates) EXPECT_EQ(v.get(), 200);
  const auto answered = Clock::now();
  probe = std::make_unique<HealthProbe>(r, "");
  memory_returns("16 parallel validates of a large configuration", answered);
  ExpectHealthy(probe->Stop());
  threads_return("16 parallel validates of a large configuration");
  done = true;
  counter.join();
  EXPECT_LE(most_threads.load(), bound);
}

// What the start-up took for a large stored configuration (the store's decode of the record,
// the first looks and passes of the background tasks, on threads of their own) goes back
// within seconds of listening, with nothing asked of the daemon meanwhile; the peak stays a
// few times the document.
TEST(HostileClients, StartUpWithALargeStoredConfigurationSettles) {
  size_t idle = 0;
  {
    testing::TempDir dir;
    LoopbackRouter r(dir);
    if (r.sanitized) GTEST_SKIP() << kNotGlibc;
    int threads = 0;
    r.Settle(idle, threads);
  }
  // Stored as an operator stores it: planned, then applied with the plan's review token.
  testing::TempDir dir;
  {
    LoopbackRouter first(dir);
    const std::string doc = config::EncodeCompact(testing::LargeDocument());
    auto post = [&first](std::string_view path, const std::string& body) {
      testing::RawClient client(first.address, 2s);
      client.Send(PostHead(path, body.size(), false) + body);
      return client.Read(120s);
    };
    auto plan = post("/v1/router/config/plan", doc);
    ASSERT_TRUE(plan && plan->status == 200);
    const std::string key = "\"review_token\":\"";
    const size_t at = plan->body.find(key);
    ASSERT_NE(at, std::string::npos);
    const std::string token =
        plan->body.substr(at + key.size(), plan->body.find('"', at + key.size()) - at - key.size());
    auto applied = post("/v1/router/config/apply", "{\"config\":" + doc + ",\"review_token\":\"" +
                                                       token + "\",\"reason\":\"large\"}");
    ASSERT_TRUE(applied && applied->status == 200);
  }
  LoopbackRouter r(dir);
  size_t rss = 0;
  EXPECT_TRUE(WaitUntil(3s, [&] { return (rss = RSSBytes(r.Pid())) <= idle + 80 * kMiB; }))
      << "idle " << idle << ", now " << rss;
  const size_t peak = PeakRSSBytes(r.Pid());
  EXPECT_LE(peak, idle + 128 * kMiB) << "idle " << idle << ", peak " << peak;
  EXPECT_EQ(r.Health().first, 200);
}

// Sends `start`, then `filler` on and on (8 MiB at most, for 10 s at most) while it reads
// the answer: "<status>, closed" once the server has answered and closed, else what came.
std::string SendEndless(const std::string& address, const std::string& start, char filler) {
  testing::RawClient client(address);
  if (!client.Connected() || !client.Send(start)) return "not sent";
  const std::string piece(64 * 1024, filler);
  std::string answer;
  size_t sent = 0;
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    const bool more = sent < 8 * kMiB;
    pollfd p{client.fd(), static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 200) < 0) break;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char chunk[4096];
      const ssize_t n = ::recv(client.fd(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        return (answer.size() >= 12 ? answer.substr(9, 3) : std::string("none")) + ", closed";
      }
      answer.append(chunk, static_cast<size_t>(n));
    } else if (p.revents & POLLOUT) {
      const ssize_t n =
          ::send(client.fd(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // A server that has answered and closed refuses the rest; its answer may still wait.
      sent = n > 0 ? sent + static_cast<size_t>(n) : n < 0 && errno != EAGAIN ? 8 * kMiB : sent;
    }
  }
  return "open after " + std::to_string(sent) + " bytes: " + answer.substr(0, 12);
}

// The framing of a chunked body that never ends (a chunk-size line, a chunk extension, a
// trailer field), from ten connections of each at once: each is answered 400 and closed once
// it passes its bound, and the daemon holds nothing of what they sent, where each held all
// it had sent until the request's time ran out.
TEST(HostileClients, EndlessChunkFramingHoldsNothing) {
  testing::TempDir dir;
  LoopbackRouter r(dir);
  if (r.sanitized) GTEST_SKIP() << kNotGlibc;
  ASSERT_EQ(r.Health().first, 200);
  size_t idle = 0;
  int idle_threads = 0;
  r.Settle(idle, idle_threads);
  ResetPeak(r.Pid());
  const std::string head =
      "POST /v1/not-a-route HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::pair<std::string, char> kinds[] = {
      {"", '0'}, {"5;ext=", 'x'}, {"3\r\nabc\r\n0\r\nX-Trailer: ", 'y'}};
  std::vector<std::future<std::string>> clients;
  for (const auto& [start, filler] : kinds) {
    for (int i = 0; i < 10; ++i) {
      clients.push_back(std::async(std::launch::async, [&r, &head, &start, filler] {
        return SendEndless(r.address, head + start, filler);
      }));
    }
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i].get(), "400, closed") << kinds[i / 10].first;
  }
  const size_t peak = PeakRSSBytes(r.Pid());
  EXPECT_LE(peak, idle + 8 * kMiB) << "idle " << idle << ", peak " << peak;
}

TEST(HostileClients, MoreIdleConnectionsThanDescriptors) {
  // This process holds the clients' ends: 2,000 and some.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 2200) GTEST_SKIP() << "the hard descriptor limit is below 2,200";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  // The daemon starts with 512 of 1,024 descriptors and raises itself to 1,024.
  testing::TempDir dir;
  auto r =
      std::make_unique<LoopbackRouter>(dir, std::vector<std::string>{}, std::vector<std::string>{},
                               std::vector<std::string>{"/usr/bin/prlimit", "--nofile=512:1024"});
  std::ifstream limits("/proc/" + std::to_string(r->Pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  EXPECT_TRUE(line.find(" 1024                 1024 ") != std::string::npos) << line;

  // 2,000 connections that send nothing, then 100 health probes, each on a connection of
  // its own. The probes' figure is the 99th percentile; on a loaded machine a round may be
  // slowed by others' work, so the best of three rounds counts.
  const size_t cap = api::ConnectionCapForDescriptors(1024);
  Clock::duration best_p99 = Clock::duration::max();
  for (int round = 0; round < 3 && best_p99 >= 50ms; ++round) {
    std::vector<std::unique_ptr<testing::RawClient>> idle;
    for (int i = 0; i < 2000; ++i) {
      idle.push_back(std::make_unique<testing::RawClient>(r->address));
      ASSERT_TRUE(idle.back()->Connected()) << i;
    }
    // Those beyond the cap have made room for later ones and are closed.
    std::vector<pollfd> fds;
    for (const auto& c : idle) fds.push_back({c->fd(), POLLIN, 0});
    size_t closed = 0;
    EXPECT_TRUE(WaitUntil(10s, [&] {
      ::poll(fds.data(), fds.size(), 0);
      closed = static_cast<size_t>(
          std::count_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; }));
      return closed >= 2000 - cap;
    })) << closed;
    std::vector<Clock::duration> took;
    for (int i = 0; i < 100; ++i) {
      const auto [status, t] = r->Health();
      ASSERT_EQ(status, 200) << i;
      took.push_back(t);
    }
    std::sort(took.begin(), took.end());
    best_p99 = std::min(best_p99, took[98]);
  }
  EXPECT_LT(best_p99, 50ms) << "p99 of health";
  const std::string out = r->daemon->Out();
  size_t accept_records = 0;
  for (size_t at = out.find("Accept error"); at != std::string::npos;
       at = out.find("Accept error", at + 1)) {
    ++accept_records;
  }
  EXPECT_LE(accept_records, 3u) << out.substr(0, 2000);
}

}  // namespace
}  // namespace corvane::corvane
