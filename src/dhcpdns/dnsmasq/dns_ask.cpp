// The daemon's DNS asker: one question over UDP from this host, inside a VRF when asked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/text.h"
#include "dhcpdns/dnsmasq/detail/dns_ask.h"

namespace corvane::dnsmasq::detail {
namespace {

// Sends one recursive DNS question over a connected UDP socket and waits, up to the question's
// timeout, for a reply with the same id. The server's address picks the socket family. Without a
// wanted address, a reply with that id is enough; with one, the reply's answer records are walked
// until one carries exactly those bytes. Each call opens and closes its own socket, so nothing is
// kept between questions.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Reads high byte first and checks no bounds: callers make sure that both bytes lie inside the
// message.
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Skips a name at `at` (labels, or a pointer that ends it); false past the end.
bool SkipName(const unsigned char* msg, size_t size, size_t& at) {
  // A length byte of 3 moves `at` by 4, a zero byte moves it by 1 and ends the name, and a
  // two-byte pointer ends it without being followed. A label that runs past the end stops the
  // loop, which gives false.
  while (at < size) {
    const unsigned char len = msg[at];
    if ((len & 0xc0) == 0xc0) {
      at += 2;
      return at <= size;
    }
    at += 1 + len;
    if (len == 0) return at <= size;
  }
  return false;
}

class UDPAsker final : public DNSAsker {
 public:
  bool Answers(const DNSQuestion& q) override {
    sockaddr_storage to{};
    socklen_t to_size = 0;
    int family = AF_INET;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
        ::inet_pton(AF_INET, q.server.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(q.port);
      to_size = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
               ::inet_pton(AF_INET6, q.server.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(q.port);
      to_size = sizeof(sockaddr_in6);
      family = AF_INET6;
    } else {
      return false;
    }
    std::array<unsigned char, 16> want{};
    size_t want_size = 0;
    uint16_t type = q.qtype != 0 ? q.qtype : kTypeA;
    if (!q.want.empty()) {
      if (::inet_pton(AF_INET, q.want.c_str(), want.data()) == 1) {
        want_size = 4;
      } else if (::inet_pton(AF_INET6, q.want.c_str(), want.data()) == 1) {
        want_size = 16;
        // An IPv6 address can only stand in an AAAA record, so this overrides `q.qtype`.
        type = kTypeAAAA;
      } else {
        return false;
      }
    }
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    // Bound before connect, so that the route to the server is looked up inside the VRF.
    if (!q.vrf.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, q.vrf.c_str(),
                                       static_cast<socklen_t>(q.vrf.size())) != 0) {
      return false;
    }
    // Once connected, the socket takes datagrams from this server and port only, and a closed port
    // shows up as ECONNREFUSED.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), to_size) != 0) return false;
    uint16_t id = 0;
    if (::getrandom(&id, sizeof id, 0) != sizeof id) id = static_cast<uint16_t>(::getpid());
    std::string query;
    Put16(query, id);
    Put16(query, 0x0100);  // a recursive query
    for (uint16_t count : {1, 0, 0, 0}) Put16(query, count);
    // "ads.test" becomes 3 "ads" 4 "test" and the closing 0. An empty label, as after a trailing
    // dot, would write that 0 too early.
    for (std::string_view label : base::Split(q.name, '.')) {
      if (label.empty() || label.size() > 63) continue;
      query.push_back(static_cast<char>(label.size()));
      query.append(label);
    }
    query.push_back('\0');
    Put16(query, type);
    Put16(query, 1);
    const auto deadline = std::chrono::steady_clock::now() + q.timeout;
    if (::send(fd, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) {
      return false;
    }
    std::array<unsigned char, 4096> msg{};
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // poll would wait without end on a negative timeout; less than a millisecond left counts as
      // none.
      if (left.count() <= 0) return false;
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd, msg.data(), msg.size(), 0);
      if (n < 0 && errno == ECONNREFUSED) return false;  // nothing listens there (yet)
      // A short or foreign datagram is dropped, and the wait goes on against the same deadline.
      if (n < 12 || Get16(msg.data()) != id) continue;
      return want_size == 0 || Holds(msg.data(), static_cast<size_t>(n), type, want, want_size);
    }
  }

 private:
  // Steps over the questions, then compares each answer's type, length and data. Other records,
  // such as a CNAME before the address, are passed over by their length; a message cut short gives
  // false.
  static bool Holds(const unsigned char* msg, size_t size, uint16_t type,
                    const std::array<unsigned char, 16>& want, size_t want_size) {
    const uint16_t questions = Get16(msg + 4);
    const uint16_t answers = Get16(msg + 6);
    size_t at = 12;
    for (uint16_t i = 0; i < questions; ++i) {
      if (!SkipName(msg, size, at) || at + 4 > size) return false;
      at += 4;
    }
    for (uint16_t i = 0; i < answers; ++i) {
      if (!SkipName(msg, size, at) || at + 10 > size) return false;
      const uint16_t rr_type = Get16(msg + at);
      // Type, class and TTL take the first 8 of the 10 fixed bytes, and the data length the last
      // 2.
      const uint16_t length = Get16(msg + at + 8);
      at += 10;
      if (at + length > size) return false;
      if (rr_type == type && length == want_size &&
          std::memcmp(msg + at, want.data(), want_size) == 0) {
        return true;
      }
      at += length;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<DNSAsker> NewUDPAsker() { return std::make_unique<UDPAsker>(); }

}  // namespace corvane::dnsmasq::detail
