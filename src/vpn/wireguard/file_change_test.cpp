/*
 * Checks the comparison of wg-quick files and of route lists on small texts put together from one
 * interface section and two peers. Most cases start from a running file, edit one spot with
 * Replace and state the outcome, so a failure points at a single kind of change. The file helpers
 * only build strings, and no interface or wg command is involved.
 */
#include "vpn/wireguard/file_change.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::wireguard {
namespace {

// The edits below rely on these exact spellings: SaveConfig marks where new interface settings are
// inserted, and 51820 occurs just once.
constexpr std::string_view kInterface =
    "[Interface]\nPrivateKey = k\nListenPort = 51820\nAddress = 10.99.0.1/24\n"
    "SaveConfig = false\n";
// Each peer text opens with a blank line and a comment, so the tests also show that neither
// reaches the result.
constexpr std::string_view kPeerA =
    "\n# peer a\n[Peer]\nPublicKey = A\nAllowedIPs = 10.99.0.2/32\n";
constexpr std::string_view kPeerB =
    "\n# peer b\n[Peer]\nPublicKey = B\nAllowedIPs = 10.99.0.3/32, 10.50.0.0/16\n";

std::string File(std::string_view head, std::initializer_list<std::string_view> peers = {}) {
  std::string out(head);
  for (std::string_view peer : peers) out += peer;
  return out;
}

// Changes the first occurrence only. `from` must occur in the text: otherwise find returns npos
// and std::string::replace throws std::out_of_range.
std::string Replace(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  out.replace(out.find(from), from.size(), to);
  return out;
}

// Only a change of the interface's own settings takes it down; a peer, a comment or the
// interface section's spelling does not.
TEST(CompareFiles, PeersAloneChangeInPlace) {
  // The last three rows insert a line before SaveConfig, so they cover a setting that is new
  // rather than one whose value changed. The header row differs in bytes yet gives kPeers, because
  // headers are not among the compared lines.
  const std::string running = File(kInterface, {kPeerA});
  const struct {
    const char* name;
    std::string wanted;
    FileChange want;
  } cases[] = {
      {"the same file", running, FileChange::kNone},
      {"a peer added", File(kInterface, {kPeerA, kPeerB}), FileChange::kPeers},
      {"every peer removed", File(kInterface), FileChange::kPeers},
      {"a peer's allowed IPs", Replace(running, "10.99.0.2/32", "10.99.0.4/32"),
       FileChange::kPeers},
      {"a peer's comment", Replace(running, "# peer a", "# peer laptop"), FileChange::kPeers},
      {"blanks and a comment after a setting",
       Replace(running, "ListenPort = 51820\n", "ListenPort = 51820   # the port\n\n"),
       FileChange::kPeers},
      {"the section header's case", Replace(running, "[Interface]", "[interface]"),
       FileChange::kPeers},
      {"the private key", Replace(running, "PrivateKey = k", "PrivateKey = j"),
       FileChange::kInterface},
      {"the listen port", Replace(running, "51820", "51821"), FileChange::kInterface},
      {"the address", Replace(running, "10.99.0.1/24", "10.99.0.1/25"), FileChange::kInterface},
      {"an MTU added", Replace(running, "SaveConfig", "MTU = 1380\nSaveConfig"),
       FileChange::kInterface},
      {"a table", Replace(running, "SaveConfig", "Table = off\nSaveConfig"),
       FileChange::kInterface},
      {"a hook", Replace(running, "SaveConfig", "PostUp = true\nSaveConfig"),
       FileChange::kInterface},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompareFiles(running, c.wanted), c.want);
  }
}

TEST(FileSettings, TableAndDefaultRoutesAsWgQuickReadsThem) {
  EXPECT_EQ(TableOf(File(kInterface, {kPeerA})), "");
  // Four rules in one text: the key matches in lower case, the later 300 beats 200, the comment is
  // cut off, and the Table under [Peer] is ignored.
  EXPECT_EQ(TableOf("[Interface]\ntable = 200\nTable = 300 # last\n[Peer]\nTable = 9\n"), "300");
  EXPECT_EQ(DefaultRoutesOf(File(kInterface, {kPeerA, kPeerB})), DefaultRoutes{});
  EXPECT_EQ(DefaultRoutesOf("[Peer]\nallowedips = 0.0.0.0/0\n[Peer]\nAllowedIPs = 10.0.0.0/8, "
                            "::/0\n"),
            (DefaultRoutes{.ipv4 = true, .ipv6 = true}));
  // The interface's own section has no allowed IPs.
  EXPECT_EQ(DefaultRoutesOf("[Interface]\nAllowedIPs = 0.0.0.0/0\n"), DefaultRoutes{});
}

// Only the peers that come, go or change are sent; one that loses a setting the kernel
// cannot unset is taken away and added again.
TEST(ChangedPeers, TouchOnlyThePeersThatChange) {
  const std::string running = File(kInterface, {kPeerA, kPeerB});
  // The expected sections have no comment or blank line, as ChangedPeers rebuilds them from the
  // settings alone.
  const std::string a_text = "[Peer]\nPublicKey = A\nAllowedIPs = 10.99.0.2/32\n";
  const std::string b_text = "[Peer]\nPublicKey = B\nAllowedIPs = 10.99.0.3/32, 10.50.0.0/16\n";
  const std::string c_text = "[Peer]\nPublicKey = C\nAllowedIPs = 10.99.0.5/32\n";
  // The rows show when `removed` is filled for a peer that stays: new allowed IPs keep the same
  // setting names and an added endpoint only extends them, so both are just added, while dropping
  // AllowedIPs puts A in `removed` and in `added`.
  const struct {
    const char* name;
    std::string wanted;
    PeerChanges want;
  } cases[] = {
      {"nothing", running, {}},
      {"comments and blanks", Replace(running, "# peer b", "#  site b\n"), {}},
      {"a peer added",
       running + "\n# peer c\n[Peer]\nPublicKey = C\nAllowedIPs = 10.99.0.5/32  # c\n",
       {.removed = {}, .added = c_text}},
      {"a peer removed", File(kInterface, {kPeerB}), {.removed = {"A"}, .added = ""}},
      {"allowed IPs changed",
       Replace(running, "10.99.0.2/32", "10.99.0.2/32, 10.60.0.0/16"),
       {.removed = {}, .added = Replace(a_text, "10.99.0.2/32", "10.99.0.2/32, 10.60.0.0/16")}},
      {"an endpoint added",
       Replace(running, "PublicKey = B\n", "PublicKey = B\nEndpoint = h:1\n"),
       {.removed = {},
        .added = Replace(b_text, "PublicKey = B\n", "PublicKey = B\nEndpoint = h:1\n")}},
      {"allowed IPs dropped",
       Replace(running, "AllowedIPs = 10.99.0.2/32\n", ""),
       {.removed = {"A"}, .added = Replace(a_text, "AllowedIPs = 10.99.0.2/32\n", "")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChangedPeers(running, c.wanted), c.want);
  }
}

TEST(RoutedAllowedIPs, TheItemsOfEachPeerThatWgQuickRoutes) {
  // The order of the output is kept across lines, and B adds nothing because "(none)" has no
  // slash.
  EXPECT_EQ(RoutedAllowedIPs("A=\t10.99.0.2/32 10.50.0.0/16\nB=\t(none)\nC=\tfd00::/64\n"),
            (std::vector<std::string>{"10.99.0.2/32", "10.50.0.0/16", "fd00::/64"}));
  EXPECT_TRUE(RoutedAllowedIPs("").empty());
  // Each line fails a different check: no length after the slash, upper-case letters in the
  // address, no address before the slash.
  EXPECT_TRUE(RoutedAllowedIPs("A=\t10.0.0.0/\nB=\tFD00::/64\nC=\t/8\n").empty());
}

TEST(ChangedRoutes, RemovedInOrderThenAddedLongestFirst) {
  const RouteChanges changes =
      ChangedRoutes({"10.99.0.2/32", "10.50.0.0/16", "0.0.0.0/0"},
                    {"10.99.0.2/32", "10.60.0.0/16", "10.60.1.0/24", "::/0", "10.70.0.1/32"});
  EXPECT_EQ(changes.removed, (std::vector<std::string>{"10.50.0.0/16", "0.0.0.0/0"}));
  EXPECT_EQ(changes.added,
            (std::vector<std::string>{"10.70.0.1/32", "10.60.1.0/24", "10.60.0.0/16", "::/0"}));
  // Equal lists give an empty change.
  EXPECT_EQ(ChangedRoutes({"10.1.0.0/16"}, {"10.1.0.0/16"}), RouteChanges{});
}

}  // namespace
}  // namespace corvane::wireguard
