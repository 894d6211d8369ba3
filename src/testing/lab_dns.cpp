// One DNS question from inside a lab namespace.
#include "testing/lab_dns.h"

// Before ldns, which would otherwise define bool, true and false as macros.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)

#include <arpa/inet.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/text.h"
#include "testing/detail/errno_error.h"

namespace corvane::testing {
namespace {

using detail::Errno;

// Reads exactly `size` bytes before `deadline`.
bool ReadFull(int fd, uint8_t* out, size_t size, std::chrono::steady_clock::time_point deadline) {
  // A stream may hand over a message in pieces, so each recv continues at `out + got`, and the
  // wait is worked out anew from the deadline: many small pieces cannot stretch the total time. A
  // size of 0 succeeds without reading.
  size_t got = 0;
  while (got < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    // Zero means the peer closed the stream before `size` bytes came, which counts as a failure
    // just as an error does.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Copies what the test needs out of `reply`, which stays the caller's to free. The ldns `2str`
// functions return malloc'd text, or null on failure, so each result is copied into a std::string
// and then released with free.
LabDNSReply Parsed(ldns_pkt* reply) {
  LabDNSReply out;
  char* rcode = ldns_pkt_rcode2str(ldns_pkt_get_rcode(reply));
  out.rcode = rcode != nullptr ? rcode : "";
  std::free(rcode);  // NOLINT(cppcoreguidelines-no-malloc)
  ldns_rr_list* answers = ldns_pkt_answer(reply);
  for (size_t i = 0; i < ldns_rr_list_rr_count(answers); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    char* type = ldns_rr_type2str(ldns_rr_get_type(rr));
    std::string line = type != nullptr ? type : "";
    std::free(type);  // NOLINT(cppcoreguidelines-no-malloc)
    for (size_t f = 0; f < ldns_rr_rd_count(rr); ++f) {
      char* field = ldns_rdf2str(ldns_rr_rdf(rr, f));
      line += " ";
      line += field != nullptr ? field : "";
      std::free(field);  // NOLINT(cppcoreguidelines-no-malloc)
    }
    out.records.push_back(std::string(base::TrimSpace(line)));
  }
  return out;
}

}  // namespace

std::expected<LabDNSReply, base::Error> AskDNS(const Netns& ns, const std::string& server,
                                               const std::string& name, const std::string& type,
                                               bool tcp, uint16_t port,
                                               std::chrono::milliseconds timeout) {
  const ldns_rr_type rr_type = ldns_get_rr_type_by_name(type.c_str());
  // ldns answers 0 for a type name it does not know.
  if (rr_type == 0) return std::unexpected(base::Errorf("unknown DNS type %q", type));
  ldns_pkt* query = nullptr;
  if (ldns_pkt_query_new_frm_str(&query, name.c_str(), rr_type, LDNS_RR_CLASS_IN, LDNS_RD) !=
      LDNS_STATUS_OK) {
    return std::unexpected(base::Errorf("bad query name %q", name));
  }
  // The id mixes process, type and transport: process 1000 asking for A (type 1) over UDP gets
  // 1000 ^ 1 = 1001. The UDP loop below compares answers with it.
  const auto id = static_cast<uint16_t>((::getpid() ^ static_cast<int>(rr_type) ^ (tcp ? 0x5a5a : 0)) & 0xffff);
  ldns_pkt_set_id(query, id);
  uint8_t* wire = nullptr;
  size_t wire_size = 0;
  const ldns_status packed = ldns_pkt2wire(&wire, query, &wire_size);
  // Freed before the status is looked at, so neither outcome leaks the query.
  ldns_pkt_free(query);
  if (packed != LDNS_STATUS_OK) return std::unexpected(base::Error("pack DNS query"));
  // With the packed bytes in a std::string, the many early returns below have no C memory to
  // release.
  std::string request(reinterpret_cast<const char*>(wire), wire_size);
  std::free(wire);  // NOLINT(cppcoreguidelines-no-malloc)

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1) {
    return std::unexpected(base::Errorf("not an IPv4 address: %q", server));
  }
  auto fd = ns.Socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM);
  if (!fd) return std::unexpected(fd.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Connecting the UDP socket too lets plain send and recv work, and makes the kernel drop
  // datagrams from other senders.
  if (::connect(fd->Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    return std::unexpected(Errno("connect"));
  }
  std::vector<uint8_t> answer;
  if (tcp) {
    // DNS over TCP puts a two-byte length, high byte first, ahead of the message: 29 bytes of
    // query are preceded by 00 1d.
    std::string framed = {static_cast<char>(request.size() >> 8),
                          static_cast<char>(request.size() & 0xff)};
    framed += request;
    if (::send(fd->Get(), framed.data(), framed.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(framed.size())) {
      return std::unexpected(Errno("send DNS query"));
    }
    std::array<uint8_t, 2> length{};
    if (!ReadFull(fd->Get(), length.data(), length.size(), deadline)) {
      return std::unexpected(base::Errorf("no answer from %s about %s %s over TCP", server, name,
                                          type));
    }
    // The same framing read back: length bytes 01 2c make 1 * 256 + 44 = 300 bytes to wait for,
    // still under the one deadline.
    answer.resize(static_cast<size_t>(length[0]) << 8 | length[1]);
    if (!ReadFull(fd->Get(), answer.data(), answer.size(), deadline)) {
      return std::unexpected(base::Error("a TCP answer cut short"));
    }
  } else {
    if (::send(fd->Get(), request.data(), request.size(), 0) < 0) {
      return std::unexpected(Errno("send DNS query"));
    }
    answer.resize(4096);
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{.fd = fd->Get(), .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::unexpected(base::Errorf("no answer from %s about %s %s", server, name, type));
      }
      const ssize_t n = ::recv(fd->Get(), answer.data(), answer.size(), 0);
      if (n < 0) return std::unexpected(Errno("receive DNS answer"));
      // A datagram with another id, or too short to hold one, is dropped and the wait goes on with
      // what is left of the timeout.
      if (n >= 2 && (answer[0] << 8 | answer[1]) == id) {
        // Cut down to what arrived, so that ldns does not parse the unused rest of the buffer as
        // message.
        answer.resize(static_cast<size_t>(n));
        break;
      }
    }
  }
  ldns_pkt* reply = nullptr;
  if (ldns_wire2pkt(&reply, answer.data(), answer.size()) != LDNS_STATUS_OK) {
    return std::unexpected(base::Error("unreadable DNS answer"));
  }
  LabDNSReply out = Parsed(reply);
  ldns_pkt_free(reply);
  return out;
}

}  // namespace corvane::testing
