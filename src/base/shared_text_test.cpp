#include "base/shared_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/text_parts.h"

namespace corvane::base {
namespace {

SharedText Made(std::vector<std::string> parts) { return testing::MadeFromParts(std::move(parts)); }

// A text made from parts reads, counts and compares as the whole text does, whatever the
// parts' bounds, and its parts are given without making it whole.
TEST(SharedText, MadeFromPartsReadsAsTheWholeText) {
  const SharedText made = Made({"a=1\n", "", "b=22\n", "c=333\n"});
  EXPECT_NE(made.source(), nullptr);
  EXPECT_EQ(made.size(), 15U);
  EXPECT_FALSE(made.empty());
  std::vector<std::string> seen;
  made.ForEachPart([&](std::string_view part) { seen.emplace_back(part); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1\n", "", "b=22\n", "c=333\n"}));
  EXPECT_EQ(made.str(), "a=1\nb=22\nc=333\n");
  EXPECT_EQ(&made.str(), &made.str());  // made once and kept
  const SharedText copy = made;
  EXPECT_EQ(copy.identity(), made.identity());
  EXPECT_EQ(&copy.str(), &made.str());

  const SharedText whole(std::string("a=1\nb=22\nc=333\n"));
  const struct {
    const char* name;
    SharedText other;
    bool equal;
  } cases[] = {
      {"the whole text", whole, true},
      {"other bounds", Made({"a=1\nb=22\n", "c=333\n"}), true},
      {"one part", Made({"a=1\nb=22\nc=333\n"}), true},
      {"first byte differs", Made({"A=1\n", "b=22\n", "c=333\n"}), false},
      {"last byte differs", Made({"a=1\nb=22\n", "c=334\n"}), false},
      {"a middle byte differs", Made({"a=1\n", "b=23\n", "c=333\n"}), false},
      {"shorter", Made({"a=1\nb=22\n"}), false},
      {"empty", SharedText(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedText fresh = Made({"a=1\n", "b=22\n", "c=333\n"});
    EXPECT_EQ(fresh == c.other, c.equal);
    EXPECT_EQ(c.other == fresh, c.equal);
    EXPECT_EQ(fresh == std::string_view(c.other.str()), c.equal);
  }
  EXPECT_TRUE(Made({}) == SharedText());
  EXPECT_TRUE(Made({"", ""}).empty());
  EXPECT_EQ(Made({}).source(), nullptr);
}

// A text is blank when it holds white space alone; the parts are read only up to the first
// that holds more, and none is made whole.
TEST(SharedText, BlankReadsOnlyTheFirstPartsThatDecide) {
  const struct {
    const char* name;
    std::vector<std::string> parts;
    bool blank;
    size_t reads;
  } cases[] = {
      {"nothing", {}, true, 0},
      {"white space in every part", {" \n", "\t\n", "", "\r\n"}, true, 4},
      {"a line in the first part", {"a=1\n", "b=2\n", "c=3\n"}, false, 1},
      {"a line after white space", {"\n", " x\n", "c=3\n", "d=4\n"}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<const testing::TextParts>(c.parts);
    const SharedText made(source);
    EXPECT_EQ(made.Blank(), c.blank);
    if (made.source() != nullptr) {
      EXPECT_EQ(source->Reads(), c.reads);
    }
    std::string whole;
    for (const std::string& part : c.parts) whole += part;
    EXPECT_EQ(SharedText(whole).Blank(), c.blank);
  }
}

// Threads that read a text made from parts at once all get the one text made once.
TEST(SharedText, MadeOnceWhileThreadsRead) {
  std::vector<std::string> parts;
  for (int i = 0; i < 2000; ++i) parts.push_back("address=/host" + std::to_string(i) + "/#\n");
  const SharedText made = Made(parts);
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] { seen[t] = &made.str(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string* text : seen) EXPECT_EQ(text, seen.front());
  EXPECT_EQ(made.size(), seen.front()->size());
}

}  // namespace
}  // namespace corvane::base
