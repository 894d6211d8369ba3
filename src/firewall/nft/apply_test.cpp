/*
 * Checks which nft runs an applier makes, in what order, with what input and under which deadline,
 * without starting nft. Tests of sequences hand the applier an nft function that answers from a
 * script or a lambda and records the calls; tests of limits, arguments and logging go one layer
 * lower and put in a fake command runner. An apply runs as listing, check, load, and a failed load
 * leads to a second listing that decides how the old state comes back. The expected call lists are
 * compared whole and in order, so one run more, less or moved fails a test. The fixture's logger
 * writes into a sink in memory, which lets the tests compare exact log lines.
 */
#include "firewall/nft/apply.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "host/executil/command_error.h"
#include "host/executil/runner.h"
#include "testing/fake_clock.h"
#include "testing/fake_runner.h"

namespace corvane::nft {
namespace {

using Result = std::expected<std::string, base::Error>;

class RecordingSink final : public base::LogSink {
 public:
  // Copies the characters, so a line stays readable after the logger has dropped the buffer behind
  // the view.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// One nft run as the applier asked for it: the arguments joined with blanks, and the text for
// standard input. The defaulted comparison covers all three fields, so an expected call that
// leaves out ctx_ended also demands that the context was still live when the run began.
struct Call {
  std::string args;
  std::string input;
  bool ctx_ended = false;
  bool operator==(const Call&) const = default;
};

// Lets gtest print readable calls when two call lists differ.
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "{" << c.args << " | " << c.input << " | " << c.ctx_ended << "}";
}

// Answers nft commands from a script, in order, and records them.
class ScriptedNft {
 public:
  explicit ScriptedNft(std::vector<Result> script) : script_(script.begin(), script.end()) {}

  // The returned function holds a pointer to this object, not a copy: the ScriptedNft must outlive
  // every use of it, and all functions taken from one object share its script and its record.
  NftCommand Command() {
    return [this](const base::Context& ctx, std::string_view input,
                  const std::vector<std::string>& args) -> Result {
      std::string joined;
      for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
      // Recorded before the script is looked at, so a run beyond the script's end still shows up
      // in the list.
      calls.push_back({joined, std::string(input), ctx.Err().has_value()});
      // An extra run gets an error of its own; taking the front of an empty deque would be
      // undefined behaviour.
      if (script_.empty()) return std::unexpected(base::Error("unscripted nft call"));
      Result r = std::move(script_.front());
      script_.pop_front();
      return r;
    };
  }

  std::vector<Call> calls;

 private:
  std::deque<Result> script_;
};

Result Fail(std::string text) { return std::unexpected(base::Error(std::move(text))); }

// The leading newline matters: the expected inputs contain this text unchanged, so an applier that
// trimmed the ruleset would fail the sequences.
const std::string kRuleset = "\ntable inet vantel {\n  chain input {\n  }\n}\n";
const std::string kLive = "table inet vantel {\n\tchain input {\n\t}\n}";
// The form in which a restore loads the saved listing: outer blank lines gone, one newline at the
// end. It is built from kLive and has to stay below it, because globals in one source file are
// initialised in the order of their definitions.
const std::string kBackup = kLive + "\n";
// A listing that fails with this text means that there is no table yet, which is a normal start;
// the "listing failure" case shows that another failure, such as a refused permission, stops the
// apply.
const std::string kMissing =
    "nft list table inet vantel failed: exit status 1: Error: No such file or directory; did "
    "you mean table 'filter' in family ip?";

class ApplierTest : public ::testing::Test {
 protected:
  corvane::testing::FakeClock clock_;
  RecordingSink sink_;
  // Built from the two members above it, and members are initialised in declaration order, so it
  // must stay below them. The debug level lets the "running nft command" lines through, which the
  // logging tests count.
  base::Logger logger_{sink_, clock_, base::LogLevel::kDebug};
  corvane::testing::FakeRunner runner_;
};

// Each case scripts one answer per expected run. After a failed load the second listing picks the
// way back: with a backup it is loaded again, and without one a table that now exists is deleted.
TEST_F(ApplierTest, ApplyRulesetSequences) {
  struct Case {
    std::string name;
    std::vector<Result> script;
    std::vector<Call> want_calls;
    std::string want_error;  // empty: success
  };
  // Delete and new table travel in one input because nft commits a file as a single transaction:
  // either the new table replaces the old one or the old one stays.
  const std::string replace = "delete table inet vantel\n" + kRuleset;
  // The delete line depends on the latest listing, not on the first. In the "table vanished" case
  // the first listing gives a backup but the second reports no table, so the restore input is the
  // backup alone; deleting an absent table would make nft reject the whole input. When the way
  // back fails too, its error is appended after the apply error, which stays in front.
  const std::vector<Case> cases = {
      {"first apply without a table",
       {Fail(kMissing), "", ""},
       {{"list table inet vantel", ""}, {"-c -f -", kRuleset}, {"-f -", kRuleset}},
       ""},
      {"empty listing counts as no table",
       {" \n", "", ""},
       {{"list table inet vantel", ""}, {"-c -f -", kRuleset}, {"-f -", kRuleset}},
       ""},
      {"replacement deletes the old table in the same input",
       {"\n" + kLive + "\n\n", "", ""},
       {{"list table inet vantel", ""}, {"-c -f -", replace}, {"-f -", replace}},
       ""},
      {"listing failure",
       {Fail("nft list table inet vantel failed: exit status 1: Error: Operation not permitted")},
       {{"list table inet vantel", ""}},
       "list current nftables table: nft list table inet vantel failed: exit status 1: Error: "
       "Operation not permitted"},
      {"check failure changes nothing",
       {kLive, Fail("nft -c -f - failed: exit status 1: syntax error")},
       {{"list table inet vantel", ""}, {"-c -f -", replace}},
       "check nftables ruleset: nft -c -f - failed: exit status 1: syntax error"},
      {"apply failure restores the backup in one transaction",
       {kLive, "", Fail("apply broke"), kLive, ""},
       {{"list table inet vantel", ""},
        {"-c -f -", replace},
        {"-f -", replace},
        {"list table inet vantel", ""},
        {"-f -", "delete table inet vantel\n" + kBackup}},
       "apply nftables ruleset: apply broke"},
      {"restore loads the backup alone when the table vanished",
       {kLive, "", Fail("apply broke"), Fail(kMissing), ""},
       {{"list table inet vantel", ""},
        {"-c -f -", replace},
        {"-f -", replace},
        {"list table inet vantel", ""},
        {"-f -", kBackup}},
       "apply nftables ruleset: apply broke"},
      {"failing restore names both failures",
       {kLive, "", Fail("apply broke"), kLive, Fail("restore broke")},
       {{"list table inet vantel", ""},
        {"-c -f -", replace},
        {"-f -", replace},
        {"list table inet vantel", ""},
        {"-f -", "delete table inet vantel\n" + kBackup}},
       "apply nftables ruleset: apply broke; restore previous nftables table failed: restore "
       "broke"},
      {"failing restore listing",
       {kLive, "", Fail("apply broke"), Fail("list broke")},
       {{"list table inet vantel", ""},
        {"-c -f -", replace},
        {"-f -", replace},
        {"list table inet vantel", ""}},
       "apply nftables ruleset: apply broke; restore previous nftables table failed: list "
       "existing nftables table: list broke"},
      {"without a table before, a partly created one is deleted",
       {Fail(kMissing), "", Fail("apply broke"), kLive, ""},
       {{"list table inet vantel", ""},
        {"-c -f -", kRuleset},
        {"-f -", kRuleset},
        {"list table inet vantel", ""},
        {"delete table inet vantel", ""}},
       "apply nftables ruleset: apply broke"},
      {"without a table before and none created, nothing is deleted",
       {Fail(kMissing), "", Fail("apply broke"), Fail("Error: table does not exist")},
       {{"list table inet vantel", ""},
        {"-c -f -", kRuleset},
        {"-f -", kRuleset},
        {"list table inet vantel", ""}},
       "apply nftables ruleset: apply broke"},
      {"failing removal of a partly created table",
       {Fail(kMissing), "", Fail("apply broke"), kLive, Fail("delete broke")},
       {{"list table inet vantel", ""},
        {"-c -f -", kRuleset},
        {"-f -", kRuleset},
        {"list table inet vantel", ""},
        {"delete table inet vantel", ""}},
       "apply nftables ruleset: apply broke; restore previous nftables table failed: remove "
       "partially applied nftables table: delete existing nftables table: delete broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNft nft(c.script);
    Applier applier(logger_, runner_, nft.Command());
    auto got = applier.ApplyRuleset(base::Context::Background(), kRuleset);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      // An assertion that fails here leaves the test function, so the cases after it do not run;
      // the expectations let the loop go on.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
    EXPECT_EQ(nft.calls, c.want_calls);
  }
}

// A change that leaves the ruleset as it is runs no nft at all while the kernel's ruleset
// has not moved since this applier's own load of that text; anything else loads as before.
TEST_F(ApplierTest, AnUnchangedRulesetInForceRunsNothing) {
  // Differs from kRuleset by a comment line alone, which has no effect in nft: the applier has to
  // compare the text, not the meaning.
  const std::string other = kRuleset + "# another\n";
  struct Case {
    std::string name;
    uint32_t load_commits;  // the kernel's generation moves this much with the first load
    // Runs after the first apply and changes the generation in place, as a foreign commit or a
    // failing read would.
    std::function<void(std::optional<uint32_t>&)> between;
    std::string second;
    bool second_loads;
  };
  // The generation starts at 40. An own load that moves it to 41 accounts for the whole step, so
  // the same text may be skipped while it still reads 41. A later foreign change makes it 42 and
  // forces a load. A first load that ends at 42 hides a foreign commit beside it, so that result
  // cannot be relied on even though nothing moves afterwards.
  const std::vector<Case> cases = {
      {"the same ruleset again", 1, [](auto&) {}, kRuleset, false},
      {"another ruleset", 1, [](auto&) {}, other, true},
      {"a table changed since", 1, [](auto& g) { *g += 1; }, kRuleset, true},
      {"another commit beside the load", 2, [](auto&) {}, kRuleset, true},
      {"the generation cannot be read", 1, [](auto& g) { g.reset(); }, kRuleset, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared by reference between the fake nft, which moves it, the reader given to the applier,
    // and the case's own change.
    std::optional<uint32_t> generation = 40;
    std::vector<std::string> runs;
    NftCommand nft = [&](const base::Context&, std::string_view,
                         const std::vector<std::string>& args) -> Result {
      std::string joined;
      for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
      runs.push_back(joined);
      // A check run commits nothing, so the load alone moves the generation. With the value reset
      // there is nothing to add to, and the load still succeeds.
      if (joined == "-f -" && generation) *generation += c.load_commits;
      return joined.starts_with("list") ? Result(kLive) : Result("");
    };
    Applier applier(logger_, runner_, nft, kRunLimits, [&] { return generation; });
    ASSERT_TRUE(applier.ApplyRuleset(base::Context::Background(), kRuleset));
    EXPECT_EQ(runs.size(), 3U);
    c.between(generation);
    // Asked before the second apply, because that apply may load the text and so change the
    // answer. The prediction has to agree with what the apply then does.
    EXPECT_EQ(applier.RulesetInForce(c.second), !c.second_loads);
    runs.clear();
    ASSERT_TRUE(applier.ApplyRuleset(base::Context::Background(), c.second));
    const std::vector<std::string> loads = {"list table inet vantel", "-c -f -", "-f -"};
    EXPECT_EQ(runs, c.second_loads ? loads : std::vector<std::string>{});
  }
}

// The way back must not depend on the caller: if it used the caller's context, a caller that gave
// up during the load would leave the table unrestored.
TEST_F(ApplierTest, ApplyFailureKeepsTheCauseAndRestoresUnderAFreshContext) {
  const base::Error cause("nft -f - failed: exit status 1: boom");
  base::Context caller = base::Context::Background().WithCancel();
  ScriptedNft nft({kLive, "", std::unexpected(cause), kLive, ""});
  Applier applier(
      logger_, runner_,
      [&](const base::Context& ctx, std::string_view input, const std::vector<std::string>& args) {
        // Two recorded calls mean that listing and check are over, so the cancel lands at the
        // start of the load, before that run is recorded. This is why calls[2] sees an ended
        // context.
        if (nft.calls.size() == 2) caller.Cancel();  // the caller gives up during the apply
        return nft.Command()(ctx, input, args);
      });
  auto got = applier.ApplyRuleset(caller, kRuleset);
  ASSERT_FALSE(got);
  // The cause must still be found under the added "apply nftables ruleset" prefix, not just its
  // text.
  EXPECT_TRUE(base::Is(got.error(), cause));
  ASSERT_EQ(nft.calls.size(), 5u);
  EXPECT_TRUE(nft.calls[2].ctx_ended);
  EXPECT_FALSE(nft.calls[3].ctx_ended);
  EXPECT_FALSE(nft.calls[4].ctx_ended);
}

// Blanks, tabs and newlines count as empty, and the refusal comes before the listing.
TEST_F(ApplierTest, BlankRulesetRunsNothing) {
  ScriptedNft nft({});
  Applier applier(logger_, runner_, nft.Command());
  auto got = applier.ApplyRuleset(base::Context::Background(), " \n\t\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "nftables ruleset is empty");
  EXPECT_TRUE(nft.calls.empty());
}

// Elements are normalised before the nft line is built: blanks trimmed, a plain address given its
// full prefix length, equal elements merged.
TEST_F(ApplierTest, ProtectionSetUpdates) {
  struct Case {
    std::string name;
    bool add;
    std::string set;
    std::vector<std::string> elements;
    std::string want_line;
  };
  const std::vector<Case> cases = {
      {"address and its host prefix are one element",
       true,
       "protection_block_v4",
       {"192.0.2.7", "192.0.2.7/32", "198.51.100.0/24"},
       "add element inet vantel protection_block_v4 { 192.0.2.7/32, 198.51.100.0/24 }\n"},
      {"blanks around the set name and elements",
       true,
       " protection_block_v4\t",
       {" 192.0.2.7 "},
       "add element inet vantel protection_block_v4 { 192.0.2.7/32 }\n"},
      {"an add leaves out covered elements",
       true,
       "protection_block_v4",
       {"198.51.100.7", "203.0.113.9", "198.51.100.0/24", "198.51.100.0/25", "203.0.113.9"},
       "add element inet vantel protection_block_v4 { 203.0.113.9/32, 198.51.100.0/24 }\n"},
      {"a delete names every element",
       false,
       "protection_block_v4",
       {"198.51.100.7", "198.51.100.0/24", "198.51.100.7/32"},
       "delete element inet vantel protection_block_v4 { 198.51.100.7/32, 198.51.100.0/24 }\n"},
      {"IPv6 in canonical form, zone dropped",
       true,
       "protection_block_v6",
       {"2001:DB8::1", "fe80::1%eth0", "2001:db8:1::/48"},
       "add element inet vantel protection_block_v6 { 2001:db8::1/128, fe80::1/128, "
       "2001:db8:1::/48 }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNft nft({"", ""});
    Applier applier(logger_, runner_, nft.Command());
    const auto ctx = base::Context::Background();
    auto got = c.add ? applier.AddProtectionSetElements(ctx, c.set, c.elements)
                     : applier.DeleteProtectionSetElements(ctx, c.set, c.elements);
    ASSERT_TRUE(got) << got.error().Text();
    // The check and the load must carry the same line, or the check would say nothing about what
    // is loaded.
    const std::vector<Call> want = {{"-c -f -", c.want_line}, {"-f -", c.want_line}};
    EXPECT_EQ(nft.calls, want);
  }
}

TEST_F(ApplierTest, ProtectionSetRequestsRefusedWithoutCommand) {
  struct Case {
    std::string set;
    std::vector<std::string> elements;
    std::string want;
  };
  const std::string v4 = "protection_block_v4";
  const std::string v6 = "protection_block_v6";
  const std::vector<Case> cases = {
      {"PROTECTION_BLOCK_V4",
       {"192.0.2.1"},
       R"(unsupported nftables protection set "PROTECTION_BLOCK_V4")"},
      {" ip_reputation_block_v4 ",
       {"192.0.2.1"},
       R"(unsupported nftables protection set " ip_reputation_block_v4 ")"},
      {v4, {}, "nftables protection set elements are required"},
      {v4, {"10.0.0.1/8"}, "elements[0]: CIDR prefix must have host bits set to zero"},
      {v4, {"0.0.0.0/0"}, "elements[0]: must not be a default route"},
      {v6, {"::/0"}, "elements[0]: must not be a default route"},
      {v4, {"0.0.0.0"}, "elements[0]: must not be unspecified"},
      {v6, {"::"}, "elements[0]: must not be unspecified"},
      {v4, {"239.1.2.3"}, "elements[0]: must not be multicast"},
      {v6, {"ff02::1"}, "elements[0]: must not be multicast"},
      {v6, {"::ffff:239.1.2.3"}, "elements[0]: must not be multicast"},
      {v4, {" "}, "elements[0]: is required"},
      {v4, {"host.example"}, "elements[0]: must be an IP address or CIDR prefix"},
      {v4, {"2001:db8::1"}, "elements[0]: IPv6 value does not belong in protection_block_v4"},
      {v4, {"::ffff:192.0.2.1"}, "elements[0]: IPv6 value does not belong in protection_block_v4"},
      {v6, {"192.0.2.1"}, "elements[0]: IPv4 value does not belong in protection_block_v6"},
      // The index is the request's, duplicates included.
      {v4, {"192.0.2.1", "192.0.2.1/32", "224.0.0.1"}, "elements[2]: must not be multicast"},
      {v4,
       {"192.0.2.0/24", "192.0.2.1", "198.51.100.1/16"},
       "elements[2]: CIDR prefix must have host bits set to zero"},
  };
  for (const Case& c : cases) {
    // Both operations have to refuse alike, with the same message and before a first nft run.
    for (bool add : {true, false}) {
      SCOPED_TRACE(c.want + (add ? " (add)" : " (delete)"));
      ScriptedNft nft({});
      Applier applier(logger_, runner_, nft.Command());
      const auto ctx = base::Context::Background();
      auto got = add ? applier.AddProtectionSetElements(ctx, c.set, c.elements)
                     : applier.DeleteProtectionSetElements(ctx, c.set, c.elements);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
      EXPECT_TRUE(nft.calls.empty());
    }
  }
}

// The two stages put different prefixes on the error, which tells a reader of the message whether
// the kernel was asked to change anything. A failed check ends the update after one run.
TEST_F(ApplierTest, ProtectionSetCommandFailures) {
  const std::vector<std::string> one = {"192.0.2.1"};
  ScriptedNft check(
      {Fail("nft -c -f - failed: exit status 1: Error: Could not process rule: "
            "No such file or directory")});
  Applier a(logger_, runner_, check.Command());
  auto got = a.DeleteProtectionSetElements(base::Context::Background(), kProtectionSetV4, one);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "check nftables protection set update: nft -c -f - failed: exit status 1: Error: "
            "Could not process rule: No such file or directory");
  EXPECT_EQ(check.calls.size(), 1u);

  ScriptedNft apply({"", Fail("nft -f - failed: exit status 1: Error: interval overlaps with an "
                              "existing one")});
  Applier b(logger_, runner_, apply.Command());
  got = b.AddProtectionSetElements(base::Context::Background(), kProtectionSetV4, one);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "apply nftables protection set update: nft -f - failed: exit status 1: Error: "
            "interval overlaps with an existing one");
}

// The three scripted answers serve three calls in a row: a good listing, a missing table and
// broken output. A missing table is an error here, unlike in ApplyRuleset, where it is a normal
// start.
TEST_F(ApplierTest, ListCountersReadsTheJsonListing) {
  ScriptedNft nft({R"({"nftables": [{"rule": {"chain": "input", "comment": "rule ssh",
                      "expr": [{"counter": {"packets": 2, "bytes": 120}}]}}]})",
                   Fail("nft -j list table inet vantel failed: exit status 1: Error: No such "
                        "file or directory"),
                   "not json"});
  Applier applier(logger_, runner_, nft.Command());
  auto got = applier.ListCounters(base::Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  // Kind and id come out of the rule's comment: "rule ssh" becomes a firewall_rule with the id
  // "ssh", so the comment text written into the ruleset is part of this contract.
  const std::vector<metrics::RuleCounter> want = {{.kind = "firewall_rule",
                                                   .id = "ssh",
                                                   .chain = "input",
                                                   .comment = "rule ssh",
                                                   .packets = 2,
                                                   .bytes = 120}};
  EXPECT_EQ(*got, want);
  EXPECT_EQ(nft.calls[0], (Call{"-j list table inet vantel", ""}));

  got = applier.ListCounters(base::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "list nftables counters: nft -j list table inet vantel failed: exit status 1: Error: "
            "No such file or directory");
  got = applier.ListCounters(base::Context::Background());
  ASSERT_FALSE(got);
  // Just the prefix is compared, as the rest of the message is the JSON parser's own wording.
  EXPECT_TRUE(got.error().Text().starts_with("parse nftables json: json: ")) << got.error().Text();
}

// Records the deadline each command was given.
class DeadlineRunner final : public executil::Runner {
 public:
  std::expected<executil::Output, base::Error> Run(const base::Context& ctx,
                                                   const executil::Command& cmd) override {
    commands.push_back(cmd);
    deadlines.push_back(ctx.Deadline());
    // The same text answers each run, the listing included. As it is not blank, the applier takes
    // it for an existing table, so loads under this runner begin with the delete line.
    return executil::Output{.output = "out and err"};
  }
  std::vector<executil::Command> commands;
  std::vector<std::optional<base::Context::Clock::time_point>> deadlines;
};

// Uses the applier's own way of running nft, down to the command handed to the runner. The rules'
// text may go to standard input but not into the log.
TEST_F(ApplierTest, ExecCommandRunsNftBoundedAndLogsOnlyTheArguments) {
  DeadlineRunner runner;
  Applier applier(logger_, runner, RunLimits{.floor = std::chrono::seconds(3)});
  // Taken before the apply, so each measured span includes the time that earlier runs took; the
  // extra half second below allows for that and for the few bytes of input.
  const auto before = base::Context::Clock::now();
  auto got = applier.ApplyRuleset(base::Context::Background(), "table inet vantel { secret }\n");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(runner.commands.size(), 3u);
  const executil::Command& list = runner.commands[0];
  EXPECT_EQ(list.name, "nft");
  EXPECT_EQ(list.args, (std::vector<std::string>{"list", "table", "inet", "vantel"}));
  // No input at all, which is different from an empty one.
  EXPECT_FALSE(list.input.has_value());
  EXPECT_EQ(list.output_limit, kNftOutputLimit);
  // A listing may be loaded again as the backup, so one cut off at the limit has to fail and not
  // pass as complete.
  EXPECT_TRUE(list.fail_at_output_limit);
  EXPECT_FALSE(list.split_error_output);
  EXPECT_EQ(runner.commands[1].args, (std::vector<std::string>{"-c", "-f", "-"}));
  EXPECT_EQ(runner.commands[2].input, "delete table inet vantel\ntable inet vantel { secret }\n");
  for (const auto& deadline : runner.deadlines) {
    ASSERT_TRUE(deadline.has_value());
    EXPECT_LE(*deadline - before, std::chrono::seconds(3) + std::chrono::milliseconds(500));
  }
  // One debug line per run and nothing for success, so listing, check and load give three.
  ASSERT_EQ(sink_.lines.size(), 3u);
  EXPECT_EQ(
      sink_.lines[0],
      R"(time=0001-01-01T00:00:00.000Z level=DEBUG msg="running nft command" args="list table inet vantel")");
  EXPECT_EQ(sink_.lines[2],
            R"(time=0001-01-01T00:00:00.000Z level=DEBUG msg="running nft command" args="-f -")");
  for (const auto& line : sink_.lines) EXPECT_EQ(line.find("secret"), std::string::npos);
}

// With no nft function given, the applier goes through the runner, and the runner's error has to
// survive the added prefix both as a cause and as text.
TEST_F(ApplierTest, ExecCommandReturnsTheRunnerError) {
  const base::Error err("nft list table inet vantel failed: exit status 1: Error: denied");
  runner_.SetResult("nft", std::unexpected(err));
  Applier applier(logger_, runner_);
  auto got = applier.ListCounters(base::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), err));
  EXPECT_EQ(got.error().Text(), "list nftables counters: " + err.Text());
}

TEST(RunLimit, GrowsWithTheInputFromTheFloorToTheCeiling) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  constexpr size_t kMiB = size_t{1} << 20;
  // Round numbers that make the expected limits easy to work out by hand: 2 s plus 4 s per MiB, at
  // most 9 s.
  const RunLimits small{.floor = seconds(2), .per_mebibyte = seconds(4), .ceiling = seconds(9)};
  struct Case {
    const char* name;
    RunLimits limits;
    size_t bytes;
    std::chrono::nanoseconds want;
  };
  // The limit is the floor plus a share for the size, cut at the ceiling. With the small limits a
  // quarter MiB gives 2 + 1 = 3 s, 7/4 MiB gives 2 + 7 = 9 s, which just meets the ceiling, and 3
  // MiB would give 14 s and is cut to 9 s. SIZE_MAX guards the multiplication, whose plain product
  // would not fit the nanosecond count. If the ceiling lies below the floor, the floor wins.
  const std::vector<Case> cases = {
      {"no input: the floor", kRunLimits, 0, seconds(10)},
      {"one MiB", kRunLimits, kMiB, seconds(40)},
      {"a quarter MiB", small, kMiB / 4, seconds(3)},
      {"just under the ceiling", small, kMiB * 7 / 4, seconds(9)},
      {"past the ceiling", small, kMiB * 3, seconds(9)},
      {"the default ceiling", kRunLimits, 100 * kMiB, std::chrono::minutes(5)},
      {"no overflow", kRunLimits, SIZE_MAX, std::chrono::minutes(5)},
      {"ceiling below the floor",
       RunLimits{.floor = seconds(2), .per_mebibyte = seconds(1), .ceiling = milliseconds(1)}, kMiB,
       seconds(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunLimit(c.limits, c.bytes), c.want);
  }
}

// The check and the load carry the ruleset and get its limit; the listing gets the floor.
TEST_F(ApplierTest, CheckAndLoadAreLimitedByTheRulesetsLength) {
  DeadlineRunner runner;
  const RunLimits limits{.floor = std::chrono::seconds(10),
                         .per_mebibyte = std::chrono::seconds(60),
                         .ceiling = std::chrono::minutes(5)};
  Applier applier(logger_, runner, limits);
  // Half a MiB of filler, so the limit is 10 + 30 = 40 s plus a little for the lines around it.
  const std::string ruleset = "table inet vantel {\n" + std::string(size_t{512} << 10, '#') + "}\n";
  const auto before = base::Context::Clock::now();
  ASSERT_TRUE(applier.ApplyRuleset(base::Context::Background(), ruleset));
  ASSERT_EQ(runner.deadlines.size(), 3u);
  // Measured on the input the runner received, not on the ruleset, because the delete line in
  // front counts too.
  const std::chrono::nanoseconds sized = RunLimit(limits, runner.commands[1].input->size());
  EXPECT_GT(sized, std::chrono::seconds(40));
  const std::chrono::nanoseconds want[] = {limits.floor, sized, sized};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(runner.commands[i].args.front());
    ASSERT_TRUE(runner.deadlines[i].has_value());
    // The lower bound is exact, since the clock was read before any deadline was set; the upper
    // one leaves a second for a slow machine.
    EXPECT_GE(*runner.deadlines[i] - before, want[i]);
    EXPECT_LE(*runner.deadlines[i] - before, want[i] + std::chrono::seconds(1));
  }
}

TEST_F(ApplierTest, TimedOutRunLogsItsLimit) {
  const std::vector<std::string> args = {"-c", "-f", "-"};
  // A timeout of zero ends the context at once, so the error built from it is a genuine time-out
  // although the test does not wait. The applier has to recognise it from the error, as its own 10
  // s have not passed.
  base::Context expired = base::Context::Background().WithTimeout(std::chrono::nanoseconds(0));
  runner_.SetResult("nft", std::unexpected(executil::CommandContextError(
                               "nft", args, &expired, base::Error("signal: killed"), "")));
  Applier applier(logger_, runner_,
                  RunLimits{.floor = std::chrono::seconds(10), .per_mebibyte = {}});
  const std::string ruleset = "table inet vantel {\n}\n";
  auto got = applier.ExecCommand(base::Context::Background(), ruleset, args);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kDeadlineExceeded));
  // The debug line from the start of the run and the warning. The ruleset has 20 + 2 = 22 bytes,
  // and the warning gives this size, not the text.
  ASSERT_EQ(sink_.lines.size(), 2u);
  EXPECT_EQ(sink_.lines[1],
            "time=0001-01-01T00:00:00.000Z level=WARN msg=\"nft command timed out\" "
            "args=\"nft -c -f -\" input_bytes=22 limit=10s");

  // A run that fails otherwise logs nothing more.
  runner_.SetResult("nft", std::unexpected(base::Error("nft -c -f - failed: exit status 1")));
  ASSERT_FALSE(applier.ExecCommand(base::Context::Background(), ruleset, args));
  // Two lines from before plus the debug line of this run.
  EXPECT_EQ(sink_.lines.size(), 3u);
}

// An applier given its own nft function but no generation reader has to name what it lacks,
// because without a readable generation an unchanged ruleset is loaded again. The plain
// constructor supplies both.
TEST_F(ApplierTest, SaysWhenItCannotReadTheRulesetGeneration) {
  EXPECT_EQ(Applier(logger_, runner_).MissingSeams(), std::vector<std::string>{});
  ScriptedNft nft({});
  EXPECT_EQ(Applier(logger_, runner_, nft.Command()).MissingSeams(),
            std::vector<std::string>{"ruleset generation"});
}

}  // namespace
}  // namespace corvane::nft
