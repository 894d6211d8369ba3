/*
 * Asks one resolver for the A or AAAA records of a host and returns the addresses as text.
 * QueryAddresses encodes the query once, sends it over UDP and repeats the same bytes over TCP
 * when the answer is marked as truncated. Both transports wait through WaitReadable, so the
 * context bounds them. Only then is the response code checked and the answer section read.
 * Failures after the name is known share one prefix, built in Exchange.
 */
#include "integrity/detail/dns_wire.h"

// Before ldns, which would otherwise define bool, true and false as macros.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)

#include <ldns/ldns.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/netaddr/ip.h"
#include "integrity/error_texts.h"

namespace corvane::integrity::detail {
namespace {

using std::chrono::milliseconds;

struct PktFree {
  void operator()(ldns_pkt* pkt) const { ldns_pkt_free(pkt); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

// Polls `fd` for input until the context ends; false on its end.
bool WaitReadable(const base::Context& ctx, int fd) {
  while (true) {
    // Waiting in slices of at most 50 ms lets a cancelled context be noticed soon, even when
    // nothing arrives on the socket.
    const milliseconds left = Remaining(ctx, milliseconds(50));
    if (left <= milliseconds::zero() || ctx.Err()) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read reports it
  }
}

std::expected<std::vector<uint8_t>, std::string> QueryWire(const std::string& host, RecordType type,
                                                           uint16_t id) {
  ldns_rdf* name = ldns_dname_new_frm_str(host.c_str());
  if (name == nullptr) return std::unexpected("invalid name");
  // The query packet takes over `name`, so PktFree releases both. LDNS_RD asks the resolver to
  // recurse, as a stub does no walking of its own.
  Pkt query(ldns_pkt_query_new(name, type == RecordType::kA ? LDNS_RR_TYPE_A : LDNS_RR_TYPE_AAAA,
                               LDNS_RR_CLASS_IN, LDNS_RD));
  if (!query) return std::unexpected("invalid query");
  ldns_pkt_set_id(query.get(), id);
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, query.get(), &size) != LDNS_STATUS_OK) {
    return std::unexpected("invalid query");
  }
  // Ldns allocates the wire bytes with malloc; they are copied into the vector so that the caller
  // has nothing to free.
  std::vector<uint8_t> out(wire, wire + size);
  std::free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
  return out;
}

uint16_t RandomID() { return ldns_get_random(); }

// Reads exactly `size` bytes of a TCP answer.
bool ReadFull(const base::Context& ctx, int fd, uint8_t* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    if (!WaitReadable(ctx, fd)) return false;
    const ssize_t n = ::recv(fd, data + got, size - got, 0);
    // Zero means the peer closed early. False therefore covers a close, a read error and the end
    // of the context, and the callers look at ctx.Err() to tell them apart.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Holds references to the arguments of QueryAddresses, so it must not outlive that call; only the
// prefix is its own.
struct Exchange {
  const base::Context& ctx;
  const Dialer& dialer;
  const std::string& resolver;
  std::string prefix;  // "lookup <host> on <resolver>"

  [[nodiscard]] base::Error Fail(std::string_view reason) const {
    return base::Error(prefix + ": " + std::string(reason));
  }
  [[nodiscard]] base::Error Timeout() const {
    return Fail(ctx.Err() && base::Is(*ctx.Err(), base::kCanceled) ? "operation was canceled"
                                                                   : kTextTimeout);
  }

  std::expected<Pkt, base::Error> OverUDP(const std::vector<uint8_t>& wire, uint16_t id) const {
    auto fd = dialer.Dial(ctx, "udp", resolver);
    if (!fd) return std::unexpected(base::Wrap(fd.error(), prefix));
    if (::send(fd->Get(), wire.data(), wire.size(), 0) < 0)
      return std::unexpected(Fail(ErrnoText(errno)));
    // Large enough for any UDP payload, so recv does not cut a datagram short.
    std::vector<uint8_t> buf(65535);
    while (true) {
      if (!WaitReadable(ctx, fd->Get())) return std::unexpected(Timeout());
      const ssize_t n = ::recv(fd->Get(), buf.data(), buf.size(), 0);
      if (n < 0) return std::unexpected(Fail(ErrnoText(errno)));
      ldns_pkt* raw = nullptr;
      // A datagram that does not parse is ignored like a foreign one. The loop ends with our
      // answer, a socket error or the end of the context.
      if (ldns_wire2pkt(&raw, buf.data(), static_cast<size_t>(n)) != LDNS_STATUS_OK) continue;
      Pkt answer(raw);
      // A datagram of another exchange is not ours; keep waiting for our own.
      if (ldns_pkt_id(answer.get()) != id || !ldns_pkt_qr(answer.get())) continue;
      return answer;
    }
  }

  std::expected<Pkt, base::Error> OverTCP(const std::vector<uint8_t>& wire, uint16_t id) const {
    auto fd = dialer.Dial(ctx, "tcp", resolver);
    if (!fd) return std::unexpected(base::Wrap(fd.error(), prefix));
    // DNS over TCP puts a two-byte length, high byte first, before the message: 300 bytes give 1
    // and 44, and reading turns them back into 1 * 256 + 44.
    std::vector<uint8_t> framed{static_cast<uint8_t>(wire.size() >> 8),
                                static_cast<uint8_t>(wire.size())};
    framed.insert(framed.end(), wire.begin(), wire.end());
    // With MSG_NOSIGNAL a connection closed by the peer gives an error here and not a SIGPIPE that
    // would end the process.
    if (::send(fd->Get(), framed.data(), framed.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(framed.size())) {
      return std::unexpected(Fail(ErrnoText(errno)));
    }
    std::array<uint8_t, 2> len{};
    if (!ReadFull(ctx, fd->Get(), len.data(), len.size())) {
      return std::unexpected(ctx.Err() ? Timeout() : Fail(kTextServerMisbehaving));
    }
    // A length of 0 makes an empty buffer, which ReadFull accepts at once and the parse below then
    // rejects.
    std::vector<uint8_t> buf(static_cast<size_t>(len[0]) << 8 | len[1]);
    if (!ReadFull(ctx, fd->Get(), buf.data(), buf.size())) {
      return std::unexpected(ctx.Err() ? Timeout() : Fail(kTextServerMisbehaving));
    }
    ldns_pkt* raw = nullptr;
    if (ldns_wire2pkt(&raw, buf.data(), buf.size()) != LDNS_STATUS_OK) {
      return std::unexpected(Fail(kTextServerMisbehaving));
    }
    Pkt answer(raw);
    // Unlike UDP, this connection carries one query only, so a wrong ID is a broken answer and not
    // a reason to wait on.
    if (ldns_pkt_id(answer.get()) != id) return std::unexpected(Fail(kTextServerMisbehaving));
    return answer;
  }
};

std::vector<std::string> AddressesOf(const ldns_pkt* answer, RecordType type) {
  std::vector<std::string> out;
  const ldns_rr_type want = type == RecordType::kA ? LDNS_RR_TYPE_A : LDNS_RR_TYPE_AAAA;
  const ldns_rr_list* rrs = ldns_pkt_answer(answer);
  for (size_t i = 0; i < ldns_rr_list_rr_count(rrs); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(rrs, i);
    // CNAME records ahead of the addresses are passed over here. The size checks below guard the
    // fixed-size copies.
    if (ldns_rr_get_type(rr) != want || ldns_rr_rd_count(rr) != 1) continue;
    const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
    const uint8_t* data = ldns_rdf_data(rdf);
    if (want == LDNS_RR_TYPE_A && ldns_rdf_size(rdf) == 4) {
      std::array<uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), data, bytes.size());
      out.push_back(netaddr::AddrFrom4(bytes).String());
    } else if (want == LDNS_RR_TYPE_AAAA && ldns_rdf_size(rdf) == 16) {
      std::array<uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), data, bytes.size());
      out.push_back(netaddr::AddrFrom16(bytes).Unmap().String());
    }
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, base::Error> QueryAddresses(const base::Context& ctx,
                                                                    const Dialer& dialer,
                                                                    const std::string& resolver,
                                                                    const std::string& host,
                                                                    RecordType type) {
  const Exchange exchange{ctx, dialer, resolver, "lookup " + host + " on " + resolver};
  const uint16_t id = RandomID();
  auto wire = QueryWire(host, type, id);
  if (!wire) return std::unexpected(exchange.Fail(wire.error()));
  auto answer = exchange.OverUDP(*wire, id);
  // The TCP result replaces the truncated answer even when it is a failure, so a partial address
  // list is not returned.
  if (answer && ldns_pkt_tc(answer->get())) answer = exchange.OverTCP(*wire, id);
  if (!answer) return std::unexpected(answer.error());
  const ldns_pkt_rcode rcode = ldns_pkt_get_rcode(answer->get());
  if (rcode != LDNS_RCODE_NOERROR) return std::unexpected(exchange.Fail(DNSRcodeText(rcode)));
  // A successful answer without records of `type` gives an empty list and not an error; callers
  // must handle both.
  return AddressesOf(answer->get(), type);
}

}  // namespace corvane::integrity::detail
