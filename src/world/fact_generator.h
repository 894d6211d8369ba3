// Test support: facts and events built from arbitrary bytes, and the properties every
// normalised fact must have. Shared by the property test and the fuzz target; not part of
// the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "observability/logs/event.h"
#include "world/fact.h"

namespace corvane::world::testing {

// Reads values from a byte string; past its end every byte reads as 0.
class ByteSource {
 public:
  explicit ByteSource(std::span<const uint8_t> data) : data_(data) {}
  uint8_t Byte() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  uint64_t Word();
  // Texts made of pieces that matter here: multi-byte and invalid characters, white
  // space, secret assignments, number and boolean words, and long runs that reach the
  // 512-byte limit at any alignment.
  std::string Text();
  [[nodiscard]] bool done() const { return pos_ >= data_.size(); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

[[nodiscard]] Fact GenerateFact(ByteSource& in);
[[nodiscard]] logs::Event GenerateEvent(ByteSource& in);

// Checks, for a fact and an event built from `data` (and for `data` read as a fact's JSON
// when it is one): normalising twice equals normalising once byte for byte; a fact made
// from an event is already normalised; the JSON of a normalised fact decodes and encodes
// to the same bytes and the same hash. Empty when all hold, else what failed.
[[nodiscard]] std::string CheckFactProperties(std::span<const uint8_t> data);

}  // namespace corvane::world::testing
