// Encoding through field lists: policies, layout, round trips and equality.
#include "base/json/codec.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/fields.h"
#include "base/shared_text.h"
#include "base/time.h"

namespace corvane::json {
namespace {

// Compares the codec's output with exact literals and checks that decoding gives back an equal
// value. A record type takes part by returning a constexpr JsonFields tuple that ties each key to
// a member pointer and, where wanted, to a policy; keys come out in tuple order, so moving an
// entry changes the expected text. FullRecord and FullRecordJson are a matched pair, value and
// text, shared by the round-trip and thread tests, so an edit to one needs the same edit to the
// other.
struct Inner {
  std::string name;
  int64_t count = 0;
  bool operator==(const Inner&) const = default;
  static constexpr auto JsonFields() {
    // A count of 0 is left out, so Inner{"i", 0} gives {"name":"i"}. The name carries no policy
    // and appears even when blank, hence the {"name":""} in expected texts.
    return std::tuple{F("name", &Inner::name), F("count", &Inner::count, kOmitEmpty)};
  }
};

// Puts each policy in front of several kinds of value. The suffix follows the policy: _omit goes
// with kOmitEmpty, _null with kNullWhenEmpty, _always with none, so keep a member's suffix and its
// JsonFields entry in step.
struct Policies {
  std::string s_omit;
  int64_t i_omit = 0;
  uint32_t u_omit = 0;
  double d_omit = 0;
  bool b_omit = false;
  std::vector<std::string> l_omit;
  std::map<std::string, std::string> m_omit;
  std::optional<Inner> o_omit;
  std::optional<std::string> os_omit;
  std::optional<bool> ob_omit;
  // kOmitEmpty has no effect on a plain record: the field is written even when all it holds is
  // default. The same goes for the plain time in t_omit.
  Inner r_omit;
  base::Time t_omit;
  std::optional<base::Time> ot_omit;
  RawMessage raw_omit;
  std::vector<std::string> l_always;
  std::map<std::string, int64_t> m_always;
  std::optional<Inner> o_always;
  std::string s_always;
  std::vector<Inner> l_null;
  std::map<std::string, std::string> m_null;
  bool operator==(const Policies&) const = default;
  static constexpr auto JsonFields() {
    using P = Policies;
    return std::tuple{F("s_omit", &P::s_omit, kOmitEmpty),
                      F("i_omit", &P::i_omit, kOmitEmpty),
                      F("u_omit", &P::u_omit, kOmitEmpty),
                      F("d_omit", &P::d_omit, kOmitEmpty),
                      F("b_omit", &P::b_omit, kOmitEmpty),
                      F("l_omit", &P::l_omit, kOmitEmpty),
                      F("m_omit", &P::m_omit, kOmitEmpty),
                      F("o_omit", &P::o_omit, kOmitEmpty),
                      F("os_omit", &P::os_omit, kOmitEmpty),
                      F("ob_omit", &P::ob_omit, kOmitEmpty),
                      F("r_omit", &P::r_omit, kOmitEmpty),
                      F("t_omit", &P::t_omit, kOmitEmpty),
                      F("ot_omit", &P::ot_omit, kOmitEmpty),
                      F("raw_omit", &P::raw_omit, kOmitEmpty),
                      F("l_always", &P::l_always),
                      F("m_always", &P::m_always),
                      F("o_always", &P::o_always),
                      F("s_always", &P::s_always),
                      F("l_null", &P::l_null, kNullWhenEmpty),
                      F("m_null", &P::m_null, kNullWhenEmpty)};
  }
};

// Of the fourteen kOmitEmpty fields only r_omit and t_omit survive in a default record. Fields
// with no policy show their bare empty form, and kNullWhenEmpty turns an empty list or map into
// null.
TEST(EncodePolicies, EmptyValues) {
  EXPECT_EQ(Encode(Policies{}),
            R"({"r_omit":{"name":""},"t_omit":"0001-01-01T00:00:00Z","l_always":[],)"
            R"("m_always":{},"o_always":null,"s_always":"","l_null":null,"m_null":null})");
}

TEST(EncodePolicies, FilledValues) {
  Policies p;
  p.s_omit = "s";
  p.i_omit = -1;
  p.u_omit = 2;
  p.d_omit = 0.5;
  p.b_omit = true;
  p.l_omit = {"a"};
  p.m_omit = {{"k", "v"}};
  p.o_omit = Inner{};  // present though empty: written
  p.os_omit = "";      // likewise
  p.ob_omit = false;   // likewise
  p.r_omit = Inner{"n", 3};
  p.t_omit = base::Time::FromUnix(1, 500'000'000);
  // Emptiness is judged on the optional and not on its content, so a present zero time is written,
  // as year 1.
  p.ot_omit = base::Time{};
  p.raw_omit = RawMessage{R"({"x":1})"};
  p.l_always = {"b"};
  p.m_always = {{"z", 1}};
  p.o_always = Inner{"o", 0};
  p.s_always = "t";
  p.l_null = {Inner{}};
  p.m_null = {{"a", ""}};
  EXPECT_EQ(
      Encode(p),
      R"({"s_omit":"s","i_omit":-1,"u_omit":2,"d_omit":0.5,"b_omit":true,"l_omit":["a"],)"
      R"("m_omit":{"k":"v"},"o_omit":{"name":""},"os_omit":"","ob_omit":false,"r_omit":{"name":"n","count":3},)"
      R"("t_omit":"1970-01-01T00:00:01.5Z","ot_omit":"0001-01-01T00:00:00Z",)"
      R"("raw_omit":{"x":1},"l_always":["b"],"m_always":{"z":1},"o_always":{"name":"o"},)"
      R"("s_always":"t","l_null":[{"name":""}],"m_null":{"a":""}})");
}

// Negative zero compares equal to zero although its sign bit is set, and kOmitEmpty drops it like
// any other zero.
TEST(EncodePolicies, NegativeZeroDoubleIsEmpty) {
  Policies p;
  p.d_omit = -0.0;
  EXPECT_EQ(Encode(p).find("d_omit"), std::string::npos);
}

// The extra member is listed under two keys with different policies, so a present value is written
// twice; when absent, extra gives null and hidden leaves no trace.
struct Leaf {
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  std::optional<Inner> extra;
  bool operator==(const Leaf&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("tags", &Leaf::tags), F("labels", &Leaf::labels), F("extra", &Leaf::extra),
                      F("hidden", &Leaf::extra, kOmitEmpty)};
  }
};

struct Tree {
  std::string name;
  Leaf leaf;
  std::vector<Leaf> leaves;
  bool operator==(const Tree&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("name", &Tree::name), F("leaf", &Tree::leaf), F("leaves", &Tree::leaves)};
  }
};

// t.leaf stays at its default so that empty containers are covered too: in indented form they
// remain closed up as [] and {}, while filled ones open a level of two spaces.
TEST(EncodeLayout, CompactAndIndentedNestedRecord) {
  Tree t;
  t.name = "r";
  t.leaves.push_back(Leaf{{"a", "b"}, {{"k", "v"}}, Inner{"i", 0}});
  EXPECT_EQ(
      Encode(t),
      R"({"name":"r","leaf":{"tags":[],"labels":{},"extra":null},"leaves":[)"
      R"({"tags":["a","b"],"labels":{"k":"v"},"extra":{"name":"i"},"hidden":{"name":"i"}}]})");
  // The line breaks and leading spaces inside this literal are part of the expected text, so
  // reindenting it would fail the test. No newline follows the last brace.
  EXPECT_EQ(Encode(t, Format::kIndent), R"({
  "name": "r",
  "leaf": {
    "tags": [],
    "labels": {},
    "extra": null
  },
  "leaves": [
    {
      "tags": [
        "a",
        "b"
      ],
      "labels": {
        "k": "v"
      },
      "extra": {
        "name": "i"
      },
      "hidden": {
        "name": "i"
      }
    }
  ]
})");
}

// The order comes from std::map, which compares strings as unsigned bytes. 10 precedes 9 because
// '1' is below '9', B (0x42) precedes _ (0x5F) and a (0x61), and é is last because its UTF-8 form
// begins with 0xC3.
TEST(EncodeMap, KeysInByteOrder) {
  const std::map<std::string, int64_t> m = {{"b", 1}, {"B", 2},  {"a", 3}, {"\u00e9", 4},
                                            {"_", 5}, {"10", 6}, {"9", 7}, {"", 8}};
  EXPECT_EQ(Encode(m), R"({"":8,"10":6,"9":7,"B":2,"_":5,"a":3,"b":1,"é":4})");
}

TEST(EncodeTopLevel, Scalars) {
  EXPECT_EQ(Encode(std::string("a<b")), R"("a\u003cb")");
  EXPECT_EQ(Encode(int64_t{-3}), "-3");
  EXPECT_EQ(Encode(std::optional<int64_t>{}), "null");
  EXPECT_EQ(Encode(std::optional<bool>{false}), "false");
  // std::vector<bool> hands out proxy objects in place of bool references, so it needs a check
  // apart from the other lists.
  EXPECT_EQ(Encode(std::vector<bool>{true, false}), "[true,false]");
  EXPECT_EQ(Encode(RawMessage{}), "null");
}

// The defaulted comparison covers every member, so one added here with its JsonFields entry joins
// the round-trip checks. Give it a non-default value in FullRecord, or its loss would go
// unnoticed.
struct Everything {
  std::string text;
  bool flag = false;
  int64_t i64 = 0;
  int32_t i32 = 0;
  int i = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  double num = 0;
  std::vector<std::string> list;
  std::vector<int64_t> ints;
  std::vector<bool> bits;
  std::vector<Inner> records;
  std::vector<std::vector<std::string>> nested;
  std::optional<Inner> maybe;
  std::optional<bool> tri;
  std::optional<std::string> opt_text;
  std::optional<int64_t> opt_int;
  std::map<std::string, std::string> labels;
  std::map<std::string, Inner> by_name;
  Inner inner;
  base::Time at;
  std::optional<base::Time> seen;
  RawMessage attr;
  std::vector<RawMessage> attrs;
  bool operator==(const Everything&) const = default;
  static constexpr auto JsonFields() {
    using E = Everything;
    return std::tuple{F("text", &E::text),
                      F("flag", &E::flag),
                      F("i64", &E::i64),
                      F("i32", &E::i32),
                      F("i", &E::i),
                      F("u32", &E::u32),
                      F("u64", &E::u64),
                      F("num", &E::num),
                      F("list", &E::list),
                      F("ints", &E::ints),
                      F("bits", &E::bits),
                      F("records", &E::records),
                      F("nested", &E::nested),
                      F("maybe", &E::maybe),
                      F("tri", &E::tri),
                      F("opt_text", &E::opt_text),
                      F("opt_int", &E::opt_int),
                      F("labels", &E::labels),
                      F("by_name", &E::by_name),
                      F("inner", &E::inner),
                      F("at", &E::at),
                      F("seen", &E::seen, kOmitEmpty),
                      F("attr", &E::attr),
                      F("attrs", &E::attrs)};
  }
};

Everything FullRecord() {
  Everything e;
  // Mixes HTML-sensitive signs, quotes, a newline and U+2028, which the writer escapes, with a
  // two-byte and a four-byte character, which it passes through as UTF-8.
  e.text = "h\u00e9llo <\"world\">\n\U0001F600\u2028";
  e.flag = true;
  e.i64 = std::numeric_limits<int64_t>::min();
  e.i32 = std::numeric_limits<int32_t>::max();
  e.i = -7;
  e.u32 = std::numeric_limits<uint32_t>::max();
  e.u64 = std::numeric_limits<uint64_t>::max();
  e.num = 123456789.125;
  e.list = {"a", "", "c"};
  e.ints = {std::numeric_limits<int64_t>::max(), 0, -1};
  e.bits = {true, false, true};
  e.records = {Inner{"x", 1}, Inner{"y", 0}};
  e.nested = {{"p"}, {}};
  e.maybe = Inner{"m", 2};
  e.tri = false;
  e.opt_text = "";
  e.labels = {{"zone", "lan"}, {"app", "dns"}};
  e.by_name = {{"b", Inner{"B", 0}}, {"a", Inner{"A", 9}}};
  e.inner = Inner{"in", 0};
  // In takes an offset in seconds: the instant is 06:03:01.5 UTC, and 3600 moves the written clock
  // to 07:03:01.5+01:00.
  e.at = base::Time::FromUnix(1765778581, 500'000'000).In(3600);
  e.seen = base::Time::FromUnix(0);
  // This text has to be compact already. Decoding rebuilds raw JSON in canonical form, so a stray
  // space here would make the decoded record differ from this one.
  e.attr = RawMessage{R"({"k":[1,2.5,"s",null,true,{}],"e":[]})"};
  e.attrs = {RawMessage{"1"}, RawMessage{}};
  return e;
}

constexpr std::string_view kFullRecordJson =
    R"({"text":"h\u00e9llo \u003c\"world\"\u003e\n\U0001F600\u2028",)"
    R"("flag":true,"i64":-9223372036854775808,"i32":2147483647,"i":-7,"u32":4294967295,)"
    R"("u64":18446744073709551615,"num":123456789.125,"list":["a","","c"],)"
    R"("ints":[9223372036854775807,0,-1],"bits":[true,false,true],)"
    R"("records":[{"name":"x","count":1},{"name":"y"}],"nested":[["p"],[]],)"
    R"("maybe":{"name":"m","count":2},"tri":false,"opt_text":"","opt_int":null,)"
    R"("labels":{"app":"dns","zone":"lan"},"by_name":{"a":{"name":"A","count":9},)"
    R"("b":{"name":"B"}},"inner":{"name":"in"},"at":"2025-12-15T07:03:01.5+01:00",)"
    R"("seen":"1970-01-01T00:00:00Z","attr":{"k":[1,2.5,"s",null,true,{}],"e":[]},)"
    R"("attrs":[1,null]})";

std::string FullRecordJson() {
  // The raw literal above spells two non-ASCII characters as escapes for legibility.
  std::string s(kFullRecordJson);
  // The doubled backslash searches for the six characters as spelled in the literal. If the
  // literal loses them, find gives npos and replace throws std::out_of_range.
  s.replace(s.find("\\u00e9"), 6, "\u00e9");
  s.replace(s.find("\\U0001F600"), 10, "\U0001F600");
  return s;
}

// Runs value to text to value to text in both layouts. Comparing the texts as well covers
// differences that equality might not see.
TEST(CodecRoundTrip, EveryTypeByteForByte) {
  const Everything e = FullRecord();
  const std::string text = Encode(e);
  EXPECT_EQ(text, FullRecordJson());
  auto back = Decode<Everything>(text, Mode::kStrict);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_TRUE(*back == e);
  EXPECT_EQ(Encode(*back), text);

  const std::string indented = Encode(e, Format::kIndent);
  auto back2 = Decode<Everything>(indented, Mode::kStrict);
  ASSERT_TRUE(back2.has_value()) << back2.error().Text();
  EXPECT_TRUE(*back2 == e);
  EXPECT_EQ(Encode(*back2, Format::kIndent), indented);
}

TEST(CodecRoundTrip, EmptyRecord) {
  const std::string text = Encode(Everything{});
  EXPECT_EQ(text,
            R"({"text":"","flag":false,"i64":0,"i32":0,"i":0,"u32":0,"u64":0,"num":0,)"
            R"("list":[],"ints":[],"bits":[],"records":[],"nested":[],"maybe":null,"tri":null,)"
            R"("opt_text":null,"opt_int":null,"labels":{},"by_name":{},"inner":{"name":""},)"
            R"("at":"0001-01-01T00:00:00Z","attr":null,"attrs":[]})");
  auto back = Decode<Everything>(text, Mode::kStrict);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_TRUE(*back == Everything{});
}

TEST(CodecEquality, OneFieldDiffers) {
  const Everything a = FullRecord();
  Everything b = FullRecord();
  EXPECT_TRUE(a == b);
  b.records[1].count = 1;
  EXPECT_FALSE(a == b);
  b = FullRecord();
  b.tri = std::nullopt;
  EXPECT_FALSE(a == b);
}

TEST(CodecRawMessage, DecodesToCanonicalCompactText) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"spaces dropped, order kept", R"( { "b" : 1 , "a" : [ ] } )", R"({"b":1,"a":[]})"},
      {"numbers canonical", "[1.0, 1e2, -0, 2.50, 1E-7]", "[1,100,0,2.5,1e-7]"},
      {"strings re-escaped", R"("\u0041<\/")", R"("A\u003c/")"},
      {"null is absent", "null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode<RawMessage>(c.in, Mode::kStrict);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->text, c.want);
  }
}

TEST(CodecTime, ReadsOffsetsAndRefusesBadText) {
  struct At {
    base::Time at;
    bool operator==(const At&) const = default;
    static constexpr auto JsonFields() { return std::tuple{F("at", &At::at)}; }
  };
  auto r = Decode<At>(R"({"at":"2026-12-15T06:03:01.123456789-02:30"})", Mode::kStrict);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // -(2 * 3600 + 30 * 60) = -9000. The offset is kept with the instant, so encoding gives the
  // input text back and does not shift it to UTC.
  EXPECT_EQ(r->at.OffsetSeconds(), -9000);
  EXPECT_EQ(Encode(*r), R"({"at":"2026-12-15T06:03:01.123456789-02:30"})");

  auto bad = Decode<At>(R"({"at":"yesterday"})", Mode::kStrict);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with(
      R"(json: cannot unmarshal string into field "at" of type time: parsing time "yesterday")"))
      << bad.error().Text();
  auto num = Decode<At>(R"({"at":5})", Mode::kStrict);
  ASSERT_FALSE(num.has_value());
  EXPECT_EQ(num.error().Text(), R"(json: cannot unmarshal number into field "at" of type time)");
}

TEST(CodecSharedText, WritesAPlainStringAndSharesCopies) {
  struct Texts {
    base::SharedText a;
    base::SharedText b;
    bool operator==(const Texts&) const = default;
    static constexpr auto JsonFields() {
      return std::tuple{F("a", &Texts::a), F("b", &Texts::b, kOmitEmpty)};
    }
  };
  Texts texts{std::string("line\n<1>"), {}};
  EXPECT_EQ(Encode(texts), R"({"a":"line\n\u003c1\u003e"})");
  texts.b = texts.a;
  // Equal data pointers prove that the copy shares the buffer; comparing the strings would pass
  // for a deep copy too.
  EXPECT_EQ(texts.b.str().data(), texts.a.str().data());
  EXPECT_EQ(Encode(texts), R"({"a":"line\n\u003c1\u003e","b":"line\n\u003c1\u003e"})");

  auto back = Decode<Texts>(Encode(texts), Mode::kStrict);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, texts);
  EXPECT_EQ(back->a, "line\n<1>");
  auto bad = Decode<Texts>(R"({"a":1})", Mode::kStrict);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), R"(json: cannot unmarshal number into field "a" of type string)");
}

TEST(CodecThreads, EncodeAndDecodeConcurrently) {
  const Everything e = FullRecord();
  const std::string want = FullRecordJson();
  // One counter for each thread, so no lock is needed. A std::vector<bool> would not do, as
  // neighbouring flags can share a byte.
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < failures.size(); ++t) {
    // t is copied because the loop changes it while the thread runs. The rest is captured by
    // reference, so the joins below must come before these locals go away and before the counters
    // are read.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = Encode(e, i % 2 == 0 ? Format::kCompact : Format::kIndent);
        auto back = Decode<Everything>(text, Mode::kStrict);
        if (!back.has_value() || !(*back == e) || (i % 2 == 0 && text != want)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(failures.size(), 0));
}

}  // namespace
}  // namespace corvane::json
