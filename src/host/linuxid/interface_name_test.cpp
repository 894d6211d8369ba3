#include "host/linuxid/interface_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::linuxid {
namespace {

TEST(ValidateInterfaceName, FirstFailingRuleSpeaks) {
  constexpr const char* kWhitespace = "must not contain leading or trailing whitespace";
  constexpr const char* kLength = "must be 15 characters or fewer";
  constexpr const char* kLoopback = "must not be the loopback interface";
  constexpr const char* kEnds = "must start and end with an ASCII letter or digit";
  constexpr const char* kDots = "must not contain consecutive dots";
  constexpr const char* kChars = "may contain only ASCII letters, digits, '-', '_' and '.'";
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"empty", "", "is required"},
      {"blanks only", "   ", kWhitespace},
      {"leading blank", " eth0", kWhitespace},
      {"trailing newline", "eth0\n", kWhitespace},
      {"trailing no-break space", "eth0\u00a0", kWhitespace},
      {"15 bytes", "abcdefghijklmno", ""},
      {"16 bytes", "abcdefghijklmnop", kLength},
      {"16 bytes starting with dash", "-bcdefghijklmnop", kLength},
      {"loopback", "lo", kLoopback},
      {"loopback mixed case", "lO", kLoopback},
      {"loopback upper case", "LO", kLoopback},
      {"loopback with digit", "lo0", ""},
      {"loopback with vlan", "lo.1", ""},
      {"leading dash", "-eth0", kEnds},
      {"trailing underscore", "eth0_", kEnds},
      {"trailing dot", "eth0.", kEnds},
      {"leading non-ascii", "\u00e9th0", kEnds},
      {"consecutive dots", "eth0..10", kDots},
      {"vlan", "eth0.10", ""},
      {"blank inside", "eth 0", kChars},
      {"other punctuation", "eth:0", kChars},
      {"non-ascii letter inside", "br\u00e9x", kChars},
      {"invalid utf-8 inside",
       "br\xff"
       "x",
       kChars},
      {"dash and underscore inside", "wg-mesh_1", ""},
      {"one letter", "a", ""},
      {"one digit", "7", ""},
      {"upper case", "WAN0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status got = ValidateInterfaceName(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace corvane::linuxid
