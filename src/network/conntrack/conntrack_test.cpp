/*
 * Checks the row parser, the flow id and the report of the table reader against fixed rows and
 * throwaway files. Report tests point an OSReader at temporary table, count and max files, call
 * ListReport and compare status and reasons word for word, so a changed wording or order of
 * reasons fails here. One reader is reused through a test with its settings changed between calls,
 * so what a step expects depends on the paths the steps before it left in place. Fallback cases
 * put small shell scripts in place of the real program.
 */
#include "network/conntrack/conntrack.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/json/codec.h"
#include "testing/background_context.h"

namespace corvane::conntrack {
namespace {

using corvane::testing::kCtx;

constexpr std::string_view kKernelLine =
    "ipv4     2 tcp      6 120 ESTABLISHED src=10.0.0.2 dst=192.0.2.1 sport=40000 dport=443 "
    "packets=5 bytes=400 src=192.0.2.1 dst=203.0.113.5 sport=443 dport=40000 packets=4 bytes=900 "
    "[ASSURED] mark=0 zone=0 use=2";

TEST(ParseLine, ReadsBothFormats) {
  auto k = ParseLine(kKernelLine);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->family, "ipv4");
  EXPECT_EQ(k->protocol, "tcp");
  EXPECT_EQ(k->state, "ESTABLISHED");
  EXPECT_EQ(k->timeout_seconds, 120);
  EXPECT_EQ(k->original, (Flow{"10.0.0.2", "192.0.2.1", 40000, 443, 5, 400}));
  EXPECT_EQ(k->reply, (Flow{"192.0.2.1", "203.0.113.5", 443, 40000, 4, 900}));
  EXPECT_TRUE(k->assured);
  EXPECT_TRUE(k->seen_reply);

  // The marker stands between the two tuples, and a reply tuple is present all the same:
  // seen_reply has to come from the marker, not from finding a second source address.
  auto unreplied = ParseLine(
      "ipv4 2 tcp 6 30 SYN_SENT src=10.0.0.2 dst=192.0.2.1 sport=1 dport=2 [UNREPLIED] "
      "src=192.0.2.1 dst=10.0.0.2 sport=2 dport=1");
  ASSERT_TRUE(unreplied.has_value());
  EXPECT_FALSE(unreplied->seen_reply);
  EXPECT_FALSE(unreplied->assured);

  // This format has no family word and udp has no state word, so 29 must be read as the timeout
  // with nothing after it, and the family has to come from the addresses.
  auto tool = ParseLine(
      "udp      17 29 src=2001:db8::1 dst=2001:db8::53 sport=5353 dport=53 src=2001:db8::53 "
      "dst=2001:db8::1 sport=53 dport=5353 mark=0 use=1");
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(tool->protocol, "udp");
  EXPECT_EQ(tool->family, "ipv6");
  EXPECT_EQ(tool->state, "");
  EXPECT_EQ(tool->timeout_seconds, 29);

  // ICMP rows carry no ports. They stay 0 and, like the absent packet counts, drop out of the
  // encoded flow.
  auto icmp = ParseLine(
      "ipv4 2 icmp 1 29 src=10.0.0.2 dst=192.0.2.1 type=8 code=0 id=1 src=192.0.2.1 dst=10.0.0.2 "
      "type=0 code=0 id=1");
  ASSERT_TRUE(icmp.has_value());
  EXPECT_EQ(json::Encode(icmp->original), R"({"source":"10.0.0.2","destination":"192.0.2.1"})");

  // Unusable ports become 0 and the row still counts. Since "a" and "b" are no IP addresses and no
  // family word is given, the family is "unknown".
  auto bad_port = ParseLine("tcp 6 10 ESTABLISHED src=a dst=b sport=x dport=-1");
  ASSERT_TRUE(bad_port.has_value());
  EXPECT_EQ(bad_port->family, "unknown");
  EXPECT_EQ(bad_port->original.source_port, 0);

  // Rejected rows: too few words, a source without a destination, and leading words that do not
  // fit either layout even though both addresses are there.
  for (const char* line : {"", "a b", "ipv4 2 tcp 6 120 ESTABLISHED src=10.0.0.2",
                           "foo=1 2 3 src=a dst=b", "x y z w v src=a dst=b"}) {
    EXPECT_FALSE(ParseLine(line).has_value()) << line;
  }
}

// State, timeout and counters differ between the two rows while the tuples match, so a connection
// keeps its id as it ages.
TEST(EntryID, HashesOnlyTheFlowTuple) {
  auto first = ParseLine(kKernelLine).value();
  auto later = ParseLine(
                   "ipv4 2 tcp 6 5 TIME_WAIT src=10.0.0.2 dst=192.0.2.1 sport=40000 dport=443 "
                   "packets=50 bytes=4000 src=192.0.2.1 dst=203.0.113.5 sport=443 dport=40000")
                   .value();
  EXPECT_EQ(first.id, later.id);
  EXPECT_EQ(first.id.size(), 16u);
  // FNV-1a of the joined tuple, computed by hand for an ICMP entry without ports.
  Entry e{.family = "ipv4", .protocol = "icmp", .original = {.source = "a", .destination = "b"}};
  uint64_t h = 0xcbf29ce484222325ULL;
  // Missing parts still take their place between the bars: ports are written as 0 and the absent
  // reply addresses as nothing, which gives the three bars in a row.
  for (char c : std::string_view("ipv4|icmp|a|b|0|0|||0|0")) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  char want[17];
  snprintf(want, sizeof want, "%016llx", static_cast<unsigned long long>(h));  // NOLINT
  EXPECT_EQ(EntryID(e), want);
}

// A private directory per test, removed with its contents when the object goes, so it must outlive
// the reader calls that use its paths.
class Files {
 public:
  Files() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/corvane-ct-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Files() { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // Only builds the path. It creates nothing, so it also serves to name a file written earlier.
  std::string Missing(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// The banner and blank line at the top must not count as parse warnings. With with_bad two broken
// rows follow that must. The modulo keeps the last octet below 250, and the rising port keeps the
// flows distinct.
std::string Lines(int n, bool with_bad = false) {
  std::string text = "conntrack v1.4.7 (conntrack-tools): 3 flow entries have been shown.\n\n";
  if (with_bad) text += "garbage line\nipv4 2 tcp 6 1 src=1.2.3.4\n";
  for (int i = 0; i < n; ++i) {
    text += "ipv4 2 udp 17 30 src=10.0.0." + std::to_string(i % 250) + " dst=192.0.2.1 sport=" +
            std::to_string(1000 + i) + " dport=53\n";
  }
  return text;
}

TEST(ListReport, ReadsTheTableFileWithItsLimitAndCounters) {
  Files f;
  OSReader reader;
  // The first path does not exist, so the second is read. 501 good rows against the default limit
  // of 500 leave one over, which is what sets sampled; the two bad rows use up none of the limit.
  reader.paths = {f.Missing("nf_conntrack"), f.Write("ip_conntrack", Lines(501, true))};
  reader.count_path = f.Missing("count");
  reader.max_path = f.Missing("max");
  auto r = reader.ListReport(kCtx, 0).value();
  EXPECT_EQ(r.limit, 500);
  EXPECT_EQ(r.entries.size(), 500u);
  EXPECT_TRUE(r.sampled);
  EXPECT_EQ(r.parse_warnings, 2);
  EXPECT_EQ(r.status, "warning");
  EXPECT_EQ(r.source, f.Missing("ip_conntrack"));
  EXPECT_EQ(r.reasons, (std::vector<std::string>{"2 conntrack rows could not be parsed",
                                                 "state table entries are limited to 500 rows"}));

  reader.paths = {f.Write("exact", Lines(500))};
  r = reader.ListReport(kCtx, 9000).value();
  EXPECT_EQ(r.limit, 5000);
  EXPECT_EQ(r.entries.size(), 500u);
  EXPECT_FALSE(r.sampled);
  EXPECT_EQ(r.status, "ok");
  EXPECT_TRUE(r.reasons.empty());

  // Surrounding white space in the counter files is accepted: 900 of 1000 gives 90 percent, enough
  // for a usage reason, which comes after the limit reason.
  reader.count_path = f.Write("count", "900\n");
  reader.max_path = f.Write("max", " 1000 ");
  r = reader.ListReport(kCtx, 10).value();
  EXPECT_EQ(r.limit, 10);
  EXPECT_EQ(r.table_count, 900);
  EXPECT_EQ(r.table_max, 1000);
  EXPECT_DOUBLE_EQ(r.table_usage_percent, 90);
  EXPECT_EQ(r.reasons, (std::vector<std::string>{"state table entries are limited to 10 rows",
                                                 "conntrack table is 90.0% full"}));
  // The file's 500 rows fit the limit, but the kernel count of 799 exceeds them, so the report is
  // still marked as sampled. At 79.9 percent no usage reason appears.
  reader.count_path = f.Write("count", "799");
  r = reader.ListReport(kCtx, 5000).value();
  EXPECT_DOUBLE_EQ(r.table_usage_percent, 79.9);
  EXPECT_EQ(r.reasons, std::vector<std::string>{"state table entries are limited to 5000 rows"});
  // An unreadable count becomes 0, and with it both the sampled mark and the warning vanish.
  reader.count_path = f.Write("count", "lots");
  r = reader.ListReport(kCtx, 5000).value();
  EXPECT_EQ(r.table_count, 0);
  EXPECT_EQ(r.status, "ok");
}

TEST(ListReport, UnopenableFileEndsTheCallWithoutTheCommand) {
  OSReader reader;
  reader.paths = {"/proc/net/nf_conntrack"};
  reader.command = "corvane-must-not-run";
  // EACCES, unlike a missing file, stops the search: the reason must be the open error, not one
  // about the command.
  reader.open = [](const std::string&) -> std::expected<int, int> { return std::unexpected(EACCES); };
  auto r = reader.ListReport(kCtx, 0).value();
  EXPECT_EQ(r.status, "unavailable");
  EXPECT_EQ(r.reasons, std::vector<std::string>{"open /proc/net/nf_conntrack: permission denied"});
  EXPECT_EQ(r.table_count, 0);
  EXPECT_EQ(json::Encode(r),
            R"({"entries":[],"source":"/proc/net/nf_conntrack","limit":500,"sampled":false,)"
            R"("status":"unavailable","reasons":["open /proc/net/nf_conntrack: permission denied"]})");
}

TEST(ListReport, FallsBackToTheCommand) {
  Files f;
  OSReader reader;
  reader.paths = {f.Missing("a"), f.Missing("b")};
  reader.count_path = f.Write("count", "3");
  reader.max_path = f.Missing("max");

  // The counters are read even when the program cannot be started. A count of 3 with no entries
  // sets sampled, which adds the limit reason.
  reader.command = "corvane-no-conntrack";
  auto missing = reader.ListReport(kCtx, 0).value();
  EXPECT_EQ(missing.status, "unavailable");
  EXPECT_EQ(missing.source, "corvane-no-conntrack -L -o extended");
  EXPECT_EQ(missing.table_count, 3);
  EXPECT_TRUE(missing.sampled);
  EXPECT_EQ(missing.reasons,
            (std::vector<std::string>{
                "exec: \"corvane-no-conntrack\": executable file not found in $PATH",
                "state table entries are limited to 500 rows"}));

  // The script exits with 9 unless it gets exactly the expected arguments. Its summary goes to
  // stderr, and status "ok" shows that this line is not taken for a bad row.
  const std::string script = f.Write("fake-conntrack", "#!/bin/sh\n"
                                                       "if [ \"$1 $2 $3\" != \"-L -o extended\" ]; then exit 9; fi\n"
                                                       "echo 'tcp 6 10 ESTABLISHED src=192.0.2.1 dst=192.0.2.2 sport=1 dport=2'\n"
                                                       "echo 'conntrack v1.4.7 (conntrack-tools): 1 flow entries have been shown.' >&2\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  reader.command = script;
  // Without this the earlier count of 3 would exceed the single row and turn the status into a
  // warning.
  reader.count_path = f.Missing("no-count");
  auto ok = reader.ListReport(kCtx, 0).value();
  EXPECT_EQ(ok.status, "ok");
  ASSERT_EQ(ok.entries.size(), 1u);
  EXPECT_EQ(ok.entries[0].family, "ipv4");

  // On a failing exit the trimmed stderr text becomes the reason.
  const std::string failing = f.Write("failing-conntrack", "#!/bin/sh\necho '  no table here  ' >&2\nexit 1\n");
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
  reader.command = failing;
  auto failed = reader.ListReport(kCtx, 0).value();
  EXPECT_EQ(failed.reasons, std::vector<std::string>{"no table here"});

  // exec turns the shell into sleep itself, so ending the started process leaves no child holding
  // its output open.
  const std::string slow = f.Write("slow-conntrack", "#!/bin/sh\nexec sleep 10\n");
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  reader.command = slow;
  auto timed_out = reader.ListReport(kCtx, 0).value();
  EXPECT_EQ(timed_out.reasons, std::vector<std::string>{"conntrack command timed out"});
}

TEST(ParseReaderReport, LongLinesAndEndedContextsAreErrors) {
  // With the extra x the line is 1048577 bytes, one over the bound; the newline is not part of it.
  std::string huge(std::size_t{1} << 20, 'x');
  huge += "x\n";
  Files f;
  OSReader reader;
  reader.paths = {f.Write("huge", huge)};
  auto r = reader.ListReport(kCtx, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "conntrack line exceeds 1048576 bytes");

  // A derived context is cancelled, so the shared kCtx stays usable for other tests.
  const base::Context ended = kCtx.WithCancel();
  ended.Cancel();
  EXPECT_FALSE(reader.ListReport(ended, 0).has_value());
}

}  // namespace
}  // namespace corvane::conntrack
