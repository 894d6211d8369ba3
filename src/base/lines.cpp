/*
 * Splits text into lines without copying each one out, either from a reader through a growing
 * buffer or straight from text in memory. LineScanner::Next searches the bytes it holds and calls
 * Fill when they have no line feed; Fill makes room, then reads once. Both splitters also give a
 * last line that lacks its line feed. After an error, later calls return it again.
 */
#include "base/lines.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace corvane::base {

const Error kLineTooLong("line too long");

namespace {

Error TooLong(size_t max_line) {
  return Error::Wrapping(Sprintf("line longer than %d bytes", max_line), {kLineTooLong});
}

}  // namespace

std::expected<size_t, Error> TextReader::Read(char* data, size_t size) {
  const size_t n = std::min(size, text_.size());
  if (n > 0) std::memcpy(data, text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

// At least one byte of room: doubling 0 gives 0, and a read into no room would look like the end
// of input.
LineScanner::LineScanner(ByteReader& reader, size_t initial, size_t max_line)
    : reader_(reader),
      max_line_(max_line),
      buffer_(std::make_unique_for_overwrite<char[]>(std::max<size_t>(initial, 1))),
      capacity_(std::max<size_t>(initial, 1)) {}

LineScanner::~LineScanner() = default;

std::expected<bool, Error> LineScanner::Fill() {
  if (end_ == capacity_) {
    if (start_ > 0) {
      // Overwrites the bytes that earlier returned lines view; scanned_ counts from start_, so it
      // stays right.
      std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    } else {
      // Here the held bytes are one partial line of at most max_line_ bytes.
      const size_t grown = std::min(capacity_ * 2, max_line_ + 1);
      // The one byte past the limit is for the line feed: with limit 10, room 8 grows to 11, not
      // 16.
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      std::memcpy(bigger.get(), buffer_.get(), end_);
      buffer_ = std::move(bigger);
      capacity_ = grown;
    }
  }
  auto n = reader_.Read(buffer_.get() + end_, capacity_ - end_);
  if (!n) return std::unexpected(n.error());
  end_ += *n;
  return *n > 0;
}

std::expected<std::optional<std::string_view>, Error> LineScanner::Next() {
  if (error_) return std::unexpected(*error_);
  while (true) {
    const char* begin = buffer_.get() + start_;
    const void* lf = std::memchr(begin + scanned_, '\n', end_ - start_ - scanned_);
    const size_t length =
        lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - begin) : end_ - start_;
    // Checked before a carriage return is dropped, so that byte counts towards the limit.
    if (length > max_line_) {
      error_ = TooLong(max_line_);
      return std::unexpected(*error_);
    }
    if (lf != nullptr || (eof_ && length > 0)) {
      std::string_view line(begin, length);
      start_ += lf != nullptr ? length + 1 : length;
      scanned_ = 0;
      if (line.ends_with('\r')) line.remove_suffix(1);
      return line;
    }
    if (eof_) return std::nullopt;
    scanned_ = length;
    auto more = Fill();
    if (!more) {
      error_ = more.error();
      return std::unexpected(*error_);
    }
    // The next pass gives any bytes still held as the last line.
    if (!*more) eof_ = true;
  }
}

std::expected<std::optional<std::string_view>, Error> TextLines::Next() {
  if (failed_) return std::unexpected(TooLong(max_line_));
  if (rest_.empty()) return std::nullopt;
  const size_t lf = rest_.find('\n');
  const size_t length = lf == std::string_view::npos ? rest_.size() : lf;
  if (length > max_line_) {
    failed_ = true;
    return std::unexpected(TooLong(max_line_));
  }
  std::string_view line = rest_.substr(0, length);
  // Skips the line feed too, so "a\n" gives one line and no empty one after it.
  rest_.remove_prefix(lf == std::string_view::npos ? length : length + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace corvane::base
