// The SQM manager with the real tc and ip in the router lab's namespace: an IFB device
// created, marked, redirected to and removed again. This kernel has no cake or fq_codel
// qdisc; a runner that answers the fq_codel leaf commands itself lets the rest run for real.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "host/executil/process_runner.h"
#include "network/sqm/manager.h"
#include "network/sqm/render.h"
#include "testing/netns_lab.h"

namespace corvane::sqm {
namespace {

// Runs everything through the manager's own runner except the fq_codel leaf qdisc.
class WithoutLeafRunner final : public executil::Runner {
 public:
  [[nodiscard]] std::expected<executil::Output, base::Error> Run(
      const base::Context& ctx, const executil::Command& cmd) override {
    if (!cmd.args.empty() && cmd.args.back() == "fq_codel") return executil::Output{};
    return real_.Run(ctx, cmd);
  }

 private:
  FailedWordRunner real_;
};

Policy WanPolicy() {
  Policy policy;
  policy.id = "wan";
  policy.interface = "wan0";
  policy.ifb_interface = IFBNameForInterface("wan0");
  policy.algorithm = "fq_codel";
  policy.download_kbps = 50000;
  policy.upload_kbps = 10000;
  policy.link_layer = "ethernet";
  return policy;
}

Artifact Shape() {
  Artifact artifact;
  artifact.enabled = true;
  artifact.policies = {WanPolicy()};
  return artifact;
}

Artifact Cleanup() {
  Artifact artifact;
  artifact.cleanup_interfaces = {"wan0"};
  return artifact;
}

struct Lab {
  // Applies `artifact` in the router namespace, through the leaf-answering runner or not.
  [[nodiscard]] base::Status Apply(const Artifact& artifact, bool answer_leaf) const {
    auto result = lab->RunInRouter([&]() -> std::expected<std::string, base::Error> {
      base::StdoutLogSink sink;
      base::SystemClock clock;
      base::Logger logger(sink, clock);
      WithoutLeafRunner partial;
      FailedWordRunner real;
      executil::Runner& runner = answer_leaf ? static_cast<executil::Runner&>(partial)
                                             : static_cast<executil::Runner&>(real);
      Manager manager(ManagerSettings{}, runner, logger);
      auto applied = manager.ApplySQM(base::Context::Background(), artifact);
      if (!applied) return std::unexpected(applied.error());
      return std::string();
    });
    if (!result) return std::unexpected(result.error());
    return {};
  }
  [[nodiscard]] std::string Show(const std::vector<std::string>& args) const {
    auto out = lab->router().Run(args);
    return out ? out->output : "error: " + out.error().Text();
  }

  std::unique_ptr<testing::RouterLab> lab;
};

TEST(SQMManagerLab, ShapesThroughAMarkedIFBAndCleansUp) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  Lab l{std::move(*started)};
  const std::string ifb = IFBNameForInterface("wan0");

  auto shaped = l.Apply(Shape(), true);
  ASSERT_TRUE(shaped) << shaped.error().Text();
  EXPECT_NE(l.Show({"ip", "-j", "link", "show", "dev", ifb})
                .find(R"("ifalias":"vantel-router:sqm:wan0")"),
            std::string::npos);
  EXPECT_NE(l.Show({"ip", "link", "show", "dev", ifb}).find(",UP"), std::string::npos);
  const std::string wan_qdiscs = l.Show({"tc", "qdisc", "show", "dev", "wan0"});
  EXPECT_NE(wan_qdiscs.find("qdisc htb 1: root"), std::string::npos) << wan_qdiscs;
  EXPECT_NE(wan_qdiscs.find("qdisc ingress ffff:"), std::string::npos) << wan_qdiscs;
  EXPECT_NE(l.Show({"tc", "class", "show", "dev", "wan0"}).find("rate 10Mbit ceil 10Mbit"),
            std::string::npos);
  const std::string filters = l.Show({"tc", "filter", "show", "dev", "wan0", "parent", "ffff:"});
  EXPECT_NE(filters.find("Egress Redirect to device " + ifb), std::string::npos) << filters;
  EXPECT_NE(l.Show({"tc", "class", "show", "dev", ifb}).find("rate 50Mbit ceil 50Mbit"),
            std::string::npos);
  auto adopted = l.Apply(Shape(), true);
  ASSERT_TRUE(adopted) << "a second apply adopts the marked device: " << adopted.error().Text();

  // Cleaning up removes both qdiscs and the device; again on the bare WAN, iproute2's
  // answers for missing qdiscs count as already done.
  ASSERT_TRUE(l.Apply(Cleanup(), false));
  EXPECT_EQ(l.Show({"tc", "qdisc", "show", "dev", "wan0"}).find("htb"), std::string::npos);
  EXPECT_TRUE(l.Show({"ip", "link", "show", "dev", ifb}).starts_with("error: "));
  auto again = l.Apply(Cleanup(), false);
  EXPECT_TRUE(again) << again.error().Text();

  // The real fq_codel path stops at the leaf this kernel lacks.
  auto leaf = l.Apply(Shape(), false);
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().Text(),
            "apply SQM upload qdisc on wan0: tc qdisc replace dev wan0 parent 1:10 handle 10: "
            "fq_codel failed: exit status 2: Error: Specified qdisc kind is unknown.");
  ASSERT_TRUE(l.Apply(Cleanup(), false));

  // A device of that name without the mark is neither adopted nor deleted.
  ASSERT_TRUE(l.lab->router().Ip({"link", "add", ifb, "type", "ifb"}));
  auto adopt = l.Apply(Shape(), true);
  ASSERT_FALSE(adopt);
  EXPECT_EQ(adopt.error().Text(),
            "refusing to manage existing unowned SQM IFB interface \"" + ifb + "\"");
  auto remove = l.Apply(Cleanup(), false);
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().Text(), "refusing to delete unowned SQM IFB interface \"" + ifb + "\"");
  EXPECT_FALSE(l.Show({"ip", "link", "show", "dev", ifb}).starts_with("error: "));
}

TEST(SQMManagerHost, ATimedOutCommandFailed) {
  FailedWordRunner runner;
  auto out = runner.Run(
      base::Context::Background(),
      executil::Command{.name = "sleep", .args = {"5"}, .timeout = std::chrono::milliseconds(100)});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "sleep 5 failed: signal: killed");
}

}  // namespace
}  // namespace corvane::sqm
