// The pieces of a JSON text that is held in parts (Writer::TakePieces): texts that go out as
// they are, and long texts that go out written as JSON strings, escaped only as they are
// written, so that the escaped copy of a text of megabytes is never held whole.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/shared_text.h"

namespace corvane::json {

// One piece: a text as it is, or a text written as a JSON string (quoted and escaped as
// Writer::String writes it). Copies share the text; it is never changed.
class Piece {
 public:
  // The text as it is (an empty piece when null). Implicit, so that a text kept elsewhere
  // stands where a piece is expected.
  Piece(std::shared_ptr<const std::string> text);  // NOLINT(google-explicit-constructor)
  // `text` written as a JSON string. Its escaped size is counted now, in one pass that keeps
  // nothing; the escaping itself is done by whoever writes the piece out.
  [[nodiscard]] static Piece Quoted(std::shared_ptr<const std::string> text);
  // The same for a text that may be made from parts: it is counted, and later written,
  // part by part, and never made whole.
  [[nodiscard]] static Piece Quoted(base::SharedText text);

  [[nodiscard]] bool quoted() const { return quoted_; }
  // The text as given: the piece's bytes themselves when it is not quoted. A text made from
  // parts is made whole for this; shared() gives it as it is.
  [[nodiscard]] const std::string& text() const { return text_.str(); }
  [[nodiscard]] const base::SharedText& shared() const { return text_; }
  // The bytes the piece stands for.
  [[nodiscard]] size_t size() const { return size_; }
  // Appends the bytes the piece stands for.
  void AppendTo(std::string& out) const;

 private:
  Piece(base::SharedText text, size_t size, bool quoted);

  base::SharedText text_;
  size_t size_ = 0;
  bool quoted_ = false;
};

// The pieces joined into one text.
[[nodiscard]] std::string JoinPieces(std::span<const Piece> pieces);

// A quoted piece's bytes in parts, each escaped into one buffer the caller keeps for the
// whole piece: for a writer that sends each part before it asks for the next. The parts
// follow one another to exactly the bytes AppendQuoted gives for the text. Holds a view of
// the text, which must outlive it; a text made from parts is read part by part.
class QuotedParts {
 public:
  // The room a part is written into: parts come close to filling it.
  static constexpr size_t kBufferBytes = size_t{256} << 10;

  explicit QuotedParts(std::string_view text) : text_(text) {}
  explicit QuotedParts(const std::string& text) : text_(text) {}
  explicit QuotedParts(const base::SharedText& text);
  // Every byte has been given.
  [[nodiscard]] bool Done() const { return closed_; }
  // The next part, written into `buffer` (resized to kBufferBytes, its bytes replaced);
  // a view of it, valid while `buffer` is left alone. Empty once Done.
  [[nodiscard]] std::string_view Next(std::string& buffer);

 private:
  // The part being written (the whole text unless it is made from parts), and the source
  // of the parts after it.
  std::string_view text_;
  const base::TextSource* source_ = nullptr;
  size_t next_part_ = 0;
  std::string part_;  // a part the source made
  size_t from_ = 0;   // the first byte of text_ not yet written
  bool opened_ = false;
  bool closed_ = false;
};

}  // namespace corvane::json
