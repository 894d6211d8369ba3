// Streaming JSON writer: the one place that decides how every JSON text of the system
// looks (escaping, number forms, compact and indented layout). It does not check that
// the calls form a well-nested document; codec.h drives it from field lists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/spliced_text.h"

namespace corvane::json {

enum class Format {
  kCompact,  // no white space at all
  kIndent,   // two spaces per level, `"key": value`, one member per line, {} and [] kept
             // on one line when empty, no trailing newline
};

// Texts written as another: a String given exactly one of `texts` (the same bytes in memory,
// not equal ones) writes `with` instead. Masks fields of a record written from its fields (its
// secrets) without a masked copy of the whole record. Keeps views only: the texts and `with`
// must outlive the writing.
class TextMask {
 public:
  TextMask(std::vector<std::string_view> texts, std::string_view with);
  [[nodiscard]] bool Masks(std::string_view text) const;
  [[nodiscard]] std::string_view with() const { return with_; }

 private:
  std::vector<std::string_view> texts_;  // by address
  std::string_view with_;
};

// Text forms:
// - Strings: '"' '\' escaped; \b \f \n \r \t, other control characters as \u00xx
//   (lower-case hex); '<' '>' '&' as \u003c \u003e \u0026; U+2028 U+2029 as \u2028
//   \u2029; every byte that is not part of valid UTF-8 as \ufffd; all else verbatim.
// - Integers: exact decimal of the int64 or uint64.
// - Doubles: the shortest text that reads back to the same double; plain decimal
//   without ".0" when 1e-6 <= |v| < 1e21 (or v is zero, "-0.0" for negative zero),
//   otherwise exponent form with "e-7" / "e+21" (a negative exponent loses its leading
//   zero). NaN and infinities cannot be written as JSON: they are written as 0.
//
// Not thread-safe; use one Writer per text. A Writer writes into a scratch buffer kept
// per thread between Writers, so building a text reallocates rarely; Take copies it out.
class Writer {
 public:
  explicit Writer(Format format = Format::kCompact);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  void BeginObject();
  void EndObject();
  // The next value written is this member's value.
  void Key(std::string_view key);
  void BeginArray();
  void EndArray();

  void String(std::string_view value);
  // From here on, String writes the texts `mask` masks as its replacement (SharedString and
  // Raw are left as they are); null ends it. The mask must outlive its use.
  void Mask(const TextMask* mask) { mask_ = mask; }
  // The same bytes as String(*text) (an empty string when text is null), for a text that
  // records share by buffer: when this buffer is the one the previous SharedString call
  // wrote, its escaped form is copied from there rather than escaped again. Holds `text`
  // until Take or the end of the writer.
  void SharedString(std::shared_ptr<const std::string> text);
  // The same for a shared text, which may be made from parts: such a text is escaped part
  // by part and never made whole.
  void SharedString(const base::SharedText& text);
  void Int(int64_t value);
  void Uint(uint64_t value);
  void Double(double value);
  void Bool(bool value);
  void Null();
  // One whole value given as compact JSON text (as a compact Writer produces it); written
  // verbatim in compact form, re-laid out in indented form. Not validated.
  void Raw(std::string_view compact_json);
  // The same as Raw(*compact_json), for a large text kept elsewhere: in compact form it is
  // not copied in but left where it lies, a piece of its own of what TakePieces gives
  // (Take copies it in). Holds the text until then.
  void SharedRaw(std::shared_ptr<const std::string> compact_json);

  // From here on, in compact form, SharedString writes a text of 64 KiB or more as a quoted
  // piece of its own (Piece::Quoted), which holds the text itself and is escaped only as it
  // is written out: a text that holds one long text, or holds it twice (a plan's dnsmasq
  // text), then holds no escaped copy of it when taken with TakePieces (Take escapes it in
  // at each place). Its escaped size is counted once per text.
  void ShareLongStrings() { share_long_strings_ = true; }
  // Whether TakePieces would give more than one piece.
  [[nodiscard]] bool HasPieces() const { return !splices_.empty(); }

  // Room for about `bytes` more, asked for before a long run of known size (kept texts):
  // one allocation rather than the copies of every doubling on the way.
  void Expect(size_t bytes);

  [[nodiscard]] Format format() const { return format_; }
  // The text written so far; the writer starts afresh. A text of 4 KiB or more comes
  // with spare capacity for Document::kPadding, so that parsing it needs no copy.
  [[nodiscard]] std::string Take();
  // The text written so far as pieces that follow one another: the texts SharedRaw left
  // where they lie, the long strings to be escaped as they are written, and what was
  // written around them. The writer starts afresh.
  [[nodiscard]] std::vector<Piece> TakePieces();

 private:
  char* Reserve(size_t n);  // room for n more bytes; returns where they go
  void Grow(size_t n);
  void GrowTo(size_t size);
  void Reset();
  void Put(char c);
  void Put(std::string_view s);
  void PutQuoted(std::string_view s);
  void PutEscaped(std::string_view s);  // without quotes, in chunks
  void PutQuotedParts(const base::SharedText& text);
  void BeforeValue();
  void NewLine();

  std::string buf_;  // its size is the room in use; bytes [0, len_) are written
  size_t len_ = 0;
  Format format_;
  int depth_ = 0;
  bool need_comma_ = false;  // the current container already has a member or element
  bool after_key_ = false;   // a key was written, its value comes next
  const TextMask* mask_ = nullptr;
  // The text of the last SharedString call and where its quoted form lies in buf_.
  base::SharedText shared_;
  size_t shared_at_ = 0;
  size_t shared_len_ = 0;
  // Under ShareLongStrings: the piece of the last long SharedString.
  bool share_long_strings_ = false;
  std::optional<Piece> long_piece_;
  // The pieces left out of buf_, each with where in buf_ it goes.
  std::vector<std::pair<size_t, Piece>> splices_;
};

// Appends `value` quoted and escaped as Writer::String does.
void AppendQuoted(std::string& out, std::string_view value);
// Appends the number text as Writer::Double does.
void AppendDouble(std::string& out, double value);

}  // namespace corvane::json
