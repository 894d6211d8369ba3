// The built daemon on loopback under clients, measured from outside through /proc: a
// dry-run daemon on a free port, large uploads sent while the answer is watched for, health
// probed throughout, and the process's resident set, peak and threads.
//
// The memory figures are those of the allocator the daemon ships with, glibc's, which the
// sanitizers replace: tests that measure them skip against a sanitizer build of the daemon,
// and `make test` runs them against a build without the sanitizers (CORVANE_DAEMON names
// it).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/corvane/child_daemon_test.h"
#include "testing/http_client.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kMiB = size_t{1} << 20;
// Read only by a daemon under AddressSanitizer: no leak report as it ends.
inline const char* const kAllocatorOptions = "ASAN_OPTIONS=detect_leaks=0";
inline constexpr std::string_view kNotGlibc =
    "the daemon runs under AddressSanitizer, whose allocator replaces glibc's; the memory "
    "tests run against a build without the sanitizers (CORVANE_DAEMON)";

// A field of /proc/<pid>/status as a number ("VmRSS" in kB, "Threads").
inline long ProcStatus(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return -1;
}

// Whether the process runs under AddressSanitizer: its runtime is mapped.
inline bool UnderAddressSanitizer(pid_t pid) {
  return testing::ReadAll("/proc/" + std::to_string(pid) + "/maps").find("/libasan.so") !=
         std::string::npos;
}

// Whether the program file links AddressSanitizer's runtime, for a test that must know before
// it starts the program.
inline bool LinksAddressSanitizer(const std::string& program) {
  return testing::ReadAll(program).find("libasan.so") != std::string::npos;
}

inline size_t RSSBytes(pid_t pid) { return static_cast<size_t>(ProcStatus(pid, "VmRSS")) * 1024; }
inline size_t PeakRSSBytes(pid_t pid) {
  return static_cast<size_t>(ProcStatus(pid, "VmHWM")) * 1024;
}
inline int Threads(pid_t pid) { return static_cast<int>(ProcStatus(pid, "Threads")); }

// Starts the peak figure (VmHWM) afresh from the current resident set.
inline void ResetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// Waits until `done` holds, checking every 50 ms; false when `limit` passed first.
template <typename Fn>
inline bool WaitUntil(std::chrono::milliseconds limit, Fn done) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One request whose body of `body_size` bytes (repeating `body`, or read from `body` when it
// is that long) is sent while the answer is watched for, as a client does that reads an
// early refusal; `chunked` frames it in chunks. The status, or 0 when none came; the
// answer's status line and headers go to `answer_head` when given.
inline int Upload(const std::string& address, const std::string& head, std::string_view body,
                  size_t body_size, bool chunked,
                  std::chrono::seconds limit = std::chrono::seconds(120),
                  std::string* answer_head = nullptr) {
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
        if (answer_head != nullptr) *answer_head = answer.substr(0, end);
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

inline std::string PostHead(std::string_view path, size_t length, bool chunked,
                            std::string_view authorization = "") {
  std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!authorization.empty()) head += "Authorization: " + std::string(authorization) + "\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n"
                  : "Content-Length: " + std::to_string(length) + "\r\n";
  return head + "Content-Type: application/json\r\n\r\n";
}

// A daemon in dry-run mode on a free port. A `launcher` runs it (child_daemon_test.h).
struct LoopbackRouter {
  explicit LoopbackRouter(const testing::TempDir& dir, std::vector<std::string> extra = {},
                          std::vector<std::string> env = {}, std::vector<std::string> launcher = {})
      : port(FreePort()), address("127.0.0.1:" + port) {
    std::vector<std::string> args{"-listen", address, "-data", dir.File("data/router.db")};
    args.insert(args.end(), extra.begin(), extra.end());
    env.emplace_back(kAllocatorOptions);
    daemon = std::make_unique<Daemon>(dir, args, env, std::move(launcher));
    EXPECT_TRUE(daemon->WaitForOutput("corvane listening")) << daemon->Out();
    // "listening" is logged just before the bind.
    EXPECT_TRUE(testing::RawClient(address, std::chrono::seconds(5)).Connected());
    sanitized = UnderAddressSanitizer(Pid());
  }
  ~LoopbackRouter() {
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(std::chrono::seconds(30)), 0);
  }
  [[nodiscard]] pid_t Pid() const { return daemon->Pid(); }

  // GET /v1/router/health on a new connection: its status, and how long it took.
  std::pair<int, Clock::duration> Health(std::string_view authorization = "") const {
    const auto start = Clock::now();
    testing::RawClient client(address, std::chrono::seconds(2));
    std::string request = "GET /v1/router/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!authorization.empty()) request += "Authorization: " + std::string(authorization) + "\r\n";
    client.Send(request + "Connection: close\r\n\r\n");
    auto res = client.Read(std::chrono::seconds(10));
    return {res ? res->status : 0, Clock::now() - start};
  }

  // The resident set and threads once the daemon is idle: its workers have ended.
  void Settle(size_t& rss, int& threads) const {
    int last = Threads(Pid());
    for (int stable = 0; stable < 30;) {  // 1.5 s without a thread ending
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  HealthProbe(const LoopbackRouter& r, std::string authorization)
      : worker_([this, &r, authorization] {
          do {
            const auto [status, took] = r.Health(authorization);
            {
              std::lock_guard lock(mu_);
              answers_.emplace_back(status, took);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

// Every probe answered 200 within `limit`.
inline void ExpectHealthy(const std::vector<std::pair<int, Clock::duration>>& answers,
                          Clock::duration limit = std::chrono::seconds(2)) {
  ASSERT_FALSE(answers.empty());
  for (const auto& [status, took] : answers) {
    EXPECT_EQ(status, 200);
    EXPECT_LT(took, limit);
  }
}

}  // namespace corvane::corvane
