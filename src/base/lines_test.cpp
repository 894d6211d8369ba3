/*
 * Runs the same texts through LineScanner and TextLines and expects the same lines from both, and
 * the same error at a line over the limit. ScanAll drains a scanner into a Scan, fed by a
 * TrickleReader where refills matter and by a TextReader in the limit test. The in-memory splitter
 * then walks the same text beside it. The last test is about something else: the text and code of
 * errors from failed path calls.
 */
#include "base/lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file.h"

namespace corvane::base {
namespace {

// Hands out at most `step` bytes a call, so that lines straddle every refill.
class TrickleReader final : public ByteReader {
 public:
  TrickleReader(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  std::expected<size_t, Error> Read(char* data, size_t size) override {
    // At the end of the text the third term is 0, so the call returns 0, which the scanner takes
    // as the end of the source.
    const size_t n = std::min({size, step_, text_.size() - at_});
    std::copy_n(text_.data() + at_, n, data);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t step_;
  size_t at_ = 0;
};

struct Scan {
  std::vector<std::string> lines;
  std::string error;
};

// Lines read before an error stay in `lines`, so a caller can check both; an empty `error` means
// the scan reached the end.
Scan ScanAll(ByteReader& reader, size_t initial, size_t max_line) {
  LineScanner scanner(reader, initial, max_line);
  Scan out;
  while (true) {
    auto line = scanner.Next();
    if (!line) {
      out.error = line.error().Text();
      EXPECT_TRUE(Is(line.error(), kLineTooLong) || line.error().Text().starts_with("read"));
      return out;
    }
    // An empty optional is the end; an empty line is a present view of length zero and is kept.
    if (!*line) return out;
    // Copied, since the view lasts just until the next call of Next.
    out.lines.emplace_back(**line);
  }
}

TEST(LineScanner, SplitsAtLineFeeds) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"last line without a line feed counts", "a\nb", {"a", "b"}},
      {"carriage return before the line feed dropped", "a\r\nb\r", {"a", "b"}},
      {"lone carriage return kept", "a\rb\n", {"a\rb"}},
      {"empty lines kept", "\n\nx\n", {"", "", "x"}},
      {"a line of exactly the limit", std::string(8, 'x') + "\n", {std::string(8, 'x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer starts below one line, at one line, and above the text.
    for (size_t initial : {size_t{1}, size_t{3}, size_t{9}, size_t{64}}) {
      // Step 1 parts "\r\n" between two reads, while step 100 is more than any of these texts
      // holds.
      for (size_t step : {size_t{1}, size_t{2}, size_t{100}}) {
        TrickleReader reader(c.text, step);
        Scan got = ScanAll(reader, initial, 8);
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.lines, c.want) << "initial " << initial << " step " << step;
      }
    }
    // A text in memory splits the same way, into views of itself.
    TextLines lines(c.text, 8);
    std::vector<std::string> got;
    while (true) {
      auto line = lines.Next();
      ASSERT_TRUE(line) << line.error().Text();
      if (!*line) break;
      // The pointer check shows that a line is a view of the text and no copy. Empty lines are let
      // through, as their pointer may sit at the text's end.
      EXPECT_TRUE((*line)->empty() || ((*line)->data() >= c.text.data() &&
                                       (*line)->data() < c.text.data() + c.text.size()));
      got.emplace_back(**line);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(LineScanner, FailsOnALineOverTheLimit) {
  for (const std::string& text :
       {std::string("ok\n123456789\nnever\n"), std::string("ok\n123456789")}) {
    // Nine digits are one byte over the limit of 8. From 2 bytes the buffer has to grow to find
    // that out; 64 bytes hold the whole text at once.
    for (size_t initial : {size_t{2}, size_t{64}}) {
      SCOPED_TRACE(text + " initial " + std::to_string(initial));
      TextReader reader(text);
      Scan got = ScanAll(reader, initial, 8);
      EXPECT_EQ(got.lines, std::vector<std::string>{"ok"});
      EXPECT_EQ(got.error, "line longer than 8 bytes");
    }
    TextLines lines(text, 8);
    auto first = lines.Next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "ok");
    // Asked twice, because the error has to stick and not give way to "never" on the second call.
    for (int i = 0; i < 2; ++i) {
      auto over = lines.Next();
      ASSERT_FALSE(over);
      EXPECT_TRUE(Is(over.error(), kLineTooLong));
      EXPECT_EQ(over.error().Text(), "line longer than 8 bytes");
    }
  }
}

TEST(PathError, NamesTheCallAndRecognisesAMissingFile) {
  auto missing = Lstat("/nonexistent/corvane-lines-test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "lstat /nonexistent/corvane-lines-test: No such file or directory");
  EXPECT_TRUE(Is(missing.error(), kNotExist));
  EXPECT_EQ(CodeOf(missing.error()), ENOENT);
  // Shows that Is looks at the error's code and does not take any path error for a missing file.
  EXPECT_FALSE(Is(PathError("open", "/x", EACCES), kNotExist));
}

}  // namespace
}  // namespace corvane::base
