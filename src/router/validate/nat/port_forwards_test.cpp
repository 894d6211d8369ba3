/*
 * Runs the port-forward checks on small JSON documents and compares the complete error and warning
 * lists, order included. Each case passes through RunForwards, which decodes the nat section, lets
 * a Change edit the rest of the config, and runs the 1:1 rules first because the forwards read
 * their registry. The Forward and Forwards helpers build the JSON from a valid base, so a case
 * spells out just the fields it is about. Since lists must match exactly, a case that holds
 * several forwards has to keep their external ports apart unless it wants an overlap error.
 */
#include "router/validate/nat/port_forwards.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/nat/nat_rules.h"

namespace corvane::validate {
namespace {

using Texts = std::vector<std::string>;
using Change = std::function<void(config::Config&)>;

// The normalised default with `nat_json` as its nat section and `change` applied, normalised
// again; then the 1:1 rules and the port forwards into one result.
Result RunForwards(std::string_view nat_json, const Change& change) {
  // Normalised before the change so that edits can index into a settled config, and again
  // afterwards so that the lookup is built from what the edits produced.
  config::Config cfg = config::Normalize(config::Default());
  auto nat = json::Decode<config::NATConfig>(nat_json, json::Mode::kStrict);
  EXPECT_TRUE(nat.has_value()) << nat_json;
  // A decode failure is reported with its JSON but does not stop the case, which goes on with the
  // default nat section.
  if (nat.has_value()) cfg.nat = *nat;
  if (change) change(cfg);
  cfg = config::Normalize(cfg);
  Lookup lookup = BuildLookup(cfg);
  Result result;
  // Both validators write to the same result, so an error in the 1:1 rule of a case would show up
  // in its expected list too.
  OneToOneNATRegistry registry = ValidateOneToOneNATRules(lookup, cfg.nat.one_to_one, result);
  ValidatePortForwards(lookup, registry, cfg.nat.forwards, result);
  return result;
}

// An enabled tcp forward "f<i>" on wan to 192.168.10.20:80, with `fields` merged in.
std::string Forward(int i, std::string_view fields = "") {
  // The extra fields are appended after the base ones, so an override repeats a key: with
  // "external_port":"81" the object holds 80 and then 81. The cases depend on the decoder keeping
  // the later value.
  return "{\"id\":\"f" + std::to_string(i) +
         R"(","enabled":true,"wan_interface":"wan","protocol":"tcp","external_port":"80",)"
         R"("internal_target":"192.168.10.20","internal_port":"80")" +
         (fields.empty() ? "" : "," + std::string(fields)) + "}";
}

// Builds the nat object from forwards and, in rest, further members such as one_to_one without a
// leading comma.
std::string Forwards(std::initializer_list<std::string> forwards, std::string_view rest = "") {
  std::string out = R"({"forwards":[)";
  // The last character tells whether a comma is due: '[' means no element has been written yet,
  // while a finished forward ends in '}'.
  for (const auto& f : forwards) out += (out.back() == '[' ? "" : ",") + f;
  out += "]";
  if (!rest.empty()) out += "," + std::string(rest);
  return out + "}";
}

void StaticWAN(config::Config& c) {
  c.networks[1].interface.mode = "static";
  c.networks[1].interface.address = "203.0.113.2/24";
}

// Port 51820 lies inside the 51000-52000 range used below. The enabled flag is captured by value,
// since the lambda runs after this function has returned.
Change WireGuardListening(bool enabled) {
  return [enabled](config::Config& c) {
    config::WireGuardInterface wg;
    wg.id = "wg0";
    wg.enabled = enabled;
    wg.listen_port = 51820;
    c.vpn.wireguard.interfaces.push_back(wg);
  };
}

Change PeerRoute(bool peer_enabled) {
  return [peer_enabled](config::Config& c) {
    config::WireGuardInterface wg;
    wg.id = "wg0";
    wg.enabled = true;
    wg.peers.resize(1);
    wg.peers[0].enabled = peer_enabled;
    wg.peers[0].allowed_ips = {"10.9.0.0/24"};
    c.vpn.wireguard.interfaces.push_back(wg);
  };
}

// Warnings default to none and change to an empty function, which RunForwards skips. A case that
// needs a change must therefore spell out its warnings, even when empty, to reach the last member.
struct Case {
  const char* name;
  std::string nat;
  Texts errors;
  Texts warnings = {};
  Change change = nullptr;
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Names the case in failure output, since all cases of a test share the same two expectations.
    SCOPED_TRACE(c.name);
    Result result = RunForwards(c.nat, c.change);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

// Written for index 0; cases whose IPv6 target sits in another forward spell out the warning with
// their own index.
const char kReachability[] =
    "nat.forwards[0].internal_target IPv6 reachability cannot be proven from static IPv4 "
    "network CIDR config; verify delegated prefix or route evidence before live exposure";

// Covers the checks on single fields and on duplicate ids.
TEST(ValidatePortForwards, Fields) {
  // In the id chain only the fourth forward is a duplicate, because the third is the first to use
  // "x"; ports 80 to 83 keep the four from overlapping. In the ports case both forwards carry
  // 9000-8000 and yet no overlap is expected, since a range that does not parse never reaches the
  // binding check. An empty protocol and an unknown one such as "TCP" get different messages.
  RunCases({
      {"valid", Forwards({Forward(0)}), {}},
      {"id chain",
       Forwards({Forward(0, R"("id":"")"), Forward(1, R"("id":"a b","external_port":"81")"),
                 Forward(2, R"("id":"x","external_port":"82")"),
                 Forward(3, R"("id":"x","external_port":"83")")}),
       {"nat.forwards[0].id is required",
        "nat.forwards[1].id may contain only ASCII letters, digits, '-', '_' and '.'",
        "duplicate port forward rule id \"x\""}},
      {"family, WAN and protocol",
       Forwards({Forward(0, R"("family":"inet","wan_interface":"","protocol":"")"),
                 Forward(1, R"("wan_interface":"lan","protocol":"TCP")")}),
       {"nat.forwards[0].family must be one of: ipv4, ipv6",
        "nat.forwards[0].wan_interface is required",
        "nat.forwards[0].protocol is required, allowed values: tcp, udp, tcp_udp",
        "nat.forwards[1].wan_interface must reference a configured WAN network id",
        "nat.forwards[1].protocol must be one of: tcp, udp, tcp_udp"}},
      {"ports; aliases are not accepted",
       Forwards({Forward(0, R"("external_port":"9000-8000","internal_port":"http")"),
                 Forward(1, R"("external_port":"9000-8000")")}),
       {"nat.forwards[0].external_port range start must be lower than or equal to range end",
        "nat.forwards[0].internal_port port must be between 1 and 65535",
        "nat.forwards[1].external_port range start must be lower than or equal to range end"}},
  });
}

TEST(ValidatePortForwards, InternalTarget) {
  RunCases({
      {"not an address",
       Forwards({Forward(0, R"("internal_target":"nas","family":"ipv6")")}),
       {"nat.forwards[0].internal_target must be a valid IP address"}},
      {"broadcast address",
       Forwards({Forward(0, R"("internal_target":"192.168.10.255")")}),
       {"nat.forwards[0].internal_target must not be a network or broadcast address"}},
      {"the LAN's interface address",
       Forwards({Forward(0, R"("internal_target":"192.168.10.1")")}),
       {"nat.forwards[0].internal_target must not be the interface address for network \"lan\""}},
      {"loopback",
       Forwards({Forward(0, R"("internal_target":"127.0.0.1")")}),
       {"nat.forwards[0].internal_target must be a usable unicast address",
        "nat.forwards[0].internal_target must be inside a configured LAN/OPT or WireGuard peer "
        "prefix"}},
      {"family words",
       Forwards({Forward(0, R"("internal_target":"2001:db8::5","family":"ipv4")")}),
       {"nat.forwards[0].internal_target must be IPv4 when family is ipv4"},
       {kReachability}},
      {"family ipv6 with IPv4 target",
       Forwards({Forward(0, R"("family":"ipv6")")}),
       {"nat.forwards[0].internal_target must be IPv6 when family is ipv6"}},
      {"behind an enabled peer",
       Forwards({Forward(0, R"("internal_target":"10.9.0.7")")}),
       {},
       {},
       PeerRoute(true)},
      {"behind a disabled peer",
       Forwards({Forward(0, R"("internal_target":"10.9.0.7")")}),
       {"nat.forwards[0].internal_target must be inside a configured LAN/OPT or WireGuard peer "
        "prefix"},
       {},
       PeerRoute(false)},
  });
}

// Covers the explicit external address and the rule that reflection needs a known one.
TEST(ValidatePortForwards, ExternalAddressAndReflection) {
  // Forwards 2 and 3 each break two rules at once, the family word and the match with the target,
  // and expect both errors in that order. Reflection is checked on a disabled forward as well,
  // because only the binding check looks at enabled. A static IPv4 WAN satisfies reflection for an
  // IPv4 target but not for 2001:db8::5, where the families differ.
  RunCases({
      {"external address checks",
       Forwards({Forward(0, R"("external_address":"wan")"),
                 Forward(1, R"("external_address":"224.0.0.1","external_port":"81")"),
                 Forward(2, R"("family":"ipv4","external_address":"2001:db8::1",)"
                            R"("external_port":"82")"),
                 Forward(3, R"("family":"ipv6","internal_target":"2001:db8::5",)"
                            R"("external_address":"203.0.113.5","external_port":"83")")}),
       {"nat.forwards[0].external_address must be a valid IP address",
        "nat.forwards[1].external_address must be a usable unicast address",
        "nat.forwards[2].external_address must be IPv4 when family is ipv4",
        "nat.forwards[2].external_address must use the same IP family as internal_target",
        "nat.forwards[3].external_address must be IPv6 when family is ipv6",
        "nat.forwards[3].external_address must use the same IP family as internal_target"},
       {"nat.forwards[3].internal_target IPv6 reachability cannot be proven from static IPv4 "
        "network CIDR config; verify delegated prefix or route evidence before live exposure"}},
      {"reflection on a DHCP WAN, even disabled",
       Forwards({Forward(0, R"("reflection":true,"enabled":false)")}),
       {"nat.forwards[0].external_address is required for reflection unless the selected WAN "
        "network has a static address in the same IP family"}},
      {"reflection on a static IPv4 WAN",
       Forwards({Forward(0, R"("reflection":true)")}),
       {},
       {},
       StaticWAN},
      {"reflection to an IPv6 target on a static IPv4 WAN",
       Forwards({Forward(0, R"("reflection":true,"internal_target":"2001:db8::5")")}),
       {"nat.forwards[0].external_address is required for reflection unless the selected WAN "
        "network has a static address in the same IP family"},
       {kReachability},
       StaticWAN},
      {"reflection with an explicit address",
       Forwards({Forward(0, R"("reflection":true,"external_address":"203.0.113.5")")}),
       {}},
  });
}

// The forward's protocol and the interface's enabled flag decide a conflict; the forward's own
// enabled flag does not.
TEST(ValidatePortForwards, WireGuardListenPorts) {
  // The listen port 51820 falls strictly inside this range, so the case fails if only the range
  // ends are compared.
  const std::string udp =
      Forwards({Forward(0, R"("protocol":"udp","external_port":"51000-52000")")});
  // Range start and end are both 51820, which exercises the inclusive bounds, while tcp_udp shows
  // that the udp half is enough to conflict.
  const std::string disabled =
      Forwards({Forward(0, R"("protocol":"tcp_udp","external_port":"51820","enabled":false)")});
  const char* want =
      "nat.forwards[0].external_port overlaps WireGuard interface \"wg0\" listen_port";
  RunCases({
      {"udp range containing the port", udp, {want}, {}, WireGuardListening(true)},
      {"disabled forward still conflicts", disabled, {want}, {}, WireGuardListening(true)},
      {"tcp does not conflict",
       Forwards({Forward(0, R"("external_port":"51820")")}),
       {},
       {},
       WireGuardListening(true)},
      {"disabled interface does not listen", udp, {}, {}, WireGuardListening(false)},
  });
}

// Covers when two forwards share a binding key, and which earlier forward the error names.
TEST(ValidatePortForwards, OverlappingBindings) {
  // The first index is the forward that gets the error, the second the earlier one it names.
  auto overlap = [](int i, int j) {
    return "nat.forwards[" + std::to_string(i) + "].external_port overlaps nat.forwards[" +
           std::to_string(j) + "] on the same WAN/protocol binding";
  };
  RunCases({
      {"ranges on the WAN address",
       Forwards(
           {Forward(0, R"("external_port":"8000-8100")"), Forward(1, R"("external_port":"8080")")}),
       {overlap(1, 0)},
       {},
       StaticWAN},
      {"udp and tcp never meet",
       Forwards({Forward(0, R"("external_port":"8000-8100")"),
                 Forward(1, R"("external_port":"8080","protocol":"udp")")}),
       {},
       {},
       StaticWAN},
      {"a disabled forward records nothing",
       Forwards({Forward(0, R"("external_port":"8000-8100","enabled":false)"),
                 Forward(1, R"("external_port":"8080")")}),
       {},
       {},
       StaticWAN},
      {"the first overlapping binding in recorded order",
       Forwards({Forward(0), Forward(1, R"("external_port":"80-81")"),
                 Forward(2, R"("external_port":"81")")}),
       {overlap(1, 0), overlap(2, 1)}},
      {"tcp_udp overlaps once per protocol",
       Forwards({Forward(0, R"("protocol":"tcp_udp")"), Forward(1, R"("protocol":"tcp_udp")")}),
       {overlap(1, 0), overlap(1, 0)}},
      {"an explicit WAN address shares the fallback key",
       Forwards({Forward(0, R"("external_address":"203.0.113.2")"), Forward(1),
                 Forward(2, R"("external_address":"203.0.113.7")")}),
       {overlap(1, 0)},
       {},
       StaticWAN},
      {"spellings of one address share a key",
       Forwards({Forward(0, R"("internal_target":"fd00::5","external_address":"2001:db8::0:7")"),
                 Forward(1, R"("internal_target":"fd00::5","external_address":"2001:DB8::7")")}),
       {overlap(1, 0)},
       {"nat.forwards[0].internal_target IPv6 reachability cannot be proven from static IPv4 "
        "network CIDR config; verify delegated prefix or route evidence before live exposure",
        "nat.forwards[1].internal_target IPv6 reachability cannot be proven from static IPv4 "
        "network CIDR config; verify delegated prefix or route evidence before live exposure"}},
      {"a bad range takes no part",
       Forwards({Forward(0, R"("external_port":"90-80")"), Forward(1, R"("external_port":"85")")}),
       {"nat.forwards[0].external_port range start must be lower than or equal to range end"}},
  });
}

// Covers conflicts with external addresses that 1:1 rules have claimed on the same WAN.
TEST(ValidatePortForwards, OneToOneClaims) {
  const std::string one_to_one =
      R"("one_to_one":[{"id":"s","enabled":true,"interface":"wan",)"
      R"("external_address":"203.0.113.9","internal_address":"192.168.10.30"}])";
  RunCases({
      {"explicit address owned by a 1:1 rule",
       Forwards({Forward(0, R"("external_address":"203.0.113.9")")}, one_to_one),
       {"nat.forwards[0].external_address overlaps nat.one_to_one[0] on the same WAN"}},
      {"no address on a DHCP WAN used by 1:1 NAT",
       Forwards({Forward(0)}, one_to_one),
       {"nat.forwards[0].external_address is required when 1:1 NAT nat.one_to_one[0] exists on "
        "the same WAN"}},
      {"the WAN address is not claimed", Forwards({Forward(0)}, one_to_one), {}, {}, StaticWAN},
      {"another address on the WAN",
       Forwards({Forward(0, R"("external_address":"203.0.113.10")")}, one_to_one),
       {}},
  });
}

}  // namespace
}  // namespace corvane::validate
