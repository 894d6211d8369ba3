/*
 * Checks that configurations survive the trip through JSON text without loss and that bad input is
 * refused with a useful message. Two tests compare against stored fixtures byte for byte, so a
 * change to any key, order or omit policy shows up there. The others build small documents in
 * place to probe unknown keys, optional values and wrong types.
 */
#include "router/config/codec.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "router/config/config.h"
#include "testing/golden.h"

namespace corvane::config {
namespace {

// The rich fixture sets every field of every record of the document.
TEST(ConfigCodec, RichDocumentRoundTripsByteForByte) {
  const std::string indented = testing::ReadTestdata(CONFIG_TESTDATA, "rich.json");
  // Stops early, so that an empty fixture text is not reported as a decoding error.
  ASSERT_FALSE(indented.empty());

  auto first = DecodeStrict(indented);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(EncodeIndented(*first), indented);

  const std::string compact = EncodeCompact(*first);
  auto second = DecodeStrict(compact);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(EncodeCompact(*second), compact);
  EXPECT_EQ(EncodeIndented(*second), indented);
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(CanonicalEqual(*first, *second));
  EXPECT_EQ(CanonicalJSON(*first), compact);
}

TEST(ConfigCodec, EmptyDocumentWritesEverySectionOnce) {
  // Plain records are always written; only `networks` is null when empty; every other
  // list, map and optional record is left out.
  const std::string want = testing::ReadTestdata(CONFIG_TESTDATA, "empty.json");
  auto empty = DecodeStrict("{}");
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ(EncodeCompact(*empty), want);
  // A default Config must write the same text as a decoded "{}", so decoding may not fill in
  // values of its own.
  EXPECT_EQ(EncodeCompact(Config{}), want);
}

TEST(ConfigCodec, StrictRefusesUnknownKeysLenientIgnoresThem) {
  const std::string text =
      R"({"version":"router-config/v0.1","system":{"hostname":"r","colour":"red"}})";
  auto strict = DecodeStrict(text);
  ASSERT_FALSE(strict.has_value());
  EXPECT_NE(strict.error().Text().find(R"(json: unknown field "colour")"), std::string::npos)
      << strict.error().Text();

  auto lenient = DecodeLenient(text);
  ASSERT_TRUE(lenient.has_value()) << lenient.error().Text();
  EXPECT_EQ(lenient->system.hostname, "r");
  EXPECT_EQ(lenient->version, "router-config/v0.1");
}

TEST(ConfigCodec, TriStateAndOptionalRecordsSurvive) {
  Config config;
  // Three states must stay apart: unset, false and true. An explicit false has to be written, or
  // it would come back as unset.
  config.nat.nat64.dns64 = false;
  config.networks.emplace_back();
  config.networks[0].id = "lan";
  // Creates a bridge record with nothing in it; its presence alone carries meaning, so it must be
  // written as {}.
  config.networks[0].interface.bridge.emplace();
  const std::string compact = EncodeCompact(config);
  EXPECT_NE(compact.find(R"("dns64":false)"), std::string::npos) << compact;
  EXPECT_NE(compact.find(R"("bridge":{})"), std::string::npos) << compact;

  auto back = DecodeStrict(compact);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->nat.nat64.dns64, std::optional<bool>(false));
  EXPECT_TRUE(back->networks[0].interface.bridge.has_value());
  EXPECT_EQ(*back, config);

  // Unset now differs from the decoded false both in the member and in the text, so neither half
  // of CanonicalEqual can match.
  config.nat.nat64.dns64.reset();
  EXPECT_EQ(EncodeCompact(config).find("dns64"), std::string::npos);
  EXPECT_FALSE(CanonicalEqual(config, *back));
}

TEST(ConfigCodec, WrongTypeIsAnError) {
  // The MTU is given as a string instead of a number.
  auto got = DecodeStrict(R"({"networks":[{"interface":{"mtu":"1500"}}]})");
  ASSERT_FALSE(got.has_value());
  // Finding the prefix at position 0 means that the message starts with it.
  EXPECT_EQ(got.error().Text().rfind("json: ", 0), 0U) << got.error().Text();
  EXPECT_NE(got.error().Text().find("networks[0].interface.mtu"), std::string::npos)
      << got.error().Text();
}

}  // namespace
}  // namespace corvane::config
