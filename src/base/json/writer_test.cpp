#include "base/json/writer.h"
#include "base/json/quoted_test.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::json {
namespace {

using std::string_view_literals::operator""sv;

TEST(WriterString, EscapesEveryClass) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", "router-1", R"("router-1")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", "\x00\x01\x1f"sv, R"("\u0000\u0001\u001f")"},
      {"lower-case hex", "\x1b\x0b", R"("\u001b\u000b")"},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"html", "<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"slash kept", "a/b", R"("a/b")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"two-byte kept", "caf\u00e9", "\"caf\u00e9\""},
      {"three-byte kept", "\u20ac10", "\"\u20ac10\""},
      {"four-byte kept", "\U0001F600!", "\"\U0001F600!\""},
      {"valid replacement char kept", "\ufffd", "\"\ufffd\""},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"lone continuation", "\x80", R"("\ufffd")"},
      {"truncated three-byte", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"truncated four-byte at end", "x\xf0\x9f\x98", R"("x\ufffd\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid then valid", "\xff\u00e9", "\"\\ufffd\u00e9\""},
      {"special past a 16-byte block", "0123456789abcdef0<", R"("0123456789abcdef0\u003c")"},
      {"special at block end", "0123456789abcde\n0123456789abcdef",
       R"("0123456789abcde\n0123456789abcdef")"},
      {"long plain", "0123456789abcdef0123456789abcdef01",
       R"("0123456789abcdef0123456789abcdef01")"},
      {"non-ASCII inside a block", "0123456789\u00e9abcdef\u2028",
       "\"0123456789\u00e9abcdef\\u2028\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quoted(c.in), c.want);
  }
}

// Long texts are escaped in pieces; a piece boundary must never change the output, also
// where it falls inside a multi-byte sequence or next to invalid bytes.
TEST(WriterString, LongTextsEscapeAsTheirPartsDo) {
  const std::string_view tokens[] = {
      "a",    "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\n", "\"",
      "\x01", "\xff",     "\x80"};
  // The first piece ends at 64 KiB, in the middle of a four-byte sequence.
  std::string text(65534, 'a');
  text += tokens[3];
  std::string want = "\"" + text;
  uint32_t seed = 7;
  while (text.size() < 300000) {
    seed = seed * 1103515245 + 12345;
    // Mostly plain runs, so that tokens land at every offset of a piece.
    const std::string_view t = tokens[(seed >> 16) % 3 == 0 ? (seed >> 8) % 10 : 0];
    text += t;
    const std::string one = Quoted(t);
    want += one.substr(1, one.size() - 2);
  }
  want += "\"";
  EXPECT_EQ(Quoted(text), want);
  std::string appended = "x";
  AppendQuoted(appended, text);
  EXPECT_EQ(appended, "x" + want);
  // Inside a document the text keeps its neighbours.
  Writer w;
  w.BeginArray();
  w.String(text);
  w.String("b");
  w.EndArray();
  EXPECT_EQ(w.Take(), "[" + want + ",\"b\"]");
}

TEST(WriterString, KeysAreEscapedToo) {
  Writer w;
  w.BeginObject();
  w.Key("a<b\n");
  w.Int(1);
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"a\u003cb\n":1})");
}

TEST(WriterDouble, ShortestForms) {
  struct Case {
    const char* name;
    double in;
    std::string_view want;
  };
  const Case cases[] = {
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0.0"},
      {"one", 1.0, "1"},
      {"minus half", -0.5, "-0.5"},
      {"tenth", 0.1, "0.1"},
      {"sum", 0.1 + 0.2, "0.30000000000000004"},
      {"1e20", 1e20, "100000000000000000000"},
      {"1e21", 1e21, "1e+21"},
      {"1e100", 1e100, "1e+100"},
      {"1e-6", 1e-6, "0.000001"},
      {"1e-7", 1e-7, "1e-7"},
      {"-1e-7", -1e-7, "-1e-7"},
      {"1.5e-10", 1.5e-10, "1.5e-10"},
      {"123456789.125", 123456789.125, "123456789.125"},
      {"2^53", 9007199254740992.0, "9007199254740992"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"max", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"lowest", std::numeric_limits<double>::lowest(), "-1.7976931348623157e+308"},
      {"NaN written as 0", std::nan(""), "0"},
      {"infinity written as 0", std::numeric_limits<double>::infinity(), "0"},
      {"minus infinity written as 0", -std::numeric_limits<double>::infinity(), "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    w.Double(c.in);
    EXPECT_EQ(w.Take(), c.want);
  }
}

TEST(WriterInteger, ExactAtTheLimits) {
  Writer w;
  w.BeginArray();
  w.Int(std::numeric_limits<int64_t>::min());
  w.Int(std::numeric_limits<int64_t>::max());
  w.Int(0);
  w.Int(-1);
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.EndArray();
  EXPECT_EQ(w.Take(), "[-9223372036854775808,9223372036854775807,0,-1,18446744073709551615]");
}

void WriteNested(Writer& w) {
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("b");
  w.BeginArray();
  w.EndArray();
  w.Key("c");
  w.BeginObject();
  w.EndObject();
  w.Key("d");
  w.BeginArray();
  w.Bool(true);
  w.BeginObject();
  w.Key("e");
  w.Null();
  w.EndObject();
  w.BeginArray();
  w.String("x");
  w.EndArray();
  w.EndArray();
  w.EndObject();
}

TEST(WriterLayout, CompactAndIndented) {
  Writer compact;
  WriteNested(compact);
  EXPECT_EQ(compact.Take(), R"({"a":1,"b":[],"c":{},"d":[true,{"e":null},["x"]]})");

  Writer indented(Format::kIndent);
  WriteNested(indented);
  EXPECT_EQ(indented.Take(), R"({
  "a": 1,
  "b": [],
  "c": {},
  "d": [
    true,
    {
      "e": null
    },
    [
      "x"
    ]
  ]
})");
}

TEST(WriterLayout, EmptyContainersAtTop) {
  for (Format f : {Format::kCompact, Format::kIndent}) {
    Writer w(f);
    w.BeginObject();
    w.EndObject();
    EXPECT_EQ(w.Take(), "{}");
    w.BeginArray();
    w.EndArray();
    EXPECT_EQ(w.Take(), "[]");
  }
}

TEST(WriterLayout, TakeStartsAfresh) {
  Writer w;
  w.Int(5);
  EXPECT_EQ(w.Take(), "5");
  w.String("x");
  EXPECT_EQ(w.Take(), R"("x")");
}

// A text of tens of megabytes grows the room past the size the thread keeps, where it
// grows four-fold; the rooms left behind serve the next writers, which start afresh.
TEST(WriterLayout, LargeTextsSurviveEveryGrowth) {
  std::string piece(1000, 'a');
  piece += "\n\"";
  std::string want = "[";
  Writer w;
  w.BeginArray();
  for (int i = 0; i < 40'000; ++i) {
    piece[i % 1000] = static_cast<char>('a' + i % 26);
    w.String(piece);
    if (i > 0) want += ',';
    want += Quoted(piece);
  }
  w.EndArray();
  want += ']';
  ASSERT_GT(want.size(), size_t{32} << 20);
  EXPECT_EQ(w.Take(), want);
  Writer next;
  next.Int(1);
  EXPECT_EQ(next.Take(), "1");
}

// A shared buffer written again is copied from its first escaped form: the bytes must be
// those String writes, across a growth of the room in between, in both layouts, after a
// different text and after Take.
TEST(WriterSharedString, WritesWhatStringWrites) {
  std::string big(3'000'000, 'a');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = i % 2 == 0 ? '\n' : '<';
  big += "\xe2\x80\xa8\xff";
  const auto shared = std::make_shared<const std::string>(big);
  const auto other = std::make_shared<const std::string>("x\ty");
  for (const Format format : {Format::kCompact, Format::kIndent}) {
    SCOPED_TRACE(format == Format::kCompact ? "compact" : "indent");
    const auto write = [&](auto&& text) {
      Writer w(format);
      w.BeginObject();
      w.Key("a");
      text(w, shared);
      w.Key("b");
      w.BeginArray();
      text(w, shared);
      text(w, other);
      text(w, nullptr);
      text(w, shared);
      w.EndArray();
      w.EndObject();
      return w.Take();
    };
    const std::string want = write([](Writer& w, const std::shared_ptr<const std::string>& t) {
      w.String(t ? std::string_view(*t) : std::string_view());
    });
    EXPECT_EQ(write([](Writer& w, std::shared_ptr<const std::string> t) {
                w.SharedString(std::move(t));
              }),
              want);
    Writer w(format);
    w.BeginArray();
    w.String("x");
    w.SharedString(other);
    w.EndArray();
    (void)w.Take();
    w.SharedString(other);
    EXPECT_EQ(w.Take(), Quoted(*other)) << "a taken text is not copied from";
  }
}

// A mask replaces the texts it was given by address, not by value: an equal text elsewhere,
// a part of a masked one and a key stay; what the mask is given escapes as any text; the
// writer takes it off with null.
TEST(WriterMask, ReplacesTheTextsItHoldsOnly) {
  const std::string secret = "s3cret";
  const std::string same = "s3cret";
  const std::string empty;
  const std::string long_secret(5000, 'k');
  const TextMask mask({secret, empty, long_secret}, "[x<]");
  Writer w;
  w.Mask(&mask);
  w.BeginObject();
  w.Key(secret);
  w.BeginArray();
  w.String(secret);
  w.String(same);
  w.String(std::string_view(secret).substr(0, 3));
  w.String(empty);
  w.String(long_secret);
  w.String("plain");
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"s3cret":["[x\u003c]","s3cret","s3c","[x\u003c]","[x\u003c]","plain"]})");
  w.Mask(nullptr);
  w.String(secret);
  EXPECT_EQ(w.Take(), R"("s3cret")");
}

// Under ShareLongStrings a long shared text, and each repeat of it, becomes a quoted piece
// of the text itself; the pieces, and Take, give the bytes String writes, a short text and
// an indented writer's stay inline, and another long text between two repeats gets a piece
// of its own.
TEST(WriterShareLongStrings, LongTextsArePiecesOfTheirOwn) {
  std::string text(size_t{200} << 10, 'a');
  for (size_t i = 0; i < text.size(); i += 97) text[i] = i % 2 == 0 ? '\n' : '"';
  const auto big = std::make_shared<const std::string>(text + "\xff");
  const auto second = std::make_shared<const std::string>(std::string(size_t{64} << 10, 'b'));
  const auto small = std::make_shared<const std::string>("x\ty");
  const std::vector<std::shared_ptr<const std::string>> order = {big, small,   big, second,
                                                                 big, nullptr, big};
  const auto write = [&](Writer& w, bool shared) {
    w.BeginObject();
    w.Key("a");
    w.BeginArray();
    for (const auto& t : order) {
      if (shared) {
        w.SharedString(t);
      } else {
        w.String(t ? std::string_view(*t) : std::string_view());
      }
    }
    w.EndArray();
    w.EndObject();
  };
  Writer plain;
  write(plain, false);
  const std::string want = plain.Take();

  for (int round = 0; round < 2; ++round) {  // the second after the writer started afresh
    Writer w;
    w.ShareLongStrings();
    write(w, true);
    ASSERT_TRUE(w.HasPieces());
    const std::vector<Piece> pieces = w.TakePieces();
    EXPECT_EQ(JoinPieces(pieces), want);
    // big, big, second, big, big: quoted pieces of the texts themselves, no escaped copies.
    std::vector<const std::string*> long_texts;
    for (const Piece& piece : pieces) {
      if (piece.quoted()) long_texts.push_back(&piece.text());
    }
    EXPECT_EQ(long_texts, (std::vector<const std::string*>{big.get(), big.get(), second.get(),
                                                           big.get(), big.get()}));
    EXPECT_FALSE(w.HasPieces());
  }
  Writer taken;
  taken.ShareLongStrings();
  write(taken, true);
  EXPECT_EQ(taken.Take(), want);

  Writer indented(Format::kIndent);
  indented.ShareLongStrings();
  write(indented, true);
  EXPECT_FALSE(indented.HasPieces());
  Writer indented_plain(Format::kIndent);
  write(indented_plain, false);
  EXPECT_EQ(indented.Take(), indented_plain.Take());
}

TEST(WriterRaw, VerbatimWhenCompactRelaidWhenIndented) {
  const std::string_view raw = R"({"x":[1,2],"y":{},"z":[],"s":"a,b:{c}\"[ "})";
  Writer compact;
  compact.BeginObject();
  compact.Key("attr");
  compact.Raw(raw);
  compact.Key("n");
  compact.Raw("7");
  compact.EndObject();
  EXPECT_EQ(compact.Take(), R"({"attr":{"x":[1,2],"y":{},"z":[],"s":"a,b:{c}\"[ "},"n":7})");

  Writer indented(Format::kIndent);
  indented.BeginObject();
  indented.Key("attr");
  indented.Raw(raw);
  indented.Key("n");
  indented.Raw("7");
  indented.Key("none");
  indented.Raw("");
  indented.EndObject();
  EXPECT_EQ(indented.Take(), R"({
  "attr": {
    "x": [
      1,
      2
    ],
    "y": {},
    "z": [],
    "s": "a,b:{c}\"[ "
  },
  "n": 7,
  "none": null
})");
}

// A large shared text is left where it lies: the pieces follow one another to the text Take
// gives for the same writes, with the shared text itself among them; a small one, an
// indented writer's and a missing one are written as Raw writes them.
TEST(WriterSharedRaw, PiecesMakeTheTextTakeGives) {
  const auto big =
      std::make_shared<const std::string>("[\"" + std::string(size_t{70} << 10, 'x') + "\"]");
  const auto small = std::make_shared<const std::string>(R"({"a":1})");
  struct Case {
    const char* name;
    Format format;
    std::function<void(Writer&)> write;
    size_t shared;  // how many pieces are `big` itself
  };
  const std::vector<Case> cases = {
      {"inside an object", Format::kCompact,
       [&](Writer& w) {
         w.BeginObject();
         w.Key("before");
         w.Int(1);
         w.Key("big");
         w.SharedRaw(big);
         w.Key("after");
         w.SharedRaw(small);
         w.EndObject();
       },
       1},
      {"alone", Format::kCompact, [&](Writer& w) { w.SharedRaw(big); }, 1},
      {"side by side", Format::kCompact,
       [&](Writer& w) {
         w.BeginArray();
         w.SharedRaw(big);
         w.SharedRaw(big);
         w.SharedRaw(nullptr);
         w.EndArray();
       },
       2},
      {"indented", Format::kIndent,
       [&](Writer& w) {
         w.BeginObject();
         w.Key("big");
         w.SharedRaw(big);
         w.EndObject();
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer taken(c.format);
    c.write(taken);
    const std::string text = taken.Take();
    Writer pieced(c.format);
    for (int round = 0; round < 2; ++round) {  // the second after the writer started afresh
      c.write(pieced);
      const std::vector<Piece> pieces = pieced.TakePieces();
      size_t shared = 0;
      for (const Piece& piece : pieces) {
        EXPECT_FALSE(piece.quoted());
        if (&piece.text() == big.get()) ++shared;
      }
      EXPECT_EQ(JoinPieces(pieces), text);
      EXPECT_EQ(shared, c.shared);
    }
  }
  Writer w;
  w.BeginArray();
  w.SharedRaw(small);
  w.SharedRaw(nullptr);
  w.EndArray();
  EXPECT_EQ(w.Take(), R"([{"a":1},null])");
}

}  // namespace
}  // namespace corvane::json
