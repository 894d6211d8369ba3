/*
 * Table tests pin which bytes count as control characters and how many replacements each
 * character, valid or broken, produces.
 */
#include "base/charset.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace corvane::base {
namespace {

TEST(ContainsControlCharacter, FindsC0AndDelOnly) {
  const struct {
    // A std::string with an explicit length keeps the embedded NUL, which a plain literal would
    // end at.
    std::string text;
    bool want;
  } cases[] = {
      {"plain text", false},       {"", false},          {"tab\there", true},
      {"line\nbreak", true},       {"cr\r", true},       {std::string("nul\0x", 5), true},
      {"del\x7f", true},           {"esc\x1b[0m", true}, {"ümlaut and €", false},
      {"\xff\xfe invalid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ContainsControlCharacter(c.text), c.want);
  }
}

TEST(ReplaceCharacters, OneReplacementPerCharacter) {
  auto keep = [](char c) { return IsAsciiAlnum(c) || c == '-'; };
  // The literal with \xfe is split before "b" because a hex escape takes every following hex digit
  // and would swallow it.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"abc-09", "abc-09"},
      {"a b/c", "a_b_c"},
      {"ü€😀", "___"},  // two-, three- and four-byte characters
      {"a\xff\xfe"
       "b",
       "a__b"},            // each invalid byte is a character
      {"\xe2\x82", "__"},  // a cut three-byte character: two invalid bytes
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReplaceCharacters(c.text, keep, '_'), c.want);
  }
}

}  // namespace
}  // namespace corvane::base
