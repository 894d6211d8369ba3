// The numbered chunks of one session's output, bounded in bytes, oldest dropped first.
// Not locked: the session's lock guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "host/terminal/terminal.h"

namespace corvane::terminal::detail {

class OutputBuffer {
 public:
  explicit OutputBuffer(size_t max_bytes = kMaxBufferedBytes) : max_bytes_(max_bytes) {}

  // Appends `data` as the next chunk (nothing for empty data), then drops the oldest
  // chunks while more than the bound is buffered.
  void Append(std::string_view stream, std::string_view data, base::Time at);
  // Copies of the chunks numbered above `after`, oldest first.
  [[nodiscard]] std::vector<OutputChunk> Since(int64_t after) const;
  // The number of the last chunk ever appended; 0 before any.
  [[nodiscard]] int64_t LastSeq() const { return next_seq_ - 1; }
  [[nodiscard]] size_t Bytes() const { return bytes_; }
  [[nodiscard]] size_t Chunks() const { return chunks_.size(); }

 private:
  size_t max_bytes_;
  std::deque<OutputChunk> chunks_;
  int64_t next_seq_ = 1;
  size_t bytes_ = 0;
};

}  // namespace corvane::terminal::detail
