// Not a benchmark: the clients of scripts/http-hostile-bench, on loopback, each printing one
// summary line.
//   http_clients operator ADDR SECONDS [FROM] a fresh connection every 100 ms asking for
//                                             health, from the loopback address FROM if given
//                                             (another host than the load's): sent, answered,
//                                             lost, p50, p99, slowest and when it was sent
//   http_clients burst ADDR CONNECTIONS       that many connections at once, each asking for
//                                             health: answered, failed, the time for all
//   http_clients framing ADDR KIND CONNECTIONS  endless framing (KIND: line, extension or
//                                             trailer) from that many connections at once,
//                                             each sending at most 64 MiB for 10 s: the
//                                             statuses, how many were closed, and the slowest
//                                             close after the bound (16 KiB) was passed
//   http_clients http10 ADDR                  an HTTP/1.0 keep-alive POST with a chunked body,
//                                             then with a length, each with a pipelined GET:
//                                             the answers and whether the connection closed
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Probes an HTTP server over raw IPv4 sockets, so that requests can be timed, left unfinished or
// pipelined at will. main picks one mode from the first argument, parses the address once and
// returns that mode's exit status. Operator and Burst judge success by WholeOK, while Framing and
// HTTP10 report the statuses or the number of answers that came back. Operator and Framing run a
// thread per connection, gather results under a mutex and join before printing; Burst drives all
// its sockets from one poll loop.
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

sockaddr_in Address(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port =
      htons(static_cast<uint16_t>(std::atoi(std::string(addr.substr(colon + 1)).c_str())));
  inet_pton(AF_INET, std::string(addr.substr(0, colon)).c_str(), &sa.sin_addr);
  return sa;
}

// The address the operator's connections come from, when it is not the default.
std::optional<sockaddr_in> operator_from;

// Returns a descriptor that the caller must close, or -1 with nothing left open.
int Connect(const sockaddr_in& sa, bool nonblocking, const sockaddr_in* from = nullptr) {
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  // Binding must come before connecting to fix the source address. The port in `from` is 0, so the
  // kernel picks a free one for each connection.
  if (from != nullptr && ::bind(fd, reinterpret_cast<const sockaddr*>(from), sizeof *from) != 0) {
    ::close(fd);
    return -1;
  }
  // A nonblocking connect normally reports EINPROGRESS, which counts as success here; a later
  // refusal shows up when the caller polls or sends.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

constexpr std::string_view kHealth =
    "GET /v1/router/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Whether `answer` holds a whole 200 answer with a Content-Length body.
bool WholeOK(const std::string& answer) {
  // The body starts 4 bytes after this position, past the blank line. With the position at 100 and
  // a length of 20, the answer is whole from 124 bytes on.
  const size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos || !answer.starts_with("HTTP/1.1 200")) return false;
  const size_t at = answer.find("Content-Length: ");
  // A match beyond the header end lies in the body and does not count.
  if (at == std::string::npos || at > end) return false;
  // Skips the 16 characters of "Content-Length: " to reach the digits.
  return answer.size() >= end + 4 + std::strtoul(answer.c_str() + at + 16, nullptr, 10);
}

// One health request on a new connection: its time, or a negative one when it got no whole
// 200 within 10 s.
double OneHealth(const sockaddr_in& sa) {
  const auto start = Clock::now();
  const int fd = Connect(sa, false, operator_from ? &*operator_from : nullptr);
  if (fd < 0) return -1;
  // The limit applies to each recv separately; when it expires, recv returns -1 and the loop ends
  // with whatever has arrived.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  if (::send(fd, kHealth.data(), kHealth.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(kHealth.size())) {
    char buf[4096];
    while (!WholeOK(answer)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // The loop also ends on a close, an error or a timeout, so the answer is checked again before
  // its time counts.
  return WholeOK(answer) ? Millis(Clock::now() - start) : -1;
}

// Probes start on a fixed schedule, each in its own thread, so a slow answer does not delay the
// next probe. For 2 seconds that makes 20 probes, at 0.0 to 1.9 s.
int Operator(const sockaddr_in& sa, double seconds) {
  std::vector<std::thread> probes;
  std::vector<double> took;
  std::mutex mu;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  int sent = 0;
  double slowest_at = 0;  // seconds from the start to the slowest probe's
  double slowest = -1;
  for (auto next = start; next < end; next += std::chrono::milliseconds(100), ++sent) {
    std::this_thread::sleep_until(next);
    // The start offset is captured by value because `next` moves on. The references stay valid
    // because all probes are joined before the function returns.
    probes.emplace_back([&sa, &took, &mu, &slowest, &slowest_at, at = Millis(next - start) / 1000] {
      const double t = OneHealth(sa);
      std::lock_guard lock(mu);
      took.push_back(t);
      // A lost probe's time is -1, which never exceeds the initial -1, so only an answered probe
      // can become the slowest.
      if (t > slowest) {
        slowest = t;
        slowest_at = at;
      }
    });
  }
  for (auto& p : probes) p.join();
  std::vector<double> ok;
  for (double t : took) {
    if (t >= 0) ok.push_back(t);
  }
  std::sort(ok.begin(), ok.end());
  // Picks the sorted entry at the truncated index: with 50 answers, p50 is entry 25 and p99 entry
  // 49, counted from 0. The clamp keeps the index inside the vector, and an empty one gives 0.
  auto at = [&ok](double q) {
    return ok.empty() ? 0.0 : ok[std::min(ok.size() - 1, static_cast<size_t>(q * ok.size()))];
  };
  std::printf(
      "operator: sent %d answered %zu lost %zu p50 %.1f ms p99 %.1f ms slowest %.1f ms (at %.1f s)\n",
      sent, ok.size(), took.size() - ok.size(), at(0.5), at(0.99), ok.empty() ? 0.0 : ok.back(),
      slowest_at);
  return 0;
}

// Each connection first writes its request, then reads until its answer is whole, the peer closes
// or an error comes. Each one ends up counted exactly once, as answered or failed.
int Burst(const sockaddr_in& sa, int count) {
  struct Conn {
    int fd = -1;
    size_t sent = 0;
    std::string answer;
    bool done = false;
  };
  const auto start = Clock::now();
  std::vector<Conn> conns;
  conns.resize(static_cast<size_t>(count));
  // Nonblocking connects let all the attempts start before any of them is waited for.
  for (auto& c : conns) c.fd = Connect(sa, true);
  size_t left = conns.size();
  int answered = 0;
  int failed = 0;
  // Connections that failed at once are settled here, so the poll loop never sees a descriptor of
  // -1.
  for (auto& c : conns) {
    if (c.fd < 0) {
      c.done = true;
      ++failed;
      --left;
    }
  }
  const auto deadline = start + std::chrono::seconds(20);
  while (left > 0 && Clock::now() < deadline) {
    // Rebuilt each round from the unfinished connections. Entry i of `of` belongs to entry i of
    // `fds`, and the pointers hold because `conns` is not resized after this.
    std::vector<pollfd> fds;
    std::vector<Conn*> of;
    for (auto& c : conns) {
      if (c.done) continue;
      // Writability also signals that the pending connect has finished, so no separate wait for it
      // is needed.
      fds.push_back({c.fd, static_cast<short>(c.sent < kHealth.size() ? POLLOUT : POLLIN), 0});
      of.push_back(&c);
    }
    // The 100 ms limit lets the loop recheck the deadline when no socket is ready.
    if (::poll(fds.data(), fds.size(), 100) < 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      Conn& c = *of[i];
      if (fds[i].revents == 0) continue;
      bool end = false;
      if (c.sent < kHealth.size()) {
        const ssize_t n =
            ::send(c.fd, kHealth.data() + c.sent, kHealth.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<size_t>(n);
        // EAGAIN only means try again next round. A refused connection ends here through the error
        // from send.
        end = n < 0 && errno != EAGAIN;
      } else {
        char buf[4096];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) c.answer.append(buf, static_cast<size_t>(n));
        // A whole answer ends the connection at once, without waiting for the server to close it.
        end = n == 0 || (n < 0 && errno != EAGAIN) || WholeOK(c.answer);
      }
      if (end) {
        c.done = true;
        --left;
        ++(WholeOK(c.answer) ? answered : failed);
        ::close(c.fd);
      }
    }
  }
  // Whatever is still open at the deadline counts as failed; finished connections already closed
  // their descriptors.
  for (auto& c : conns) {
    if (!c.done) {
      ++failed;
      ::close(c.fd);
    }
  }
  std::printf("burst: %d connections answered %d failed %d in %.0f ms\n", count, answered, failed,
              Millis(Clock::now() - start));
  return 0;
}

// Sends a valid request head, opens one piece of chunked framing and then repeats a filler byte
// that never completes it. For "line" the filler is the chunk size itself, an endless run of zeros
// with no line end.
int Framing(const sockaddr_in& sa, std::string_view kind, int count) {
  constexpr std::string_view kHead =
      "POST /v1/not-a-route HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string start(kHead);
  char filler = '0';
  if (kind == "extension") {
    start += "5;ext=";
    filler = 'x';
  } else if (kind == "trailer") {
    // A complete 3-byte chunk and the zero chunk come first, so the endless text falls in a
    // trailer field's value.
    start += "3\r\nabc\r\n0\r\nX-Trailer: ";
    filler = 'y';
  } else if (kind != "line") {
    std::fprintf(stderr, "http_clients: no framing %s\n", std::string(kind).c_str());
    return 2;
  }
  constexpr size_t kBound = 16 << 10;
  constexpr size_t kMost = size_t{64} << 20;
  std::mutex mu;
  std::map<std::string, int> statuses;
  int closed = 0;
  double slowest = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&] {
      const int fd = Connect(sa, false);
      // A connection that cannot be opened adds no status, so the printed counts may sum to less
      // than `count`.
      if (fd < 0) return;
      const std::string piece(16 << 10, filler);
      size_t sent = 0;
      std::string answer;
      bool shut = false;
      std::optional<Clock::time_point> bound;
      ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      const auto end = Clock::now() + std::chrono::seconds(10);
      while (!shut && Clock::now() < end) {
        // Once the 64 MiB are sent, only input is polled for, and the client just waits for an
        // answer or a close.
        pollfd p{fd, static_cast<short>(POLLIN | (sent < kMost ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) < 0) break;
        // Reading goes before writing, so an early answer or close is noticed even while the
        // socket would still take more filler.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[4096];
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n > 0) answer.append(buf, static_cast<size_t>(n));
          shut = n == 0 || (n < 0 && errno != EAGAIN);
        } else if (p.revents & POLLOUT) {
          const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
          if (n > 0) sent += static_cast<size_t>(n);
          // The clock starts once, when the filler sent reaches 16 KiB; the request head is not
          // counted.
          if (!bound && sent >= kBound) bound = Clock::now();
          if (n < 0 && errno != EAGAIN) {
            // Refused: the answer may wait to be read.
            ::shutdown(fd, SHUT_WR);
            // Marking the quota as used up stops polling for output, so the loop goes on only to
            // read.
            sent = kMost;
          }
        }
      }
      // For a connection that never closed, this is the time from the bound to the 10 s limit; if
      // the bound was not reached, it is 0.
      const double after = bound ? Millis(Clock::now() - *bound) : 0;
      ::close(fd);
      std::lock_guard lock(mu);
      // In "HTTP/1.1 200" the status is the three characters from index 9, so at least 12 bytes
      // are needed.
      ++statuses[answer.size() >= 12 ? answer.substr(9, 3) : std::string("none")];
      if (shut) ++closed;
      slowest = std::max(slowest, after);
    });
  }
  for (auto& c : clients) c.join();
  std::printf("framing %s: %d connections, statuses", std::string(kind).c_str(), count);
  for (const auto& [status, n] : statuses) std::printf(" %s x%d", status.c_str(), n);
  std::printf(", closed %d, slowest close %.0f ms after the bound\n", closed, slowest);
  return 0;
}

// The answers on one connection after `request`, until it closes or 2 s pass.
std::pair<int, bool> Answers(const sockaddr_in& sa, const std::string& request) {
  const int fd = Connect(sa, false);
  if (fd < 0) return {0, false};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  bool closed = false;
  const auto end = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // A quiet 100 ms is not the end: an open connection is watched for the full 2 s, to tell a
    // late close from one kept open.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  int answers = 0;
  // Answers are not parsed; each "HTTP/1." in the received bytes counts as one.
  for (size_t at = all.find("HTTP/1."); at != std::string::npos; at = all.find("HTTP/1.", at + 1)) {
    ++answers;
  }
  return {answers, closed};
}

int HTTP10(const sockaddr_in& sa) {
  const std::string get =
      "GET /v1/router/health HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
  // Ends without the blank line, so that each case below can add its own framing header, the blank
  // line and the body.
  const std::string post =
      "POST /v1/router/config/validate HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
      "Content-Type: application/json\r\n";
  // The POST and the GET go out in one buffer, so the GET is already waiting when the POST is
  // handled. Both cases carry the same two-byte body, {}, and differ only in how its length is
  // given.
  const auto [chunked, chunked_closed] =
      Answers(sa, post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + get);
  const auto [length, length_closed] = Answers(sa, post + "Content-Length: 2\r\n\r\n{}" + get);
  std::printf("http10: chunked %d answers%s; length %d answers%s\n", chunked,
              chunked_closed ? " and a close" : ", kept open", length,
              length_closed ? " and a close" : ", kept open");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  // Has to come before argv[2] is read below.
  if (argc < 3) {
    std::fprintf(stderr, "usage: http_clients operator|burst|framing|http10 ADDR ...\n");
    return 2;
  }
  const sockaddr_in sa = Address(argv[2]);
  if (mode == "operator" && (argc == 4 || argc == 5)) {
    // Address expects a port, so ":0" is added. The value is set before Operator starts its
    // threads, which only read it.
    if (argc == 5) operator_from = Address(std::string(argv[4]) + ":0");
    return Operator(sa, std::atof(argv[3]));
  }
  if (mode == "burst" && argc == 4) return Burst(sa, std::atoi(argv[3]));
  if (mode == "framing" && argc == 5) return Framing(sa, argv[3], std::atoi(argv[4]));
  if (mode == "http10") return HTTP10(sa);
  std::fprintf(stderr, "http_clients: bad arguments\n");
  return 2;
}
