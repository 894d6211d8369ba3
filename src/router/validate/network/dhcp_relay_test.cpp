/*
 * Runs the DHCP relay and option checks on edited copies of one normalised document and compares
 * the whole list of messages, so wording, order and count all matter. Each table case starts from
 * a fresh Base(), applies its edit after normalisation, and goes through RunRelay for one network
 * or RunOptions for the whole list. Because the edit comes last, blanks, odd case and repeated
 * entries reach the checks exactly as the case writes them. The reply target search and the rules
 * for option values are called directly.
 */
#include "router/validate/network/dhcp_relay.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/lookup.h"

namespace corvane::validate {
namespace {

using Strings = std::vector<std::string>;
using Edit = std::function<void(config::Config&)>;

// The default document (lan = networks[0] on eth1, wan = networks[1] on eth0) with an OPT
// network "guest" on eth2 appended, normalised.
config::Config Base() {
  // Appending guest keeps lan at index 0 and wan at index 1. The expected paths in the tables are
  // written with these indexes, so a network inserted earlier would break them.
  config::Config cfg = config::Default();
  config::NetworkConfig guest;
  guest.id = "guest";
  guest.interface.name = "eth2";
  guest.interface.role = "opt";
  guest.interface.mode = "static";
  guest.interface.address = "10.9.0.1/24";
  guest.cidr = "10.9.0.0/24";
  guest.dhcp.enabled = true;
  cfg.networks.push_back(guest);
  return config::Normalize(cfg);
}

// LAN relays to 10.0.0.1 instead of serving DHCP itself.
void RelayLAN(config::Config& cfg) {
  // The local server has to be switched off as well: the relay check refuses a relay beside a
  // local DHCP server, which would add an error to the cases built on this helper.
  auto& dhcp = cfg.networks[0].dhcp;
  dhcp.enabled = false;
  dhcp.relay.enabled = true;
  dhcp.relay.servers = {"10.0.0.1"};
}

// The path and the network come from the same `index`, so a message always starts with the
// position of the network under test.
Result RunRelay(const config::Config& cfg, size_t index) {
  Result result;
  const config::NetworkConfig& network = cfg.networks[index];
  // The lookup is built from the edited document, so a renamed interface or a new relay is seen.
  // The temporary lives until the end of this full expression, which keeps the reference to its
  // targets valid during the call.
  ValidateDHCPRelay(IndexPath("networks", index), cfg.networks,
                    BuildLookup(cfg).relay_reply_targets, network, StaticInterfacePrefix(network),
                    result);
  return result;
}

// One row for both the relay and the option table. The option test runs all networks and expects
// no warnings, so it reads neither `warnings` nor `index`.
struct Case {
  const char* name;
  Edit edit;
  Strings errors;
  Strings warnings = {};
  size_t index = 0;
};

TEST(ValidateDHCPRelay, ReportsRelaySettings) {
  const Case cases[] = {
      {"relay to one server", RelayLAN, {}},
      {"relay off and empty", [](config::Config&) {}, {}},
      {"local server, WAN and no static address, in order",
       [](config::Config& c) {
         // Three rules are broken at once on networks[1], which shows that the check goes on after
         // an error and fixes the order of the messages. The trailing 1 of this case selects the
         // WAN network.
         c.networks[1].dhcp.enabled = true;
         c.networks[1].dhcp.relay.enabled = true;
         c.networks[1].dhcp.relay.servers = {"10.0.0.1"};
       },
       {"networks[1].dhcp.relay cannot be enabled on the same network as the local DHCP server",
        "networks[1].dhcp.relay cannot be enabled on a WAN network",
        "networks[1].dhcp.relay requires a static IPv4 interface address"},
       {},
       1},
      {"IPv6 interface address",
       [](config::Config& c) {
         RelayLAN(c);
         // The address still parses and the mode stays static, so an IPv6 prefix is handed over
         // and the family is refused, not the lack of a static address.
         c.networks[0].interface.address = "fd00::1/64";
       },
       {"networks[0].dhcp.relay requires an IPv4 interface address"}},
      {"only blank servers",
       [](config::Config& c) {
         RelayLAN(c);
         // Both entries are empty after trimming, so the list counts as empty although it holds
         // two strings.
         c.networks[0].dhcp.relay.servers = {"", " "};
       },
       {"networks[0].dhcp.relay.servers requires at least one DHCP server"}},
      {"blank server not counted",
       [](config::Config& c) {
         RelayLAN(c);
         // The blank entry is dropped before numbering, so the bad address, stored at index 1, is
         // reported as servers[0].
         c.networks[0].dhcp.relay.servers = {"", "10.0.0.999"};
       },
       {"networks[0].dhcp.relay.servers[0] must be an IP literal address"}},
      {"repeated server",
       [](config::Config& c) {
         RelayLAN(c);
         // The later copy is the one reported: index 2 repeats index 0, and index 0 itself stays
         // silent.
         c.networks[0].dhcp.relay.servers = {"10.0.0.1", "10.0.0.2", "10.0.0.1"};
       },
       {"networks[0].dhcp.relay.servers[2] duplicates another DHCP relay server"}},
      {"IPv6 multicast server fails both tests",
       [](config::Config& c) {
         RelayLAN(c);
         // The family test and the usability test are independent, so one multicast IPv6 address
         // yields two messages.
         c.networks[0].dhcp.relay.servers = {"ff02::1"};
       },
       {"networks[0].dhcp.relay.servers[0] must be an IPv4 address",
        "networks[0].dhcp.relay.servers[0] must be a usable DHCP server address"}},
      {"refused server is not reported again as repeated",
       [](config::Config& c) {
         RelayLAN(c);
         // A loopback address that was refused does not count as a first occurrence, so the second
         // copy gets the same usability error and no duplicate error.
         c.networks[0].dhcp.relay.servers = {"127.0.0.1", "127.0.0.1"};
       },
       {"networks[0].dhcp.relay.servers[0] must be a usable DHCP server address",
        "networks[0].dhcp.relay.servers[1] must be a usable DHCP server address"}},
      {"link-local IPv6 server with zone is usable but not IPv4",
       [](config::Config& c) {
         RelayLAN(c);
         // The zone suffix does not stop the address from parsing, and link-local passes the
         // usability test, which leaves only the family error.
         c.networks[0].dhcp.relay.servers = {"fe80::1%eth0"};
       },
       {"networks[0].dhcp.relay.servers[0] must be an IPv4 address"}},
      {"reply interface is an OPT network",
       [](config::Config& c) {
         RelayLAN(c);
         // The value is guest's interface name, not its id, so this also covers the search by
         // name.
         c.networks[0].dhcp.relay.reply_interface = "eth2";
       },
       {}},
      {"reply interface is the relayed network's own interface",
       [](config::Config& c) {
         RelayLAN(c);
         c.networks[0].dhcp.relay.reply_interface = "eth1";
       },
       {"networks[0].dhcp.relay.reply_interface must not reference the relayed client network"}},
      {"reply interface on a WAN network",
       [](config::Config& c) {
         RelayLAN(c);
         // The name eth0 resolves to networks[1], whose role is WAN: a network that is found can
         // still be refused.
         c.networks[0].dhcp.relay.reply_interface = "eth0";
       },
       {"networks[0].dhcp.relay.reply_interface must not reference a WAN network"}},
      {"reply interface names nothing",
       [](config::Config& c) {
         RelayLAN(c);
         c.networks[0].dhcp.relay.reply_interface = "eth9";
       },
       {"networks[0].dhcp.relay.reply_interface must reference a configured network id or "
        "interface name"}},
      {"relay off with a blank server",
       [](config::Config& c) { c.networks[0].dhcp.relay.servers = {""}; },
       {},
       {"networks[0].dhcp.relay fields are ignored unless dhcp.relay.enabled is true"}},
      {"relay off with a reply interface only",
       [](config::Config& c) { c.networks[0].dhcp.relay.reply_interface = "guest"; },
       {},
       {"networks[0].dhcp.relay fields are ignored unless dhcp.relay.enabled is true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new document for every case keeps one edit from leaking into the next.
    config::Config cfg = Base();
    c.edit(cfg);
    const Result result = RunRelay(cfg, c.index);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

TEST(DHCPRelayReplyTarget, FirstNetworkByIdOrName) {
  config::Config cfg = Base();
  // The names are crossed on purpose, so that "wan" and "lan" each match two networks, one by id
  // and one by interface name.
  cfg.networks[0].interface.name = "wan";  // lan's interface is named like the WAN id
  cfg.networks[2].interface.name = "lan";  // guest's interface is named like the LAN id
  RelayLAN(cfg);  // the targets are indexed only for a document that relays
  // The targets are copied out of the temporary lookup, so they stay valid for the calls below.
  const base::TextMap<size_t> targets = BuildLookup(cfg).relay_reply_targets;
  // Both networks[0] (interface name) and networks[1] (id) match once the blanks are trimmed. The
  // lower index wins, so an id has no priority over a name.
  EXPECT_EQ(DHCPRelayReplyTarget(cfg.networks, targets, " wan "), &cfg.networks[0]);
  EXPECT_EQ(DHCPRelayReplyTarget(cfg.networks, targets, "lan"), &cfg.networks[0]);
  // This was guest's interface name before the edit, and no network carries it now.
  EXPECT_EQ(DHCPRelayReplyTarget(cfg.networks, targets, "eth2"), nullptr);
  EXPECT_EQ(DHCPRelayReplyTarget(cfg.networks, targets, "guest"), &cfg.networks[2]);
  // Only blanks are forgiven: the comparison keeps upper and lower case apart.
  EXPECT_EQ(DHCPRelayReplyTarget(cfg.networks, targets, "WAN"), nullptr);
}

// Options are enabled unless a case says otherwise, because an enabled option must have at least
// one value while a disabled one may have none.
config::DHCPOption Option(std::string id, std::string name, Strings values, bool enabled = true) {
  return {.id = std::move(id),
          .enabled = enabled,
          .option = std::move(name),
          .values = std::move(values)};
}

// Every network in order, sharing one option id set as the whole-document pass does.
Result RunOptions(const config::Config& cfg) {
  Result result;
  IdSet ids;
  // List order decides which network is blamed for a repeated id: the first use is recorded, the
  // later one reported.
  for (size_t i = 0; i < cfg.networks.size(); ++i) {
    ValidateDHCPOptions(IndexPath("networks", i), cfg.networks[i], ids, result);
  }
  return result;
}

TEST(ValidateDHCPOptions, ReportsOptionsAcrossNetworks) {
  const Case cases[] = {
      {"names in any case with blanks around",
       [](config::Config& c) {
         c.networks[0].dhcp.options = {
             Option("mtu", "MTU", {"1500"}),
             Option("search", " Domain-Search ", {"lan", "corp.example"})};
       },
       {}},
      {"options without local DHCP, on a relay network",
       [](config::Config& c) {
         // Relaying turns the local server off, so both messages are due: options need local DHCP,
         // and a relay network does not apply them.
         RelayLAN(c);
         c.networks[0].dhcp.options = {Option("mtu", "mtu", {"1500"})};
       },
       {"networks[0].dhcp.options require dhcp.enabled to be true",
        "networks[0].dhcp.options are not applied to DHCP relay networks"}},
      {"missing and malformed ids",
       [](config::Config& c) {
         // An id of blanks counts as missing, while "_mtu" is present but starts with a character
         // the id rule refuses.
         c.networks[0].dhcp.options = {Option(" ", "mtu", {"1500"}),
                                       Option("_mtu", "mtu", {"1500"})};
       },
       {"networks[0].dhcp.options[0].id is required",
        "networks[0].dhcp.options[1].id must start with an ASCII letter or digit"}},
      {"same id on two networks reported once, at the second",
       [](config::Config& c) {
         // The id o1 is recorded at networks[0] and met again at networks[2]. The new id o2 after
         // it passes, so the error does not end the list.
         c.networks[0].dhcp.options = {Option("o1", "mtu", {"1500"})};
         c.networks[2].dhcp.options = {Option("o1", "mtu", {"1400"}),
                                       Option("o2", "mtu", {"1400"})};
       },
       {"duplicate DHCP option id \"o1\""}},
      {"unsupported name leaves the values unchecked",
       [](config::Config& c) {
         // The value "a,b" would break the comma rule, but without a known option name no value
         // rule is applied and only the name is reported.
         c.networks[0].dhcp.options = {Option("dns", "dns-server", {"a,b"})};
       },
       {"networks[0].dhcp.options[0].option must be one of: domain-search, tftp-server, "
        "bootfile-name, mtu, wpad, netbios-ns"}},
      {"disabled option: no values is fine, values are still checked",
       [](config::Config& c) {
         // Being disabled lifts only the need for a value: the empty list passes, while 10 is
         // still below 576 and refused.
         c.networks[0].dhcp.options = {Option("a", "mtu", {}, false),
                                       Option("b", "mtu", {"10"}, false)};
       },
       {"networks[0].dhcp.options[1].values[0] must be an MTU between 576 and 9000"}},
      {"enabled option with only blank values",
       [](config::Config& c) { c.networks[0].dhcp.options = {Option("a", "wpad", {" "})}; },
       {"networks[0].dhcp.options[0].values requires at least one value"}},
      {"single-value option with two values",
       [](config::Config& c) {
         // Two values give the count message twice, and the range test still reaches the second
         // value, where 9001 is one above the limit.
         c.networks[0].dhcp.options = {Option("a", "mtu", {"1500", "9001"})};
       },
       {"networks[0].dhcp.options[0].values for mtu requires exactly one value",
        "networks[0].dhcp.options[0].values for mtu requires exactly one value",
        "networks[0].dhcp.options[0].values[1] must be an MTU between 576 and 9000"}},
      {"nine values: limit once, every value checked",
       [](config::Config& c) {
         // The ninth value is the malformed one, at index 8, which proves that passing the limit
         // of 8 does not cut the check short.
         c.networks[0].dhcp.options = {
             Option("a", "domain-search", {"a", "b", "c", "d", "e", "f", "g", "h", "-i"})};
       },
       {"networks[0].dhcp.options[0].values supports at most 8 values",
        "networks[0].dhcp.options[0].values[8] labels must not start or end with '-'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = Base();
    c.edit(cfg);
    const Result result = RunOptions(cfg);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_TRUE(result.warnings.empty());
  }
}

TEST(ValidateDHCPOptionValues, AppliesTheRuleOfEachOption) {
  struct ValueCase {
    const char* option;
    Strings values;
    Strings errors;
  };
  const std::string p = "networks[0].dhcp.options[0]";
  // The MTU rows sit on the bounds: 576 and 9000 pass, 575 fails, and a plus sign is accepted. In
  // {"", "9000"} the blank is skipped, so the option still has exactly one value. The string
  // "a\0b" is built with its length of 3, since a plain literal would end at the NUL and hide the
  // character under test.
  const ValueCase cases[] = {
      {"mtu", {"+1500"}, {}},
      {"mtu", {"576"}, {}},
      {"mtu", {"575"}, {p + ".values[0] must be an MTU between 576 and 9000"}},
      {"mtu", {"jumbo"}, {p + ".values[0] must be an MTU between 576 and 9000"}},
      {"mtu", {"", "9000"}, {}},
      {"wpad", {"http://wpad.lan/wpad.dat"}, {}},
      {"wpad", {"ftp://wpad.lan/wpad.dat"}, {p + ".values[0] must use http or https"}},
      {"netbios-ns", {"10.0.0.1", "169.254.0.9"}, {}},
      {"netbios-ns",
       {"::1", "127.0.0.1"},
       {p + ".values[0] must be a usable IPv4 address",
        p + ".values[1] must be a usable IPv4 address"}},
      {"tftp-server", {"tftp.lan"}, {}},
      {"tftp-server", {"2001:db8::5"}, {}},
      {"tftp-server", {"tftp_host"}, {p + ".values[0] must be an IP address or hostname"}},
      {"bootfile-name", {"pxelinux/boot-1_x.0"}, {}},
      {"bootfile-name",
       {"pxe/../x"},
       {p + ".values[0] must not contain repeated slashes or parent directory segments"}},
      {"bootfile-name",
       {"a//b"},
       {p + ".values[0] must not contain repeated slashes or parent directory segments"}},
      {"bootfile-name",
       {"pxe boot"},
       {p + ".values[0] may contain only ASCII letters, digits, '-', '_', '.', and '/'"}},
      {"bootfile-name", {std::string(255, 'a')}, {}},
      {"bootfile-name",
       {std::string(256, 'a')},
       {p + ".values[0] must be 255 characters or fewer"}},
      {"domain-search",
       {"a,b", "lan\nx", std::string("a\0b", 3)},
       {p + ".values[0] must not contain commas or control characters",
        p + ".values[1] must not contain commas or control characters",
        p + ".values[2] must not contain commas or control characters"}},
      {"domain-search", {"corp..example"}, {p + ".values[0] must not contain empty labels"}},
  };
  for (const auto& c : cases) {
    // Several rows share an option name, so the trace adds the last value to tell them apart.
    SCOPED_TRACE(std::string(c.option) + " " + (c.values.empty() ? "" : c.values.back()));
    Result result;
    ValidateDHCPOptionValues(p, c.option, c.values, result);
    EXPECT_EQ(result.errors, c.errors);
  }
}

}  // namespace
}  // namespace corvane::validate
