/*
 * Checks the document codec through its text. A full fixture and an empty one pin the written
 * form, and short inline documents pin what reading accepts and how its errors are worded. The
 * round trips decode, encode and compare again, so a value lost on either side shows up as a
 * difference. Checksums are taken over the compact form, so an edit that breaks the comparison
 * with empty.json changes checksums as well.
 */
#include "config/codec.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "testing/golden.h"

namespace corvane::config {
namespace {

// The rich fixture sets every field of every record of the document.
TEST(ConfigCodec, RichDocumentRoundTripsByteForByte) {
  const std::string indented = testing::ReadTestdata(CONFIG_TESTDATA, "rich.json");
  ASSERT_FALSE(indented.empty());

  auto first = DecodeStrict(indented);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // Equality with the whole fixture also pins key order, indentation and the absence of a trailing
  // newline.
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
  // A decoded {} and a default-built Config must give the same text, so reading adds nothing of
  // its own to the member defaults.
  EXPECT_EQ(EncodeCompact(Config{}), want);
}

TEST(ConfigCodec, StrictRefusesUnknownKeysLenientIgnoresThem) {
  const std::string text =
      R"({"version":"router-config/v0.1","system":{"hostname":"r","colour":"red"}})";
  // `colour` sits inside system, so this refusal comes from the section's codec and not from the
  // top-level key lookup.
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
  // False is a state of its own besides true and unset, and it has to reach the text: if it were
  // dropped, it would read back as unset.
  config.nat.nat64.dns64 = false;
  config.networks.emplace_back();
  config.networks[0].id = "lan";
  // An engaged but empty optional record is written as {}, which tells it apart from an absent
  // one.
  config.networks[0].interface.bridge.emplace();
  const std::string compact = EncodeCompact(config);
  EXPECT_NE(compact.find(R"("dns64":false)"), std::string::npos) << compact;
  EXPECT_NE(compact.find(R"("bridge":{})"), std::string::npos) << compact;

  auto back = DecodeStrict(compact);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->nat.nat64.dns64, std::optional<bool>(false));
  EXPECT_TRUE(back->networks[0].interface.bridge.has_value());
  EXPECT_EQ(*back, config);

  // Unsetting the value drops its key, so the two documents now differ in text as well as in
  // value, and CanonicalEqual must say so.
  config.nat.nat64.dns64.reset();
  EXPECT_EQ(EncodeCompact(config).find("dns64"), std::string::npos);
  EXPECT_FALSE(CanonicalEqual(config, *back));
}

TEST(ConfigCodec, WrongTypeIsAnError) {
  // A quoted 1500 is refused, not converted, and the path in the error includes the list index.
  auto got = DecodeStrict(R"({"networks":[{"interface":{"mtu":"1500"}}]})");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text().rfind("json: ", 0), 0U) << got.error().Text();
  EXPECT_NE(got.error().Text().find("networks[0].interface.mtu"), std::string::npos)
      << got.error().Text();
}

// The top level of the document follows the same rules as every record below it.
TEST(ConfigCodec, TopLevelNullsRepeatsAndKinds) {
  // Decode accepts a null root before the top-level reader is called, while the [] below reaches
  // that reader and is refused.
  auto null_doc = DecodeStrict("null");
  ASSERT_TRUE(null_doc.has_value()) << null_doc.error().Text();
  EXPECT_EQ(*null_doc, Config{});

  auto array = DecodeStrict("[]");
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().Text(), "json: cannot unmarshal array into value of type object");

  // A null section is its zero value; a repeated key is decoded afresh, never merged.
  auto nulls = DecodeStrict(
      R"({"system":{"hostname":"a"},"system":{"management_listen":"b"},"dns":null,)"
      R"("labels":{"x":"1"},"labels":{"y":"2"},"networks":null,"version":"v","version":"w"})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().Text();
  // The second `system` sets only management_listen; had it been merged into the first, hostname
  // would still be "a".
  EXPECT_EQ(nulls->system.hostname, "");
  EXPECT_EQ(nulls->system.management_listen, "b");
  EXPECT_EQ(nulls->labels, (std::map<std::string, std::string>{{"y", "2"}}));
  EXPECT_EQ(nulls->version, "w");
  EXPECT_TRUE(nulls->networks.empty());

  // Keys in any order, and a failure deep in a later section names its whole path.
  auto late = DecodeLenient(R"({"ipv6":{"enabled":true},"colour":1,"version":"v",)"
                            R"("vpn":{"wireguard":{"interfaces":[{"listen_port":"x"}]}}})");
  // Lenient mode passes over `colour` but not over the wrong type, so the error is about the port
  // alone.
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(),
            "json: cannot unmarshal string into field \"vpn.wireguard.interfaces[0].listen_port\" "
            "of type int64");

  auto kind = DecodeStrict(R"({"labels":[]})");
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().Text(), "json: cannot unmarshal array into field \"labels\" of type map");

  auto unknown = DecodeStrict(R"({"version":"v","colour":1})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), R"(json: unknown field "colour")");
}

TEST(ConfigCodec, IndentedEmptyDocument) {
  const std::string indented = EncodeIndented(Config{});
  auto back = DecodeStrict(indented);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(EncodeCompact(*back), testing::ReadTestdata(CONFIG_TESTDATA, "empty.json"));
  // rfind with position 0 can match only at the start, so this is a prefix check: two spaces per
  // level and one space after each colon.
  EXPECT_EQ(indented.rfind("{\n  \"version\": \"\",\n  \"system\": {\n    \"hostname\"", 0), 0U)
      << indented;
}

}  // namespace
}  // namespace corvane::config
