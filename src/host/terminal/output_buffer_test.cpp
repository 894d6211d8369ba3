#include "host/terminal/detail/output_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/codec.h"

namespace corvane::terminal::detail {
namespace {

TEST(OutputBuffer, NumbersChunksAndDropsTheOldestPastTheBound) {
  OutputBuffer buf(10);
  EXPECT_EQ(buf.LastSeq(), 0);
  buf.Append("pty", "", base::Time());  // nothing
  EXPECT_EQ(buf.LastSeq(), 0);
  buf.Append("pty", "abcd", base::Time());
  buf.Append("pty", "efgh", base::Time());
  buf.Append("pty", "ijkl", base::Time());  // 12 bytes: the first chunk goes
  EXPECT_EQ(buf.LastSeq(), 3);
  EXPECT_EQ(buf.Bytes(), 8u);
  auto all = buf.Since(0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].seq, 2);  // above after + 1: chunk 1 was dropped
  EXPECT_EQ(all[0].data, "efgh");
  EXPECT_EQ(all[1].seq, 3);
  EXPECT_EQ(buf.Since(2).size(), 1u);
  EXPECT_TRUE(buf.Since(3).empty());
  buf.Append("pty", std::string(25, 'x'), base::Time());  // larger than the bound alone
  EXPECT_EQ(buf.Chunks(), 0u);
  EXPECT_EQ(buf.Bytes(), 0u);
  EXPECT_EQ(buf.LastSeq(), 4);
}

TEST(OutputChunk, InvalidBytesReachJSONAsReplacementCharacters) {
  // A euro sign split between two reads: each piece alone is invalid UTF-8.
  OutputBuffer buf;
  buf.Append("pty", "a\xe2\x82", base::Time());
  buf.Append("pty", "\xac" "b", base::Time());
  const auto chunks = buf.Since(0);
  EXPECT_EQ(json::Encode(chunks[0].data), "\"a\\ufffd\\ufffd\"");
  EXPECT_EQ(json::Encode(chunks[1].data), "\"\\ufffdb\"");
}

}  // namespace
}  // namespace corvane::terminal::detail
