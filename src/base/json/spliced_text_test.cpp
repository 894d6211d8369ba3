#include "base/json/spliced_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/quoted_test.h"
#include "base/json/writer.h"
#include "base/shared_text.h"
#include "testing/text_parts.h"

namespace corvane::json {
namespace {

// The bytes of `pieces` as a sender writes them: plain texts as they are, quoted ones part
// by part through one buffer. Checks the parts' bounds on the way.
std::string Sent(const std::vector<Piece>& pieces) {
  std::string out;
  std::string buffer;
  for (const Piece& piece : pieces) {
    if (!piece.quoted()) {
      out += piece.text();
      continue;
    }
    QuotedParts parts(piece.shared());
    const size_t before = out.size();
    while (!parts.Done()) {
      const std::string_view part = parts.Next(buffer);
      EXPECT_FALSE(part.empty());
      EXPECT_LE(part.size(), QuotedParts::kBufferBytes);
      out += part;
    }
    EXPECT_TRUE(parts.Next(buffer).empty());
    EXPECT_EQ(out.size() - before, piece.size());
  }
  return out;
}

// A long text escaped part by part gives the bytes of the text escaped whole, wherever the
// cuts between chunks and parts fall: each unit (a multi-byte sequence, a broken one, a
// byte to escape) is repeated after plain runs of every length up to `gap`, past 1 MiB, so
// that it meets every cut at every offset. The units are cut off from one another by the
// plain bytes, so the whole text's escaped form is that of its units in turn.
TEST(QuotedParts, JoinToTheTextEscapedWhole) {
  const struct {
    const char* name;
    std::string_view unit;
    size_t gap;
  } cases[] = {
      {"two-byte", "\xc3\xa9", 5},
      {"three-byte", "\xe2\x82\xac", 7},
      {"four-byte", "\xf0\x9f\x98\x80", 9},
      {"line separator", "\xe2\x80\xa8", 5},
      {"newline, as a dnsmasq text has", "\n", 40},
      {"quote and html", "\"<&>", 3},
      {"control", "\x01", 6},
      {"invalid byte", "\xff", 6},
      {"lone continuation", "\x80", 5},
      {"truncated three-byte", "\xe2\x82", 7},
      {"truncated four-byte", "\xf0\x9f\x98", 9},
      {"surrogate", "\xed\xa0\x80", 5},
      {"every kind at once", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\x80\n\xe2\x82", 11},
      {"plain only", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string unit = Quoted(c.unit);
    const std::string_view unit_body = std::string_view(unit).substr(1, unit.size() - 2);
    std::string text;
    std::string want = "\"";
    for (size_t run = 1; text.size() < (size_t{1} << 20) + 4096; run = run % c.gap + 1) {
      text.append(run, 'a');
      want.append(run, 'a');
      text += c.unit;
      want += unit_body;
    }
    want += '"';
    const auto shared = std::make_shared<const std::string>(text);
    const Piece piece = Piece::Quoted(shared);
    EXPECT_TRUE(piece.quoted());
    EXPECT_EQ(&piece.text(), shared.get());
    EXPECT_EQ(piece.size(), want.size());
    // Compared as truth values: a difference in megabytes of text would be printed whole.
    EXPECT_TRUE(Sent({piece}) == want) << "sent in parts";
    std::string appended;
    piece.AppendTo(appended);
    EXPECT_TRUE(appended == want) << "appended";
  }
}

// Parts come close to filling the buffer, and the quotes of a text too short for a part of
// its own, or empty, still come.
TEST(QuotedParts, PartsFillTheBuffer) {
  const std::string text(size_t{1} << 20, 'x');
  QuotedParts parts(text);
  std::string buffer;
  std::vector<size_t> sizes;
  while (!parts.Done()) sizes.push_back(parts.Next(buffer).size());
  ASSERT_GE(sizes.size(), 4U);
  for (size_t i = 0; i + 1 < sizes.size(); ++i) {
    EXPECT_GE(sizes[i], QuotedParts::kBufferBytes * 3 / 4) << i;
  }
  for (const std::string_view small : {std::string_view(), std::string_view("a\nb")}) {
    QuotedParts one(small);
    EXPECT_EQ(one.Next(buffer), Quoted(small));
    EXPECT_TRUE(one.Done());
  }
}

// What the writer gives in pieces, sent part by part, is the text a writer that shares
// nothing gives; so is what Take gives. Long strings are quoted pieces of the texts
// themselves, each counted once however often it stands; raw texts stay as they are.
TEST(WriterPieces, SentAsTheyComeMakeTheWholeText) {
  std::string dnsmasq;
  for (int i = 0; dnsmasq.size() < (size_t{3} << 20); ++i) {
    dnsmasq += "address=/ads" + std::to_string(i) + ".example.net/#\n";
    if (i % 1000 == 0) dnsmasq += "# caf\xc3\xa9 <&> \"\xff\"\n";
  }
  const auto text = std::make_shared<const std::string>(std::move(dnsmasq));
  const auto raw =
      std::make_shared<const std::string>("[\"" + std::string(size_t{70} << 10, 'r') + "\"]");
  const auto write = [&](Writer& w, bool shared) {
    w.BeginObject();
    w.Key("config");
    if (shared) {
      w.SharedString(text);
    } else {
      w.String(*text);
    }
    w.Key("raw");
    if (shared) {
      w.SharedRaw(raw);
    } else {
      w.Raw(*raw);
    }
    w.Key("instances");
    w.BeginArray();
    for (int i = 0; i < 2; ++i) {
      if (shared) {
        w.SharedString(text);
      } else {
        w.String(*text);
      }
    }
    w.EndArray();
    w.Key("small");
    w.String("a\tb");
    w.EndObject();
  };
  Writer plain;
  write(plain, false);
  const std::string want = plain.Take();

  Writer w;
  w.ShareLongStrings();
  write(w, true);
  const std::vector<Piece> pieces = w.TakePieces();
  EXPECT_TRUE(Sent(pieces) == want) << "sent in parts";
  EXPECT_TRUE(JoinPieces(pieces) == want) << "joined";
  size_t quoted = 0;
  size_t raw_pieces = 0;
  for (const Piece& piece : pieces) {
    if (piece.quoted()) {
      ++quoted;
      EXPECT_EQ(&piece.text(), text.get());
    } else if (&piece.text() == raw.get()) {
      ++raw_pieces;
    }
  }
  EXPECT_EQ(quoted, 3U);
  EXPECT_EQ(raw_pieces, 1U);

  Writer taken;
  taken.ShareLongStrings();
  write(taken, true);
  EXPECT_TRUE(taken.Take() == want) << "taken";
}

// A text made from parts goes out as the whole text does, in pieces, joined, taken and in
// either format, and written twice as twice; parts of every length, empty ones among them,
// and lines holding every kind of byte to escape, past a megabyte so that parts and buffers
// meet at every kind of place.
TEST(WriterPieces, ATextMadeFromPartsGoesOutAsTheWholeText) {
  const std::string_view kinds[] = {"caf\xc3\xa9", "\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x80\xa8",
                                    "\"<&>\"",     "\x01\t",                    "\xff\x80\xe2\x82"};
  std::vector<std::string> parts;
  std::string whole;
  for (size_t line = 0, part = 0; whole.size() < (size_t{1} << 20) + 4096; ++part) {
    std::string text;
    for (size_t n = 0; n < part % 13; ++n, ++line) {
      text += "address=/ads" + std::to_string(line) + ".example/";
      text += kinds[line % std::size(kinds)];
      text += std::string(line % 97, 'x') + "\n";
    }
    whole += text;
    parts.push_back(std::move(text));
  }
  const base::SharedText made = testing::MadeFromParts(std::move(parts));
  const std::string want = Quoted(whole);

  const Piece piece = Piece::Quoted(made);
  EXPECT_EQ(piece.size(), want.size());
  EXPECT_TRUE(Sent({piece}) == want) << "sent in parts";
  std::string appended;
  piece.AppendTo(appended);
  EXPECT_TRUE(appended == want) << "appended";

  const auto write = [&](Writer& w, bool as_made) {
    w.BeginArray();
    for (int i = 0; i < 2; ++i) {
      if (as_made) {
        w.SharedString(made);
      } else {
        w.String(whole);
      }
    }
    w.EndArray();
  };
  for (const Format format : {Format::kCompact, Format::kIndent}) {
    Writer plain(format);
    write(plain, false);
    const std::string expected = plain.Take();
    Writer w(format);
    write(w, true);
    EXPECT_TRUE(w.Take() == expected) << "format " << static_cast<int>(format);
  }
  Writer plain;
  write(plain, false);
  const std::string expected = plain.Take();
  Writer w;
  w.ShareLongStrings();
  write(w, true);
  const std::vector<Piece> pieces = w.TakePieces();
  EXPECT_TRUE(Sent(pieces) == expected) << "pieces";
  size_t quoted = 0;
  for (const Piece& p : pieces) {
    if (!p.quoted()) continue;
    ++quoted;
    EXPECT_EQ(p.shared().identity(), made.identity());
  }
  EXPECT_EQ(quoted, 2U);
}

}  // namespace
}  // namespace corvane::json
