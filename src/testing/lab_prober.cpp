// The LAN client that keeps asking the router: DNS queries, DHCP renewals, DISCOVERs and
// NTP requests.
#include "testing/lab_prober.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "testing/detail/lab_process.h"

namespace corvane::testing {
namespace {

// The kernel's time an answer arrived (SO_TIMESTAMPNS) is the system clock's: an answer that
// came in time counts as answered even when this process, on a busy machine, reads it late.
using WallClock = std::chrono::system_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;

// Bounds the MAC table in shared memory: Discover refuses to add beyond it and Send does not read
// beyond it.
constexpr size_t kMaxMACs = detail::kMaxProbedMACs;
using Counters = detail::ProbeCounters;

// Stores `to` if it is greater than the current value and tells whether it did. A failed exchange
// reloads `now`, so the comparison is repeated against the newest value; an equal value changes
// nothing and returns false.
bool Raise(std::atomic<int64_t>& value, int64_t to) {
  int64_t now = value.load();
  while (to > now) {
    if (value.compare_exchange_weak(now, to)) return true;
  }
  return false;
}

// A hole from the last answer `since` up to `now`, kept with its end when it is the longest.
void RaiseHole(Counters& c, WallClock::time_point since, WallClock::time_point now) {
  // Of two holes of the same length the earlier keeps its end time, because Raise refuses an equal
  // value.
  if (Raise(c.hole_us, duration_cast<microseconds>(now - since).count())) {
    c.hole_end_us = duration_cast<microseconds>(now.time_since_epoch()).count();
  }
}

// Loads each counter on its own while the prober may be counting, so the fields need not belong to
// one instant.
ProbeKind Read(const Counters& c) {
  return ProbeKind{.sent = c.sent.load(),
                   .answered = c.answered.load(),
                   .unanswered = c.unanswered.load(),
                   .wrong = c.wrong.load(),
                   .longest_hole = microseconds(c.hole_us.load()),
                   .slowest = microseconds(c.slowest_us.load()),
                   .longest_hole_end = WallClock::time_point(microseconds(c.hole_end_us.load()))};
}

// Counts can be subtracted, but a maximum cannot: the longest hole and the slowest answer are
// taken from `a` as they stand. For them to describe just the interval, ResetWorst has to be
// called at its start.
ProbeKind Minus(const ProbeKind& a, const ProbeKind& b) {
  return ProbeKind{.sent = a.sent - b.sent,
                   .answered = a.answered - b.answered,
                   .unanswered = a.unanswered - b.unanswered,
                   .wrong = a.wrong - b.wrong,
                   .longest_hole = a.longest_hole,
                   .slowest = a.slowest,
                   .longest_hole_end = a.longest_hole_end};
}

uint32_t Random32() {
  uint32_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != sizeof v) v = static_cast<uint32_t>(::getpid()) * 2654435761U;
  return v;
}

std::optional<std::array<uint8_t, 6>> ParseMAC(const std::string& text) {
  std::array<uint8_t, 6> mac{};
  unsigned b[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) !=
      6) {
    return std::nullopt;
  }
  for (size_t i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
  return mac;
}

// A question of type A (1) or AAAA (28).
std::string DNSQuery(uint16_t id, const std::string& name, uint16_t type) {
  // Twelve bytes of header, the name as length-prefixed labels closed by a zero, then type and
  // class. For "a.example" the name takes 1+1+1+7+1 = 11 bytes and the whole query 12+11+4 = 27.
  std::string q;
  auto put16 = [&](uint16_t v) {
    q.push_back(static_cast<char>(v >> 8));
    q.push_back(static_cast<char>(v & 0xff));
  };
  put16(id);
  // The flag that asks for recursion, followed by the four section counts: one question and
  // nothing else.
  put16(0x0100);
  for (uint16_t count : {1, 0, 0, 0}) put16(count);
  for (std::string_view label : base::Split(name, '.')) {
    q.push_back(static_cast<char>(label.size()));
    q.append(label);
  }
  q.push_back('\0');
  put16(type);
  put16(1);  // IN
  return q;
}

// The answer of a DNS reply: its first A or AAAA record, or the response code's name.
std::string DNSAnswer(const uint8_t* msg, size_t size) {
  // The caller must pass at least the 12-byte header, which both receive paths check first. The
  // response code is the low four bits of the fourth byte; code 2, for instance, reads "rcode 2".
  const unsigned rcode = msg[3] & 0x0f;
  if (rcode != 0) return rcode == 3 ? "NXDOMAIN" : base::Sprintf("rcode %d", int64_t{rcode});
  const unsigned questions = msg[4] << 8 | msg[5];
  const unsigned answers = msg[6] << 8 | msg[7];
  size_t at = 12;
  // Moves `at` past one name. A byte with its top two bits set begins a two-byte compression
  // pointer, which also ends the name; otherwise it is a label's length, and zero is the end. `at`
  // may land beyond `size`, so it is checked again before the record is read.
  auto skip_name = [&]() {
    while (at < size) {
      const uint8_t len = msg[at];
      if ((len & 0xc0) == 0xc0) {
        at += 2;
        return;
      }
      at += 1 + len;
      if (len == 0) return;
    }
  };
  for (unsigned i = 0; i < questions; ++i) {
    skip_name();
    // Past the question's type and class.
    at += 4;
  }
  for (unsigned i = 0; i < answers && at + 10 <= size; ++i) {
    skip_name();
    if (at + 10 > size) break;
    const unsigned type = msg[at] << 8 | msg[at + 1];
    // A record has ten fixed bytes after its name: type 2, class 2, TTL 4 and data length 2, hence
    // the length at offset 8.
    const unsigned length = msg[at + 8] << 8 | msg[at + 9];
    at += 10;
    if ((type == 1 && length == 4) || (type == 28 && length == 16)) {
      if (at + length > size) break;
      char text[INET6_ADDRSTRLEN];
      ::inet_ntop(type == 1 ? AF_INET : AF_INET6, msg + at, text, sizeof text);
      return text;
    }
    // Other records, such as a CNAME ahead of the address it leads to, are stepped over by their
    // length.
    at += length;
  }
  return "NODATA";
}

// The question's type: AAAA (28) for a name that must answer with IPv6 addresses, else A (1).
uint16_t QuestionType(const ProbedName& asked) {
  return asked.want.find(':') != std::string::npos ? 28 : 1;
}

// Whether `answer` is one `asked` allows.
bool Wanted(const ProbedName& asked, std::string_view answer) {
  if (asked.want.empty()) return true;
  return std::ranges::any_of(base::Split(asked.want, '|'),
                             [&](std::string_view want) { return want == answer; });
}

// A BOOTREQUEST: a renewal from `ciaddr` (message type 3) or a broadcast DISCOVER (1).
std::string DHCPRequest(uint32_t xid, const std::array<uint8_t, 6>& mac, in_addr ciaddr,
                        uint8_t type, const std::string& hostname = "") {
  // The fixed fields take 236 bytes and the four bytes appended below make it 240, the offset at
  // which the options begin here and where Receive looks for them in an answer.
  std::string p(236, '\0');
  p[0] = 1;  // BOOTREQUEST
  p[1] = 1;  // Ethernet
  p[2] = 6;
  const uint32_t x = htonl(xid);
  std::memcpy(p.data() + 4, &x, 4);
  if (type == 1) p[10] = static_cast<char>(0x80);  // the answer broadcast: no address yet
  // `ciaddr` is already in network order, unlike the xid above. It is the leased address in a
  // renewal and zero in a DISCOVER.
  std::memcpy(p.data() + 12, &ciaddr, 4);
  std::memcpy(p.data() + 28, mac.data(), 6);
  p += std::string("\x63\x82\x53\x63", 4);
  // Options are code, length, value: this one is code 53, the message type, with one byte of
  // value. The host name (12) follows when it is set and shorter than 64 bytes, and 255 ends the
  // list.
  p += std::string{53, 1, static_cast<char>(type)};
  if (!hostname.empty() && hostname.size() < 64) {
    p.push_back(12);
    p.push_back(static_cast<char>(hostname.size()));
    p += hostname;
  }
  p.push_back(static_cast<char>(255));
  return p;
}

// An NTP client request (version 4, mode 3) whose transmit time is `stamp`, which the
// server's answer carries back as its origin time.
std::string NTPRequest(uint64_t stamp) {
  std::string p(48, '\0');
  p[0] = 0x23;
  // Big-endian: i = 0 takes the top byte with a shift of 56, i = 7 the lowest with 0. The server
  // copies these eight bytes from offset 40 to offset 24 of its answer, where NTPAnswers rebuilds
  // them.
  for (size_t i = 0; i < 8; ++i) p[40 + i] = static_cast<char>(stamp >> (56 - 8 * i));
  return p;
}

// Whether `msg` is a server's answer (mode 4) to the request of `stamp`.
bool NTPAnswers(const uint8_t* msg, size_t size, uint64_t stamp) {
  // The length check must come first, as the origin time is read up to byte 31. The mode is the
  // low three bits of the first byte.
  if (size < 48 || (msg[0] & 0x07) != 4) return false;
  uint64_t origin = 0;
  for (size_t i = 0; i < 8; ++i) origin = origin << 8 | msg[24 + i];
  return origin == stamp;
}

// A probe that is out and not yet settled. DNS and NTP probes own a socket and are found by it;
// DHCP probes share one socket, keep `fd` at -1 and are found by `xid`. Receive, Loop and Expire
// tell the two sorts apart by the sign of `fd`.
struct Pending {
  enum class Kind { kDNS, kRenew, kDiscover, kNTP, kTCP } kind;
  WallClock::time_point sent;
  int fd = -1;         // DNS and NTP: its own socket
  uint16_t id = 0;     // DNS id
  uint64_t stamp = 0;  // NTP transmit time
  uint32_t xid = 0;    // DHCP
  size_t index = 0;    // the name asked, or the MAC
};

// The prober's work in its own process, on one thread. Loop sends on a schedule, hands readable
// sockets to the receive methods and lets Expire settle what timed out. Results go into the shared
// counters, which the test reads meanwhile; everything else here is private to the loop. The
// options and the shared block are held by reference and must outlive the object.
class Run {
 public:
  Run(const ProberOptions& options, LabProber::Shared& shared);
  void Loop();

 private:
  void Send(WallClock::time_point now);
  void SendNTP(WallClock::time_point now);
  void Receive(int fd, WallClock::time_point now);
  // One datagram of `fd` and the time it arrived; false when none is there.
  bool Take(int fd, std::array<uint8_t, 1500>& msg, size_t& size, WallClock::time_point& arrived);
  void Expire(WallClock::time_point now);
  // Whether eth0 holds an address of the watched prefix and a default route, counted.
  void Look();
  Counters& Of(Pending::Kind kind);
  void Answered(const Pending& p, WallClock::time_point now, bool right, const std::string& what);
  void Answered(Pending::Kind kind, WallClock::time_point sent, WallClock::time_point now, bool right,
                const std::string& what, LabProber::Shared::NameCounters* name = nullptr);
  // The query's name's counts; null for any other probe.
  LabProber::Shared::NameCounters* NameOf(const Pending& p);
  // The kept TCP connection: a query when none is out, and what came back on it.
  void SendTCP(WallClock::time_point now);
  void ReceiveTCP(WallClock::time_point now);
  void DropTCP(bool reset);

  const ProberOptions& o_;
  LabProber::Shared& s_;
  sockaddr_storage server_{};
  sockaddr_storage ntp_server_{};
  socklen_t server_size_ = 0;
  // Empty when no valid prefix was given, and Look then does nothing.
  std::optional<in6_addr> watched_;
  int watched_length_ = 0;
  int dhcp_ = -1;
  std::optional<std::array<uint8_t, 6>> client_mac_;
  in_addr client_{};
  std::vector<Pending> pending_;
  size_t next_name_ = 0;
  // When each kind was last answered. A kind has no entry before its first answer, so the time up
  // to then is not counted as a hole.
  std::map<Pending::Kind, WallClock::time_point> last_answer_;
  int tcp_ = -1;
  std::string tcp_in_;  // what came in on it, not yet a whole answer
  // The one TCP query awaiting its answer; SendTCP sends no other while it is set.
  std::optional<Pending> tcp_out_;
};

}  // namespace

namespace {

Run::Run(const ProberOptions& options, LabProber::Shared& shared) : o_(options), s_(shared) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(&server_);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&server_);
  // The family follows from the address text: if it does not parse as IPv6 it is taken as IPv4.
  // The family chosen here decides the sockets for DNS, TCP and NTP, and whether DHCP runs at all.
  if (::inet_pton(AF_INET6, o_.server.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(53);
    server_size_ = sizeof(sockaddr_in6);
  } else {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(53);
    ::inet_pton(AF_INET, o_.server.c_str(), &v4->sin_addr);
    server_size_ = sizeof(sockaddr_in);
  }
  // Same host, other port: the DNS address is copied whole and its port replaced.
  ntp_server_ = server_;
  if (ntp_server_.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&ntp_server_)->sin6_port = htons(123);
  } else {
    reinterpret_cast<sockaddr_in*>(&ntp_server_)->sin_port = htons(123);
  }
  if (const size_t slash = o_.watched_prefix.find('/'); slash != std::string::npos) {
    in6_addr prefix{};
    if (::inet_pton(AF_INET6, o_.watched_prefix.substr(0, slash).c_str(), &prefix) == 1) {
      watched_ = prefix;
      watched_length_ = std::atoi(o_.watched_prefix.c_str() + slash + 1);
    }
  }
  // DHCP is IPv4's: over IPv6 the prober asks DNS (and NTP) alone.
  if (server_.ss_family != AF_INET) return;
  client_mac_ = ParseMAC(o_.client_mac);
  ::inet_pton(AF_INET, o_.client_address.c_str(), &client_);
  // One socket serves renewals and DISCOVERs alike, since DHCP answers come to the client port,
  // 68, whichever request they belong to.
  dhcp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Take reads the arrival time that the timestamp option supplies; without the broadcast option
  // the kernel would refuse to send a DISCOVER; binding to eth0 keeps the traffic on the LAN side.
  const int on = 1;
  ::setsockopt(dhcp_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  ::setsockopt(dhcp_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  ::setsockopt(dhcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(dhcp_, SOL_SOCKET, SO_BINDTODEVICE, "eth0", 4);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(68);
  ::bind(dhcp_, reinterpret_cast<sockaddr*>(&any), sizeof any);
}

Counters& Run::Of(Pending::Kind kind) {
  switch (kind) {
    case Pending::Kind::kDNS:
      return s_.dns;
    case Pending::Kind::kRenew:
      return s_.renew;
    case Pending::Kind::kNTP:
      return s_.ntp;
    case Pending::Kind::kTCP:
      return s_.tcp;
    case Pending::Kind::kDiscover:
      break;
  }
  return s_.discover;
}

void Run::SendNTP(WallClock::time_point now) {
  const int fd = ::socket(ntp_server_.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Set before the request goes out, so that even an immediate answer carries its arrival time.
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  const uint64_t stamp = uint64_t{Random32()} << 32 | Random32();
  const std::string p = NTPRequest(stamp);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&ntp_server_), server_size_) == 0 &&
      ::send(fd, p.data(), p.size(), 0) == static_cast<ssize_t>(p.size())) {
    // From here the entry in `pending_` owns the socket, and whoever removes the entry closes it.
    // On failure no entry exists, so the socket is closed at once.
    pending_.push_back({.kind = Pending::Kind::kNTP, .sent = now, .fd = fd, .stamp = stamp});
  } else if (fd >= 0) {
    ::close(fd);
  }
  // Counts the attempt, also when the socket or the send failed.
  ++s_.ntp.sent;
}

LabProber::Shared::NameCounters* Run::NameOf(const Pending& p) {
  // For a DHCP probe `index` is a place in the MAC table, so it must not be used on the names.
  return p.kind == Pending::Kind::kDNS ? &s_.names[p.index] : nullptr;
}

void Run::Answered(const Pending& p, WallClock::time_point now, bool right, const std::string& what) {
  Answered(p.kind, p.sent, now, right, what, NameOf(p));
}

void Run::Answered(Pending::Kind kind, WallClock::time_point sent, WallClock::time_point now, bool right,
                   const std::string& what, LabProber::Shared::NameCounters* name) {
  Counters& c = Of(kind);
  // Judged by arrival, not by when it was read. The caller removes the probe afterwards, so Expire
  // does not count the same miss again.
  if (now - sent > o_.timeout) {  // too late to count
    ++c.unanswered;
    if (name != nullptr) ++name->unanswered;
    return;
  }
  ++c.answered;
  Raise(c.slowest_us, duration_cast<microseconds>(now - sent).count());
  // The first answer of a kind just sets the mark. After that the hole is the time since the
  // answer before: arrivals at 10.0 s and 10.4 s make one of 400 ms.
  auto [last, fresh] = last_answer_.try_emplace(kind, now);
  if (!fresh) RaiseHole(c, last->second, now);
  last->second = now;
  // A wrong answer is still an answer: it ends a hole and adds to both `answered` and `wrong`.
  if (right) return;
  ++c.wrong;
  if (name != nullptr) ++name->wrong;
  // The exchange returns false once, so the first wrong answer is kept and later ones leave it
  // alone. snprintf cuts a long text to the buffer and still terminates it.
  if (!s_.wrong_taken.exchange(true)) {
    std::snprintf(s_.first_wrong.data(), s_.first_wrong.size(), "%s", what.c_str());
  }
}

void Run::Send(WallClock::time_point now) {
  if (!o_.names.empty()) {
    // One name per round, in turn: with three names the indexes run 0, 1, 2, 0.
    const size_t index = next_name_++ % o_.names.size();
    const int fd = ::socket(server_.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    const auto id = static_cast<uint16_t>(Random32());
    const std::string q = DNSQuery(id, o_.names[index].name, QuestionType(o_.names[index]));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&server_), server_size_) == 0 &&
        ::send(fd, q.data(), q.size(), 0) == static_cast<ssize_t>(q.size())) {
      pending_.push_back(
          {.kind = Pending::Kind::kDNS, .sent = now, .fd = fd, .id = id, .index = index});
    } else if (fd >= 0) {
      ::close(fd);
    }
    ++s_.dns.sent;
    // In range because Start refuses more names than the shared table holds.
    ++s_.names[index].sent;
  }
  if (o_.ntp) SendNTP(now);
  if (!o_.tcp_name.name.empty()) SendTCP(now);
  if (dhcp_ < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(67);
  // Takes `to` by reference: the destination address has to be set before each call, the server
  // for the renewal and broadcast for the DISCOVERs.
  auto send = [&](Pending::Kind kind, const std::array<uint8_t, 6>& mac, in_addr ciaddr,
                  size_t index) {
    const uint32_t xid = Random32();
    const bool renew = kind == Pending::Kind::kRenew;
    const std::string p =
        DHCPRequest(xid, mac, ciaddr, renew ? 3 : 1, renew ? o_.client_hostname : "");
    if (::sendto(dhcp_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
      pending_.push_back({.kind = kind, .sent = now, .xid = xid, .index = index});
    }
    ++Of(kind).sent;
  };
  if (client_mac_ && !o_.client_address.empty()) {
    to.sin_addr = reinterpret_cast<const sockaddr_in*>(&server_)->sin_addr;
    send(Pending::Kind::kRenew, *client_mac_, client_, 0);
  }
  to.sin_addr.s_addr = INADDR_BROADCAST;
  // Read anew each round, so a MAC the test adds while the prober runs is asked for from the next
  // round on.
  const size_t macs = std::min(s_.macs.load(), kMaxMACs);
  // The index travels with the probe and tells Receive which slot of `offers` the answer belongs
  // to.
  for (size_t i = 0; i < macs; ++i) send(Pending::Kind::kDiscover, s_.mac[i], in_addr{}, i);
}

bool Run::Take(int fd, std::array<uint8_t, 1500>& msg, size_t& size, WallClock::time_point& arrived) {
  std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
  iovec iov{.iov_base = msg.data(), .iov_len = msg.size()};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control.data();
  m.msg_controllen = control.size();
  // The sockets given here are non-blocking, so an empty queue gives an error and ends the
  // caller's loop. A pending network error ends it too; the probe then stays until it times out.
  const ssize_t n = ::recvmsg(fd, &m, 0);
  if (n <= 0) return false;
  size = static_cast<size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      // Without a timestamp in the message `arrived` is left as it was, and the caller starts it
      // at its own time.
      arrived = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
          std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec)));
    }
  }
  return true;
}

void Run::Receive(int fd, WallClock::time_point now) {
  std::array<uint8_t, 1500> msg{};
  size_t size = 0;
  WallClock::time_point arrived = now;
  // The DHCP socket is read until empty, as several answers may be queued. A probe's own socket is
  // done after its matching answer: it is closed and its entry erased, hence the returns inside.
  while (Take(fd, msg, size, arrived)) {
    if (fd != dhcp_) {
      auto it = std::ranges::find_if(pending_, [&](const Pending& p) { return p.fd == fd; });
      if (it == pending_.end()) continue;
      if (it->kind == Pending::Kind::kNTP) {
        if (!NTPAnswers(msg.data(), size, it->stamp)) continue;
        Answered(*it, arrived, true, "");
        ::close(it->fd);
        pending_.erase(it);
        return;
      }
      // DNSAnswer reads header bytes without checking, so a shorter message must not reach it.
      if (size < 12) continue;
      const uint16_t id = static_cast<uint16_t>(msg[0] << 8 | msg[1]);
      if (it->id != id) continue;
      const ProbedName& asked = o_.names[it->index];
      const std::string answer = DNSAnswer(msg.data(), size);
      Answered(*it, arrived, Wanted(asked, answer),
               asked.name + ": " + answer);
      ::close(it->fd);
      pending_.erase(it);
      return;
    }
    // 240 bytes are the fixed part before the options, and a first byte of 2 marks a reply.
    if (size < 240 || msg[0] != 2) continue;
    uint32_t xid = 0;
    std::memcpy(&xid, msg.data() + 4, 4);
    xid = ntohl(xid);
    // Broadcast answers meant for other clients arrive here too and drop out by their xid. The
    // test on `fd` keeps DNS and NTP probes, whose xid is 0, from matching.
    auto it =
        std::ranges::find_if(pending_, [&](const Pending& p) { return p.fd < 0 && p.xid == xid; });
    if (it == pending_.end()) continue;
    uint8_t type = 0;
    // Walks the options: 0 is a lone padding byte, 255 the end, and anything else takes two bytes
    // plus its length. The bytes 53, 1, 5 set the type to 5 and move on by 3.
    for (size_t at = 240; at + 1 < size && msg[at] != 255;) {
      if (msg[at] == 0) {
        ++at;
        continue;
      }
      if (msg[at] == 53 && at + 2 < size) type = msg[at + 2];
      at += 2 + msg[at + 1];
    }
    uint32_t yiaddr = 0;
    std::memcpy(&yiaddr, msg.data() + 16, 4);
    if (it->kind == Pending::Kind::kDiscover) {
      // Kept in network order, as LastOffer needs it for inet_ntop.
      s_.offers[it->index] = yiaddr;
      Answered(*it, arrived, type == 2, "DISCOVER: message type " + std::to_string(type));
    } else {
      // A renewal is right when it is acknowledged (5) for the very address the client holds; a
      // DISCOVER is right when it draws an offer (2).
      const bool acked = type == 5 && yiaddr == client_.s_addr;
      Answered(*it, arrived, acked, "renewal: message type " + std::to_string(type));
    }
    pending_.erase(it);
  }
}

void Run::DropTCP(bool reset) {
  // `reset` tells an error on the connection from an orderly close by the server; the two are
  // counted apart.
  ++(reset ? s_.tcp_resets : s_.tcp_closes);
  ::close(tcp_);
  tcp_ = -1;
  // Half an answer from the old connection would spoil the framing of the next one.
  tcp_in_.clear();
  if (tcp_out_) {
    ++s_.tcp.unanswered;  // its query is lost with it
    tcp_out_.reset();
  }
}

void Run::SendTCP(WallClock::time_point now) {
  if (tcp_out_) return;  // one at a time, as a client waiting for its answer
  // A close the server sent meanwhile is read first, as a client reads before it writes: a
  // query written after it would be met by a reset of this client's own making.
  if (tcp_ >= 0) ReceiveTCP(now);
  ++s_.tcp.sent;
  // Reached on the first query and after a drop, including one found by the read just above. The
  // connect blocks; later reads and writes pass MSG_DONTWAIT instead.
  if (tcp_ < 0) {
    tcp_ = ::socket(server_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcp_ < 0 || ::connect(tcp_, reinterpret_cast<sockaddr*>(&server_), server_size_) != 0) {
      ++s_.tcp.unanswered;  // no server to connect to
      if (tcp_ >= 0) ::close(tcp_);
      tcp_ = -1;
      return;
    }
  }
  const auto id = static_cast<uint16_t>(Random32());
  const std::string q = DNSQuery(id, o_.tcp_name.name, QuestionType(o_.tcp_name));
  std::string framed = {static_cast<char>(q.size() >> 8), static_cast<char>(q.size() & 0xff)};
  framed += q;
  if (::send(tcp_, framed.data(), framed.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
      static_cast<ssize_t>(framed.size())) {
    DropTCP(/*reset=*/true);
    // No query was out when the connection dropped, so DropTCP counted none and this one is
    // counted here.
    ++s_.tcp.unanswered;
    return;
  }
  tcp_out_ = Pending{.kind = Pending::Kind::kTCP, .sent = now, .fd = tcp_, .id = id, .xid = 0,
                     .index = 0};
}

void Run::ReceiveTCP(WallClock::time_point now) {
  std::array<char, 1500> buf{};
  const ssize_t n = ::recv(tcp_, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n == 0) return DropTCP(/*reset=*/false);
  if (n < 0) {
    // Nothing to read yet: the connection stays and so does the query.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    return DropTCP(/*reset=*/true);
  }
  tcp_in_.append(buf.data(), static_cast<size_t>(n));
  // One read may bring part of an answer or several. Length bytes 00 1d announce 29, so nothing is
  // taken until 31 bytes are there; what lies beyond them remains for the next pass.
  while (tcp_in_.size() >= 2) {
    const size_t length = static_cast<uint8_t>(tcp_in_[0]) << 8 | static_cast<uint8_t>(tcp_in_[1]);
    if (tcp_in_.size() < 2 + length) return;
    const auto* msg = reinterpret_cast<const uint8_t*>(tcp_in_.data() + 2);
    // An answer that comes after its query was given up finds no query or another id, and is just
    // removed from the buffer.
    if (length >= 12 && tcp_out_ && (msg[0] << 8 | msg[1]) == tcp_out_->id) {
      const std::string answer = DNSAnswer(msg, length);
      const ProbedName& asked = o_.tcp_name;
      Answered(Pending::Kind::kTCP, tcp_out_->sent, now, Wanted(asked, answer),
               asked.name + " (TCP): " + answer);
      tcp_out_.reset();
    }
    tcp_in_.erase(0, 2 + length);
  }
}

void Run::Expire(WallClock::time_point now) {
  // What arrived while this process did not look is read first.
  if (dhcp_ >= 0) Receive(dhcp_, now);
  // Collected first because Receive erases from `pending_`, which would invalidate the loop above.
  std::vector<int> late;
  for (const Pending& p : pending_) {
    if (p.fd >= 0 && now - p.sent > o_.timeout) late.push_back(p.fd);
  }
  for (int fd : late) Receive(fd, now);
  // The query is given up but the connection is kept, so the next round can ask on it again.
  if (tcp_out_ && now - tcp_out_->sent > o_.timeout) {
    ++s_.tcp.unanswered;
    const auto last = last_answer_.find(Pending::Kind::kTCP);
    if (last != last_answer_.end()) {
      RaiseHole(s_.tcp, last->second, now);
    }
    tcp_out_.reset();
  }
  std::erase_if(pending_, [&](const Pending& p) {
    // The same limit as in Answered: a probe exactly as old as the timeout still waits.
    if (now - p.sent <= o_.timeout) return false;
    Counters& c = Of(p.kind);
    ++c.unanswered;
    if (auto* name = NameOf(p); name != nullptr) ++name->unanswered;
    // A hole lasts while nothing comes back: count it up to now.
    const auto last = last_answer_.find(p.kind);
    if (last != last_answer_.end()) {
      RaiseHole(c, last->second, now);
    }
    if (p.fd >= 0) ::close(p.fd);
    return true;
  });
}

void Run::Look() {
  if (!watched_) return;
  ++s_.looks;
  // The table's lines: the address (32 hex digits), index, length, scope, flags, name.
  bool address = false;
  std::ifstream addresses("/proc/net/if_inet6");
  // Stops at the first matching address; one is enough.
  for (std::string line; !address && std::getline(addresses, line);) {
    const std::vector<std::string_view> f = base::Fields(line);
    if (f.size() < 6 || f[5] != "eth0" || f[0].size() != 32) continue;
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < 16; ++i) {
      // Two hex digits make a byte: "20" becomes 0x20.
      bytes[i] = static_cast<uint8_t>(std::stoul(std::string(f[0].substr(2 * i, 2)), nullptr, 16));
    }
    // The prefix is compared in whole bytes: a length of 64 compares the first 8.
    const int whole = watched_length_ / 8;
    address = std::memcmp(bytes.data(), watched_->s6_addr, static_cast<size_t>(whole)) == 0;
  }
  if (!address) ++s_.without_address;
  // The routes' lines: destination, its length, source, its length, next hop, ..., device.
  bool route = false;
  std::ifstream routes("/proc/net/ipv6_route");
  for (std::string line; !route && std::getline(routes, line);) {
    const std::vector<std::string_view> f = base::Fields(line);
    // A default route has an all-zero destination of length 00. The next hop must not be zero, so
    // the route leads through a router, and the device must be eth0.
    route = f.size() >= 10 && f[0] == std::string(32, '0') && f[1] == "00" &&
            f[4] != std::string(32, '0') && f[9] == "eth0";
  }
  if (!route) ++s_.without_route;
}

void Run::Loop() {
  // Ahead of the builds a busy machine runs beside it, so that what it counts is the router's.
  (void)::setpriority(PRIO_PROCESS, 0, -10);
  // Due at once, so the first round goes out without waiting an interval.
  auto next = WallClock::now();
  while (!s_.stop.load()) {
    const auto now = WallClock::now();
    if (now >= next) {
      Send(now);
      Look();
      // Added to the planned time rather than to `now`, so small delays do not add up. With a 100
      // ms interval, a round due at 0 and sent at 3 is followed by one due at 100; after a stall
      // until 350 the next is due at 450.
      next += o_.interval;
      if (next < now) next = now + o_.interval;  // a stall: no burst to catch up
    }
    // Rebuilt on each pass, since sending, answers and timeouts change which sockets are open.
    std::vector<pollfd> fds;
    if (dhcp_ >= 0) fds.push_back({.fd = dhcp_, .events = POLLIN, .revents = 0});
    for (const Pending& p : pending_) {
      if (p.fd >= 0) fds.push_back({.fd = p.fd, .events = POLLIN, .revents = 0});
    }
    if (tcp_ >= 0) fds.push_back({.fd = tcp_, .events = POLLIN, .revents = 0});
    // Not below zero, because a negative timeout would make poll wait forever. The poll is capped
    // at 5 ms, so timeouts and the stop flag are noticed soon even with a long interval.
    const auto wait = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(next - WallClock::now()).count());
    ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(wait, 5)));
    const auto then = WallClock::now();
    for (const pollfd& p : fds) {
      // Errors and hang-ups are handed on as well: the read that follows collects them, and on the
      // TCP connection leads to DropTCP.
      if ((p.revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      if (p.fd == tcp_) {
        ReceiveTCP(then);
      } else {
        Receive(p.fd, then);
      }
    }
    // After the reads, so that an answer already here is counted before its probe can expire.
    Expire(then);
  }
}

}  // namespace

// What happened between two snapshots of Counts. The counters just grow, so `later` must be the
// newer one; the worst values come from it unchanged, as in Minus.
ProbeCounts operator-(const ProbeCounts& later, const ProbeCounts& earlier) {
  std::array<NameProbes, kMaxProbedNames> names;
  for (size_t i = 0; i < names.size(); ++i) {
    names[i] = {.sent = later.names[i].sent - earlier.names[i].sent,
                .unanswered = later.names[i].unanswered - earlier.names[i].unanswered,
                .wrong = later.names[i].wrong - earlier.names[i].wrong};
  }
  return ProbeCounts{
      .dns = Minus(later.dns, earlier.dns),
      .renew = Minus(later.renew, earlier.renew),
      .discover = Minus(later.discover, earlier.discover),
      .ntp = Minus(later.ntp, earlier.ntp),
      .tcp = Minus(later.tcp, earlier.tcp),
      .names = names,
      .client = {.looks = later.client.looks - earlier.client.looks,
                 .without_address = later.client.without_address - earlier.client.without_address,
                 .without_route = later.client.without_route - earlier.client.without_route},
      .tcp_resets = later.tcp_resets - earlier.tcp_resets,
      .tcp_closes = later.tcp_closes - earlier.tcp_closes};
}

std::expected<std::unique_ptr<LabProber>, base::Error> LabProber::Start(const RouterLab& lab,
                                                                        ProberOptions options) {
  if (options.names.size() > kMaxProbedNames) {
    return std::unexpected(base::Errorf("more than %d names to ask", int64_t{kMaxProbedNames}));
  }
  auto shared = SharedMemory<Shared>::Map("the prober's counts");
  if (!shared) return std::unexpected(shared.error());
  std::unique_ptr<LabProber> prober(new LabProber(std::move(*shared)));
  // The MACs go into the shared block before the process starts, so its first round already asks
  // for them.
  for (const std::string& mac : options.discover_macs) {
    if (!prober->Discover(mac)) return std::unexpected(base::Errorf("bad MAC %q", mac));
  }
  Shared& counts = *prober->shared_;
  // Run is built inside the callback, so its sockets are opened by the prober process in the LAN
  // client's namespace. The shared block is what carries results back.
  auto pid = detail::StartLabServer("start the LAN prober", lab.lan(options.lan), [&] {
    Run run(options, counts);
    run.Loop();
  });
  if (!pid) return std::unexpected(pid.error());
  prober->pid_ = *pid;
  return prober;
}

LabProber::~LabProber() {
  if (pid_ <= 0) return;
  // The loop sees the flag on its next pass and returns. This waits up to 100 times 10 ms, about a
  // second, and a successful waitpid also reaps the process; otherwise it is ended by force.
  shared_->stop = true;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::usleep(10'000);
  }
  detail::EndLabProcess(pid_);
}

ProbeCounts LabProber::Counts() const {
  std::array<NameProbes, kMaxProbedNames> names;
  for (size_t i = 0; i < names.size(); ++i) {
    const Shared::NameCounters& c = shared_->names[i];
    names[i] = {.sent = c.sent.load(), .unanswered = c.unanswered.load(), .wrong = c.wrong.load()};
  }
  return ProbeCounts{.dns = Read(shared_->dns),
                     .renew = Read(shared_->renew),
                     .discover = Read(shared_->discover),
                     .ntp = Read(shared_->ntp),
                     .tcp = Read(shared_->tcp),
                     .names = names,
                     .client = {.looks = shared_->looks.load(),
                                .without_address = shared_->without_address.load(),
                                .without_route = shared_->without_route.load()},
                     .tcp_resets = shared_->tcp_resets.load(),
                     .tcp_closes = shared_->tcp_closes.load()};
}

// Clears the maxima and leaves the counts. The prober's memory of its last answers is untouched,
// so a hole already open at this moment is later reported at full length, from the answer before
// the reset.
void LabProber::ResetWorst() {
  for (Counters* c :
       {&shared_->dns, &shared_->renew, &shared_->discover, &shared_->ntp, &shared_->tcp}) {
    c->hole_us = 0;
    c->hole_end_us = 0;
    c->slowest_us = 0;
  }
}

bool LabProber::Discover(const std::string& mac) {
  const auto parsed = ParseMAC(mac);
  // Refused when the table is full or the text is not six hex fields.
  if (discover_macs_.size() >= kMaxMACs || !parsed) return false;
  shared_->mac[discover_macs_.size()] = *parsed;
  discover_macs_.push_back(mac);
  // The prober reads the count before the entries, so raising it last means it does not see a slot
  // still being filled.
  shared_->macs = discover_macs_.size();  // after the MAC's bytes
  return true;
}

std::string LabProber::LastOffer(const std::string& mac) const {
  // Looked up by text, so the MAC must be spelled as it was given to Discover. An unknown MAC and
  // one without an offer both give "".
  const auto it = std::ranges::find(discover_macs_, mac);
  const auto index = static_cast<size_t>(it - discover_macs_.begin());
  if (it == discover_macs_.end()) return "";
  const uint32_t offered = shared_->offers[index].load();
  if (offered == 0) return "";
  char text[INET_ADDRSTRLEN];
  in_addr addr{.s_addr = offered};
  ::inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

std::string LabProber::FirstWrong() const {
  if (!shared_->wrong_taken.load()) return "";
  return std::string(shared_->first_wrong.data());
}

}  // namespace corvane::testing
