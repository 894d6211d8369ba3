/*
 * Pins down how the store writes times as text, reads them back and puts them in order. The first
 * tests call the formatting, parsing and key functions directly, with tables of texts and the
 * results they must give. The last one goes through an in-memory database, to show that
 * store_time_key inside SQL orders rows by instant as TimeKey does outside it. The tests share
 * only the At helper, so their order does not matter.
 */
#include "router/store/detail/store_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "router/store/detail/db.h"

namespace corvane::store::detail {
namespace {

// A text that does not parse fails the test without stopping it: the caller goes on with a default
// base::Time, so later mismatches may only follow from the first.
base::Time At(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(base::Time());
}

TEST(StoreTime, FormatsUTCAndParsesOffsetsAndLongFractions) {
  // 14:00 at +02:00 is 12:00 in UTC, and the fraction .500 loses its trailing zeros. A whole
  // second is written without a point.
  EXPECT_EQ(FormatStoreTime(At("2024-05-01T14:00:00.500+02:00")), "2024-05-01T12:00:00.5Z");
  EXPECT_EQ(FormatStoreTime(At("2024-05-01T12:00:00Z")), "2024-05-01T12:00:00Z");
  EXPECT_EQ(FormatStoreTime(At("2024-05-01T12:00:00.123456789Z")),
            "2024-05-01T12:00:00.123456789Z");
  // Thirteen fraction digits are accepted, but only the first nine, down to the nanosecond, come
  // back.
  auto long_fraction = ParseStoreTime("2024-05-01T12:00:00.1234567891234Z");
  ASSERT_TRUE(long_fraction.has_value());
  EXPECT_EQ(FormatStoreTime(*long_fraction), "2024-05-01T12:00:00.123456789Z");
  EXPECT_FALSE(ParseStoreTime("yesterday").has_value());
}

TEST(StoreTime, OptionalForms) {
  EXPECT_EQ(FormatOptionalTime(std::nullopt), std::nullopt);
  // A default-constructed time counts as unset, just like nullopt.
  EXPECT_EQ(FormatOptionalTime(base::Time()), std::nullopt);
  EXPECT_EQ(FormatNullableTime(At("2024-05-01T12:00:00Z")), "2024-05-01T12:00:00Z");

  // Two flags describe the optional form because it has three outcomes: an error ("soon"), a
  // success without a time (blank or null) and a success with one.
  struct Case {
    const char* name;
    std::string text;
    bool is_null;
    bool optional_fails;
    bool present;
  } cases[] = {
      {"null", "", true, false, false},
      {"empty", "", false, false, false},
      {"blank", "  ", false, false, false},
      {"time", "2024-05-01T12:00:00Z", false, false, true},
      {"not a time", "soon", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto optional = ParseOptionalTime(c.text, c.is_null);
    EXPECT_EQ(!optional.has_value(), c.optional_fails);
    if (optional) {
      EXPECT_EQ(optional->has_value(), c.present);
    }
    // A blank text is no time for either form; a bad text is absent in the nullable form.
    EXPECT_EQ(ParseNullableTime(c.text, c.is_null).has_value(), c.present);
  }
}

TEST(StoreTime, KeysOrderByInstantInsideOneSecond) {
  // Text order puts every fraction before the whole second, and .12 before .123 only by luck.
  std::vector<std::string> texts = {"2024-05-01T12:00:00.5Z",      "2024-05-01T12:00:00Z",
                                    "2024-05-01T12:00:00.12Z",     "2024-05-01T12:00:00.1Z",
                                    "2024-05-01T12:00:00.123Z",    "2024-05-01T11:59:59.999999999Z",
                                    "2024-05-01T14:00:00.05+02:00"};
  // The comparison dereferences the keys unchecked, so each text in the list has to parse.
  std::sort(texts.begin(), texts.end(),
            [](const std::string& a, const std::string& b) { return *TimeKey(a) < *TimeKey(b); });
  // The +02:00 entry is 12:00:00.05 in UTC, so it belongs between the whole second and .1,
  // although its text starts with hour 14.
  const std::vector<std::string> want = {
      "2024-05-01T11:59:59.999999999Z", "2024-05-01T12:00:00Z",    "2024-05-01T14:00:00.05+02:00",
      "2024-05-01T12:00:00.1Z",         "2024-05-01T12:00:00.12Z", "2024-05-01T12:00:00.123Z",
      "2024-05-01T12:00:00.5Z"};
  EXPECT_EQ(texts, want);
  EXPECT_EQ(TimeKey("nope"), std::nullopt);
}

TEST(StoreTime, KeyOfTheStoredFormAgreesWithParsing) {
  // The store's own form is keyed without parsing; every text must get the key its instant
  // has, and a text that does not parse none.
  for (const char* text :
       {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.123456789Z",
        "2024-02-29T23:59:59Z", "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
        "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z", "2024-13-01T00:00:00Z",
        "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00.1234567891Z", "2024-05-01T12:00:00.5",
        "2024-05-01 12:00:00Z", "2024-05-01T12:00:0aZ", "0001-01-01T00:00:00Z",
        "1900-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2024-05-01T12:00:00.5+00:00"}) {
    SCOPED_TRACE(text);
    auto parsed = ParseStoreTime(text);
    // The wanted key is worked out from the parsed instant, so a new text can join the list
    // without a result of its own.
    const std::optional<std::string> want =
        parsed ? std::optional<std::string>(TimeKeyOf(*parsed)) : std::nullopt;
    EXPECT_EQ(TimeKey(text), want);
  }
}

TEST(StoreTime, SQLFunctionOrdersRowsByInstant) {
  auto db = Database::Open(":memory:", true);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  const base::Context ctx = base::Context::Background();
  auto lease = (*db)->Acquire(ctx);
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(lease->Exec("CREATE TABLE t (at TEXT)").has_value());
  for (const char* at : {"2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00Z",
                         "2024-05-01T12:00:00.12Z", "2024-05-01T12:00:00.1Z", "bad"}) {
    ASSERT_TRUE(lease->Exec("INSERT INTO t VALUES (?)", {at}).has_value());
  }
  // The strict > leaves out the row equal to the bound, and "bad", which has no instant, must not
  // appear either.
  auto stmt = lease->Prepare(
      "SELECT at FROM t WHERE store_time_key(at) > store_time_key(?) ORDER BY store_time_key(at)",
      {"2024-05-01T12:00:00Z"});
  ASSERT_TRUE(stmt.has_value()) << stmt.error().Text();
  // A failing step ends the loop just as the last row does, so an error would show only as a list
  // shorter than wanted.
  std::vector<std::string> got;
  while (stmt->Step().value_or(false)) got.push_back(stmt->Text(0));
  EXPECT_EQ(got, (std::vector<std::string>{"2024-05-01T12:00:00.1Z", "2024-05-01T12:00:00.12Z",
                                           "2024-05-01T12:00:00.5Z"}));
}

}  // namespace
}  // namespace corvane::store::detail
