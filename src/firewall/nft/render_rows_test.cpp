// Every family's lines stand in their row of their chain: in the combined
// fixtures, each line's comment names its row, and the rows never go back.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/nft/render.h"
#include "firewall/nft/test_fixtures.h"

namespace corvane::nft {
namespace {

// RowOf compares the start of a line's comment with comment_start and takes the first entry that
// fits, so a longer text must stand before a shorter one that begins it. Several entries may share
// a number: lines of one row may then follow each other in either order.
struct Row {
  std::string_view comment_start;
  int row;
};

// Rows of chain input, by the start of the comment their lines carry.
const std::vector<Row> kInputRows = {
    {"allow loopback", 3},
    {"protection-gate input", 4},
    {"ip-reputation input", 5},
    {"allow established inbound", 6},
    {"allow WAN DHCP client replies", 7},
    {"allow WAN DHCPv6 client replies", 8},
    {"allow essential WAN ICMPv6 control", 8},
    {"allow LAN/OPT essential ICMPv6 control", 9},
    {"allow management API", 10},
    {"rule ", 11},
    {"allow WireGuard handshakes", 12},
    {"dns-device-policy ", 13},
    {"dns-policy ", 14},
    {"wan-privacy ", 15},
    {"profile ", 16},
    {"default LAN/OPT access to router", 16},
    {"default WAN inbound policy", 17},
};

// Rows 1 and 2 have no entry, so a forward line with a comment unknown here fails the test instead
// of being passed over.
const std::vector<Row> kForwardRows = {
    {"protection-gate forward", 3},
    {"ip-reputation forward", 4},
    {"mss-clamp ", 5},
    {"dns-device-policy ", 6},  // " custom resolver"; the drops are row 7, below
    {"dns-policy ", 8},
    {"dns-custody ", 9},
    {"allow established forwarded traffic", 10},
    {"mesh-gateway ", 11},
    {"rule ", 12},
    {"wireguard peer ", 13},
    {"allow port-forward", 14},
    {"allow one-to-one-nat", 15},
    {"allow nptv6 ", 16},
    {"allow nat64 ", 17},
    {"profile ", 18},
    {"default LAN to WAN policy", 18},
};

const std::vector<Row> kPreroutingRows = {
    {"port-forward", 1},
    {"one-to-one-nat", 2},
    {"nptv6 ", 3},
};

// Each chain has its own table because the starts overlap between chains: "one-to-one-nat" of
// prerouting would also fit "one-to-one-nat-snat ". The space in "nat " keeps it from fitting
// "nat64 ".
const std::vector<Row> kPostroutingRows = {
    {"port-forward-reflection-snat ", 1},
    {"one-to-one-nat-reflection-snat ", 2},
    {"one-to-one-nat-snat ", 3},
    {"nptv6-snat ", 4},
    {"nat64 ", 5},
    {"nat ", 6},
};

// The searched text is 10 characters long, and the length drops those and the closing quote. For
// `accept comment "rule a"`, at is 6 and the size 23, so 6 characters from position 16 give `rule
// a`. The line must end with that quote, without a line feed.
std::string CommentOf(const std::string& line) {
  size_t at = line.find(" comment \"");
  if (at == std::string::npos) return "";
  return line.substr(at + 10, line.size() - at - 11);
}

int RowOf(const std::vector<Row>& rows, const std::string& comment) {
  for (const auto& r : rows) {
    if (!comment.starts_with(r.comment_start)) continue;
    // Both kinds of device line start alike, so only the end tells them apart: "dns-device-policy
    // x blocks other DNS" gives 7, while another ending stays at 6.
    if (r.row == 6 && comment.ends_with(" blocks other DNS")) return 7;
    return r.row;
  }
  return -1;
}

void ExpectRows(const std::string& text, std::string_view chain, const std::vector<Row>& rows,
                const std::set<int>& must_have) {
  SCOPED_TRACE(chain);
  int last = 0;
  std::set<int> seen;
  for (const auto& line : testing::ChainLines(text, chain)) {
    int row = RowOf(rows, CommentOf(line));
    // A line without a comment, or with one the table lacks, gets -1 and ends the check of this
    // chain; the caller goes on with the next.
    ASSERT_GT(row, 0) << line;
    EXPECT_GE(row, last) << line;
    last = row;
    seen.insert(row);
  }
  // The order check alone would pass for an empty chain, so the rows a fixture is meant to fill
  // are asked for by number.
  for (int row : must_have) EXPECT_TRUE(seen.contains(row)) << "row " << row;
}

TEST(RenderRows, FamiliesStandInTheirChainRows) {
  for (const auto& f : testing::GoldenFixtures()) {
    if (f.name != "profiles" && f.name != "unprofiled" && f.name != "translations") continue;
    SCOPED_TRACE(f.name);
    auto r = Render(f.config);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    if (f.name == "translations") {
      ExpectRows(r->text, "forward", kForwardRows, {9, 10, 13, 14, 15, 16, 17, 18});
      ExpectRows(r->text, "prerouting", kPreroutingRows, {1, 2, 3});
      ExpectRows(r->text, "postrouting", kPostroutingRows, {1, 2, 3, 4, 5, 6});
    } else if (f.name == "profiles") {
      // Compared with the last branch, this one also asks for the WireGuard rows, 12 in input and
      // 13 in forward.
      ExpectRows(r->text, "input", kInputRows, {7, 8, 9, 10, 12, 13, 14, 15, 16, 17});
      ExpectRows(r->text, "forward", kForwardRows, {5, 6, 7, 8, 10, 11, 13, 18});
    } else {
      ExpectRows(r->text, "input", kInputRows, {7, 8, 9, 10, 13, 14, 15, 16, 17});
      ExpectRows(r->text, "forward", kForwardRows, {5, 6, 7, 8, 10, 11, 18});
    }
  }
}

}  // namespace
}  // namespace corvane::nft
