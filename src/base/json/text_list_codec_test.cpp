// A shared list of texts reads and writes exactly as a std::vector<std::string> does, errors
// and their paths included, inside a record and alone.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "base/json/fields.h"
#include "base/text_list.h"

namespace corvane::json {
namespace {

// One record shape for both list types, so the two decodes below differ only in the codec that
// reads the names.
template <typename List>
struct Holder {
  List names;
  int n = 0;
  static constexpr auto JsonFields() {
    return std::tuple{F("names", &Holder::names, kOmitEmpty), F("n", &Holder::n)};
  }
};

TEST(TextListCodec, ReadsAndWritesAsAListOfStrings) {
  // Null elements are accepted and read as empty texts, while a number or a nested list among them
  // is a type error.
  const char* const inputs[] = {
      R"({"names":["a.example","","b","\u00e9t\u00e9","a.example"],"n":1})",
      R"({"names":[],"n":2})",
      R"({"names":null,"n":3})",
      R"({"names":[null,"x",null]})",
      R"({"names":"a"})",
      R"({"names":["a",1]})",
      R"({"names":["a",["b"]]})",
      R"({"names":{"a":"b"}})",
      R"({"names":["a","b"],"n":"x"})",
      R"({"names":["a")",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    // The vector's result is the expectation, so this checks that the two agree, not what either
    // one yields.
    auto want = Decode<Holder<std::vector<std::string>>>(in, Mode::kStrict);
    auto got = Decode<Holder<base::TextList>>(in, Mode::kStrict);
    // Has to be an ASSERT: the lines below use error() or the value of both results according to
    // want alone.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      // For ["a",1] the list codec fails at index 1 and adds that index to the error, so the
      // position is compared too.
      EXPECT_EQ(got.error().Text(), want.error().Text());
      continue;
    }
    EXPECT_EQ(got->names, want->names);
    EXPECT_EQ(Encode(*got), Encode(*want));
    EXPECT_EQ(Encode(*got, Format::kIndent), Encode(*want, Format::kIndent));
  }
}

TEST(TextList, CopiesShareOneBufferAndCompareByContent) {
  const std::vector<std::string> texts = {"one", "", "three", std::string(300, 'x')};
  const base::TextList list = texts;
  const base::TextList copy = list;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_TRUE(copy.SharesWith(list));
  EXPECT_EQ(list.ToStrings(), texts);
  EXPECT_EQ(list.size(), 4U);
  EXPECT_EQ(list[1], "");
  EXPECT_EQ(list.back(), texts.back());
  // Text bytes alone: 3 + 0 + 5 + 300.
  EXPECT_EQ(list.text_bytes(), 308U);

  // Built separately from equal texts, so equality here can't come from a shared buffer.
  const base::TextList other = {"one", "", "three", std::string(300, 'x')};
  EXPECT_FALSE(other.SharesWith(list));
  EXPECT_EQ(other, list);
  // Equal bytes in all, split otherwise.
  EXPECT_NE((base::TextList{"ab", "c"}), (base::TextList{"a", "bc"}));
  // A trailing empty text adds no bytes, so the number of texts has to count as well.
  EXPECT_NE((base::TextList{"a"}), (base::TextList{"a", ""}));
  EXPECT_EQ(base::TextList{}, base::TextList(std::vector<std::string>{}));
  EXPECT_TRUE(base::TextList(std::vector<std::string>{}).empty());
}

}  // namespace
}  // namespace corvane::json
