// The cut points of a text: bounded pieces, and an edit that changes only the piece it
// falls in and at most the next.
#include "router/store/detail/chunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "config/codec.h"
#include "config/default.h"
#include "config/normalize.h"
#include "testing/labelled_document.h"

namespace corvane::store::detail {
namespace {

config::Config Doc(int variant, int labels = 6000) {
  return testing::LabelledDocument(variant, labels);
}

std::vector<std::string> Pieces(std::string_view text) {
  std::vector<std::string> pieces;
  for (const size_t n : ChunkLengths(text)) {
    pieces.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return pieces;
}

// One edit of a document's text changes the piece it falls in and at most the next; every
// other piece stays as it was, and the cuts keep their bounds.
TEST(SnapshotChunks, AnEditChangesOneOrTwoPieces) {
  const std::string text = config::EncodeIndented(config::Normalize(Doc(0)));
  const std::vector<std::string> before = Pieces(text);
  ASSERT_GT(before.size(), 6u);
  size_t total = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    total += before[i].size();
    EXPECT_LE(before[i].size(), kMaxChunk);
    if (i + 1 < before.size()) {
      EXPECT_GE(before[i].size(), kMinChunk);
    }
  }
  EXPECT_EQ(total, text.size());

  const std::string line = "\"label-03000\": \"value 3000 of";
  const size_t middle = text.find(line);
  ASSERT_NE(middle, std::string::npos);
  struct Case {
    const char* name;
    std::string edited;
  };
  std::string inserted = text, removed = text, changed = text, first = text, last = text;
  inserted.insert(middle, "\"label-02999-b\": \"one more\",\n    ");
  removed.erase(middle, text.find('\n', middle) + 1 - middle);
  changed[middle + line.size() - 6] = '4';
  first.insert(first.find('{') + 1, "\n  \"added\": 1,");
  last.insert(last.rfind('}'), "  ");
  const std::vector<Case> cases = {
      {"an entry inserted", inserted}, {"an entry removed", removed}, {"a value changed", changed},
      {"at the start", first},         {"at the end", last},
  };
  const std::set<std::string> old(before.begin(), before.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t fresh = 0;
    for (const std::string& piece : Pieces(c.edited)) fresh += old.contains(piece) ? 0 : 1;
    EXPECT_GE(fresh, 1u);
    EXPECT_LE(fresh, 2u);
  }

  // Text without any cut point is cut at the largest size.
  const std::vector<size_t> flat = ChunkLengths(std::string(kMaxChunk * 2 + 5, 'x'));
  EXPECT_EQ(flat, (std::vector<size_t>{kMaxChunk, kMaxChunk, 5}));
  EXPECT_TRUE(ChunkLengths("").empty());
}

}  // namespace
}  // namespace corvane::store::detail
