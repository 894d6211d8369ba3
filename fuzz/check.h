// Shared pieces of the fuzz entry points: the failure report every property check ends in,
// and the reading of an input as text. Each entry point is an `LLVMFuzzerTestOneInput`
// that any coverage-guided engine can drive; replay_main.cpp drives it from files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace corvane::fuzz {

// Prints `property` and `detail` to stderr and aborts, which every engine records as a
// finding with its input.
[[noreturn]] void Fail(std::string_view property, std::string_view detail = {});

// Fails with `property` unless `ok`.
inline void Require(bool ok, std::string_view property, std::string_view detail = {}) {
  if (!ok) Fail(property, detail);
}

// The input as text; it points into the engine's buffer.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// "want" and "got" side by side, for a failure detail.
[[nodiscard]] std::string WantGot(std::string_view want, std::string_view got);

}  // namespace corvane::fuzz
