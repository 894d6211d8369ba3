// The direct query: the resolv.conf nameserver asked for A and AAAA, with ldns building the
// queries and reading the answers.
#include <fcntl.h>
#include <ldns/ldns.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "integrity/error_texts.h"
#include "router/service/dns/lookup.h"

namespace corvane::service {
namespace {

// ldns_pkt_free releases a packet together with the records in it, so the record list that
// TakeAnswer walks is valid only while its Packet lives.
struct PacketFree {
  void operator()(ldns_pkt* pkt) const { ldns_pkt_free(pkt); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;

// ldns hands out wire buffers and mnemonic strings from malloc, so they must go back through free,
// not delete.
struct MallocFree {
  void operator()(void* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc)
};

// Reads in blocks until read() reports the end of the file, so no size has to be known beforehand.
// An empty file gives an empty string, not an error.
std::expected<std::string, base::Error> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        base::Errorf("open %s: %w", path, base::Error(integrity::ErrnoText(errno))));
  }
  std::string text;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal that interrupts the call before data arrives is no failure; the same read is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so the read's own value is saved first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(
          base::Errorf("read %s: %w", path, base::Error(integrity::ErrnoText(err))));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// What the two queries gathered.
struct Gathered {
  std::vector<netaddr::Addr> addrs;
  uint32_t min_ttl = 0;  // 0: no positive TTL seen yet
  // Filled in the order A, then AAAA; LookupDNS reports these only when no address was gathered.
  std::vector<base::Error> errors;
};

// Gives the wire form of one recursive query of class IN. `fqdn` must already be absolute; a name
// ldns cannot encode, such as one with a label over 63 bytes, ends here without any exchange.
std::expected<std::vector<uint8_t>, base::Error> BuildQuery(const std::string& fqdn,
                                                            ldns_rr_type type) {
  ldns_pkt* raw = nullptr;
  if (ldns_pkt_query_new_frm_str(&raw, fqdn.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD) !=
      LDNS_STATUS_OK) {
    return std::unexpected(base::Errorf("build DNS query: invalid name %q", fqdn));
  }
  // Owned from here on, so that each early return below frees the packet.
  Packet query(raw);
  uint16_t id = 0;
  // The reply is matched by this id, so it is drawn afresh for each query; anything short of both
  // bytes counts as a failure.
  if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
    return std::unexpected(base::Errorf("build DNS query: getrandom: %w",
                                        base::Error(integrity::ErrnoText(errno))));
  }
  ldns_pkt_set_id(query.get(), id);
  uint8_t* wire = nullptr;
  size_t size = 0;
  const ldns_status packed = ldns_pkt2wire(&wire, query.get(), &size);
  // Takes the buffer before the status is looked at, so it is freed on both paths; the returned
  // vector is therefore a copy.
  std::unique_ptr<uint8_t, MallocFree> owned(wire);
  if (packed != LDNS_STATUS_OK) {
    return std::unexpected(
        base::Errorf("build DNS query: %s", ldns_get_errorstr_by_id(packed)));
  }
  return std::vector<uint8_t>(wire, wire + size);
}

// Adds the A and AAAA records of one answer to `out`, or the reason there were none usable
// to its errors.
void TakeAnswer(const std::vector<uint8_t>& wire, Gathered& out) {
  // Checked before parsing, so that an empty datagram gets a text of its own instead of an ldns
  // parse error.
  if (wire.empty()) {
    out.errors.emplace_back("empty DNS response");
    return;
  }
  ldns_pkt* raw = nullptr;
  const ldns_status status = ldns_wire2pkt(&raw, wire.data(), wire.size());
  if (status != LDNS_STATUS_OK) {
    out.errors.push_back(base::Errorf("unpack DNS answer: %s", ldns_get_errorstr_by_id(status)));
    return;
  }
  Packet answer(raw);
  const ldns_pkt_rcode rcode = ldns_pkt_get_rcode(answer.get());
  // Any other code ends this query with its mnemonic as the error, such as "NXDOMAIN", whatever
  // records came along.
  if (rcode != LDNS_RCODE_NOERROR) {
    std::unique_ptr<char, MallocFree> mnemonic(ldns_pkt_rcode2str(rcode));
    out.errors.emplace_back(mnemonic ? mnemonic.get() : "unknown response code");
    return;
  }
  const ldns_rr_list* records = ldns_pkt_answer(answer.get());
  // NOERROR without address records adds neither an address nor an error; if both queries end so,
  // LookupDNS supplies the text.
  const size_t count = records == nullptr ? 0 : ldns_rr_list_rr_count(records);
  for (size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(records, i);
    const ldns_rr_type type = ldns_rr_get_type(rr);
    // CNAME records are passed over, but the target's addresses in the same answer count: a CNAME
    // with TTL 300 followed by an A with TTL 90 gives one address and a minimum of 90.
    if (type != LDNS_RR_TYPE_A && type != LDNS_RR_TYPE_AAAA) continue;
    const ldns_rdf* data = ldns_rr_rdf(rr, 0);
    if (data == nullptr) continue;
    const uint8_t* bytes = ldns_rdf_data(data);
    // The size is checked because the copies below read exactly 4 or 16 bytes.
    if (type == LDNS_RR_TYPE_A && ldns_rdf_size(data) == 4) {
      out.addrs.push_back(netaddr::AddrFrom4({bytes[0], bytes[1], bytes[2], bytes[3]}));
    } else if (type == LDNS_RR_TYPE_AAAA && ldns_rdf_size(data) == 16) {
      std::array<uint8_t, 16> v6{};
      std::copy(bytes, bytes + 16, v6.begin());
      out.addrs.push_back(netaddr::AddrFrom16(v6));
    } else {
      continue;
    }
    const uint32_t ttl = ldns_rr_ttl(rr);
    // 0 stands for "none seen", so a zero TTL must not enter: TTLs 0, 300, 120 leave 0, then 300,
    // then 120.
    if (ttl > 0 && (out.min_ttl == 0 || ttl < out.min_ttl)) out.min_ttl = ttl;
  }
}

}  // namespace

std::expected<std::vector<std::string>, base::Error> ResolvConfNameservers(
    const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> servers;
  for (std::string_view line : base::Split(*text, '\n')) {
    // Only a mark in the first column is caught here; an indented comment drops out below, since
    // its first field is not "nameserver".
    if (line.starts_with('#') || line.starts_with(';')) continue;
    std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() < 2 || fields[0] != "nameserver") continue;
    if (!netaddr::ParseAddr(fields[1])) continue;
    servers.emplace_back(fields[1]);
  }
  return servers;
}

std::string NameserverEndpoint(std::string_view server) {
  // Without the brackets the port would read as one more group of the IPv6 address.
  if (server.find(':') != std::string_view::npos) return base::Sprintf("[%s]:53", server);
  return base::Sprintf("%s:53", server);
}

std::expected<TTLAnswer, base::Error> LookupDNS(const base::Context& ctx, std::string_view name,
                                               const SystemDNSHostResolverOptions& options) {
  auto servers = ResolvConfNameservers(options.resolv_conf);
  if (!servers) return std::unexpected(servers.error());
  if (servers->empty()) return std::unexpected(base::Error("no nameservers in resolv.conf"));
  const std::string server = NameserverEndpoint(servers->front());
  std::string fqdn(name);
  if (!fqdn.ends_with('.')) fqdn.push_back('.');

  Gathered gathered;
  // One query's failure does not stop the other, and this order fixes the order of the joined
  // errors.
  for (ldns_rr_type type : {LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA}) {
    auto query = BuildQuery(fqdn, type);
    if (!query) {
      gathered.errors.push_back(query.error());
      continue;
    }
    auto wire = options.exchange ? options.exchange(ctx, server, *query, options.timeout)
                                 : UDPExchange(ctx, server, *query, options.timeout);
    if (!wire) {
      gathered.errors.push_back(wire.error());
      continue;
    }
    TakeAnswer(*wire, gathered);
  }
  // Addresses outweigh errors: SERVFAIL for A and one AAAA record is a success, and the failure is
  // dropped.
  if (!gathered.addrs.empty()) {
    return TTLAnswer{.addrs = CanonicalIPAddrs(gathered.addrs),
                     .ttl = std::chrono::seconds(gathered.min_ttl)};
  }
  if (!gathered.errors.empty()) return std::unexpected(base::Join(gathered.errors, "; "));
  return std::unexpected(base::Error("no usable A or AAAA records"));
}

}  // namespace corvane::service
