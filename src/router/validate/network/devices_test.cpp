/*
 * Tests the identity checks at two levels, with tables of cases. The first two tests run whole
 * device lists through Check and compare the complete error list, so wording, order and count all
 * matter. The last two call ValidateDeviceIdentityBinding directly, one for refused values and one
 * for the exact signal keys, without the type, trust and network checks that come before it in a
 * full run.
 */
#include "router/validate/network/devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"

namespace corvane::validate {
namespace {

using Strings = std::vector<std::string>;
using Bindings = std::vector<config::DeviceIdentityBinding>;

// The defaults give a trusted binding on no network, which draws no trust or network error, so a
// case spells out only what it is about.
config::DeviceIdentityBinding Bind(std::string type, std::string value, std::string network = "",
                                   std::string trust = "trusted") {
  return {.type = std::move(type),
          .value = std::move(value),
          .network_id = std::move(network),
          .trust = std::move(trust)};
}

// Leaves the other fields at their defaults. The identity is then not eligible for policy use, and
// the two policy conditions stay silent unless a test sets the flag.
config::DeviceIdentity Device(std::string id, Bindings bindings) {
  config::DeviceIdentity device;
  device.id = std::move(id);
  device.bindings = std::move(bindings);
  return device;
}

// Shared by many cases, so that identities meet on one signal key, "mac|lan|aa:bb:cc:dd:ee:ff".
const config::DeviceIdentityBinding kMAC = Bind("mac", "aa:bb:cc:dd:ee:ff", "lan");

// The check over `devices` in the default document (networks lan and wan), with one static
// lease "printer" on lan.
Strings Check(std::vector<config::DeviceIdentity> devices) {
  config::Config cfg = config::Normalize(config::Default());
  // Assigned after Normalize, so the spellings in a case, such as capitals or a blank id, reach
  // the checks unchanged.
  cfg.devices = std::move(devices);
  const Lookup lookup = BuildLookup(cfg);
  Result result;
  // The lease key is given directly and not taken from the document, so no static lease has to be
  // configured.
  ValidateDeviceIdentities(cfg.devices, lookup.network_ids, {"lan|printer"}, result);
  // These checks report errors only; a warning in any case fails the test.
  EXPECT_TRUE(result.warnings.empty());
  return result.errors;
}

struct Case {
  const char* name;
  std::vector<config::DeviceIdentity> devices;
  // The whole expected list in order; empty means that the devices are accepted.
  Strings errors;
};

TEST(ValidateDeviceIdentities, ChecksIdentityFields) {
  // Each field has exactly its greatest allowed length, so this identity must pass. The tag "a"
  // appears twice to show that repeats are allowed.
  config::DeviceIdentity at_limits = Device("tv", {kMAC});
  at_limits.name = std::string(128, 'n');
  at_limits.description = std::string(512, 'd');
  at_limits.notes = std::string(2048, 'x');
  at_limits.tags = {std::string(64, 't'), "a", "a"};
  // Starts from the accepted values and adds one byte to each, 128 to 129 for the name, so the two
  // cases together pin both sides of each limit.
  config::DeviceIdentity too_long = at_limits;
  too_long.name += "n";
  too_long.description += "d";
  too_long.notes += "x";
  too_long.tags = {"", std::string(65, 't')};
  config::DeviceIdentity eligible = Device("phone", {kMAC});
  eligible.confirmed = true;
  eligible.policy_eligible = true;
  // Eligible but not confirmed, and its only binding is a hint, so both policy conditions fail and
  // the order of their messages shows.
  config::DeviceIdentity unconfirmed_hint = Device("tablet", {Bind("hostname", "tab", "", "hint")});
  unconfirmed_hint.policy_eligible = true;

  // In the case about ids each identity has its own address, so no signal conflict mixes with the
  // id messages. The blank and malformed ids draw one message each, and of the two "tv" identities
  // only the second is reported.
  const Case cases[] = {
      {"fields at their limits, repeated tags", {at_limits}, {}},
      {"confirmed identity with a trusted binding may be used by policies", {eligible}, {}},
      {"fields over their limits",
       {too_long},
       {"devices[0].name must be 128 characters or fewer",
        "devices[0].description must be 512 characters or fewer",
        "devices[0].notes must be 2048 characters or fewer", "devices[0].tags[0] is required",
        "devices[0].tags[1] must be 64 characters or fewer"}},
      {"ids: blank, malformed, repeated",
       {Device(" ", {Bind("ipv4", "10.0.0.1")}), Device("_tv", {Bind("ipv4", "10.0.0.2")}),
        Device("tv", {Bind("ipv4", "10.0.0.3")}), Device("tv", {Bind("ipv4", "10.0.0.4")})},
       {"devices[0].id is required", "devices[1].id must start with an ASCII letter or digit",
        "duplicate device identity id \"tv\""}},
      {"no bindings", {Device("tv", {})}, {"devices[0].bindings requires at least one binding"}},
      {"eligible without confirmation or trusted binding, in order",
       {unconfirmed_hint},
       {"devices[0].policy_eligible requires confirmed to be true",
        "devices[0].policy_eligible requires at least one trusted binding"}},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, as all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(c.devices), c.errors);
  }
}

TEST(ValidateDeviceIdentities, ChecksBindings) {
  // Trust is noted before the value is checked, so "zz" must give the MAC error alone and no
  // policy error.
  config::DeviceIdentity trusted_bad_value = Device("a", {Bind("mac", "zz")});
  trusted_bad_value.confirmed = true;
  trusted_bad_value.policy_eligible = true;
  // A bad type ends the binding before its trust is read, so here the policy error must follow the
  // type error.
  config::DeviceIdentity trusted_bad_type = Device("b", {Bind("bogus", "x")});
  trusted_bad_type.confirmed = true;
  trusted_bad_type.policy_eligible = true;

  const Case cases[] = {
      {"empty type stops the binding",
       {Device("a", {Bind("", "", "nowhere", "maybe")})},
       {"devices[0].bindings[0].type is required, allowed values: mac, client_id, hostname, "
        "ipv4, ipv6, static_lease"}},
      {"type compared with case",
       {Device("a", {Bind("MAC", "aa:bb:cc:dd:ee:ff")})},
       {"devices[0].bindings[0].type must be one of: mac, client_id, hostname, ipv4, ipv6, "
        "static_lease"}},
      {"bad trust and unknown network, binding still checked",
       {Device("a", {Bind("ipv4", "0.0.0.0", "dmz", "maybe")})},
       {"devices[0].bindings[0].trust must be one of: trusted, hint",
        "devices[0].bindings[0].network_id must reference a configured network id",
        "devices[0].bindings[0].value must be a usable IPv4 address"}},
      {"trusted binding with a bad value still counts as trusted",
       {trusted_bad_value},
       {"devices[0].bindings[0].value must be a valid MAC address"}},
      {"trusted binding with a bad type does not count",
       {trusted_bad_type},
       {"devices[0].bindings[0].type must be one of: mac, client_id, hostname, ipv4, ipv6, "
        "static_lease",
        "devices[0].policy_eligible requires at least one trusted binding"}},
      {"one MAC in two notations on one network",
       {Device("a", {Bind("mac", "AA-BB-CC-DD-EE-FF", "lan"), kMAC})},
       {"devices[0].bindings[1] duplicates another binding in this identity"}},
      {"one MAC on two networks", {Device("a", {Bind("mac", "aabb.ccdd.eeff", "wan"), kMAC})}, {}},
      {"host name with outer dots and capitals",
       {Device("a", {Bind("hostname", ".Laptop.LAN."), Bind("hostname", "laptop.lan")})},
       {"devices[0].bindings[1] duplicates another binding in this identity"}},
      {"signal of an earlier identity, whatever the trust",
       {Device("phone", {Bind("mac", "aa:bb:cc:dd:ee:ff", "lan", "hint")}),
        Device("tablet", {kMAC}), Device("tv", {kMAC})},
       {"devices[1].bindings[0] conflicts with device identity \"phone\" for the same trusted "
        "signal",
        "devices[2].bindings[0] conflicts with device identity \"phone\" for the same trusted "
        "signal"}},
      {"identity without id conflicts but claims nothing",
       {Device("phone", {kMAC}), Device("", {kMAC, Bind("ipv4", "10.0.0.9")}),
        Device("tv", {Bind("ipv4", "10.0.0.9")})},
       {"devices[1].id is required",
        "devices[1].bindings[0] conflicts with device identity \"phone\" for the same trusted "
        "signal"}},
      {"same id twice shares its signals",
       {Device("tv", {kMAC}), Device("tv", {kMAC})},
       {"duplicate device identity id \"tv\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(c.devices), c.errors);
  }
}

TEST(ValidateDeviceIdentityBinding, RefusesBadValues) {
  struct ValueCase {
    config::DeviceIdentityBinding binding;
    // The text after the binding path, which the loop puts in front.
    const char* error;
  };
  // Rows sit close to the edges of each rule: five MAC groups instead of six, mixed separators, a
  // mapped IPv6 address offered as IPv4, bytes 0x01 and 0x7f, and 257 bytes where 256 are allowed.
  // The static lease "printer" exists on lan only, so a blank network and wan fail with different
  // messages.
  const ValueCase cases[] = {
      {Bind("mac", " "), ".value is required"},
      {Bind("static_lease", ""), ".value is required"},
      {Bind("mac", "aa:bb:cc:dd:ee"), ".value must be a valid MAC address"},
      {Bind("mac", "aa:bb-cc:dd:ee:ff"), ".value must be a valid MAC address"},
      {Bind("ipv4", "::ffff:10.0.0.5"), ".value must be a usable IPv4 address"},
      {Bind("ipv4", "224.0.0.1"), ".value must be a usable IPv4 address"},
      {Bind("ipv4", "printer"), ".value must be a usable IPv4 address"},
      {Bind("ipv6", "10.0.0.5"), ".value must be a usable IPv6 address"},
      {Bind("ipv6", "::1"), ".value must be a usable IPv6 address"},
      {Bind("hostname", "my_laptop"), ".value may contain only ASCII letters, digits, '-' and '.'"},
      {Bind("hostname", "..."), ".value must not contain empty labels"},
      {Bind("client_id", "ab\x01"), ".value must be 256 printable characters or fewer"},
      {Bind("client_id", "ab\x7f"), ".value must be 256 printable characters or fewer"},
      {Bind("client_id", std::string(257, 'c')),
       ".value must be 256 printable characters or fewer"},
      {Bind("static_lease", "printer", " "), ".network_id is required for static_lease bindings"},
      {Bind("static_lease", "printer", "wan"),
       ".value must reference a configured static lease id on network wan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding.type + " " + c.binding.value);
    // A new Result for each row keeps the errors of earlier rows out of the comparison.
    Result result;
    EXPECT_EQ(
        ValidateDeviceIdentityBinding("devices[0].bindings[0]", {"lan|printer"}, c.binding, result),
        std::nullopt);
    // Comparing the whole list also proves that a refused value draws exactly one message.
    EXPECT_EQ(result.errors, Strings{std::string("devices[0].bindings[0]") + c.error});
  }
}

TEST(ValidateDeviceIdentityBinding, GivesSignalKeysInNormalForm) {
  struct KeyCase {
    config::DeviceIdentityBinding binding;
    std::string key;
  };
  const KeyCase cases[] = {
      {Bind("mac", " AA-BB-CC-DD-EE-FF ", " lan "), "mac|lan|aa:bb:cc:dd:ee:ff"},
      {Bind("hostname", ".Laptop.LAN."), "hostname||laptop.lan"},
      {Bind("client_id", "01:AB:\xc3\x89"), "client_id||01:ab:\xc3\xa9"},
      {Bind("client_id", std::string(256, 'C')), "client_id||" + std::string(256, 'c')},
      {Bind("ipv4", "169.254.0.7"), "ipv4||169.254.0.7"},
      {Bind("ipv6", "FE80::0001%eth0"), "ipv6||fe80::1%eth0"},
      {Bind("ipv6", "::ffff:10.0.0.5"), "ipv6||::ffff:10.0.0.5"},
      {Bind("static_lease", "printer", "lan"), "static_lease|lan|printer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding.type + " " + c.binding.value);
    Result result;
    auto key =
        ValidateDeviceIdentityBinding("devices[0].bindings[0]", {"lan|printer"}, c.binding, result);
    EXPECT_TRUE(result.errors.empty());
    // Stops the test here when there is no key, since the next line reads it.
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, c.key);
  }
}

}  // namespace
}  // namespace corvane::validate
