#include "base/json/spliced_text.h"

#include <algorithm>
#include <utility>

#include "base/json/detail/escape.h"
#include "base/json/writer.h"

namespace corvane::json {
namespace {

// A part ends once the room left could not take a chunk of this many bytes at worst: parts
// stay large (each is one write) while the chunks cut to fit stay long enough to be cheap.
constexpr size_t kMinChunkBytes = size_t{4} << 10;

}  // namespace

Piece::Piece(std::shared_ptr<const std::string> text)
    : text_(std::move(text)), size_(text_.size()) {}

Piece::Piece(base::SharedText text, size_t size, bool quoted)
    : text_(std::move(text)), size_(size), quoted_(quoted) {}

Piece Piece::Quoted(std::shared_ptr<const std::string> text) {
  return Quoted(base::SharedText(std::move(text)));
}

Piece Piece::Quoted(base::SharedText text) {
  size_t body = 0;
  text.ForEachPart([&](std::string_view part) { body += detail::EscapedBodySize(part); });
  return Piece(std::move(text), body + 2, true);
}

void Piece::AppendTo(std::string& out) const {
  if (!quoted_) {
    out += text();
    return;
  }
  if (text_.source() == nullptr) {
    AppendQuoted(out, text());
    return;
  }
  out.reserve(out.size() + size_);
  std::string buffer;
  for (QuotedParts parts(text_); !parts.Done();) out += parts.Next(buffer);
}

std::string JoinPieces(std::span<const Piece> pieces) {
  size_t total = 0;
  for (const Piece& piece : pieces) total += piece.size();
  std::string text;
  text.reserve(total);
  for (const Piece& piece : pieces) piece.AppendTo(text);
  return text;
}

QuotedParts::QuotedParts(const base::SharedText& text) : source_(text.source()) {
  if (source_ == nullptr) text_ = text.str();
}

std::string_view QuotedParts::Next(std::string& buffer) {
  if (closed_) return {};
  buffer.resize(kBufferBytes);
  char* const out = buffer.data();
  char* end = out;
  if (!opened_) {
    *end++ = '"';
    opened_ = true;
  }
  // Each chunk is cut to what its worst case, six bytes per byte, leaves room for; the
  // closing quote fits in the room kept for the copy's write-ahead.
  // A part ends where a line does, so a cut between parts cannot change the bytes either.
  auto next_part = [&] {
    while (from_ == text_.size() && source_ != nullptr && next_part_ < source_->parts()) {
      text_ = source_->Part(next_part_++, part_);
      from_ = 0;
    }
  };
  next_part();
  while (from_ < text_.size()) {
    const auto room = static_cast<size_t>(out + kBufferBytes - end);
    if (room < detail::EscapedBound(kMinChunkBytes)) break;
    const size_t most = std::min(detail::kChunkBytes, (room - detail::EscapedBound(0)) / 6);
    const size_t to = detail::ChunkEnd(text_, from_, most);
    end = detail::EscapeBodyTo(end, text_.substr(from_, to - from_));
    from_ = to;
    next_part();
  }
  if (from_ == text_.size()) {
    *end++ = '"';
    closed_ = true;
  }
  return {out, static_cast<size_t>(end - out)};
}

}  // namespace corvane::json
