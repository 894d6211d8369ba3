// Decoding through field lists: unknown keys, type errors and their paths, null,
// duplicate keys, syntax errors and the integer limits.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "base/json/fields.h"
#include "base/json/thread_caches.h"
#include "base/json/value.h"

namespace corvane::json {
namespace {

// Decodes JSON text into records and checks either the resulting value or the exact error text.
// Management, System and Network nest inside Doc, and ErrorText turns a failed Decode of a Doc
// into its message so that tables of cases can compare strings. The number tests send values back
// through Encode to see that reading and writing agree. The last tests work one level lower, on
// Document and Value, where several parsed documents are alive at once.
struct Management {
  bool https = false;
  std::vector<std::string> allow;
  bool operator==(const Management&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("https", &Management::https), F("allow", &Management::allow)};
  }
};

struct System {
  std::string hostname;
  Management management;
  bool operator==(const System&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("hostname", &System::hostname), F("management", &System::management)};
  }
};

// Has one integer member for each width and signedness under test, so range errors for int64,
// uint64, int32 and uint32 each have a key of their own.
struct Network {
  std::string name;
  int64_t mtu = 0;
  uint64_t bytes = 0;
  int32_t vlan = 0;
  uint32_t metric = 0;
  double weight = 0;
  bool operator==(const Network&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("name", &Network::name),     F("mtu", &Network::mtu),
                      F("bytes", &Network::bytes),   F("vlan", &Network::vlan),
                      F("metric", &Network::metric), F("weight", &Network::weight)};
  }
};

// Combines members, map keys and list indexes, so that error paths can be built from each kind of
// step. The tests encode a Doc only to print it when a comparison fails.
struct Doc {
  std::string version;
  System system;
  std::vector<Network> networks;
  std::map<std::string, std::string> labels;
  std::map<std::string, Network> by_name;
  std::optional<Network> spare;
  std::optional<bool> tri;
  std::vector<std::vector<int64_t>> grid;
  RawMessage attr;
  bool operator==(const Doc&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("version", &Doc::version),
                      F("system", &Doc::system),
                      F("networks", &Doc::networks, kNullWhenEmpty),
                      F("labels", &Doc::labels),
                      F("by_name", &Doc::by_name),
                      F("spare", &Doc::spare, kOmitEmpty),
                      F("tri", &Doc::tri, kOmitEmpty),
                      F("grid", &Doc::grid, kOmitEmpty),
                      F("attr", &Doc::attr, kOmitEmpty)};
  }
};

// A success returns a fixed marker, so that it shows up as an ordinary mismatch and error() is not
// called on a result that holds a value.
std::string ErrorText(std::string_view in, Mode mode = Mode::kStrict) {
  auto r = Decode<Doc>(in, mode);
  if (r.has_value()) return "(no error)";
  return r.error().Text();
}

// Strings are copied by length class; every length up to past the longest class, with a
// NUL and multi-byte runes inside, must come back byte for byte, over a longer old value.
TEST(DecodeStrings, EveryLengthExactly) {
  std::vector<std::string> texts;
  for (size_t n = 0; n <= 40; ++n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t.push_back(static_cast<char>('a' + i % 26));
    // From length 3 on, the middle byte is NUL, at index 20 for length 40. Code that looked for a
    // terminator would cut the text there.
    if (n > 2) t[n / 2] = '\0';
    texts.push_back(t);
  }
  texts.push_back("\u00e9t\u00e9 \U0001F600");
  const std::string text = Encode(texts);
  auto back = Decode<std::vector<std::string>>(text, Mode::kStrict);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, texts);

  auto doc = Document::Parse(text);
  ASSERT_TRUE(doc.has_value());
  // One string serves all elements, so AssignStringTo has to set the length as well as the bytes,
  // or x's would remain after the empty first text.
  std::string out(100, 'x');
  doc->Root().ForEachElement([&](size_t i, const Value& e) {
    e.AssignStringTo(out);
    EXPECT_EQ(out, texts[i]) << i;
    return true;
  });
}

TEST(DecodeUnknownKey, StrictRefusesLenientSkips) {
  EXPECT_EQ(ErrorText(R"({"version":"v","x":1})"), R"(json: unknown field "x")");
  // The message holds the bare key and no path: colour sits inside system, yet is not reported as
  // system.colour, unlike in type errors.
  EXPECT_EQ(ErrorText(R"({"system":{"hostname":"h","colour":[1]}})"),
            R"(json: unknown field "colour")");
  EXPECT_EQ(ErrorText(R"({"x\"y":1})"), R"(json: unknown field "x\"y")");
  // Quoted as %q quotes: the key as sent, not the writer's HTML-safe escapes.
  EXPECT_EQ(ErrorText(R"({"<a&b>":1})"), R"(json: unknown field "<a&b>")");
  // The key is unescaped first and then quoted again, so the JSON escape for byte 1 turns into
  // \x01, while the é of the next check is printable and stays as it is.
  EXPECT_EQ(ErrorText(R"({"a\u0001\tb":1})"), R"(json: unknown field "a\x01\tb")");
  EXPECT_EQ(ErrorText(R"({"caf\u00e9":1})"), R"(json: unknown field "café")");

  // Lenient mode passes over an unknown value together with all it contains and goes on to
  // version. The nested y is passed over too, so system stays at its default.
  auto r = Decode<Doc>(R"({"x":{"deep":[1,2]},"version":"v","system":{"y":null}})", Mode::kLenient);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->version, "v");
  EXPECT_EQ(r->system, System{});
}

TEST(DecodeTypeError, NamesTheDottedPath) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // Paths join member names and map keys with dots and add zero-based indexes in brackets, so
  // grid[1][1] is the "3" in [[1],[2,"3"]]. An optional adds no step and is named by the type it
  // holds. At the top level there is no field to name.
  const Case cases[] = {
      {"number for text", R"({"system":{"hostname":5}})",
       R"(json: cannot unmarshal number into field "system.hostname" of type string)"},
      {"text for bool", R"({"system":{"management":{"https":"yes"}}})",
       R"(json: cannot unmarshal string into field "system.management.https" of type bool)"},
      {"list index", R"({"system":{"management":{"allow":["a",false]}}})",
       R"(json: cannot unmarshal bool into field "system.management.allow[1]" of type string)"},
      {"record in list", R"({"networks":[{"name":"a"},{"name":["b"]}]})",
       R"(json: cannot unmarshal array into field "networks[1].name" of type string)"},
      {"record for text", R"({"version":{}})",
       R"(json: cannot unmarshal object into field "version" of type string)"},
      {"text for record", R"({"system":"s"})",
       R"(json: cannot unmarshal string into field "system" of type object)"},
      {"object for list", R"({"networks":{}})",
       R"(json: cannot unmarshal object into field "networks" of type list)"},
      {"list for map", R"({"labels":[]})",
       R"(json: cannot unmarshal array into field "labels" of type map)"},
      {"map value", R"({"labels":{"zone":1}})",
       R"(json: cannot unmarshal number into field "labels.zone" of type string)"},
      {"record in map", R"({"by_name":{"lan":{"mtu":"x"}}})",
       R"(json: cannot unmarshal string into field "by_name.lan.mtu" of type int64)"},
      {"optional record", R"({"spare":{"weight":"heavy"}})",
       R"(json: cannot unmarshal string into field "spare.weight" of type double)"},
      {"optional bool", R"({"tri":0})",
       R"(json: cannot unmarshal number into field "tri" of type bool)"},
      {"nested lists", R"({"grid":[[1],[2,"3"]]})",
       R"(json: cannot unmarshal string into field "grid[1][1]" of type int64)"},
      {"top level", R"([])", R"(json: cannot unmarshal array into value of type object)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(c.in), c.want);
    EXPECT_EQ(ErrorText(c.in, Mode::kLenient), c.want);
  }
}

TEST(DecodeTypeError, IntegerRangesAndLiterals) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // The number is printed as parsed, so 1e2 shows as 100. A fraction or exponent is refused even
  // when the value is whole, and 3e9 gets that reason although it is past int32 too. A magnitude
  // beyond 64 bits is held as a double and reported as out of range, which is why
  // -9223372036854775809 is printed as -9223372036854775808, already rounded.
  const Case cases[] = {
      {"fraction", R"({"networks":[{"mtu":1.5}]})",
       R"(json: cannot unmarshal number 1.5 into field "networks[0].mtu" of type int64: not an integer literal)"},
      {"exponent", R"({"networks":[{"mtu":1e2}]})",
       R"(json: cannot unmarshal number 100 into field "networks[0].mtu" of type int64: not an integer literal)"},
      {"whole with fraction", R"({"networks":[{"mtu":2.0}]})",
       R"(json: cannot unmarshal number 2 into field "networks[0].mtu" of type int64: not an integer literal)"},
      {"past int64", R"({"networks":[{"mtu":9223372036854775808}]})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "networks[0].mtu" of type int64: out of range)"},
      {"negative into uint64", R"({"networks":[{"bytes":-1}]})",
       R"(json: cannot unmarshal number -1 into field "networks[0].bytes" of type uint64: out of range)"},
      {"past int32", R"({"networks":[{"vlan":2147483648}]})",
       R"(json: cannot unmarshal number 2147483648 into field "networks[0].vlan" of type int32: out of range)"},
      {"below int32", R"({"networks":[{"vlan":-2147483649}]})",
       R"(json: cannot unmarshal number -2147483649 into field "networks[0].vlan" of type int32: out of range)"},
      {"past uint32", R"({"networks":[{"metric":4294967296}]})",
       R"(json: cannot unmarshal number 4294967296 into field "networks[0].metric" of type uint32: out of range)"},
      {"negative into uint32", R"({"networks":[{"metric":-5}]})",
       R"(json: cannot unmarshal number -5 into field "networks[0].metric" of type uint32: out of range)"},
      {"digits past 64 bits", R"({"networks":[{"mtu":1000000000000000000000000000000}]})",
       R"(json: cannot unmarshal number 1e+30 into field "networks[0].mtu" of type int64: out of range)"},
      {"digits below int64", R"({"networks":[{"vlan":-9223372036854775809}]})",
       R"(json: cannot unmarshal number -9223372036854775808 into field "networks[0].vlan" of type int32: out of range)"},
      {"exponent past 64 bits", R"({"networks":[{"mtu":1e30}]})",
       R"(json: cannot unmarshal number 1e+30 into field "networks[0].mtu" of type int64: out of range)"},
      {"exponent inside 64 bits", R"({"networks":[{"vlan":3e9}]})",
       R"(json: cannot unmarshal number 3000000000 into field "networks[0].vlan" of type int32: not an integer literal)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(c.in), c.want);
  }
}

TEST(DecodeIntegers, ExactAtTheLimits) {
  // A detour through a double would round 9223372036854775807 up to 9223372036854775808. The
  // literal -0 counts as an integer and reads as 0.
  auto r =
      Decode<std::vector<int64_t>>("[-9223372036854775808,9223372036854775807,-0]", Mode::kStrict);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, (std::vector<int64_t>{std::numeric_limits<int64_t>::min(),
                                      std::numeric_limits<int64_t>::max(), 0}));
  auto u = Decode<std::vector<uint64_t>>("[18446744073709551615,0]", Mode::kStrict);
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(*u, (std::vector<uint64_t>{std::numeric_limits<uint64_t>::max(), 0}));
  // These limits lie one step inside the failing values -2147483649 and 4294967296 of the range
  // table. A double takes an integer literal, so 3 reads as 3.0.
  auto n = Decode<Network>(R"({"vlan":-2147483648,"metric":4294967295,"weight":3})", Mode::kStrict);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(n->vlan, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(n->metric, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(n->weight, 3.0);
  EXPECT_EQ(Encode(*u), "[18446744073709551615,0]");
}

TEST(DecodeDoubles, ReadBackExactly) {
  // Covers a fraction with no exact binary form, the smallest subnormal and the largest finite
  // double. The comparison is exact, so the writer has to emit enough digits to tell each value
  // from its neighbours.
  const std::vector<double> in = {0.1,  5e-324, std::numeric_limits<double>::max(),
                                  1e21, -0.5,   123456789.125};
  auto r = Decode<std::vector<double>>(Encode(in), Mode::kStrict);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, in);
  // The literal fits in an unsigned 64-bit integer but not exactly in a double; the nearest one is
  // 2^64, to which the C++ literal below rounds as well.
  auto big = Decode<double>("18446744073709551615", Mode::kStrict);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(*big, 18446744073709551615.0);
}

// Whatever number the reader takes, the writer writes so that it reads back to the same
// value and writes the same text again. These used to fail: 1e20 came back as an integer
// literal the reader refused, -0.0 as "-0" which reads as the integer 0, and integers past
// 64 bits failed the whole document.
TEST(DecodeNumbers, RoundTripThroughTheWriter) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;  // written once; must be written the same again
  };
  // 99999999999999999999 does not fit in 64 bits, is held as the double 1e20 and comes out as
  // 100000000000000000000, while the same digits inside a string are left alone. Larger values can
  // switch to exponent form, as 1.2345678901234568e+29 shows. The spelling tells the zeros apart:
  // -0 is an integer and loses its sign, -0.0 is a double and keeps it.
  const Case cases[] = {
      {"1e20", "1e20", "100000000000000000000"},
      {"negative zero", "-0.0", "-0.0"},
      {"integer negative zero", "-0", "0"},
      {"2^64", "18446744073709551616", "18446744073709551616"},
      {"below int64 rounds to its least value", "-9223372036854775809", "-9223372036854775808"},
      {"very long", "123456789012345678901234567890", "1.2345678901234568e+29"},
      {"inside containers", R"({"a":[99999999999999999999, -0.0e0]})",
       R"({"a":[100000000000000000000,-0.0]})"},
      {"digits in strings kept", R"(["99999999999999999999", 1e-7])",
       R"(["99999999999999999999",1e-7])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto once = Decode<RawMessage>(c.in, Mode::kStrict);
    ASSERT_TRUE(once.has_value()) << once.error().Text();
    EXPECT_EQ(once->text, c.want);
    auto twice = Decode<RawMessage>(once->text, Mode::kStrict);
    ASSERT_TRUE(twice.has_value()) << twice.error().Text();
    EXPECT_EQ(twice->text, once->text);
  }
  auto neg = Decode<double>("-0.0", Mode::kStrict);
  ASSERT_TRUE(neg.has_value());
  // -0.0 == 0.0 holds, so an equality check would miss a lost sign; signbit looks at the sign
  // itself.
  EXPECT_TRUE(std::signbit(*neg));
  auto back = Decode<double>(Encode(*neg), Mode::kStrict);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_TRUE(std::signbit(*back));
  // 2^64 is one past the uint64 maximum. Raw JSON takes it, as the table shows, but an integer
  // field still refuses it.
  EXPECT_EQ(
      ErrorText(R"({"networks":[{"bytes":18446744073709551616}]})"),
      R"(json: cannot unmarshal number 18446744073709551616 into field "networks[0].bytes" of type uint64: out of range)");
}

TEST(DecodeNull, GivesTheZeroValueOfEveryKind) {
  Doc filled;
  filled.version = "v";
  filled.system.hostname = "h";
  filled.system.management.https = true;
  filled.networks = {Network{"lan", 1500, 1, 2, 3, 0.5}};
  filled.labels = {{"a", "b"}};
  filled.by_name = {{"x", Network{}}};
  filled.spare = Network{};
  filled.tri = true;
  filled.grid = {{1}};

  auto r =
      Decode<Doc>(R"({"version":null,"system":null,"networks":null,"labels":null,"by_name":null,)"
                  R"("spare":null,"tri":null,"grid":null})",
                  Mode::kStrict);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(*r == Doc{});

  // Null inside a list still counts as an element, so [null,"a"] gives two strings, the first
  // blank, and [null,[null]] gives an empty row and then a row holding 0. A map keeps the key with
  // an empty value.
  auto inner = Decode<Doc>(
      R"({"system":{"hostname":null,"management":{"https":null,"allow":[null,"a"]}},)"
      R"("networks":[null,{"name":null,"mtu":null,"bytes":null,"vlan":null,"metric":null,)"
      R"("weight":null}],"labels":{"k":null},"grid":[null,[null]],"attr":null})",
      Mode::kStrict);
  ASSERT_TRUE(inner.has_value()) << inner.error().Text();
  Doc want;
  want.system.management.allow = {"", "a"};
  want.networks = {Network{}, Network{}};
  want.labels = {{"k", ""}};
  want.grid = {{}, {0}};
  EXPECT_TRUE(*inner == want) << Encode(*inner);

  EXPECT_EQ(Decode<int64_t>("null", Mode::kStrict).value(), 0);
  EXPECT_EQ(Decode<std::string>("null", Mode::kStrict).value(), "");
  EXPECT_EQ(Decode<std::optional<bool>>("null", Mode::kStrict).value(), std::nullopt);
  // A null document gives a default record, whereas [] at the top level is a type error.
  EXPECT_TRUE(Decode<Doc>("null", Mode::kStrict).value() == Doc{});
}

// A repeated key replaces the whole earlier value. The second system has no hostname, so h is
// gone; the second labels drops p, and inside it the later q wins with 4; the second spare has a
// blank name; tri ends absent because null comes last.
TEST(DecodeDuplicateKeys, LastWinsWithoutMerging) {
  auto r = Decode<Doc>(
      R"({"version":"a","version":"b",)"
      R"("system":{"hostname":"h","management":{"https":true}},"system":{"management":{}},)"
      R"("networks":[{"name":"x"},{"name":"y"}],"networks":[{"mtu":9}],)"
      R"("labels":{"p":"1","q":"2"},"labels":{"q":"3","q":"4"},)"
      R"("spare":{"name":"s","mtu":1},"spare":{"mtu":2},)"
      R"("grid":[[1,2]],"grid":[[3]],"tri":true,"tri":null})",
      Mode::kStrict);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  Doc want;
  want.version = "b";
  want.networks = {Network{"", 9, 0, 0, 0, 0}};
  want.labels = {{"q", "4"}};
  want.spare = Network{"", 2, 0, 0, 0, 0};
  want.grid = {{3}};
  EXPECT_TRUE(*r == want) << Encode(*r);
}

TEST(DecodeKeyOrder, AnyOrderFindsEveryField) {
  // The keys arrive in an order unlike that of the field list, so a lookup that relied on position
  // would fail.
  auto r = Decode<Network>(R"({"weight":1.5,"name":"n","metric":4,"mtu":3,"vlan":2,"bytes":1})",
                           Mode::kStrict);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, (Network{"n", 3, 1, 2, 4, 1.5}));
}

TEST(DecodeSyntax, ErrorsStartWithJson) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // Only the start of each message is fixed. In the last case the first number is 2^64, which is
  // readable by itself, so the failure must come from the 1. beside it. The \xff escape ends at
  // the backslash after it; a hex digit there would be taken into it.
  const Case cases[] = {
      {"empty", "", "json: unexpected end of JSON input"},
      {"white space only", "  \n", "json: unexpected end of JSON input"},
      {"truncated", R"({"version":)", "json: syntax error: "},
      {"trailing comma", R"({"version":"v",})", "json: syntax error: "},
      {"second value", "{} {}", "json: syntax error: "},
      {"trailing text", "{} x", "json: syntax error: "},
      {"bad literal", R"({"tri":nul})", "json: syntax error: "},
      {"invalid UTF-8", "{\"version\":\"\xff\"}", "json: syntax error: invalid UTF-8"},
      {"lone surrogate escape", R"({"version":"\ud800"})", "json: syntax error: "},
      {"malformed number", R"({"attr":01})",
       "json: syntax error: invalid number or number out of range"},
      {"malformed number beside a wide one", R"({"attr":[18446744073709551616,1.]})",
       "json: syntax error: invalid number or number out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lenient mode tolerates unknown keys but not broken syntax.
    auto r = Decode<Doc>(c.in, Mode::kLenient);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }
  EXPECT_TRUE(Decode<Doc>(" {}\n", Mode::kStrict).has_value());
}

TEST(DocumentValue, KindsAndIteration) {
  auto doc = Document::Parse(R"({"a":[1,-2,18446744073709551615,1.5,"s",true,null],"b":{}})");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  const Value root = doc->Root();
  EXPECT_EQ(root.kind(), Value::Kind::kObject);
  EXPECT_EQ(root.Size(), 2u);
  std::vector<std::string> keys;
  std::vector<Value::Kind> kinds;
  root.ForEachMember([&](std::string_view key, const Value& v) {
    keys.emplace_back(key);
    v.ForEachElement([&](size_t i, const Value& e) {
      // kinds grows by one per element, so its size is the next index expected. This works because
      // b is empty; a second filled member would start again at 0.
      EXPECT_EQ(i, kinds.size());
      kinds.push_back(e.kind());
      return true;
    });
    return true;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  using K = Value::Kind;
  EXPECT_EQ(kinds, (std::vector<K>{K::kInt64, K::kInt64, K::kUint64, K::kDouble, K::kString,
                                   K::kBool, K::kNull}));
  // Stopping early.
  int seen = 0;
  // The callback returns false on its first call, since 1 < 1 fails. The loop stops before b, and
  // ForEachMember reports the early stop by returning false.
  EXPECT_FALSE(root.ForEachMember([&](std::string_view, const Value&) { return ++seen < 1; }));
  EXPECT_EQ(seen, 1);
  // Documents stay valid side by side on one thread.
  auto other = Document::Parse(R"("x")");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->Root().GetString(), "x");
  EXPECT_EQ(doc->Root().Size(), 2u);
}

// Documents past the size the thread's parser is kept for have parsers of their own: live
// side by side with the cached one and with each other, each reads its own text, also after
// the thread's cache is released.
TEST(DocumentValue, LargeDocumentsBesideTheThreadsParser) {
  auto array_of = [](char fill, size_t n) {
    std::string text = "[";
    // Each element takes 16 bytes with its quotes and 17 with the comma, so n elements make 17n +
    // 1 bytes: 3,400,001 for large_a and 1,700,001 for large_b.
    for (size_t i = 0; i < n; ++i) text += (i > 0 ? ",\"" : "\"") + std::string(14, fill) + "\"";
    return text + "]";
  };
  const std::string large_a = array_of('a', 200'000);  // about 3.4 MB
  const std::string large_b = array_of('b', 100'000);
  // Guards the premise of the test: the shorter large text must exceed 1 MiB, which is 1,048,576
  // bytes.
  ASSERT_GT(large_b.size(), size_t{1} << 20);
  auto small = Document::Parse(R"({"k":"small"})");
  auto a = Document::Parse(std::string_view(large_a));
  auto small_again = Document::Parse(R"(["again"])");
  auto b = Document::Parse(std::string_view(large_b));
  ASSERT_TRUE(small && a && small_again && b);
  EXPECT_EQ(a->Root().Size(), 200'000u);
  EXPECT_EQ(b->Root().Size(), 100'000u);
  size_t checked = 0;
  a->Root().ForEachElement([&](size_t, const Value& e) {
    checked += e.GetString() == std::string(14, 'a') ? 1 : 0;
    return true;
  });
  EXPECT_EQ(checked, 200'000u);
  small_again->Root().ForEachElement([](size_t, const Value& e) {
    EXPECT_EQ(e.GetString(), "again");
    return true;
  });
  // The 23 digits do not fit in 64 bits, so the root is a double. The assignment also gives up the
  // large document while b is still in use.
  a = Document::Parse(R"(12345678901234567890123)");  // widened, replacing a large one
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Root().kind(), Value::Kind::kDouble);
  // small and b are still alive here and are read again below, to show that the release takes
  // nothing from them. The parse in between shows that the thread can start over.
  ReleaseThreadCaches();
  auto after = Document::Parse(R"({"after":true})");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Root().Size(), 1u);
  EXPECT_EQ(small->Root().Size(), 1u);
  EXPECT_EQ(b->Root().Size(), 100'000u);
}

}  // namespace
}  // namespace corvane::json
