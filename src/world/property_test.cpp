/*
 * Checks properties of normalised facts instead of fixed results. One test builds its inputs from
 * pseudo-random bytes and leaves the judging to CheckFactProperties. The other places awkward text
 * endings around the 512-byte limit, then normalises twice and reads the encoded fact back,
 * expecting the same text and hash.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "world/fact_generator.h"
#include "world/hash.h"
#include "world/normalize.h"

namespace corvane::world {
namespace {

TEST(FactProperties, HoldForGeneratedFactsAndEvents) {
  // The fixed seed gives the same bytes on each run, so the input number in a failure is enough to
  // repeat it.
  std::mt19937_64 rng(20261215);
  std::vector<uint8_t> data;
  for (int i = 0; i < 800; ++i) {
    data.resize(64 + rng() % 1024);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    const std::string failed = testing::CheckFactProperties(data);
    ASSERT_EQ(failed, "") << "input " << i;
  }
}

// Texts whose characters or secrets sit right at the 512-byte limit, at every alignment.
TEST(FactProperties, TextsAroundTheLimit) {
  const std::vector<std::string> tails = {"\xc3\xa9",   "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                          "\xff",       " x",           "password=hunter2",
                                          "token: abc", "Secret = 1,2"};
  for (size_t pad = 495; pad <= 515; ++pad) {
    for (const std::string& tail : tails) {
      const std::string text = std::string(pad, 'a') + tail + tail;
      SCOPED_TRACE(std::to_string(pad) + " " + tail);
      Fact f;
      f.summary = text;
      f.subject.display = text;
      f.labels = {{"note", text}};
      f.features = {{"text", FeatureValue(text)},
                    {"list", FeatureValue(FeatureValue::List{text, tail})}};
      const Fact once = NormalizeFact(f);
      // Invalid bytes grow: with pad 507 and two 0xFF the text has 509 bytes, but 513 once each
      // becomes a three-byte U+FFFD, so it is cut to 510.
      EXPECT_LE(once.summary.size(), 512u);
      EXPECT_LE(once.labels.at("note").size(), 512u);
      const Fact twice = NormalizeFact(once);
      EXPECT_EQ(EncodeFact(twice), EncodeFact(once));
      auto back = json::Decode<Fact>(EncodeFact(once), json::Mode::kStrict);
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      EXPECT_EQ(FactIntegrityHash(*back), once.integrity_hash);
    }
  }
}

}  // namespace
}  // namespace corvane::world
