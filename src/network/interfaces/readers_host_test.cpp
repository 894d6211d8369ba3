// Every host reader against a namespace of our own: veth pairs with addresses, routes in
// two tables, a policy rule, neighbours filled by pings, and tracked connections.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "testing/netns.h"

namespace corvane::interfaces {
namespace {

// Runs the probe program inside the namespace and maps each output line's first word to the rest.
// A reader that fails prints "routes error ...", which lands under "routes" and shows up when an
// expectation on it fails. The "error" key is set only when the run itself fails.
std::map<std::string, std::string> ProbeIn(const testing::Netns& ns) {
  std::map<std::string, std::string> out;
  auto run = ns.Run({READERS_PROBE}, std::nullopt, std::chrono::seconds(60));
  if (!run) {
    out["error"] = run.error().Text();
    return out;
  }
  std::istringstream lines(run->output);
  std::string line;
  while (std::getline(lines, line)) {
    // Only the first space separates, because the JSON after it may contain spaces too.
    const size_t space = line.find(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The order of the setup matters: links come before addresses, addresses before the routes whose
// gateway they make reachable, and the tracking rule before the pings.
TEST(HostReaders, ReadANamespaceOfOurOwn) {
  CORVANE_SKIP_WITHOUT_NETNS();
  testing::NetnsLab lab;
  auto router = lab.Add("router");
  ASSERT_TRUE(router) << router.error().Text();
  auto lan = lab.Add("lan");
  ASSERT_TRUE(lan) << lan.error().Text();
  testing::Netns& r = **router;
  ASSERT_TRUE(lab.Link(r, "lan0", **lan, "eth0"));
  ASSERT_TRUE(r.AddAddress("lan0", "192.0.2.1/24"));
  ASSERT_TRUE((*lan)->AddAddress("eth0", "192.0.2.2/24"));
  ASSERT_TRUE(r.Ip({"route", "add", "198.51.100.0/24", "via", "192.0.2.2", "table", "100"}));
  ASSERT_TRUE(r.Ip({"route", "add", "203.0.113.0/24", "via", "192.0.2.2", "metric", "50"}));
  ASSERT_TRUE(r.Ip({"rule", "add", "from", "192.0.2.0/24", "lookup", "100", "priority", "1000"}));
  // A new namespace doesn't track connections until something asks for it; this rule's "ct state"
  // match turns tracking on, and without it the pings would leave no conntrack entry.
  auto nft = r.Run({"nft", "-f", "-"},
                   "table inet corvane_probe {\n chain out {\n  type filter hook output priority 0;\n"
                   "  ct state new accept\n }\n}\n");
  ASSERT_TRUE(nft) << nft.error().Text();
  ASSERT_TRUE(r.Run({"ping", "-c", "2", "-i", "0.2", "192.0.2.2"}));

  auto got = ProbeIn(r);
  ASSERT_EQ(got.count("error"), 0u) << got["error"];
  EXPECT_TRUE(Has(got["interfaces"], R"("name":"lan0")")) << got["interfaces"];
  EXPECT_TRUE(Has(got["interfaces"], R"({"address":"192.0.2.1/24"})")) << got["interfaces"];
  EXPECT_TRUE(Has(got["interfaces"], R"("name":"lo")")) << got["interfaces"];
  // The match spans two adjacent keys, so it ties availability to lan0 itself and depends on the
  // field order in CounterSnapshot.
  EXPECT_TRUE(Has(got["counters"], R"("name":"lan0","available":true)")) << got["counters"];
  EXPECT_TRUE(Has(got["routes"], R"({"destination":"198.51.100.0/24","gateway":"192.0.2.2","interface":"lan0")"))
      << got["routes"];
  EXPECT_TRUE(Has(got["routes"], R"("table":"100")")) << got["routes"];
  EXPECT_TRUE(Has(got["routes"], R"("destination":"203.0.113.0/24","gateway":"192.0.2.2","interface":"lan0","metric":50)"))
      << got["routes"];
  EXPECT_TRUE(Has(got["rules"], R"({"priority":1000,"source":"192.0.2.0/24","table":"100"})")) << got["rules"];
  EXPECT_TRUE(Has(got["neighbors"], R"("ip":"192.0.2.2")")) << got["neighbors"];
  EXPECT_TRUE(Has(got["neighbors"], R"("interface":"lan0")")) << got["neighbors"];
  EXPECT_TRUE(Has(got["conntrack"], R"("protocol":"icmp")")) << got["conntrack"];
  EXPECT_TRUE(Has(got["conntrack"], R"("destination":"192.0.2.2")")) << got["conntrack"];
  // In this bare namespace the inventory is expected to report a source as unavailable while still
  // returning a snapshot.
  EXPECT_TRUE(Has(got["inventory"], R"("state":"unavailable")")) << got["inventory"];
}

}  // namespace
}  // namespace corvane::interfaces
