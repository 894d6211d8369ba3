// Reading bytes front to back and splitting them into lines with a bounded buffer, for
// the readers of log files that daemons append to. No locale, no allocation per line.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

// Wrapped by LineScanner's error for a line over its limit ("line too long").
extern const Error kLineTooLong;

// A source of bytes read once, front to back. Not thread-safe.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Fills up to `size` bytes of `data`; 0 at the end of the source.
  [[nodiscard]] virtual std::expected<size_t, Error> Read(char* data, size_t size) = 0;
};

// The bytes of a text, which must outlive the reader.
class TextReader final : public ByteReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}
  [[nodiscard]] std::expected<size_t, Error> Read(char* data, size_t size) override;

 private:
  std::string_view text_;
};

// Splits a reader's bytes at line feeds. A carriage return right before the line feed is
// dropped, and a last line without a line feed counts. The buffer starts at `initial`
// bytes and grows only as far as one line of `max_line` bytes (without its line feed)
// needs; a longer line ends the scan with "line longer than %d bytes", wrapping
// kLineTooLong.
//   LineScanner lines(reader, 64 << 10, 2 << 20);
//   while (true) { auto line = lines.Next(); if (!line) ...; if (!*line) break; ... }
class LineScanner {
 public:
  LineScanner(ByteReader& reader, size_t initial, size_t max_line);
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;
  ~LineScanner();

  // The next line, valid until the next call; nothing at the end; the reader's error or
  // the line-length error, after which every call gives the same error.
  [[nodiscard]] std::expected<std::optional<std::string_view>, Error> Next();

 private:
  // Reads more bytes behind those held, moving or growing the buffer first when it is
  // full; false at the end of the reader.
  [[nodiscard]] std::expected<bool, Error> Fill();

  ByteReader& reader_;
  size_t max_line_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_;
  size_t start_ = 0;    // first byte of the next line
  size_t end_ = 0;      // end of the bytes held
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool eof_ = false;
  std::optional<Error> error_;
};

// The lines of a text held in memory, as views of it: split as LineScanner splits a
// reader's bytes, with its error for a line over `max_line`, and nothing copied. The text
// must outlive the lines.
class TextLines {
 public:
  TextLines(std::string_view text, size_t max_line) : rest_(text), max_line_(max_line) {}

  // The next line; nothing at the end; the line-length error, then the same every call.
  [[nodiscard]] std::expected<std::optional<std::string_view>, Error> Next();

 private:
  std::string_view rest_;
  size_t max_line_;
  bool failed_ = false;
};

}  // namespace corvane::base
