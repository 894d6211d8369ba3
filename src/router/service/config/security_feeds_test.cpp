/*
 * Checks the source signature and the refresh decision of a configuration apply, both as tables of
 * small changes to a common starting point. The signature test compares exact lines first and then
 * asks, field by field, whether an edit alters them. The decision table calls the refresh through
 * ReconcileTestPeer with a fake refresher, and looks at whether it was called, which statuses the
 * returned configuration holds and whether an error came back.
 */
#include "router/service/config/security_feeds.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "router/apply/result.h"
#include "router/service/config/reconcile_fixture_test.h"
#include "router/service/core/service_fixture_test.h"
#include "testing/fake_rule_source_refresher.h"

namespace corvane::service {
namespace {

using Statuses = std::vector<config::IntrusionRuleStatus>;

// The rule source `id` of `cfg`; a missing one fails the test and edits a stand-in.
config::IntrusionRuleSource& Find(config::Config& cfg, std::string_view id) {
  for (auto& source : cfg.security.intrusion.rule_sources) {
    if (source.id == id) return source;
  }
  // ADD_FAILURE marks the test as failed but lets it go on, so a reference must still be returned.
  // The static object outlives the call, which a local one would not.
  ADD_FAILURE() << "no rule source " << id;
  static config::IntrusionRuleSource missing;
  return missing;
}

// RuleSource already supplies one enabled category, "malware", which is why it appears in both
// expected lines before any category added here.
TEST(IntrusionRuleSourceRefreshSignature, LinesAndWhatCounts) {
  // The blanks around the id and the url must be gone from the line.
  config::IntrusionRuleSource a = RuleSource(" a ", " https://rules.example/a.rules ");
  // The two flags are enabled and deleted: "off" is left out by the first, "gone" by the second
  // although it is enabled, and only " extra " adds an entry.
  a.categories.push_back({"off", "", "", false, false, "off.rules"});
  a.categories.push_back({"gone", "", "", true, true, "gone.rules"});
  a.categories.push_back({" extra ", "", "", true, false, " extra.rules "});
  config::IntrusionRuleSource local = RuleSource("l", "");
  local.kind = "local";
  config::IntrusionRuleSource disabled = RuleSource("d", "https://rules.example/d.rules");
  disabled.enabled = false;
  const std::vector<std::string> got =
      IntrusionRuleSourceRefreshSignature({RuleSource("b", "u"), local, disabled, a});
  using namespace std::string_literals;
  // The s suffix keeps the full length of each literal; a plain one would end at its first NUL
  // when turned into a string. A field starting with a digit from 0 to 7 could not directly follow
  // \0 here, since it would be read as part of the escape.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "a\0suricata-rules\0https://rules.example/a.rules\0malware=malware.rules\0"
                     "extra=extra.rules"s,
                     "b\0suricata-rules\0u\0malware=malware.rules"s}))
      << "trimmed, NUL-joined, sorted; local, disabled and deleted parts left out";

  struct Case {
    std::string name;
    std::function<void(config::IntrusionRuleSource&)> change;
    bool changes;
  };
  // Descriptive fields and disabled categories must not cause a download; whatever changes where
  // rules come from or which files are used must.
  const Case cases[] = {
      {"name", [](auto& s) { s.name = "renamed"; }, false},
      {"description", [](auto& s) { s.description = "other"; }, false},
      {"refresh interval", [](auto& s) { s.refresh_interval = "6h"; }, false},
      {"category name", [](auto& s) { s.categories[0].name = "Other"; }, false},
      {"disabled category added",
       [](auto& s) {
         s.categories.push_back({"x", "", "", false, false, "x.rules"});
       },
       false},
      {"id", [](auto& s) { s.id = "c"; }, true},
      {"kind", [](auto& s) { s.kind = "suricata-tar-gz"; }, true},
      {"url", [](auto& s) { s.url = "https://rules.example/other.rules"; }, true},
      {"category file name", [](auto& s) { s.categories[0].filename = "other.rules"; }, true},
      {"category switched off", [](auto& s) { s.categories[0].enabled = false; }, true},
  };
  const config::IntrusionRuleSource base = RuleSource("b", "https://rules.example/b.rules");
  const auto before = IntrusionRuleSourceRefreshSignature({base});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that the edits do not add up.
    config::IntrusionRuleSource changed = base;
    c.change(changed);
    EXPECT_EQ(IntrusionRuleSourceRefreshSignature({changed}) != before, c.changes);
  }
}

class RuleSourceRefreshForApply : public ServiceTest {};

// Every case starts from two healthy sources, stored and wanted alike, in mode "linux"
// with a refresher that succeeds.
TEST_F(RuleSourceRefreshForApply, DecisionTable) {
  const Statuses healthy{RuleStatus("a", "ok", 12, 3400), RuleStatus("b", "ok", 2, 40)};
  // The counts differ from the healthy ones, 13 files against 12 for "a", so that replaced
  // statuses can be told from kept ones.
  const Statuses fresh{RuleStatus("a", "ok", 13, 3500), RuleStatus("b", "ok", 2, 41)};
  const Statuses failed{RuleStatus("a", "ok", 13, 3500), RuleStatus("b", "error", 0, 0)};
  // Spelled out again because the constant in the source file has internal linkage.
  constexpr std::string_view kFailed =
      "intrusion rule source refresh failed and no healthy rule files are available";
  struct Case {
    std::string name;
    std::function<void(config::Config& wanted, config::Config& stored)> change;
    // The defaults describe the common starting point, and a case names only what departs from it.
    // Designated initializers must follow the order of these members.
    std::string mode = std::string(apply::kModeLinux);
    bool refresher = true;
    bool stored_exists = true;
    bool download_fails = false;
    bool refreshed = false;  // the refresher ran, its statuses now in the configuration
    bool error = false;
  };
  auto nothing = [](config::Config&, config::Config&) {};
  auto url_changed = [](config::Config& wanted, config::Config&) {
    Find(wanted, "b").url = "https://rules.example/b2.rules";
  };
  auto zero_rules = [](config::Config& wanted, config::Config&) {
    // Index 1 is source "b". It keeps its "ok" and its 2 files, so the missing rules alone make it
    // unhealthy.
    wanted.security.intrusion.rule_statuses[1].rules = 0;
  };
  const Case cases[] = {
      {.name = "unchanged and healthy", .change = nothing},
      {.name = "dry-run mode", .change = url_changed, .mode = std::string(apply::kModeDryRun)},
      {.name = "no refresher", .change = url_changed, .refresher = false},
      {.name = "intrusion detection off",
       .change = [](config::Config& w, config::Config&) { w.security.intrusion.enabled = false; }},
      {.name = "only local sources",
       .change =
           [](config::Config& w, config::Config&) {
             for (auto& s : w.security.intrusion.rule_sources) s.kind = "local";
             // Without statuses no source is healthy, which shows that local sources do not start
             // a refresh even then.
             w.security.intrusion.rule_statuses.clear();
           }},
      {.name = "no stored configuration",
       .change = nothing,
       .stored_exists = false,
       .refreshed = true},
      {.name = "stored with intrusion detection off",
       .change = [](config::Config&, config::Config& s) { s.security.intrusion.enabled = false; },
       .refreshed = true},
      {.name = "reordered sources",
       .change =
           [](config::Config& w, config::Config&) {
             auto& sources = w.security.intrusion.rule_sources;
             // The signature lines are sorted, so the reversed list gives the same signature as
             // the stored one.
             std::reverse(sources.begin(), sources.end());
           }},
      {.name = "renamed source",
       .change = [](config::Config& w, config::Config&) { Find(w, "a").name = "Renamed"; }},
      {.name = "category switched on",
       .change =
           [](config::Config& w, config::Config& s) {
             // Both sides hold the category and differ only in its enabled flag. The disabled one
             // adds nothing to the stored line, while the wanted line gains "scan=scan.rules".
             Find(s, "a").categories.push_back({"scan", "", "", false, false, "scan.rules"});
             Find(w, "a").categories.push_back({"scan", "", "", true, false, "scan.rules"});
           },
       .refreshed = true},
      {.name = "status with zero rules", .change = zero_rules, .refreshed = true},
      {.name = "status with zero rules, download fails",
       .change = zero_rules,
       .download_fails = true,
       .refreshed = true,
       .error = true},
      {.name = "source without a status, download fails",
       .change = [](config::Config& w,
                    config::Config&) { w.security.intrusion.rule_statuses.pop_back(); },
       .download_fails = true,
       .refreshed = true,
       .error = true},
      {.name = "url changed, all healthy before, download fails",
       .change = url_changed,
       .download_fails = true,
       .refreshed = true},
      {.name = "url changed", .change = url_changed, .refreshed = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new refresher per case starts with no recorded calls, so the count below belongs to this
    // case alone.
    testing::FakeRuleSourceRefresher refresher;
    refresher.Answer(c.download_fails ? failed : fresh, !c.download_fails);
    ServiceRuntime runtime;
    if (c.refresher) runtime.intrusion_rule_sources = &refresher;
    Build(c.mode, {}, runtime);
    config::Config wanted = WithIntrusion({RuleSource("a", "https://rules.example/a.rules"),
                                           RuleSource("b", "https://rules.example/b.rules")},
                                          healthy);
    // Copied before the change, so the two differ only by what the case edits.
    config::Config stored = wanted;
    c.change(wanted, stored);

    RuleSourceRefreshOutcome got =
        ReconcileTestPeer(*service_).Refresh(c.stored_exists, c.mode, wanted, stored);

    // Must stop the test on a mismatch, because the first recorded call is read below.
    ASSERT_EQ(refresher.Calls().size(), c.refreshed ? 1U : 0U);
    config::Config want = wanted;
    if (c.refreshed) {
      // The recorded section still has the old statuses, as the refresher is called before they
      // are replaced.
      EXPECT_EQ(refresher.Calls()[0], wanted.security.intrusion)
          << "called with the wanted intrusion section";
      want.security.intrusion.rule_statuses = c.download_fails ? failed : fresh;
    }
    EXPECT_EQ(got.config, want) << "statuses replaced whatever the outcome, nothing else";
    // An error takes both a failed download and a source that was unhealthy before it. With a
    // changed url and both sources healthy, "b" had 2 files and 40 rules to fall back on, so the
    // apply may continue although its new status is "error".
    ASSERT_EQ(got.error.has_value(), c.error);
    if (got.error) {
      EXPECT_EQ(got.error->Text(), kFailed);
    }
  }
}

}  // namespace
}  // namespace corvane::service
