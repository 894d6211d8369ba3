/*
 * Runs a scripted DNS server on a UDP and a TCP socket that share one port. Start serves from a
 * thread of the calling process, StartIn from a separate process inside a network namespace; both
 * pass their bound sockets through Listen and then run the same Serve loop. Serve hands each
 * message to Answer, which records the query and returns the messages to send back. Queries are
 * handled one at a time, so a delayed reply also holds up those behind it. Recorded queries stay
 * in memory under a mutex in thread mode and travel through a pipe in process mode.
 */
#include "testing/stub_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "testing/detail/errno_error.h"
#include "testing/detail/lab_process.h"

namespace corvane::testing {
namespace {

using detail::Errno;

base::Status Bind(const Fd& fd, const sockaddr_storage& addr, socklen_t len) {
  int on = 1;
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return std::unexpected(Errno("bind"));
  }
  return {};
}

uint16_t PortOf(const sockaddr_storage& addr) {
  return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

// Builds a reply with ldns and returns its wire form, or nothing when ldns cannot encode it. The
// id is passed apart from the query so that a reply can carry a wrong one. A truncated reply has
// the TC bit set and no answer records, whatever the script holds.
std::vector<uint8_t> Packed(const ldns_pkt* query, uint16_t id, const StubReply& reply,
                            bool truncated) {
  ldns_pkt* answer = ldns_pkt_new();
  ldns_pkt_set_id(answer, id);
  ldns_pkt_set_qr(answer, true);
  ldns_pkt_set_rd(answer, true);
  ldns_pkt_set_ra(answer, true);
  ldns_pkt_set_tc(answer, truncated);
  ldns_pkt_set_rcode(answer, static_cast<uint8_t>(reply.rcode));
  // The question is cloned because the packet owns what is pushed into it: ldns_pkt_free below
  // would otherwise free a record that still belongs to the query.
  ldns_pkt_push_rr(answer, LDNS_SECTION_QUESTION,
                   ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(query), 0)));
  for (const std::string& text : truncated ? std::vector<std::string>{} : reply.records) {
    ldns_rr* rr = nullptr;
    if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK) {
      ldns_pkt_push_rr(answer, LDNS_SECTION_ANSWER, rr);
    } else {
      std::fprintf(stderr, "stub DNS server: bad record %s\n", text.c_str());
    }
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  std::vector<uint8_t> out;
  if (ldns_pkt2wire(&wire, answer, &size) == LDNS_STATUS_OK) out.assign(wire, wire + size);
  // ldns allocates the buffer with malloc, so it is released with free; after a failure it may
  // still be null, which free accepts.
  std::free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
  ldns_pkt_free(answer);
  return out;
}

// Reads exactly `size` bytes, since TCP may deliver a message in pieces. It gives up on an error,
// when the peer closes, or after 2 seconds without data; that limit holds for each wait, not for
// the whole read.
bool ReadFull(int fd, uint8_t* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    const ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<StubDNSServer> StubDNSServer::Start(std::map<ldns_rr_type, StubReply> replies,
                                                    bool v6) {
  auto server = std::unique_ptr<StubDNSServer>(new StubDNSServer(std::move(replies)));
  const int family = v6 ? AF_INET6 : AF_INET;
  // The TCP side takes the port the kernel gave the UDP side; another program on this
  // machine's loopback may hold it for TCP already, so a few ports are tried.
  for (int attempt = 0; attempt < 20; ++attempt) {
    Fd udp(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    Fd tcp(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto addr = detail::SocketAddress(v6 ? "::1" : "127.0.0.1", 0);
    // The UDP bind asks for port 0, so the kernel chooses one. getsockname writes the choice back
    // into addr, which the TCP bind then uses.
    if (udp.Get() < 0 || tcp.Get() < 0 || !addr || !Bind(udp, addr->first, addr->second) ||
        ::getsockname(udp.Get(), reinterpret_cast<sockaddr*>(&addr->first), &addr->second) != 0) {
      return nullptr;
    }
    if (!Bind(tcp, addr->first, addr->second)) continue;
    if (!server->Listen(std::move(udp), std::move(tcp), v6)) return nullptr;
    // The thread gets the plain pointer, which stays valid when the unique_ptr moves to the
    // caller. It starts only after Listen has stored the sockets that Serve polls.
    StubDNSServer* serving = server.get();
    server->thread_ = std::thread([serving] { serving->Serve(); });
    return server;
  }
  return nullptr;
}

std::expected<std::unique_ptr<StubDNSServer>, base::Error> StubDNSServer::StartIn(
    const Netns& ns, const std::string& address, uint16_t port,
    std::map<ldns_rr_type, StubReply> replies) {
  auto server = std::unique_ptr<StubDNSServer>(new StubDNSServer(std::move(replies)));
  auto udp = detail::BoundSocket(ns, address, port, SOCK_DGRAM);
  if (!udp) return std::unexpected(udp.error());
  auto tcp = detail::BoundSocket(ns, address, port, SOCK_STREAM);
  if (!tcp) return std::unexpected(tcp.error());
  if (auto ok = server->Listen(std::move(*udp), std::move(*tcp), address.find(':') != address.npos);
      !ok) {
    return std::unexpected(ok.error());
  }
  std::array<int, 2> log{-1, -1};
  if (::pipe2(log.data(), O_CLOEXEC) != 0) return std::unexpected(Errno("pipe"));
  Fd read_end(log[0]);
  Fd write_end(log[1]);
  // The body runs in the serving process, where pid_ is still -1 and query_log_ is the write end;
  // Record takes that pair as the sign to use the pipe. The test process sets pid_ and keeps the
  // read end.
  auto pid = detail::StartLabServer("start stub DNS server", ns, [&] {
    read_end = Fd();
    server->query_log_ = std::move(write_end);
    server->Serve();
  });
  if (!pid) return std::unexpected(pid.error());
  (void)::fcntl(read_end.Get(), F_SETFL, O_NONBLOCK);
  server->pid_ = *pid;
  server->query_log_ = std::move(read_end);
  return server;
}

// Takes over two sockets that are already bound. The endpoint text comes from the UDP socket's
// actual address, so it also shows a port that the kernel chose.
base::Status StubDNSServer::Listen(Fd udp, Fd tcp, bool v6) {
  if (::listen(tcp.Get(), 16) != 0) return std::unexpected(Errno("listen"));
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(udp.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(Errno("getsockname"));
  }
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* raw =
      v6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr)
         : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&addr)->sin_addr);
  ::inet_ntop(addr.ss_family, raw, text.data(), text.size());
  const auto port = static_cast<int64_t>(PortOf(addr));
  endpoint_ = base::Sprintf(v6 ? "[%s]:%d" : "%s:%d", std::string(text.data()), port);
  udp_ = std::move(udp);
  tcp_ = std::move(tcp);
  return {};
}

// In thread mode an idle Serve sees stop_ within its 20 ms poll timeout, and the join keeps the
// members alive until it has returned. A serving process has its own copy of stop_, so it is ended
// by its pid instead.
StubDNSServer::~StubDNSServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  detail::EndLabProcess(pid_);
}

std::vector<std::string> StubDNSServer::Queries() const {
  std::lock_guard lock(mu_);
  if (pid_ > 0) {
    std::array<char, 4096> buf{};
    // The read end is non-blocking, so an empty pipe ends the loop instead of making the caller
    // wait for another query.
    for (ssize_t n; (n = ::read(query_log_.Get(), buf.data(), buf.size())) > 0;) {
      partial_.append(buf.data(), static_cast<size_t>(n));
    }
    // Only whole lines become queries. After reading "a. A\nb." the list gains "a. A", and "b."
    // waits in partial_ for the rest at a later call.
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      queries_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
  }
  return queries_;
}

void StubDNSServer::Record(std::string query) {
  if (pid_ < 0 && query_log_.Get() >= 0) {
    // The serving process: the test process reads the line from the pipe.
    query += '\n';
    (void)!::write(query_log_.Get(), query.data(), query.size());
    return;
  }
  // In thread mode the serving thread appends here while the test may be calling Queries, so both
  // take mu_.
  std::lock_guard lock(mu_);
  queries_.push_back(std::move(query));
}

void StubDNSServer::Serve() {
  std::vector<uint8_t> buf(65535);
  while (!stop_) {
    std::array<pollfd, 2> p{pollfd{.fd = udp_.Get(), .events = POLLIN, .revents = 0},
                            pollfd{.fd = tcp_.Get(), .events = POLLIN, .revents = 0}};
    // A timeout or an error just leads to the next pass, where stop_ is checked again.
    if (::poll(p.data(), p.size(), 20) <= 0) continue;
    if ((p[1].revents & POLLIN) != 0) {
      Fd conn(::accept4(tcp_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.Get() >= 0) ServeTCP(conn.Get());
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(udp_.Get(), buf.data(), buf.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    // There may be no message, one or two, each sent as its own datagram; an empty message goes
    // out as an empty datagram.
    for (const auto& datagram : Answer(buf.data(), static_cast<size_t>(n), false)) {
      (void)::sendto(udp_.Get(), datagram.data(), datagram.size(), 0,
                     reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }
}

void StubDNSServer::ServeTCP(int fd) {
  std::array<uint8_t, 2> len{};
  if (!ReadFull(fd, len.data(), len.size())) return;
  // DNS over TCP puts a two-byte length before each message, high byte first: the bytes 1 and 44
  // announce 256 + 44 = 300 bytes. One query is read per connection.
  std::vector<uint8_t> query(static_cast<size_t>(len[0]) << 8 | len[1]);
  if (!ReadFull(fd, query.data(), query.size())) return;
  for (const auto& message : Answer(query.data(), query.size(), true)) {
    std::vector<uint8_t> framed{static_cast<uint8_t>(message.size() >> 8),
                                static_cast<uint8_t>(message.size())};
    framed.insert(framed.end(), message.begin(), message.end());
    (void)::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
  }
}

std::vector<std::vector<uint8_t>> StubDNSServer::Answer(const uint8_t* data, size_t size,
                                                        bool tcp) {
  ldns_pkt* query = nullptr;
  // Input that ldns cannot parse gets no reply and is not recorded.
  if (ldns_wire2pkt(&query, data, size) != LDNS_STATUS_OK) return {};
  ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(query), 0);
  const ldns_rr_type type = ldns_rr_get_type(question);
  char* owner = ldns_rdf2str(ldns_rr_owner(question));
  // Recorded before the delay and the reply, so a test that has received an answer already finds
  // its query in Queries. Silent replies are recorded too.
  Record(base::Sprintf("%s %s%s", owner,
                       type == LDNS_RR_TYPE_A      ? "A"
                       : type == LDNS_RR_TYPE_AAAA ? "AAAA"
                                                   : "other",
                       tcp ? " tcp" : ""));
  std::free(owner);  // NOLINT(cppcoreguidelines-no-malloc)
  // A type without a script gets the default reply: NOERROR with no records.
  const StubReply reply = replies_.contains(type) ? replies_.at(type) : StubReply{};
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  const uint16_t id = ldns_pkt_id(query);
  std::vector<std::vector<uint8_t>> out;
  const std::vector<uint8_t> id_bytes{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  switch (reply.kind) {
    case StubReply::Kind::kSilence:
      break;
    case StubReply::Kind::kEmpty:
      out.emplace_back();
      break;
    case StubReply::Kind::kGarbage: {
      // A header claiming one question and one answer, and nothing after it.
      std::vector<uint8_t> garbage = id_bytes;
      // The garbage starts with the query's own id, so a client cannot dismiss it by a mismatched
      // id and has to cope with the broken body.
      garbage.insert(garbage.end(), {0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 0xc0});
      out.push_back(garbage);
      break;
    }
    case StubReply::Kind::kStrangerFirst:
      // Flipping the lowest bit gives an id that surely differs: a query 0x1234 is first answered
      // as 0x1235, then under its own id with another address.
      out.push_back(Packed(query, static_cast<uint16_t>(id ^ 1),
                           Records({"printer.lan. 60 IN A 203.0.113.66"}), false));
      out.push_back(Packed(query, id, Records({"printer.lan. 60 IN A 192.0.2.10"}), false));
      break;
    case StubReply::Kind::kTruncated:
      // Over UDP this sets TC and leaves out the records; when the client asks again over TCP, the
      // same script yields the full answer.
      out.push_back(Packed(query, id, reply, !tcp));
      break;
    case StubReply::Kind::kAnswer:
      out.push_back(Packed(query, id, reply, false));
      break;
  }
  // Freed only here, because Packed copies the question out of the query.
  ldns_pkt_free(query);
  return out;
}

}  // namespace corvane::testing
