// The intrusion protection loop against the real nft in a namespace of the test's own,
// through the firewall's applier, with alerts from fixture EVE files read by the real file
// alert reader: restore before the table exists, re-adding once it does, a batch delete
// of a present and a missing element, an add inside a present wider element, and the
// re-add after a table replacement.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "firewall/nft/apply.h"
#include "firewall/nft/render.h"
#include "ids/suricata/alerts.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/intrusion/intrusion.h"
#include "router/service/intrusion/intrusion_fixture_test.h"
#include "testing/fake_interface_reader.h"
#include "testing/netns.h"
#include "testing/recording_log.h"

namespace corvane::service {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using Strings = std::vector<std::string>;

const std::string kTestdata = INTRUSION_TESTDATA;

// The set's elements as nft lists them (a host without its length).
Strings SetElements(const corvane::testing::Netns& ns, std::string_view set) {
  auto out = ns.Run({"nft", "list", "set", "inet", "vantel", std::string(set)});
  if (!out) return {"no set: " + out.error().Text()};
  std::string flat;
  for (std::string_view field : base::Fields(out->output)) flat.append(field).push_back(' ');
  const size_t start = flat.find("elements = { ");
  if (start == std::string::npos) return {};
  const size_t end = flat.find(" }", start);
  Strings elements;
  for (std::string_view e :
       base::Split(std::string_view(flat).substr(start + 13, end - start - 13), ',')) {
    elements.emplace_back(base::TrimSpace(e));
  }
  return elements;
}

class IntrusionProtectionHostTest : public ServiceTest {
 protected:
  void SetUp() override {
    CORVANE_SKIP_WITHOUT_NETNS();
    auto ns = lab_.Add("protect");
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = *ns;
    runner_.emplace(*ns_);
    applier_.emplace(log_.logger(), *runner_);
    interfaces_.Add("eth0", {"198.51.100.2/24", "2001:db8:1::1/64"});
    routes_.AddGateway("198.51.100.1", "198.51.100.2");
    ASSERT_TRUE(store_->ReplaceConfig(ctx_, config::Normalize(IntrusionTestConfig()), "test",
                                      {"alice", "config.apply", "test config"}));
    ServiceRuntime runtime;
    runtime.interfaces = &interfaces_;
    runtime.routes = &routes_;
    runtime.intrusion_alerts = &alerts_;
    runtime.protection_enforcer = &*applier_;
    Build(apply::kModeLinux, {}, runtime);
  }

  // The fixture EVE file `name` as the only log the alert reader finds.
  void Log(const std::string& name) {
    std::filesystem::remove_all(eve_dir_);
    std::filesystem::create_directories(eve_dir_);
    std::filesystem::copy_file(kTestdata + "/" + name, eve_dir_ + "/eve-2026013112.json");
  }

  void LoadTable() {
    auto ruleset = nft::Render(IntrusionTestConfig());
    ASSERT_TRUE(ruleset) << ruleset.error().Text();
    auto applied = applier_->ApplyRuleset(ctx_, ruleset->text);
    ASSERT_TRUE(applied) << applied.error().Text();
  }

  IntrusionProtectionPass Pass() {
    auto pass = IntrusionProtectionTestPeer(*service_).Pass(ctx_, state_);
    EXPECT_TRUE(pass) << pass.error().Text();
    return pass.value_or(IntrusionProtectionPass{});
  }

  corvane::testing::NetnsLab lab_;
  corvane::testing::Netns* ns_ = nullptr;
  std::optional<corvane::testing::NetnsRunner> runner_;
  corvane::testing::RecordingLog log_{base::LogLevel::kInfo};
  std::optional<nft::Applier> applier_;
  corvane::testing::FakeInterfaceReader interfaces_;
  FakeRouteReader routes_;
  std::string eve_dir_ = dir_.File("eve");
  suricata::FileAlertReader alerts_{eve_dir_ + "/eve-*.json"};
  IntrusionProtectionState state_;
};

TEST_F(IntrusionProtectionHostTest, BlocksThroughTheRealApplier) {
  // A block stored before the restart; the table does not exist yet.
  ASSERT_TRUE(store_->UpsertProtectionBlocks(
      ctx_, {{"protection_block_v4", "192.0.2.99/32", "suricata-earlier", "earlier scan",
              clock_.Now(), clock_.Now().Add(hours(2)), clock_.Now()}}));
  IntrusionProtectionRestore restored =
      IntrusionProtectionTestPeer(*service_).Restore(ctx_, log_.logger());
  ASSERT_TRUE(restored.error.has_value());
  EXPECT_TRUE(restored.error->Text().starts_with(
      "add intrusion protection elements to protection_block_v4: check nftables protection set "
      "update: "))
      << restored.error->Text();
  EXPECT_EQ(restored.restored, 1U);
  state_ = restored.state;
  auto early = IntrusionProtectionTestPeer(*service_).Pass(ctx_, state_);
  ASSERT_FALSE(early) << "no table, no re-add";

  // The reconcile makes the table; the next pass puts the stored block back and blocks the
  // scans of the log, but not the gateway, a severity 3 alert or a policy one.
  LoadTable();
  Log("eve_scans.json");
  IntrusionProtectionPass pass = Pass();
  EXPECT_EQ(pass.added, 3U);
  EXPECT_EQ(SetElements(*ns_, "protection_block_v4"),
            (Strings{"192.0.2.99", "203.0.113.9", "203.0.113.10"}));
  EXPECT_EQ(SetElements(*ns_, "protection_block_v6"), Strings{"2001:db8:7::9"});

  // One of the two expiring hosts is gone already: the refused batch still deletes the other.
  ASSERT_TRUE(ns_->Run(
      {"nft", "delete", "element", "inet", "vantel", "protection_block_v4", "{ 203.0.113.10 }"}));
  clock_.Advance(minutes(15));
  pass = Pass();
  EXPECT_EQ(pass.expired, 3U);
  EXPECT_EQ(SetElements(*ns_, "protection_block_v4"), Strings{"192.0.2.99"});
  EXPECT_EQ(SetElements(*ns_, "protection_block_v6"), Strings{});

  // A wider element the set holds covers one new host: the other is still added.
  ASSERT_TRUE(applier_->AddProtectionSetElements(ctx_, "protection_block_v4", {"203.0.113.0/24"}));
  Log("eve_overlap.json");
  pass = Pass();
  EXPECT_EQ(pass.added, 2U);
  EXPECT_EQ(SetElements(*ns_, "protection_block_v4"),
            (Strings{"192.0.2.77", "192.0.2.99", "203.0.113.0/24"}));

  // A table replacement empties the sets; the next pass after 5 s puts the blocks back.
  LoadTable();
  EXPECT_EQ(SetElements(*ns_, "protection_block_v4"), Strings{});
  clock_.Advance(std::chrono::seconds(6));
  Pass();
  EXPECT_EQ(SetElements(*ns_, "protection_block_v4"),
            (Strings{"192.0.2.77", "192.0.2.99", "203.0.113.20"}));
  EXPECT_EQ(service_->intrusion().ListIntrusionProtectionBlocks(ctx_).value().size(), 3U);
}

}  // namespace
}  // namespace corvane::service
