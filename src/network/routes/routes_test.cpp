/*
 * Checks the route and rule parsers against literal `ip -j`, `ip rule` and /proc/net/route text,
 * then the reader that chooses between those sources. The parser tests compare whole Route and
 * Rule values, so a field that should stay empty is checked too. The reader tests feed it through
 * an injected command function, through a fake `ip` script, and once through the host's real `ip`.
 * Between them they pin the order of the fallbacks and the exact error texts.
 */
#include "network/routes/routes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json/codec.h"
#include "host/executil/runner.h"
#include "testing/background_context.h"
#include "testing/path_scripts.h"
#include "testing/temp_dir.h"

namespace corvane::routes {
namespace {

using corvane::testing::kCtx;

// The expected order is by table name as text, then by destination: "100" comes before "local",
// and "local" before "main".
TEST(ParseIPJSONRoutes, NormalisesAndSorts) {
  auto routes = ParseIPJSONRoutes(R"([
    {"dst":"default","gateway":"192.0.2.1","dev":"eth0","protocol":"dhcp","metric":100},
    {"dst":"192.168.1.7","dev":"br0","table":"255","scope":"host","prefsrc":"192.168.1.1"},
    {"dst":"10.1.2.3/8","dev":"wg0","table":100},
    {"dst":"198.51.100.0/24","table":{"x":1},"nexthops":[
       {"gateway":"192.0.2.2","dev":"eth1","weight":1},{"gateway":"192.0.2.3","dev":"eth2","weight":3}]},
    {"dst":"203.0.113.0/24","dev":"eth0","table":254}
  ])");
  ASSERT_TRUE(routes.has_value()) << routes.error().Text();
  ASSERT_EQ(routes->size(), 6u);
  EXPECT_EQ((*routes)[0], (Route{"10.0.0.0/8", "", "wg0", 0, 0, "", "", "100", ""}));
  // An address without a prefix length is a host route, hence /32, and table "255" turns into its
  // name.
  EXPECT_EQ((*routes)[1], (Route{"192.168.1.7/32", "", "br0", 0, 0, "host", "192.168.1.1", "local", ""}));
  // An entry with no table belongs to "main".
  EXPECT_EQ((*routes)[2], (Route{"0.0.0.0/0", "192.0.2.1", "eth0", 100, 0, "", "", "main", "dhcp"}));
  // An entry with nexthops gives one route for each hop, with that hop's gateway, device and
  // weight. That is how five entries become six routes. Its table is an object, neither text nor
  // number, and reads as "main".
  EXPECT_EQ((*routes)[3].gateway, "192.0.2.2");
  EXPECT_EQ((*routes)[3].weight, 1);
  EXPECT_EQ((*routes)[4].interface, "eth2");
  EXPECT_EQ((*routes)[4].weight, 3);
  EXPECT_EQ((*routes)[4].table, "main");
  EXPECT_EQ((*routes)[5].destination, "203.0.113.0/24");
  // Zero weight and empty scope and source are left out of the encoded form.
  EXPECT_EQ(json::Encode((*routes)[2]),
            R"({"destination":"0.0.0.0/0","gateway":"192.0.2.1","interface":"eth0","metric":100,"table":"main","protocol":"dhcp"})");

  // Blank output means no routes. One bad destination, a top level that is not an array, or a
  // metric that is not a number fails the whole parse instead of dropping the entry.
  EXPECT_TRUE(ParseIPJSONRoutes("  ").value().empty());
  EXPECT_FALSE(ParseIPJSONRoutes(R"([{"dst":"not-an-address"}])").has_value());
  EXPECT_FALSE(ParseIPJSONRoutes(R"({"dst":"default"})").has_value());
  EXPECT_FALSE(ParseIPJSONRoutes(R"([{"dst":"default","metric":"x"}])").has_value());
}

TEST(ParseProcNetRoute, ReadsTheKernelFile) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  auto routes = ParseProcNetRoute(header +
                                  "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                  "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
  ASSERT_TRUE(routes.has_value()) << routes.error().Text();
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[0], (Route{.destination = "0.0.0.0/0", .gateway = "192.168.0.1", .interface = "eth0", .metric = 100}));
  // A gateway of all zeros means directly connected, so the field stays empty. The table stays
  // empty as well, since this file has no such column.
  EXPECT_EQ((*routes)[1], (Route{.destination = "192.168.0.0/24", .interface = "eth0", .metric = 100}));
  EXPECT_TRUE(ParseProcNetRoute(header).value().empty());
  EXPECT_TRUE(ParseProcNetRoute("").value().empty());
  // This row has seven fields and the mask would be the eighth, so it is refused, with the row
  // quoted without its newline.
  auto bad = ParseProcNetRoute(header + "eth0 00000000 00000000 0001 0 0 100\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid route row \"eth0 00000000 00000000 0001 0 0 100\"");
  // Eight fields are enough to pass the length check, so this row fails at the address.
  EXPECT_EQ(ParseProcNetRoute(header + "eth0 zz 00000000 1 0 0 1 00000000\n").error().Text(),
            "parse route destination: invalid hexadecimal address \"zz\"");
}

TEST(ParseRules, JSONAndTextForms) {
  auto json_rules = ParseIPJSONRules(R"([
    {"priority":32766,"src":"all","table":"main"},
    {"priority":"300","src":"any","dst":"0.0.0.0/0","table":"200","fwmark":"0x1/0xff","iif":"br0"},
    {"priority":0,"src":"all","table":"local"},
    {"priority":500,"src":"10.1.2.3/8","action":"blackhole"},
    {"priority":1000,"src":"192.0.2.0","srclen":24,"dst":"198.51.100.0","dstlen":25,"table":"100"}
  ])");
  ASSERT_TRUE(json_rules.has_value()) << json_rules.error().Text();
  ASSERT_EQ(json_rules->size(), 5u);
  EXPECT_EQ((*json_rules)[3], (Rule{.priority = 1000, .source = "192.0.2.0/24", .destination = "198.51.100.0/25", .table = "100"}));
  EXPECT_EQ((*json_rules)[0], (Rule{.priority = 0, .source = "all", .table = "local"}));
  EXPECT_EQ((*json_rules)[1], (Rule{.priority = 300, .source = "all", .table = "200", .input = "br0", .firewall_mark = "0x1/0xff"}));
  EXPECT_EQ((*json_rules)[2], (Rule{.priority = 500, .source = "10.0.0.0/8", .action = "blackhole"}));
  EXPECT_FALSE(ParseIPJSONRules(R"([{"priority":true}])").has_value());
  EXPECT_FALSE(ParseIPJSONRules(R"([{"priority":"x"}])").has_value());

  // The blank line is skipped, and the last row ends in a keyword without a value, which must not
  // fail the parse.
  auto text_rules = ParseIPRuleText(
      "0:\tfrom all lookup local\n"
      "\n"
      "100:\tfrom 192.168.10.0/24 to 10.0.0.0/8 fwmark 0x1/0xff iif br0 lookup 200\n"
      "500:\tfrom all blackhole\n"
      "32766:\tfrom all lookup main\n"
      "32767:\tfrom all lookup 253 oif\n");
  ASSERT_TRUE(text_rules.has_value()) << text_rules.error().Text();
  ASSERT_EQ(text_rules->size(), 5u);
  EXPECT_EQ((*text_rules)[0], (Rule{.priority = 0, .source = "all", .table = "local"}));
  EXPECT_EQ((*text_rules)[1], (Rule{.priority = 100, .source = "192.168.10.0/24", .destination = "10.0.0.0/8",
                                    .table = "200", .input = "br0", .firewall_mark = "0x1/0xff"}));
  EXPECT_EQ((*text_rules)[2], (Rule{.priority = 500, .source = "all", .action = "blackhole"}));
  EXPECT_EQ((*text_rules)[4].table, "default");
  // Blank lines still count in the reported row number, so the bad line is row 3.
  auto bad = ParseIPRuleText("0: from all lookup local\n\nno colon here\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid rule row 3 \"no colon here\"");
  EXPECT_EQ(ParseIPRuleText("x: from all").error().Text(),
            "parse rule row 1 priority: strconv.ParseInt: parsing \"x\": invalid syntax");
}

TEST(OSReader, FallsBackWhenIPFails) {
  char tmpl[] = "/tmp/corvane-routes-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/route";
  std::ofstream(path) << "Iface Destination Gateway Flags RefCnt Use Metric Mask\n"
                         "eth0 0000A8C0 00000000 0001 0 0 0 00FFFFFF\n";
  OSReader reader;
  reader.proc_route_path = path;
  std::vector<std::vector<std::string>> calls;
  reader.command = [&calls](const base::Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) -> std::expected<std::string, base::Error> {
    EXPECT_EQ(program, "ip");
    // The command has to receive a context with a deadline, so that a hanging `ip` cannot block a
    // read forever.
    EXPECT_TRUE(ctx.Deadline().has_value());
    calls.push_back(args);
    // This call succeeds but its content does not parse, which must lead to the fallback just as a
    // failed command does.
    if (args[0] == "-j" && args[2] == "route") return std::string(R"([{"dst":"nonsense"}])");
    if (args[0] == "-j") return std::unexpected(base::Error("exit status 1"));
    return std::string("0: from all lookup local\n");
  };
  auto routes = reader.List(kCtx);
  ASSERT_TRUE(routes.has_value()) << routes.error().Text();
  EXPECT_EQ(routes->at(0).destination, "192.168.0.0/24");
  auto rules = reader.ListRules(kCtx);
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(rules->at(0).table, "local");
  // Routes go from JSON straight to the kernel file with no second `ip` call, while rules try the
  // plain text form of `ip`.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"-j", "-4", "route", "show", "table", "all"},
                                                         {"-j", "-4", "rule", "show"},
                                                         {"-4", "rule", "show"}}));
  // With both route sources failing, the error returned is the one from the file.
  reader.proc_route_path = dir + "/missing";
  EXPECT_EQ(reader.List(kCtx).error().Text(), "read " + dir + "/missing: no such file or directory");
  std::filesystem::remove_all(dir);

  // The host's own tables through the real `ip`.
  OSReader host;
  auto live = host.List(kCtx);
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  auto live_rules = host.ListRules(kCtx);
  ASSERT_TRUE(live_rules.has_value()) << live_rules.error().Text();
  EXPECT_FALSE(live_rules->empty());
}

// A cut listing would read as a shorter one, and its cut last line as a rule of its own.
TEST(OSReader, RefusesOutputThatReachesTheCaptureBound) {
  testing::TempDir dir;
  std::ofstream(dir.File("route")) << "Iface Destination Gateway Flags RefCnt Use Metric Mask\n"
                                      "eth0 0000A8C0 00000000 0001 0 0 0 00FFFFFF\n";
  testing::PathScripts scripts;
  // Every listing is FAKE_IP_BYTES of rule lines, the last one cut; the JSON ones fail.
  scripts.Install("ip",
                  "yes '0:\tfrom all lookup local' | head -c \"$FAKE_IP_BYTES\"\n"
                  "[ \"$1\" != -j ]\n");
  // The command stays empty, so the reader starts `ip` itself and has to find the script.
  OSReader reader;
  reader.proc_route_path = dir.File("route");

  ::setenv("FAKE_IP_BYTES", "60", 1);  // two whole lines and a cut one
  // A line is 25 bytes, so 60 bytes are two lines and the 10 bytes "0:", tab, "from al". That
  // piece still parses as a rule, which is why cut output has to be caught by its size.
  auto rules = reader.ListRules(kCtx);
  ASSERT_TRUE(rules.has_value()) << rules.error().Text();
  EXPECT_EQ(rules->size(), 3u);

  ::setenv("FAKE_IP_BYTES", std::to_string((16 << 20) + 1).c_str(), 1);
  // The script now writes 16777217 bytes, one more than the bound named in the error.
  auto cut = reader.ListRules(kCtx);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(base::Is(cut.error(), executil::kOutputLimitReached));
  EXPECT_EQ(cut.error().Text(),
            "ip -4 rule show: output reached its 16777216-byte bound, not read: output limit "
            "reached");
  // Routes fall back to the kernel's file, as for any failure of `ip`.
  auto routes = reader.List(kCtx);
  ASSERT_TRUE(routes.has_value()) << routes.error().Text();
  EXPECT_EQ(*routes, (std::vector<Route>{{.destination = "192.168.0.0/24", .interface = "eth0"}}));
  ::unsetenv("FAKE_IP_BYTES");
}

}  // namespace
}  // namespace corvane::routes
