// The DNS turnover's sets and chains: queries that arrive on the interfaces of the set
// "dns_turnover" are handed to the second dnsmasq's port after the input filter, whose rules
// judged them as queries to port 53, and its answers leave as from port 53 before connection
// tracking, which sees them as the answers of port 53 they stand for; the answers whatever
// the set holds, so that one the second instance sends after the set was emptied again
// reaches its client too. A UDP query is handed over alone; a TCP connection goes where its
// first packet went for as long as it lasts (the set "dns_turnover_tcp" of the connections
// begun on the second instance), so that none is broken by a switch either way. Nothing
// else of the router sends from that port, which lies below the ephemeral range. The port
// of the instance that answers for the names of DHCP clients is for this host alone.
#include <string>
#include <string_view>

#include "base/format.h"
#include "dhcpdns/dnsmasq/turnover.h"
#include "firewall/nft/detail/dns_turnover.h"

namespace corvane::nft::detail {
namespace {

constexpr std::string_view kSets =
    "  set dns_turnover {\n"
    "    type ifname\n"
    "  }\n"
    "\n"
    // Longer than any turnover: a connection keeps its entry while it may still be open.
    "  set dns_turnover_tcp {\n"
    "    typeof ct id\n"
    "    size 65536\n"
    "    flags dynamic,timeout\n"
    "    timeout 10m\n"
    "  }\n";
constexpr std::string_view kInHead =
    "  chain dns_turnover_in {\n"
    "    type filter hook input priority filter + 10; policy accept;\n";
constexpr std::string_view kOutHead =
    "  chain dns_turnover_out {\n"
    "    type filter hook output priority raw - 10; policy accept;\n";

std::string InRules() {
  const std::string port = std::to_string(dnsmasq::kDNSTurnoverPort);
  return base::Sprintf(
      "    iifname @dns_turnover udp dport 53 udp dport set %s\n"
      "    iifname @dns_turnover tcp dport 53 ct state new add @dns_turnover_tcp { ct id }\n"
      "    tcp dport 53 ct id @dns_turnover_tcp tcp dport set %s\n"
      "    iifname != \"lo\" meta l4proto { tcp, udp } th dport %d drop\n",
      port, port, static_cast<int64_t>(dnsmasq::kDHCPNamesPort));
}

std::string OutRules() {
  std::string out;
  for (const char* proto : {"udp", "tcp"}) {
    out += base::Sprintf("    oifname != \"lo\" %s sport %d %s sport set 53\n", proto,
                         static_cast<int64_t>(dnsmasq::kDNSTurnoverPort), proto);
  }
  return out;
}

}  // namespace

std::string DNSTurnoverBlock() {
  std::string out = "\n";
  out += kSets;
  out += "\n";
  out += kInHead;
  out += InRules();
  out += "  }\n\n";
  out += kOutHead;
  out += OutRules();
  out += "  }\n";
  return out;
}

std::string DNSTurnoverMade() {
  std::string out = "table inet vantel {\n";
  out += kSets;
  out += kInHead;
  out += "  }\n";
  out += kOutHead;
  out += "  }\n}\n";
  out += "flush chain inet vantel dns_turnover_in\n";
  out += "flush chain inet vantel dns_turnover_out\n";
  out += "table inet vantel {\n  chain dns_turnover_in {\n";
  out += InRules();
  out += "  }\n  chain dns_turnover_out {\n";
  out += OutRules();
  out += "  }\n}\n";
  return out;
}

}  // namespace corvane::nft::detail
