// Every argument check of the route, rule and sysctl operations, through the operations:
// the exact message, and no command run.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "network/linuxcmd/adapter.h"
#include "network/linuxcmd/detail/checks.h"
#include "testing/fake_linux_command.h"
#include "testing/fake_process_probe.h"
#include "testing/fake_runner.h"
#include "testing/recording_log.h"

namespace corvane::linuxcmd {
namespace {

using Nexthops = std::vector<WeightedDefaultRouteNexthop>;

// One adapter with its collaborators faked. Members are initialised in declaration order and the
// adapter takes its arguments from the log, runner, probe and command fakes, so it has to stay the
// last member.
struct ChecksRig {
  testing::RecordingLog log;
  testing::FakeRunner runner;
  testing::FakeProcessProbe probe;
  testing::FakeLinuxCommand command;
  Adapter adapter{log.logger(), runner, probe, {}, command.Func()};
};

using Call = std::function<base::Status(Adapter&, const base::Context&)>;

// One refused call. The wanted text is compared whole, so a change of wording in a message has to
// be made here as well.
struct CheckCase {
  const char* name;
  Call call;
  std::string want;
};

// Runs a table of refused calls, with a new rig per case so that a command recorded by one cannot
// show up in the next. An argument that is wrongly accepted ends the whole table at that case,
// because ASSERT leaves this function; a wrong message or a command that ran is recorded and the
// next case follows.
void Check(const std::vector<CheckCase>& cases) {
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChecksRig rig;
    base::Status got = c.call(rig.adapter, base::Context::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    // The first line is read only when the expectation fails, that is when the list is not empty,
    // so the index is in range.
    EXPECT_TRUE(rig.command.Lines().empty()) << "a command ran: " << rig.command.Lines()[0];
  }
}

// The lambda copies both strings. It runs later, inside Check, when the parameters of this
// function are gone; capturing by reference would leave it dangling.
Call DefaultRoute(std::string interface, std::string gateway) {
  return [=](Adapter& a, const base::Context& ctx) {
    return a.EnsureDefaultRoute(ctx, interface, gateway);
  };
}

// Besides the messages, the table pins the order of the checks: with both arguments empty the
// interface is reported, not the gateway. The long name has 16 characters, one over the limit, and
// "LO" shows that the loopback test ignores case. A gateway of blanks counts as missing, while
// blanks next to an address are reported as whitespace. An IPv4-mapped address counts as IPv6.
TEST(AdapterChecks, InterfaceAndGateway) {
  Check({
      {"no interface", DefaultRoute("", "192.0.2.2"), "interface is required"},
      {"blank around", DefaultRoute(" wan0", "192.0.2.2"),
       "interface must not contain leading or trailing whitespace"},
      {"too long", DefaultRoute("abcdefghijklmnop", "192.0.2.2"),
       "interface must be 15 characters or fewer"},
      {"loopback", DefaultRoute("LO", "192.0.2.2"), "interface must not be the loopback interface"},
      {"leading dash", DefaultRoute("-wan0", "192.0.2.2"),
       "interface must start and end with an ASCII letter or digit"},
      {"two dots", DefaultRoute("wan..0", "192.0.2.2"),
       "interface must not contain consecutive dots"},
      {"slash", DefaultRoute("wan/0", "192.0.2.2"),
       "interface may contain only ASCII letters, digits, '-', '_' and '.'"},
      {"interface before gateway", DefaultRoute("", ""), "interface is required"},
      {"no gateway", DefaultRoute("wan0", ""), "gateway is required"},
      {"blank gateway", DefaultRoute("wan0", "   "), "gateway is required"},
      {"gateway with blank", DefaultRoute("wan0", "192.0.2.2 "),
       "gateway must not contain leading or trailing whitespace"},
      {"not an address", DefaultRoute("wan0", "192.0.2"), "gateway must be a valid IP address"},
      {"a prefix", DefaultRoute("wan0", "192.0.2.0/24"), "gateway must be a valid IP address"},
      {"IPv6", DefaultRoute("wan0", "2001:db8::1"), "gateway must be an IPv4 address"},
      {"IPv4-mapped IPv6", DefaultRoute("wan0", "::ffff:192.0.2.1"),
       "gateway must be an IPv4 address"},
      {"removal: IPv6 gateway",
       [](Adapter& a, const base::Context& ctx) {
         // Removal refuses a gateway of the wrong family just as adding does, although no such
         // route could have been added.
         return a.RemoveDefaultRoute(ctx, "wan0", "fe80::1");
       },
       "gateway must be an IPv4 address"},
      {"removal: interface",
       [](Adapter& a, const base::Context& ctx) { return a.RemoveDefaultRoute(ctx, "lo", ""); },
       "interface must not be the loopback interface"},
  });
}

// The metric cases sit one step outside the range 0 to 65535. For destinations the order matters:
// "2001:db8::1/32" is wrong both for its host bits and for its family, and the host bits are
// reported, so that check has to stay ahead of the IPv6 one.
TEST(AdapterChecks, MetricsAndDestinations) {
  // Interface and gateway are valid here, which leaves the metric as the only possible fault.
  auto metric = [](int64_t m) -> Call {
    return [=](Adapter& a, const base::Context& ctx) {
      return a.EnsureDefaultRouteWithMetric(ctx, "wan0", "192.0.2.2", m);
    };
  };
  // The gateway is a parameter because removal accepts an empty one: with "" and 70000 the metric
  // is reported, so the empty gateway has passed. With "x" and 70000 the gateway is reported, so
  // it is checked first.
  auto remove_metric = [](std::string gateway, int64_t m) -> Call {
    return [=](Adapter& a, const base::Context& ctx) {
      return a.RemoveDefaultRouteWithMetric(ctx, "wan0", gateway, m);
    };
  };
  // The defaults are all valid, so a case spoils just the argument it names. The empty gateway is
  // valid too: the case with metric -3 gets past it and reaches the metric check.
  auto route = [](std::string destination, std::string interface = "wan0", std::string gateway = "",
                  int64_t m = 0) -> Call {
    return [=](Adapter& a, const base::Context& ctx) {
      return a.EnsureStaticRoute(ctx, destination, interface, gateway, m);
    };
  };
  // Interface, gateway and metric are fixed to accepted values, so the message can only come from
  // the destination.
  auto remove_route = [](std::string destination) -> Call {
    return [=](Adapter& a, const base::Context& ctx) {
      return a.RemoveStaticRoute(ctx, destination, "wan0", "", 0);
    };
  };
  Check({
      {"negative metric", metric(-1), "metric must be between 0 and 65535"},
      {"metric too large", metric(65536), "metric must be between 0 and 65535"},
      {"metric gateway required",
       [](Adapter& a, const base::Context& ctx) {
         // Adding needs a gateway, unlike removing, where an empty one is accepted.
         return a.EnsureDefaultRouteWithMetric(ctx, "wan0", "", 100);
       },
       "gateway is required"},
      {"removal metric", remove_metric("", 70000), "metric must be between 0 and 65535"},
      {"removal gateway before metric", remove_metric("x", 70000),
       "gateway must be a valid IP address"},
      {"no destination", route(""), "destination is required"},
      {"blank destination", route("   "), "destination is required"},
      {"destination with blank", route(" 10.0.0.0/8"),
       "destination must not contain leading or trailing whitespace"},
      {"host bits", route("10.0.0.1/8"), "destination CIDR prefix must have host bits set to zero"},
      {"bare address", route("10.0.0.1"), "destination must be default or a valid CIDR prefix"},
      {"Default in capitals", route("Default"),
       "destination must be default or a valid CIDR prefix"},
      {"IPv6 prefix", route("2001:db8::/32"), "destination IPv6 routes are not supported yet"},
      {"IPv6 host bits first", route("2001:db8::1/32"),
       "destination CIDR prefix must have host bits set to zero"},
      {"destination before interface", route("x", ""),
       "destination must be default or a valid CIDR prefix"},
      {"static interface", route("10.0.0.0/8", ""), "interface is required"},
      {"static gateway", route("10.0.0.0/8", "wan0", "2001:db8::1"),
       "gateway must be an IPv4 address"},
      {"static metric", route("10.0.0.0/8", "wan0", "", -3), "metric must be between 0 and 65535"},
      {"removal destination", remove_route("10.1.2.3/16"),
       "destination CIDR prefix must have host bits set to zero"},
  });
}

// A metric of 0 passes the range check that the other routes use but is refused here with a
// message of its own, while -1 and 70000 still get the range text. Hops are checked in list order
// and the message carries the zero-based index of the hop. In the case with two bad hops, hop 0
// has a bad gateway and weight 0; its gateway is reported, and hop 1 is not reached.
TEST(AdapterChecks, WeightedRoutes) {
  // The hop list is copied into the call, since the braced lists in the table are temporaries.
  auto weighted = [](int64_t m, Nexthops hops) -> Call {
    return [=](Adapter& a, const base::Context& ctx) {
      return a.EnsureWeightedDefaultRoute(ctx, m, hops);
    };
  };
  // A valid hop, placed first where the second is the faulty one, so that the message has to say
  // nexthop[1] and the index is shown to follow the position.
  const WeightedDefaultRouteNexthop good{"wan0", "192.0.2.2", 1};
  Check({
      {"metric 0", weighted(0, {good}), "metric must be greater than zero"},
      {"metric 70000", weighted(70000, {good}), "metric must be between 0 and 65535"},
      {"negative metric", weighted(-1, {good}), "metric must be between 0 and 65535"},
      {"no next hop", weighted(100, {}), "weighted default route requires at least one nexthop"},
      {"first interface", weighted(100, {{"", "192.0.2.2", 1}}),
       "nexthop[0] interface is required"},
      {"second gateway", weighted(100, {good, {"wan1", "2001:db8::2", 1}}),
       "nexthop[1] gateway must be an IPv4 address"},
      {"second gateway missing", weighted(100, {good, {"wan1", "", 1}}),
       "nexthop[1] gateway is required"},
      {"weight 0", weighted(100, {good, {"wan1", "198.51.100.2", 0}}),
       "nexthop[1] weight must be between 1 and 256"},
      {"weight 257", weighted(100, {good, {"wan1", "198.51.100.2", 257}}),
       "nexthop[1] weight must be between 1 and 256"},
      {"first bad hop speaks", weighted(100, {{"wan0", "x", 0}, {"", "", 0}}),
       "nexthop[0] gateway must be a valid IP address"},
      {"removal",
       [](Adapter& a, const base::Context& ctx) {
         // Metric and hop list are both unusable; the metric is the one reported, so it is checked
         // before the list.
         return a.RemoveWeightedDefaultRoute(ctx, 0, {});
       },
       "metric must be greater than zero"},
  });
}

// Pins the order source, destination, interface, gateway, table, priority as far as the cases show
// it, such as table 99 with priority 32766, where the table is reported. A source of blanks gives
// the whitespace message, not the one for a missing source, unlike gateways and destinations of
// the main table.
TEST(AdapterChecks, PolicyRoutes) {
  // Only the source has no default; the other arguments default to accepted values. The two
  // priority cases pass table 100, the lowest allowed, so they also show that this bound is
  // inclusive: the call gets past the table check.
  auto policy = [](std::string source, std::string destination = "", std::string interface = "wan1",
                   std::string gateway = "", int64_t table = 200, int64_t priority = 1000) -> Call {
    return [=](Adapter& a, const base::Context& ctx) {
      return a.EnsurePolicyRoute(ctx, source, destination, interface, gateway, table, priority);
    };
  };
  // Removal takes no interface or gateway. Its source may be empty, which adding refuses: with
  // both texts empty and table 99, the table is what gets reported.
  auto remove = [](std::string source, std::string destination, int64_t table,
                   int64_t priority) -> Call {
    return [=](Adapter& a, const base::Context& ctx) {
      return a.RemovePolicyRoute(ctx, source, destination, table, priority);
    };
  };
  Check({
      {"no source", policy(""), "source is required"},
      {"blank source", policy("  "), "source must not contain leading or trailing whitespace"},
      {"source with blank", policy("10.77.0.0/24 "),
       "source must not contain leading or trailing whitespace"},
      {"source host bits", policy("10.0.0.1/24"),
       "source CIDR prefix must have host bits set to zero"},
      {"source IPv6 address", policy("2001:db8::1"),
       "source IPv6 policy routing is not supported yet"},
      {"source IPv6 prefix", policy("2001:db8::/32"),
       "source IPv6 policy routing is not supported yet"},
      {"source IPv4-mapped", policy("::ffff:10.0.0.1"),
       "source IPv6 policy routing is not supported yet"},
      {"source word", policy("ANY"), "source must be all, any, an IP address, or a CIDR prefix"},
      {"source not a prefix", policy("10.0.0"),
       "source must be all, any, an IP address, or a CIDR prefix"},
      {"destination IPv6", policy("all", "fd00::/8"),
       "destination IPv6 policy routing is not supported yet"},
      {"destination blank", policy("all", " "),
       "destination must not contain leading or trailing whitespace"},
      {"destination host bits", policy("all", "10.1.0.1/16"),
       "destination CIDR prefix must have host bits set to zero"},
      {"interface", policy("all", "", ""), "interface is required"},
      {"gateway", policy("all", "", "wan1", "2001:db8::1"), "gateway must be an IPv4 address"},
      {"table 99", policy("all", "", "wan1", "", 99), "table must be between 100 and 32767"},
      {"table 32768", policy("all", "", "wan1", "", 32768), "table must be between 100 and 32767"},
      {"priority 32766", policy("all", "", "wan1", "", 100, 32766),
       "priority must be between 100 and 32765"},
      {"priority 99", policy("all", "", "wan1", "", 100, 99),
       "priority must be between 100 and 32765"},
      {"both wrong: the table", policy("all", "", "wan1", "", 99, 32766),
       "table must be between 100 and 32767"},
      {"removal blank source", remove(" ", "", 200, 1000),
       "source must not contain leading or trailing whitespace"},
      {"removal destination", remove("", "2001:db8::/64", 200, 1000),
       "destination IPv6 policy routing is not supported yet"},
      {"removal table", remove("", "", 99, 1000), "table must be between 100 and 32767"},
  });
}

// Keys are accepted in the dotted form only. The slash form that RemoveAddress builds for names
// such as "eth0.20" does not pass through here, because it goes to Run directly and not through
// EnsureSysctl. The equals sign has to be refused, since sysctl -w takes key and value joined by
// one.
TEST(AdapterChecks, Sysctls) {
  // The default value is valid, so the key cases can fail on the key alone.
  auto sysctl = [](std::string key, std::string value = "1") -> Call {
    return [=](Adapter& a, const base::Context& ctx) { return a.EnsureSysctl(ctx, key, value); };
  };
  Check({
      {"no key", sysctl(""), "sysctl key is required"},
      {"blank key", sysctl("  "), "sysctl key is required"},
      {"key with blank", sysctl("net.ipv4.ip_forward "),
       "sysctl key must not contain leading or trailing whitespace"},
      {"two dots", sysctl("net..ipv4.ip_forward"), "sysctl key must not contain consecutive dots"},
      {"slashes", sysctl("net/ipv4/ip_forward"),
       "sysctl key may contain only ASCII letters, digits, '.', '_' and '-'"},
      {"equals sign", sysctl("net.ipv4.ip_forward=0"),
       "sysctl key may contain only ASCII letters, digits, '.', '_' and '-'"},
      {"non-ASCII", sysctl("net.ipv4.\xc3\xa9"),
       "sysctl key may contain only ASCII letters, digits, '.', '_' and '-'"},
      {"no value", sysctl("net.ipv4.ip_forward", ""), "sysctl value is required"},
      {"blank value", sysctl("net.ipv4.ip_forward", " \t "), "sysctl value is required"},
  });
}

// Interface addresses keep their host bits; the check is the other operations'.
TEST(AdapterChecks, InterfaceAddresses) {
  // An empty message stands for acceptance, so accepted and refused values share one table.
  struct AddressCase {
    std::string value;
    std::string want;  // empty: accepted
  };
  const AddressCase cases[] = {
      {"10.0.0.1/24", ""},
      {"2001:db8::1/64", ""},
      {"", "address is required"},
      {" ", "address is required"},
      {" 10.0.0.1/24", "address must not contain leading or trailing whitespace"},
      {"10.0.0.1", "address must be a valid CIDR prefix"},
      {"10.0.0.1/33", "address must be a valid CIDR prefix"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.value);
    // Calls the check itself, not EnsureAddress: the accepted values would go on to run an ip
    // command there.
    base::Status got = detail::ValidateCIDRArg("address", c.value);
    // The error is read only after a failure; a status that succeeded holds none.
    EXPECT_EQ(got ? "" : got.error().Text(), c.want);
  }
}

// Removals such as RemoveAddress turn an error of this kind into success, so the two directions
// matter differently. A text missed here makes removing an absent object fail; a text matched too
// widely hides a real failure. That is why "File exists" and "Operation not permitted" are listed
// as false.
TEST(IsMissingIPObjectError, KnowsTheMissingObjectTexts) {
  struct MissingCase {
    std::string text;
    bool want;
  };
  const MissingCase cases[] = {
      {"ip route del 10.0.0.0/8 failed: exit status 2: RTNETLINK answers: No such process", true},
      {"ip -4 rule del priority 1000 failed: exit status 2: RTNETLINK answers: No such file or "
       "directory",
       true},
      {"ip address del failed: exit status 2: RTNETLINK answers: Cannot assign requested address",
       true},
      {"ip route flush table 200 failed: exit status 2: Error: ipv4: FIB table does not exist.",
       true},
      {"ip link del x failed: exit status 1: Cannot find device \"x\"", true},
      {"ip address del 10.9.9.9/24 dev wan0 failed: exit status 2: Error: ipv4: Address not found.",
       true},
      {"ip route add failed: exit status 2: RTNETLINK answers: File exists", false},
      {"ip route del failed: exit status 2: RTNETLINK answers: Operation not permitted", false},
      {"", false},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The error is built from the text alone, so the answer rests on the message and not on an
    // exit status kept elsewhere.
    EXPECT_EQ(detail::IsMissingIPObjectError(base::Error(c.text)), c.want);
  }
}

}  // namespace
}  // namespace corvane::linuxcmd
