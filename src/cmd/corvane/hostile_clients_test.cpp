// The built daemon under hostile clients on loopback, measured from outside through /proc:
// large bodies from callers the gate refuses, the memory and threads that large requests
// leave behind, and more idle connections than the daemon has descriptors.
//
// The memory tests measure the allocator the daemon ships with, glibc's, which the
// sanitizers replace: against a sanitizer build of the daemon they skip, and `make test`
// runs them against a build without the sanitizers (CORVANE_DAEMON names it).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <future>
#include <thread>

#include "base/format.h"
#include "cmd/corvane/child_daemon_test.h"
#include "router/api/http_server.h"
#include "router/authn/crypto.h"
#include "router/config/codec.h"
#include "testing/http_client.h"
#include "testing/large_document.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = size_t{1} << 20;
// Read only by a daemon under AddressSanitizer: no leak report as it ends.
const char* kAllocatorOptions = "ASAN_OPTIONS=detect_leaks=0";
constexpr std::string_view kNotGlibc =
    "the daemon runs under AddressSanitizer, whose allocator replaces glibc's; the memory "
    "tests run against a build without the sanitizers (CORVANE_DAEMON)";

// A field of /proc/<pid>/status as a number ("VmRSS" in kB, "Threads").
long ProcStatus(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return -1;
}

// Whether the process runs under AddressSanitizer: its runtime is mapped.
bool UnderAddressSanitizer(pid_t pid) {
  return testing::ReadAll("/proc/" + std::to_string(pid) + "/maps").find("/libasan.so") !=
         std::string::npos;
}

size_t RSSBytes(pid_t pid) { return static_cast<size_t>(ProcStatus(pid, "VmRSS")) * 1024; }
size_t PeakRSSBytes(pid_t pid) { return static_cast<size_t>(ProcStatus(pid, "VmHWM")) * 1024; }
int Threads(pid_t pid) { return static_cast<int>(ProcStatus(pid, "Threads")); }

// Starts the peak figure (VmHWM) afresh from the current resident set.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Waits until `done` holds, checking every 50 ms; false when `limit` passed first.
template <typename Fn>
bool WaitUntil(std::chrono::milliseconds limit, Fn done) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One request whose body of `body_size` bytes (repeating `body`, or read from `body` when it
// is that long) is sent while the answer is watched for, as a client does that reads an
// early refusal; `chunked` frames it in chunks. The status, or 0 when none came.
int Upload(const std::string& address, const std::string& head, std::string_view body,
           size_t body_size, bool chunked, std::chrono::seconds limit = 120s) {
  testing::RawClient client(address);
  if (!client.Connected() || !client.Send(head)) return 0;
  const int fd = client.fd();
  std::string pending;  // framing and body bytes not yet sent
  size_t produced = 0;
  bool finished = false;
  bool refused = false;
  std::string answer;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pending.empty() && !finished) {
      const size_t n = std::min<size_t>(64 * 1024, body_size - produced);
      std::string_view piece = body.size() >= body_size ? body.substr(produced, n)
                                                        : body.substr(0, std::min(n, body.size()));
      if (chunked && n > 0) {
        char size[24];
        pending.assign(size, std::to_chars(size, size + sizeof size, piece.size(), 16).ptr);
        pending += "\r\n";
      }
      pending.append(piece);
      if (chunked && n > 0) pending += "\r\n";
      produced += piece.size();
      if (produced >= body_size) {
        if (chunked) pending += "0\r\n\r\n";
        finished = true;
      }
    }
    pollfd p{fd, static_cast<short>(POLLIN | (pending.empty() || refused ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 200) < 0) return 0;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char chunk[16384];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      answer.append(chunk, static_cast<size_t>(n));
      const size_t end = answer.find("\r\n\r\n");
      if (end != std::string::npos && answer.starts_with("HTTP/1.1 ") &&
          !answer.starts_with("HTTP/1.1 100")) {
        return std::atoi(answer.c_str() + 9);
      }
      if (end != std::string::npos && answer.starts_with("HTTP/1.1 100")) answer.erase(0, end + 4);
    }
    if ((p.revents & POLLOUT) && !pending.empty() && !refused) {
      // A server that has answered and stopped reading refuses the rest; its answer may
      // still wait to be read.
      const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      refused = n < 0 && errno != EAGAIN;
      if (n > 0) pending.erase(0, static_cast<size_t>(n));
    }
  }
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

std::string PostHead(std::string_view path, size_t length, bool chunked,
                     std::string_view authorization = "") {
  std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!authorization.empty()) head += "Authorization: " + std::string(authorization) + "\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n"
                  : "Content-Length: " + std::to_string(length) + "\r\n";
  return head + "Content-Type: application/json\r\n\r\n";
}

// A valid configuration document of at least `bytes`, compact: the large document with as
// many blocked domains as it takes.
std::string ConfigOfAtLeast(size_t bytes) {
  config::Config c = testing::LargeDocument();
  std::string text = config::EncodeCompact(c);
  auto& domains = c.dns.shield.managed_blocked_domains;
  const size_t per_domain = 30;
  if (text.size() < bytes) {
    for (size_t d = domains.size(), want = d + (bytes - text.size()) / per_domain + 1; d < want;
         ++d) {
      domains.push_back(base::Sprintf("more%d.tracker-example.org", d));
    }
    text = config::EncodeCompact(c);
  } else {
    domains.resize(domains.size() - std::min(domains.size(), (text.size() - bytes) / per_domain));
    text = config::EncodeCompact(c);
    while (text.size() < bytes) {
      domains.push_back(base::Sprintf("more%d.tracker-example.org", domains.size()));
      text = config::EncodeCompact(c);
    }
  }
  return text;
}

// A daemon in dry-run mode on a free port.
struct Router {
  explicit Router(const testing::TempDir& dir, std::vector<std::string> extra = {},
                  std::vector<std::string> env = {}, std::vector<std::string> launcher = {})
      : port(FreePort()), address("127.0.0.1:" + port) {
    std::vector<std::string> args{"-listen", address, "-data", dir.File("data/router.db")};
    args.insert(args.end(), extra.begin(), extra.end());
    env.emplace_back(kAllocatorOptions);
    daemon = std::make_unique<Daemon>(dir, args, env, std::move(launcher));
    EXPECT_TRUE(daemon->WaitForOutput("corvane listening")) << daemon->Out();
    // "listening" is logged just before the bind.
    EXPECT_TRUE(testing::RawClient(address, 5s).Connected());
    sanitized = UnderAddressSanitizer(Pid());
  }
  ~Router() {
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(30s), 0);
  }
  [[nodiscard]] pid_t Pid() const { return daemon->Pid(); }

  // GET /v1/router/health on a new connection: its status, and how long it took.
  std::pair<int, Clock::duration> Health(std::string_view authorization = "") const {
    const auto start = Clock::now();
    testing::RawClient client(address, 2s);
    std::string request = "GET /v1/router/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!authorization.empty()) request += "Authorization: " + std::string(authorization) + "\r\n";
    client.Send(request + "Connection: close\r\n\r\n");
    auto res = client.Read(10s);
    return {res ? res->status : 0, Clock::now() - start};
  }

  // The resident set and threads once the daemon is idle: its workers have ended.
  void Settle(size_t& rss, int& threads) const {
    int last = Threads(Pid());
    for (int stable = 0; stable < 30;) {  // 1.5 s without a thread ending
      std::this_thread::sleep_for(50ms);
      const int now = Threads(Pid());
      stable = now == last ? stable + 1 : 0;
      last = now;
    }
    rss = RSSBytes(Pid());
    threads = last;
  }

  std::string port;
  std::string address;
  std::unique_ptr<Daemon> daemon;
  bool sanitized = false;
};

// Probes health every 50 ms until stopped, at least once; every answer is kept.
class HealthProbe {
 public:
  HealthProbe(const Router& r, std::string authorization)
      : worker_([this, &r, authorization] {
          do {
            const auto [status, took] = r.Health(authorization);
            {
              std::lock_guard lock(mu_);
              answers_.emplace_back(status, took);
            }
            std::this_thread::sleep_for(50ms);
          } while (!stop_.load());
        }) {}
  ~HealthProbe() { Stop(); }
  std::vector<std::pair<int, Clock::duration>> Stop() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    std::lock_guard lock(mu_);
    return answers_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<int, Clock::duration>> answers_;
  std::thread worker_;
};

void ExpectHealthy(const std::vector<std::pair<int, Clock::duration>>& answers) {
  ASSERT_FALSE(answers.empty());
  for (const auto& [status, took] : answers) {
    EXPECT_EQ(status, 200);
    EXPECT_LT(took, 2s);
  }
}

TEST(HostileClients, BodiesOfCallersTheGateRefusesAreNotRead) {
  testing::TempDir dir;
  const std::string password_file = dir.File("pw");
  std::ofstream(password_file) << "hostile-pass-1";
  ::chmod(password_file.c_str(), 0600);
  Router r(dir, {"-auth-password-file", password_file}, {"VANTEL_ROUTER_AUTH_USER=admin"});
  if (r.sanitized) GTEST_SKIP() << kNotGlibc;
  const std::string basic =
      "Basic " + authn::Base64Encode("admin:hostile-pass-1", authn::Base64Form::kStandardPadded);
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
  Router r(dir);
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
    Router r(dir);
    if (r.sanitized) GTEST_SKIP() << kNotGlibc;
    int threads = 0;
    r.Settle(idle, threads);
  }
  // Stored as an operator stores it: planned, then applied with the plan's review token.
  testing::TempDir dir;
  {
    Router first(dir);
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
  Router r(dir);
  size_t rss = 0;
  EXPECT_TRUE(WaitUntil(3s, [&] { return (rss = RSSBytes(r.Pid())) <= idle + 80 * kMiB; }))
      << "idle " << idle << ", now " << rss;
  const size_t peak = PeakRSSBytes(r.Pid());
  EXPECT_LE(peak, idle + 128 * kMiB) << "idle " << idle << ", peak " << peak;
  EXPECT_EQ(r.Health().first, 200);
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
      std::make_unique<Router>(dir, std::vector<std::string>{}, std::vector<std::string>{},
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
