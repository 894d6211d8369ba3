/*
 * Pins the texts and names that rendering produces, from whole artifacts down to interface lookup,
 * version mapping and path names. Configurations come from two small builders, or from test data
 * for the golden case, and go straight into Render, so no process is started. Errors are compared
 * as complete texts, so a reworded message fails here. The builders' networks have ids and
 * interface names that overlap, and several expected results depend on their order.
 */
#include "observability/flowexport/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "config/codec.h"
#include "config/config.h"
#include "testing/golden.h"

namespace corvane::flowexport {
namespace {

using corvane::testing::ExpectGolden;
using corvane::testing::ReadTestdata;
using List = std::vector<std::string>;

// Lookup takes the first match, so the order of these entries decides results. With the last entry
// placed before the second, the selector "eth1" would match an id first and give eth9 instead of
// eth1. Recheck the expected interfaces after any change here.
config::Config Networks() {
  config::Config config;
  auto add = [&](std::string id, std::string name) {
    config::NetworkConfig network;
    network.id = std::move(id);
    network.interface.name = std::move(name);
    config.networks.push_back(std::move(network));
  };
  add("wan", "");       // no interface: never found by id
  add("eth9", "eth1");  // an id that is another network's interface name
  add("lan", "eth2");
  add("wan", "eth0");
  add("eth1", "eth9");
  return config;
}

// Enabled, with a known protocol and no source set, so it renders as it stands when its interfaces
// resolve. A test then spoils one field and can tie the error to that field.
config::FlowExporterConfig Exporter(std::string id, List interfaces) {
  config::FlowExporterConfig exporter;
  exporter.id = std::move(id);
  exporter.enabled = true;
  exporter.protocol = "ipfix";
  exporter.collector = "192.0.2.50:4739";
  exporter.interfaces = std::move(interfaces);
  return exporter;
}

// Two processes per exporter, every protocol, the source by interface over network, an
// exporter without interfaces, a disabled sFlow exporter, ids unsafe in file names.
TEST(RenderFlowExport, MatchesGoldenArtifact) {
  auto config = config::DecodeStrict(ReadTestdata(FLOWEXPORT_TESTDATA, "exporters.json"));
  // ASSERT and not EXPECT: reading the value of an expected that holds an error is undefined
  // behaviour, so the test has to end here.
  ASSERT_TRUE(config) << config.error().Text();
  auto artifact = Render(*config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  ExpectGolden(FLOWEXPORT_TESTDATA, "exporters.artifact.json",
               json::Encode(*artifact, json::Format::kIndent));
  EXPECT_EQ(Summary(*artifact), "apply 4 managed flow exporter processes");
}

TEST(RenderFlowExport, ErrorsNameTheExporterAndEntry) {
  // No interface is listed, yet an error is expected: the protocol is checked even when the
  // exporter would give no process.
  config::FlowExporterConfig sflow = Exporter("s", {});
  sflow.protocol = "sflow";
  config::FlowExporterConfig none = Exporter("n", {"lan"});
  none.protocol = "";
  config::FlowExporterConfig bad_source = Exporter("src", {"lan"});
  bad_source.source_interface = "eth7";
  bad_source.source_network = "lan";  // not consulted: the interface wins
  // In the last case "lan" resolves to eth2 and "eth2" names that same interface, so both entries
  // lead to e-eth2.pid. The message quotes the entry as it was written, not the interface it
  // resolved to.
  const struct {
    const char* name;
    config::FlowExporterConfig exporter;
    const char* want;
  } cases[] = {
      {"sflow without interfaces", sflow, "sFlow requires a dedicated sFlow exporter adapter"},
      {"no protocol", none, R"(unsupported flow exporter protocol "")"},
      {"source", bad_source,
       R"(flow exporter "src" source: must reference a configured network id or interface name)"},
      {"unknown interface", Exporter("e", {"lan", "dmz"}),
       R"(flow exporter "e" interface "dmz": must reference a configured network id or interface name)"},
      {"empty entry", Exporter("e", {"lan", ""}),
       R"(flow exporter "e" interface "": selector is required)"},
      {"one interface twice", Exporter("e", {"lan", "eth2"}),
       R"(flow exporter "e" interface "eth2": process path /run/vantel-router/flowexport/e-eth2.pid is already used)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config = Networks();
    // A valid exporter goes first, so each case also shows that one bad exporter fails the whole
    // render. Its own path, first-eth2.pid, collides with none of the others.
    config.telemetry.flow.exporters = {Exporter("first", {"lan"}), c.exporter};
    auto artifact = Render(config);
    ASSERT_FALSE(artifact);
    EXPECT_EQ(artifact.error().Text(), c.want);
  }
}

// Ids that differ only in case would share a pid file and a control socket, and each
// process's supervisor would stop the other.
TEST(RenderFlowExport, RefusesTwoProcessesOnOnePath) {
  config::Config config = Networks();
  // Both ids come out as "edge" in the file name. The error names the later exporter, the one that
  // found the path taken.
  config.telemetry.flow.exporters = {Exporter("Edge", {"lan"}), Exporter("edge", {"lan"})};
  auto artifact = Render(config);
  ASSERT_FALSE(artifact);
  EXPECT_EQ(artifact.error().Text(),
            R"(flow exporter "edge" interface "lan": process path )"
            R"(/run/vantel-router/flowexport/edge-eth2.pid is already used)");
}

TEST(RenderFlowExport, NoEnabledExporterGivesDisabledArtifact) {
  config::Config config = Networks();
  // An unknown interface and an unsupported protocol together: success shows that a disabled
  // exporter is skipped before either is checked.
  config::FlowExporterConfig off = Exporter("off", {"nowhere"});
  off.enabled = false;
  off.protocol = "sflow";
  config.telemetry.flow.exporters = {off};
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  EXPECT_EQ(json::Encode(*artifact), R"({"enabled":false})");
  EXPECT_EQ(Summary(*artifact), "stop managed flow exporters");
}

TEST(ResolveInterface, FirstNetworkMatchingByIdOrNameWins) {
  const config::Config config = Networks();
  const struct {
    const char* selector;
    const char* want;  // "" for the error
  } cases[] = {
      {"wan", "eth0"},   // skips the network without interface
      {"eth9", "eth1"},  // an id before the network named eth9
      {"eth1", "eth1"},  // a name before the network whose id is eth1
      {" lan ", "eth2"}, {"dmz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto got = ResolveInterface(c.selector, config);
    if (std::string(c.want).empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "must reference a configured network id or interface name");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The selector is trimmed first, so blanks alone count as missing and get a different error from
  // an unknown name.
  auto empty = ResolveInterface("  ", config);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "selector is required");
}

TEST(ResolveOptionalInterface, InterfaceBeforeNetworkElseNothing) {
  const config::Config config = Networks();
  // "?" is no possible result here, so an error cannot pass for an interface name, nor for the
  // empty name expected two lines below.
  EXPECT_EQ(ResolveOptionalInterface("eth9", "lan", config).value_or("?"), "eth1");
  EXPECT_EQ(ResolveOptionalInterface("", "lan", config).value_or("?"), "eth2");
  EXPECT_EQ(ResolveOptionalInterface("", "", config).value_or("?"), "");
  // An interface that is set but unknown is an error. It does not fall back to the network,
  // although "lan" would give eth2.
  EXPECT_FALSE(ResolveOptionalInterface("dmz", "lan", config));
}

TEST(SoftflowdVersion, MapsEachProtocol) {
  EXPECT_EQ(SoftflowdVersion("ipfix").value_or(""), "10");
  EXPECT_EQ(SoftflowdVersion("netflow_v9").value_or(""), "9");
  EXPECT_EQ(SoftflowdVersion("netflow_v5").value_or(""), "5");
  // The match is exact, so upper case is refused and quoted back unchanged.
  EXPECT_EQ(SoftflowdVersion("IPFIX").error().Text(),
            R"(unsupported flow exporter protocol "IPFIX")");
}

TEST(SafePathID, LowerCasedAndFileNameSafe) {
  // The literal "a\xff" "b" is split because a hex escape takes in every hex digit after it, and b
  // is one. In "ÄÖ" both characters turn into '-', trimming removes them, and "flow" is what
  // remains.
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"Edge-eth0.100", "edge-eth0.100"},
      {"Edge/eth 0", "edge-eth-0"},
      {" ÉDGE-eth1 ", "dge-eth1"},  // É lower-cases to é, no path character; ends trimmed
      {"ÄÖ", "flow"},
      {"..-a_b-..", "a_b"},
      {"a\xff"
       "b",
       "a-b"},
      {"", "flow"},
      {"-.-", "flow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SafePathID(c.in), c.want);
  }
}

TEST(SummaryFlowExport, OneProcessNamesProtocolExporterAndInterface) {
  Process process;
  process.protocol = "ipfix";
  process.exporter_id = "Edge";
  process.interface = "eth1";
  // The exporter id keeps its capital: lower case is for path names, not for texts.
  EXPECT_EQ(Summary(Artifact{true, {process}}), "apply managed ipfix flow exporter Edge on eth1");
}

}  // namespace
}  // namespace corvane::flowexport
