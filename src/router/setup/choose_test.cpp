/*
 * Checks how setup chooses interfaces and addresses: the WAN from default routes, the LAN from the
 * ports left over, either one by watching a cable come up, then the gateway address and the DHCP
 * range. The interactive tests feed typed answers through a Script, build a Prompter on its
 * options, and compare both the returned value and the text written to its output. Most are tables
 * of rows in which one expected string holds either the result or the error text. The pure
 * functions are checked on values alone.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "router/setup/script_test.h"
#include "router/setup/steps.h"
#include "testing/fake_interface_reader.h"

namespace corvane::setup {
namespace {

// A carrier left unset stands for a link state that was not reported, which is different from
// false. Tests that are not about links leave it out.
interfaces::Interface Iface(std::string name, std::optional<bool> carrier = std::nullopt) {
  interfaces::Interface i;
  i.name = std::move(name);
  i.carrier = carrier;
  return i;
}

// Builds an IPv4 default route. The table can be changed to show that routes outside "main" are
// considered as well.
routes::Route Default(std::string iface, int64_t metric, std::string table = "main") {
  return {.destination = "0.0.0.0/0",
          .interface = std::move(iface),
          .metric = metric,
          .table = std::move(table)};
}

TEST(DetectWAN, TakesTheLowestMetricOnlyWhenOneInterfaceHasIt) {
  const std::vector<interfaces::Interface> physical{Iface("eth0"), Iface("eth1")};
  struct Case {
    const char* name;
    std::vector<routes::Route> routes;
    std::optional<std::string> want;
  };
  // Ties are judged between interfaces, not routes: eth0 and eth1 both at 100 give no answer,
  // while eth0 twice at 5 still gives eth0. In the loopback row lo has the lower metric, 1 against
  // 5, but it is not in the physical list, so eth0 wins.
  const std::vector<Case> cases{
      {"tie", {Default("eth0", 100), Default("eth1", 100)}, std::nullopt},
      {"lower wins", {Default("eth0", 100), Default("eth1", 50)}, "eth1"},
      {"other table counts", {Default("eth1", 10, "wan1")}, "eth1"},
      {"loopback ignored", {Default("lo", 1), Default("eth0", 5)}, "eth0"},
      {"no default", {{.destination = "10.0.0.0/8", .interface = "eth0"}}, std::nullopt},
      {"same interface twice", {Default("eth0", 5), Default("eth0", 5, "x")}, "eth0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectWAN(c.routes, physical), c.want);
  }
}

// The input marks loopbacks in three ways: by the name lo alone, by a flag, and by link state. The
// entry without a name must go too, so seven entries leave three. The bridge br0 stays, so
// "physical" here means no more than named and not loopback.
TEST(PhysicalInterfaces, DropsLoopbacksAndSortsByName) {
  interfaces::Interface flagged = Iface("lo0");
  flagged.flags = {"up", "loopback"};
  interfaces::Interface state = Iface("lo1");
  state.link_state = "loopback";
  auto got = PhysicalInterfaces(
      {Iface("eth1"), Iface("lo"), flagged, Iface(""), state, Iface("br0"), Iface("eth0")});
  std::vector<std::string> names;
  for (const auto& i : got) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"br0", "eth0", "eth1"}));
}

TEST(ResolveWAN, AsksAndChecksTheAnswer) {
  const std::vector<interfaces::Interface> physical{Iface("eth0"), Iface("eth1")};
  struct Case {
    const char* name;
    std::string answers;
    bool yes;
    std::string option;
    std::vector<routes::Route> routes;
    std::string want;  // the interface, or the error text
    // An empty prompt means the output is not compared in this row, not that silence is expected.
    std::string prompt;
  };
  // An option is used ahead of detection and without a question: " eth0 " loses its blanks and
  // wins although the default route points to eth1. An option made of blanks still counts as
  // given, so it fails as an unknown name instead of leading to a question.
  const std::vector<Case> cases{
      {"detected and accepted",
       "\n",
       false,
       "",
       {Default("eth1", 1)},
       "eth1",
       "Detected WAN interface eth1. Use it? Y/n: "},
      {"detected, refused, named",
       "no\neth0\n",
       false,
       "",
       {Default("eth1", 1)},
       "eth0",
       "Detected WAN interface eth1. Use it? Y/n: WAN interface name, or 'a' for link-up "
       "auto-detect: "},
      {"bad yes/no",
       "maybe\n",
       false,
       "",
       {Default("eth1", 1)},
       "expected yes or no, got \"maybe\"",
       ""},
      {"unknown name",
       "eth9\n",
       false,
       "",
       {},
       "WAN interface \"eth9\" was not found among non-loopback interfaces",
       ""},
      {"yes without a default route", "", true, "", {}, "WAN interface is required", ""},
      {"option of blanks",
       "",
       false,
       "   ",
       {},
       "WAN interface \"\" was not found among non-loopback interfaces",
       ""},
      {"option wins", "", false, " eth0 ", {Default("eth1", 1)}, "eth0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s(c.answers, c.yes);
    s.options.wan = c.option;
    Prompter prompt(s.options);
    auto got = ResolveWAN(base::Context::Background(), prompt, s.options, physical, c.routes);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
    if (!c.prompt.empty()) {
      EXPECT_EQ(s.out.str(), c.prompt);
    }
    // Rows with yes leave the prompt empty, which skips the check above, so silence in unattended
    // mode needs its own check.
    if (c.yes) {
      EXPECT_EQ(s.out.str(), "");
    }
  }
}

// The last argument is the interface already taken as WAN, which cannot be the LAN. Two ports
// minus eth0 leave only eth1, offered as a yes/no question; three leave two, so a name must be
// typed.
TEST(ResolveLAN, ProposesTheOnlyRemainingPortAndAsksAmongMore) {
  Script two("\n");
  Prompter p2(two.options);
  auto got = ResolveLAN(base::Context::Background(), p2, two.options,
                        {Iface("eth0"), Iface("eth1")}, "eth0");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "eth1");
  EXPECT_EQ(two.out.str(), "Use eth1 as LAN? Y/n: ");

  Script three("eth2\n");
  Prompter p3(three.options);
  got = ResolveLAN(base::Context::Background(), p3, three.options,
                   {Iface("eth0"), Iface("eth1"), Iface("eth2")}, "eth0");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "eth2");
  EXPECT_EQ(three.out.str(), "LAN interface name, or 'a' for link-up auto-detect: ");

  // With two candidates left there is no default, so a bare Enter is an error and not a silent
  // pick.
  Script empty("\n");
  Prompter pe(empty.options);
  got = ResolveLAN(base::Context::Background(), pe, empty.options,
                   {Iface("eth0"), Iface("eth1"), Iface("eth2")}, "eth0");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "LAN interface is required");
}

// A reader whose listing changes after each call: the cable plugged in between.
class SequenceReader final : public interfaces::Reader {
 public:
  explicit SequenceReader(std::vector<std::vector<interfaces::Interface>> lists)
      : lists_(std::move(lists)) {}
  std::expected<std::vector<interfaces::Interface>, base::Error> List(
      const base::Context& /*ctx*/) override {
    // Running out of listings is an error, which lets a test make the second read fail by
    // supplying only one list.
    if (next_ >= lists_.size()) return std::unexpected(base::Error("no more listings"));
    return lists_[next_++];
  }
  std::expected<std::pair<interfaces::Interface, bool>, base::Error> Get(
      const base::Context& /*ctx*/, std::string_view /*name*/) override {
    return std::unexpected(base::Error("unused"));
  }

 private:
  std::vector<std::vector<interfaces::Interface>> lists_;
  // Moves on with each successful List, so a reader serves one detection and every row below
  // builds its own.
  size_t next_ = 0;
};

TEST(DetectLinkUp, FindsTheOnePortThatCameUp) {
  // Carrier stays unset in this pair, so the operational state has to decide. The upper-case "UP"
  // must be recognised too.
  interfaces::Interface down_by_state = Iface("eth2");
  down_by_state.oper_state = "down";
  interfaces::Interface up_by_state = Iface("eth2");
  up_by_state.oper_state = "UP";
  struct Case {
    const char* name;
    std::vector<interfaces::Interface> before, after;
    std::string want;
  };
  // A candidate is a port that is up in the second listing and was not up in the first. A port up
  // in both, like eth0 in the last row, adds nothing, hence 0 candidates; any count but one is
  // refused with the number in the message.
  const std::vector<Case> cases{
      {"one came up",
       {Iface("eth0", false), Iface("eth1", false)},
       {Iface("eth0", false), Iface("eth1", true)},
       "eth1"},
      {"by operational state",
       {Iface("eth0", true), down_by_state},
       {Iface("eth0", true), up_by_state},
       "eth2"},
      {"missing before counts as down",
       {Iface("eth0", true)},
       {Iface("eth0", true), Iface("eth1", true)},
       "eth1"},
      {"two came up",
       {Iface("eth0", false), Iface("eth1", false)},
       {Iface("eth0", true), Iface("eth1", true)},
       "WAN auto-detect found 2 link-up candidates; enter the interface name manually"},
      {"already up",
       {Iface("eth0", true)},
       {Iface("eth0", true)},
       "WAN auto-detect found 0 link-up candidates; enter the interface name manually"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceReader reader({c.before, c.after});
    // One Enter answers the unplug question and the other the plug-in question.
    Script s("\n\n");
    s.options.interfaces = &reader;
    Prompter prompt(s.options);
    auto got = DetectLinkUp(base::Context::Background(), prompt, s.options, "WAN");
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
    // The dialogue is the same in failing rows, because candidates can be counted only after the
    // second Enter.
    EXPECT_EQ(s.out.str(),
              "Unplug all candidate cables for WAN detection.\nPress Enter after the cables are "
              "unplugged: Plug the cable into the WAN port now.\nPress Enter after the link is "
              "up: ");
  }
  // With a single listing the first read succeeds and the second fails, so the error must say
  // "after" and carry the label LAN.
  SequenceReader failing({{Iface("eth0")}});
  Script s("\n\n");
  s.options.interfaces = &failing;
  Prompter prompt(s.options);
  auto got = DetectLinkUp(base::Context::Background(), prompt, s.options, "LAN");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "read interfaces after LAN auto-detect: no more listings");
}

TEST(ResolveLANAddress, ParsesAsksAndChecks) {
  struct Case {
    const char* name;
    std::string answers;
    std::string want;  // "address/len" or the error
    bool asks_length;
  };
  // The length is asked for only when the address comes without one. 15 and 31 lie just outside
  // the limits of 16 and 30. The IPv6 row shows that the address family is refused only after the
  // length question, while "router" fails before it.
  const std::vector<Case> cases{
      {"defaults", "\n\n", "192.168.1.1/24", true},
      {"with length, host part kept", "10.0.0.9/16\n", "10.0.0.9/16", false},
      {"network address", "192.168.1.0/24\n",
       "LAN gateway IP must not be the network or broadcast address", false},
      {"broadcast address", "192.168.1.255\n24\n",
       "LAN gateway IP must not be the network or broadcast address", true},
      {"too short", "192.168.1.1/15\n", "LAN subnet prefix length must be between 16 and 30",
       false},
      {"too long", "192.168.1.1\n31\n", "LAN subnet prefix length must be between 16 and 30", true},
      {"IPv6 after the length", "fd00::1\n64\n",
       "LAN setup currently supports IPv4 gateway addresses only", true},
      {"not a number", "192.168.1.1\nabc\n", "LAN subnet prefix length must be a number: ", true},
      {"not an address", "router\n",
       "LAN gateway IP address must be a valid IPv4 address: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s(c.answers);
    s.options = Defaults(s.options);
    Prompter prompt(s.options);
    auto got = ResolveLANAddress(prompt, s.options);
    const std::string text = got ? got->WithLength() : got.error().Text();
    // Only the start is compared, since the last two messages go on after the colon with a cause
    // that the table does not fix.
    EXPECT_TRUE(text.starts_with(c.want)) << text;
    EXPECT_EQ(s.out.str().find("LAN subnet prefix length [24]: ") != std::string::npos,
              c.asks_length);
  }
}

TEST(DefaultDHCPRange, FollowsTheSubnetSize) {
  struct Case {
    std::string address;
    int prefix;
    std::string first, last;
  };
  // The gateway stays outside the range in each row: at .100 the start moves to .101, at .250 the
  // end moves to .249. In the /25 the network is .128 and the broadcast .255, and the range runs
  // from .138 to .249. A /30 has two hosts, so the one that is not the gateway is both first and
  // last.
  const std::vector<Case> cases{
      {"192.168.1.1", 24, "192.168.1.100", "192.168.1.250"},
      {"10.0.0.1", 16, "10.0.0.100", "10.0.0.250"},
      {"192.168.1.129", 25, "192.168.1.138", "192.168.1.249"},
      {"192.168.1.1", 27, "192.168.1.2", "192.168.1.30"},
      {"192.168.1.1", 30, "192.168.1.2", "192.168.1.2"},
      {"192.168.1.2", 30, "192.168.1.1", "192.168.1.1"},
      {"192.168.1.100", 24, "192.168.1.101", "192.168.1.250"},
      {"192.168.1.250", 24, "192.168.1.100", "192.168.1.249"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + "/" + std::to_string(c.prefix));
    const DHCPRange r = DefaultDHCPRange({c.address, c.prefix});
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.last, c.last);
  }
}

}  // namespace
}  // namespace corvane::setup
