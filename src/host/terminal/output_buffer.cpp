/*
 * Keeps session output as numbered chunks: appending trims from the front once the byte bound is
 * passed, while readers resume from the last number they saw.
 */
#include "host/terminal/detail/output_buffer.h"

#include <algorithm>

namespace corvane::terminal::detail {

void OutputBuffer::Append(std::string_view stream, std::string_view data, base::Time at) {
  if (data.empty()) return;
  chunks_.push_back(OutputChunk{.seq = next_seq_++, .at = at, .stream = std::string(stream),
                                .data = std::string(data)});
  bytes_ += data.size();
  // A chunk larger than the bound is dropped too, but its number stays used.
  while (bytes_ > max_bytes_ && !chunks_.empty()) {
    bytes_ -= chunks_.front().data.size();
    chunks_.pop_front();
  }
}

std::vector<OutputChunk> OutputBuffer::Since(int64_t after) const {
  // Chunks are kept in number order.
  auto first = std::ranges::upper_bound(chunks_, after, {}, &OutputChunk::seq);
  return {first, chunks_.end()};
}

}  // namespace corvane::terminal::detail
