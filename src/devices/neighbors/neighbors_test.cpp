/*
 * Checks the neighbour reader from the bottom up: first the text cleaner and the two parsers on
 * fixed input, then ListNeighbors, which chooses between their sources. The source choice is
 * steered through OSReader's public fields: a temporary ARP file, a program name, or a lambda in
 * place of the program. The timeout test starts a real child process and measures wall-clock time,
 * and the last test reads the machine it runs on. Each test builds its own reader, so no state
 * passes from one to another.
 */
#include "devices/neighbors/neighbors.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/json/codec.h"
#include "testing/background_context.h"

namespace corvane::neighbors {
namespace {

using corvane::testing::kCtx;

TEST(ParseIPNeighborJSON, NormalisesRowsAndStates) {
  auto rows = ParseIPNeighborJSON(R"([
    {"dst":"192.0.2.10","dev":"br0","lladdr":"AA:BB:CC:DD:EE:FF","state":["REACHABLE"]},
    {"dst":"192.0.2.11","dev":"br0","lladdr":"aa:bb:cc:dd:ee:01","state":["STALE","PROBE"]},
    {"dst":"192.0.2.12","dev":"lan\tside","lladdr":"aa-bb-cc-dd-ee-02","state":["PERMANENT","NOARP","permanent"]},
    {"dst":"2001:DB8:0::1","dev":"a  b","state":"DELAY"},
    {"dst":" 192.0.2.13 ","dev":"br0","router":true}
  ])");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ((*rows)[0], (Neighbor{"192.0.2.10", "aa:bb:cc:dd:ee:ff", "br0", "reachable", "ip-neigh", true}));
  EXPECT_EQ((*rows)[1].state, "stale,probe");
  EXPECT_FALSE((*rows)[1].active);
  // A repeated word is dropped and the first appearance keeps its place: PERMANENT, NOARP,
  // permanent becomes "permanent,noarp".
  EXPECT_EQ((*rows)[2].state, "permanent,noarp");
  // The JSON escape \t decodes to a real tab, which is removed as a control character before white
  // space is joined; hence "lanside" and not "lan side".
  EXPECT_EQ((*rows)[2].interface, "lanside");
  EXPECT_TRUE((*rows)[2].active);
  // Addresses are rewritten in canonical form, here lower case with the zero group folded into
  // "::", so one host has one spelling.
  EXPECT_EQ((*rows)[3].ip, "2001:db8::1");
  EXPECT_EQ((*rows)[3].mac, "");
  EXPECT_EQ((*rows)[3].interface, "a b");
  EXPECT_EQ((*rows)[3].state, "delay");
  EXPECT_FALSE((*rows)[3].active);
  EXPECT_EQ((*rows)[4].state, "unknown");
  EXPECT_FALSE((*rows)[4].active);
  EXPECT_EQ(json::Encode((*rows)[4]),
            R"({"ip":"192.0.2.13","mac":"","interface":"br0","state":"unknown","source":"ip-neigh","active":false})");

  // One bad row makes the whole output unusable: the parser returns nothing instead of the rows it
  // could read. A missing lladdr or state is accepted, as above, but a present one of the wrong
  // type or form is not.
  for (const char* bad : {R"({"dst":"x"})", R"([{"dst":"nope"}])", R"([{"dst":"192.0.2.1","lladdr":"zz"}])",
                          R"([{"dst":"192.0.2.1","state":3}])", R"([{"dst":"192.0.2.1","state":["a",1]}])",
                          R"([{"dst":1}])", "[", R"(["row"])"}) {
    EXPECT_FALSE(ParseIPNeighborJSON(bad).has_value()) << bad;
  }
}

TEST(ParseIPNeighborJSON, KeepsTheFirst4096Rows) {
  std::string text = "[";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) text += ",";
    text += R"({"dst":"10.0.)" + std::to_string(i / 250) + "." + std::to_string(i % 250) + R"(","state":"REACHABLE"})";
  }
  text += "]";
  auto rows = ParseIPNeighborJSON(text);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 4096u);
}

TEST(SanitizeNeighborField, CleansAndBounds) {
  // The literal is split because a hex escape takes every hex digit that follows: "\x010" would be
  // one character, not 0x01 and then '0'. The same holds for the 'b' below.
  EXPECT_EQ(SanitizeNeighborField("  eth\x01" "0\x7f ", 64), "eth0");
  EXPECT_EQ(SanitizeNeighborField("a\xc2\xa0\xc2\xa0" "b", 64), "a b");
  EXPECT_EQ(SanitizeNeighborField(std::string(100, 'x'), 64), std::string(64, 'x'));
  // The limit counts code points, not bytes: two of the three two-byte letters stay, four bytes in
  // all, and none is cut in half.
  EXPECT_EQ(SanitizeNeighborField("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(SanitizeNeighborField("abc", 0), "");
}

constexpr std::string_view kARPHeader = "IP address       HW type     Flags       HW address            Mask     Device\n";

// Bit 0x2 decides activity and bit 0x4 the name "permanent", independently: 0x6 is permanent and
// active, 0x4 permanent but inactive. The text also holds a blank line, which gives no row, and a
// last row without a line feed, which still counts.
TEST(ParseProcNetARP, FlagsGiveStateAndActivity) {
  const std::string text = std::string(kARPHeader) +
                           "192.0.2.1        0x1         0x2         AA:bb:cc:dd:ee:01     *        eth0\n"
                           "192.0.2.2        0x1         0x0         00:00:00:00:00:00     *        eth0\n"
                           "192.0.2.3        0x1         0x6         aa:bb:cc:dd:ee:03     *        eth1\n"
                           "\n"
                           "192.0.2.4        0x1         0x4         aa:bb:cc:dd:ee:04     *        eth1";
  auto rows = ParseProcNetARP(text).value();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (Neighbor{"192.0.2.1", "aa:bb:cc:dd:ee:01", "eth0", "reachable", "arp", true}));
  EXPECT_EQ(rows[1].state, "incomplete");
  EXPECT_FALSE(rows[1].active);
  EXPECT_EQ(rows[2].state, "permanent");
  EXPECT_TRUE(rows[2].active);
  EXPECT_EQ(rows[3].state, "permanent");
  EXPECT_FALSE(rows[3].active);

  EXPECT_TRUE(ParseProcNetARP(kARPHeader).value().empty());
  EXPECT_TRUE(ParseProcNetARP("").value().empty());
  struct Bad {
    std::string row;
    std::string want;
  };
  // Unlike a blank line, a malformed row fails the whole parse. The first has five fields, lacking
  // the device; the last has flags of nine hex digits, 36 bits, which are refused and not
  // truncated.
  const Bad bad[] = {
      {"192.0.2.1 0x1 0x2 aa:bb:cc:dd:ee:01 *", "invalid ARP row \"192.0.2.1 0x1 0x2 aa:bb:cc:dd:ee:01 *\""},
      {"x 0x1 0x2 aa:bb:cc:dd:ee:01 * eth0", "parse ARP IP address: ParseAddr(\"x\"): unable to parse IP"},
      {"192.0.2.1 0x1 0x2 zz * eth0", "parse ARP MAC address: address zz: invalid MAC address"},
      {"192.0.2.1 0x1 0xfffffffff aa:bb:cc:dd:ee:01 * eth0",
       "parse ARP flags: invalid hexadecimal number \"0xfffffffff\""},
  };
  for (const auto& b : bad) {
    auto got = ParseProcNetARP(std::string(kARPHeader) + b.row + "\n");
    ASSERT_FALSE(got.has_value()) << b.row;
    EXPECT_EQ(got.error().Text(), b.want);
  }
}

// Owns a fresh temporary directory and removes it with all its contents, so files that a test puts
// beside the ARP file go too. It must outlive the reads that use its path.
class ARPFile {
 public:
  explicit ARPFile(const std::string& text) {
    char tmpl[] = "/tmp/corvane-arp-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // reader opens the file.
    std::ofstream(Path()) << text;
  }
  ~ARPFile() { std::filesystem::remove_all(dir_); }
  [[nodiscard]] std::string Path() const { return dir_ + "/arp"; }

 private:
  std::string dir_;
};

TEST(ListNeighbors, FallsBackToTheARPFile) {
  ARPFile arp(std::string(kARPHeader) + "192.0.2.1 0x1 0x2 aa:bb:cc:dd:ee:01 * eth0\n");
  OSReader reader;
  reader.proc_arp_path = arp.Path();
  reader.ip_command = "corvane-no-ip";
  auto rows = reader.ListNeighbors(kCtx).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source, "arp");

  reader.run_command = [](const base::Context&, const std::string& program,
                          const std::vector<std::string>& args) -> std::expected<std::string, base::Error> {
    EXPECT_EQ(program, "ip");
    EXPECT_EQ(args, (std::vector<std::string>{"-j", "neigh", "show"}));
    // 2 << 20 is 2,097,152 bytes, twice kMaxSourceBytes.
    return std::string(2 << 20, ' ');
  };
  // A blank command counts as empty, so the lambda above expects "ip".
  reader.ip_command = "  ";
  EXPECT_EQ(reader.ListNeighbors(kCtx).value()[0].source, "arp");  // 2 MiB of output

  reader.run_command = [](const base::Context&, const std::string&, const std::vector<std::string>&)
      -> std::expected<std::string, base::Error> { return R"([{"dst":"198.51.100.1","state":"REACHABLE"}])"; };
  EXPECT_EQ(reader.ListNeighbors(kCtx).value()[0].source, "ip-neigh");

  reader.proc_arp_path = arp.Path() + ".missing";
  reader.run_command = [](const base::Context&, const std::string&, const std::vector<std::string>&)
      -> std::expected<std::string, base::Error> { return std::unexpected(base::Error("exit status 1")); };
  // With both sources failing, the caller gets the ARP file's error, not the program's "exit
  // status 1".
  auto failed = reader.ListNeighbors(kCtx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "open " + arp.Path() + ".missing: no such file or directory");
}

TEST(ListNeighbors, BadAnswerAfterTheContextEndedGivesItsError) {
  const base::Context ctx = kCtx.WithCancel();
  OSReader reader;
  reader.run_command = [&ctx](const base::Context&, const std::string&, const std::vector<std::string>&)
      -> std::expected<std::string, base::Error> {
    // Cancelling inside the command lets the call begin with a live context and end with a dead
    // one. The cancellation must then be reported, not hidden by rows from the fallback.
    ctx.Cancel();
    return std::string("not json");
  };
  auto got = reader.ListNeighbors(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled));
}

// An `ip` that hangs, as a stand-in that records its pid and sleeps.
std::string HungIP(const ARPFile& arp) {
  const std::string script = arp.Path() + "-ip";
  // With exec, sleep replaces the shell and keeps its pid, so the recorded pid is that of the
  // process which hangs.
  std::ofstream(script) << "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 60\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

bool Gone(const std::string& pid_file) {
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  // Signal 0 only tests for existence. A zombie still exists, so ESRCH means the child was also
  // reaped. The pid > 0 test covers a missing file, since kill(0, ...) would address the test's
  // own process group.
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A caller without a deadline gets one of 5 s: the hung program is ended then and the ARP
// file answers. A caller's own deadline is kept, also a shorter one.
TEST(ListNeighbors, AHungProgramIsEndedAtTheBound) {
  using std::chrono::milliseconds;
  ARPFile arp(std::string(kARPHeader) + "192.0.2.1 0x1 0x2 aa:bb:cc:dd:ee:01 * eth0\n");
  OSReader reader;
  reader.proc_arp_path = arp.Path();
  reader.ip_command = HungIP(arp);

  auto start = std::chrono::steady_clock::now();
  auto rows = reader.ListNeighbors(kCtx);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_EQ((*rows)[0].source, "arp");
  // The lower bound, just under 5 s, shows that the program really hung until the deadline and did
  // not fail at once.
  EXPECT_GE(took, milliseconds(4900));
  EXPECT_LT(took, milliseconds(9000));
  EXPECT_TRUE(Gone(reader.ip_command + ".pid"));

  start = std::chrono::steady_clock::now();
  (void)reader.ListNeighbors(kCtx.WithTimeout(milliseconds(300)));
  took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(3000));
  // The script truncates its pid file at each start, so this looks at the second process.
  EXPECT_TRUE(Gone(reader.ip_command + ".pid"));
}

// Uses the default sources of the machine, so it asserts only what holds for any table, an empty
// one included.
TEST(ListNeighbors, ReadsTheHostTable) {
  OSReader reader;
  auto rows = reader.ListNeighbors(kCtx);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  for (const Neighbor& n : *rows) EXPECT_FALSE(n.ip.empty());
}

}  // namespace
}  // namespace corvane::neighbors
