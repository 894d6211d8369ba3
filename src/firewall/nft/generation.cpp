// The kernel's nftables ruleset generation, asked for over netlink (NFT_MSG_GETGEN): no
// nft run, whose cache of a large ruleset alone takes tens of megabytes.
#include <arpa/inet.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "firewall/nft/apply.h"

namespace corvane::nft {
namespace {

// The attribute NFTA_GEN_ID of one NFT_MSG_NEWGEN answer in `msg`.
std::optional<uint32_t> GenerationOf(const nlmsghdr* msg) {
  // The high byte of a netlink type here is the subsystem, the low byte the message; an error
  // answer has another type and ends here.
  constexpr auto kNewGen = static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN);
  if (msg->nlmsg_type != kNewGen) return std::nullopt;
  const size_t header = NLMSG_LENGTH(sizeof(nfgenmsg));
  if (msg->nlmsg_len < header) return std::nullopt;
  // The header is 16 + 4 = 20 bytes, already aligned to 4, so after the length check `left` cannot
  // wrap below zero.
  const auto* at = reinterpret_cast<const unsigned char*>(msg) + NLMSG_ALIGN(header);
  size_t left = msg->nlmsg_len - NLMSG_ALIGN(header);
  while (left >= sizeof(nlattr)) {
    nlattr attr{};
    std::memcpy(&attr, at, sizeof attr);
    // A length below the attribute header could keep the loop from advancing, and one above `left`
    // would read past the message.
    if (attr.nla_len < sizeof(nlattr) || attr.nla_len > left) return std::nullopt;
    if ((attr.nla_type & NLA_TYPE_MASK) == NFTA_GEN_ID &&
        attr.nla_len >= NLA_HDRLEN + sizeof(uint32_t)) {
      uint32_t id = 0;
      std::memcpy(&id, at + NLA_HDRLEN, sizeof id);
      // nftables sends its integer attributes in network byte order.
      return ntohl(id);
    }
    // The last attribute may come without its padding; subtracting the aligned step would then
    // wrap `left`.
    const size_t step = NLA_ALIGN(attr.nla_len);
    if (step > left) break;
    at += step;
    left -= step;
  }
  return std::nullopt;
}

}  // namespace

// Asks one question on a socket of its own, so no answer left over from an earlier call can be
// read. A failure to open, send, receive or parse gives nullopt.
std::optional<uint32_t> ReadRulesetGeneration() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return std::nullopt;
  // Never waits long: an answer that does not come means the generation is not known.
  const timeval wait{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  struct {
    nlmsghdr header;
    nfgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
  // Neither a dump nor an acknowledgement is requested, so a single recv is enough.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.nfgen_family = AF_UNSPEC;
  request.body.version = NFNETLINK_V0;
  // The port id stays zero, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uint32_t> id;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof request)) {
    alignas(nlmsghdr) std::array<unsigned char, 4096> answer{};
    const ssize_t n = ::recv(fd, answer.data(), answer.size(), 0);
    if (n >= static_cast<ssize_t>(sizeof(nlmsghdr))) {
      const auto* msg = reinterpret_cast<const nlmsghdr*>(answer.data());
      // The length the message claims must fit in the bytes received, because GenerationOf walks
      // by that length alone.
      if (msg->nlmsg_len <= static_cast<size_t>(n)) id = GenerationOf(msg);
    }
  }
  ::close(fd);
  return id;
}

}  // namespace corvane::nft
