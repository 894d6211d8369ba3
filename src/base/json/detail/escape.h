// The escaping of JSON strings, shared by the writer and by the pieces that are escaped as
// they are written out (spliced_text.h): one code for both, so that they give the same bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::json::detail {

// Room EscapeTo needs for a text of n bytes: six per byte at worst, the quotes, and the
// 16 bytes the copy of plain runs may write ahead.
constexpr size_t EscapedBound(size_t n) { return 6 * n + 2 + 16; }

// Texts longer than this are escaped in chunks, so that the room set aside for the worst
// case stays small: six times a text of many megabytes would be written (and its pages
// faulted) for nothing.
constexpr size_t kChunkBytes = size_t{64} << 10;

// Writes `value` escaped, without quotes, at dst (EscapedBound(value.size()) bytes of
// room); returns the end.
char* EscapeBodyTo(char* dst, std::string_view value);
// Writes `value` quoted and escaped at dst; returns the end.
char* EscapeTo(char* dst, std::string_view value);
// The bytes EscapeBodyTo writes for `value`, counted by the same code without writing them.
[[nodiscard]] size_t EscapedBodySize(std::string_view value);

// Where the chunk of `value` that starts at `from` ends: after at most `max` bytes (four or
// more), at a place where a cut cannot change the escaped bytes, so that the chunks escaped
// one by one give what the whole text gives.
[[nodiscard]] size_t ChunkEnd(std::string_view value, size_t from, size_t max);

}  // namespace corvane::json::detail
