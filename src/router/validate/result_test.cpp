/*
 * Checks the text each message form produces, how errors and warnings affect validity, and how a
 * result is written as JSON or joined into one error. The tests fill a Result through its Add and
 * Check calls and compare whole lists or whole texts, so a missing blank, a lost repeat or a
 * changed order shows up.
 */
#include "router/validate/result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/codec.h"

namespace corvane::validate {
namespace {

using Texts = std::vector<std::string>;

TEST(Result, EachFormBuildsItsMessage) {
  Result r;
  r.AddError("networks[0].id", "must be 64 characters or fewer");
  // The overload that takes an error must build the same form as the plain text above: path, one
  // blank, sentence.
  r.AddError("networks[0].interface.name", base::Error("must be 15 characters or fewer"));
  // A fragment brings its own separator, here the dot and in the next call the blank, so nothing
  // is put between it and the path.
  r.AddErrorFragment("networks[1]", ".cidr must be a usable internal network prefix");
  r.AddErrorFragment("firewall.aliases[0].ports[2]", " duplicates another port in this alias");
  // %q adds the double quotes that the expected text shows around lan.
  r.AddErrorMessage(base::Sprintf("duplicate network id %q", "lan"));
  r.AddErrorMessage(
      base::Sprintf("%s.id %q is reserved for selector wildcard use", "networks[2]", "ANY"));
  r.AddWarning("dns.upstream_servers[0]", "is not a private resolver");
  r.AddWarningFragment("networks[0]", ".interface.gateway is normally only used by WAN networks");
  r.AddWarningMessage(
      "system.management.allow_wan exposes the generated management API allow "
      "rule on WAN-selected networks");

  EXPECT_EQ(r.errors, (Texts{
                          "networks[0].id must be 64 characters or fewer",
                          "networks[0].interface.name must be 15 characters or fewer",
                          "networks[1].cidr must be a usable internal network prefix",
                          "firewall.aliases[0].ports[2] duplicates another port in this alias",
                          "duplicate network id \"lan\"",
                          "networks[2].id \"ANY\" is reserved for selector wildcard use",
                      }));
  EXPECT_EQ(r.warnings, (Texts{
                            "dns.upstream_servers[0] is not a private resolver",
                            "networks[0].interface.gateway is normally only used by WAN networks",
                            "system.management.allow_wan exposes the generated management API "
                            "allow rule on WAN-selected networks",
                        }));
  // The warnings came after the errors and must not have set the flag back to true.
  EXPECT_FALSE(r.valid);
}

TEST(Result, WarningsNeverInvalidate) {
  Result r;
  EXPECT_TRUE(r.valid);
  r.AddWarning("dns.domain", "is ignored unless dns.enabled is true");
  // Still true after a warning; the error that follows is what turns it false.
  EXPECT_TRUE(r.valid);
  r.AddErrorMessage("at least one WAN network is required");
  EXPECT_FALSE(r.valid);
}

TEST(Result, KeepsRepeatedMessagesInOrder) {
  Result r;
  // The same text is added first and third with another between, so dropping repeats, sorting or
  // grouping would each change the list.
  r.AddErrorMessage("at least one WAN network is required");
  r.AddError("system.hostname", "is required");
  r.AddErrorMessage("at least one WAN network is required");
  EXPECT_EQ(r.errors, (Texts{"at least one WAN network is required", "system.hostname is required",
                             "at least one WAN network is required"}));
}

TEST(Result, CheckAppendsOnlyFailures) {
  Result r;
  // A default Status holds no error, so Check returns true and must leave both the list and the
  // flag alone.
  EXPECT_TRUE(r.Check("networks[0].id", base::Status{}));
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.valid);
  EXPECT_FALSE(r.Check("networks[0].id", std::unexpected(base::Error("is required"))));
  // The stored text shows that Check joins path and error with one blank, as AddError does.
  EXPECT_EQ(r.errors, Texts{"networks[0].id is required"});
  EXPECT_FALSE(r.valid);
}

TEST(IndexPath, AppendsBracketedIndex) {
  EXPECT_EQ(IndexPath("networks", 2), "networks[2]");
  // A nested path is made by passing one result, with its key appended, as the list path of the
  // next.
  EXPECT_EQ(IndexPath(IndexPath("routing.failover", 1) + ".members", 0),
            "routing.failover[1].members[0]");
}

TEST(Result, JSONWritesValidAlwaysAndListsWhenPresent) {
  struct Case {
    const char* name;
    Texts errors;
    Texts warnings;
    const char* want;
  };
  const Case cases[] = {
      {"no messages", {}, {}, R"({"valid":true})"},
      {"warnings only", {}, {"w <1>"}, R"({"valid":true,"warnings":["w \u003c1\u003e"]})"},
      {"errors only", {"e1", "e2"}, {}, R"({"valid":false,"errors":["e1","e2"]})"},
      {"both", {"e"}, {"w"}, R"({"valid":false,"errors":["e"],"warnings":["w"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    // The flag is not set by hand: "errors only" expects false because these calls clear it.
    for (const auto& e : c.errors) r.AddErrorMessage(e);
    for (const auto& w : c.warnings) r.AddWarningMessage(w);
    EXPECT_EQ(json::Encode(r), c.want);
  }
}

TEST(JoinErrors, JoinsErrorsAndDropsWarnings) {
  Result r;
  r.AddWarningMessage("only a warning");
  // Warnings alone count as success, so a caller of JoinErrors gets no sign of them.
  EXPECT_TRUE(JoinErrors(r).has_value());

  r.AddError("version", "is required");
  r.AddErrorMessage("at least one LAN network is required");
  auto joined = JoinErrors(r);
  // Stops the test here if there is no error, since reading error() below requires one.
  ASSERT_FALSE(joined.has_value());
  // The warning added first is absent, and the two errors keep the order in which they were added.
  EXPECT_EQ(joined.error().Text(), "version is required; at least one LAN network is required");
}

}  // namespace
}  // namespace corvane::validate
