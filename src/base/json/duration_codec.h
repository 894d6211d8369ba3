// JSON form of a duration as an integer count of nanoseconds. Include it beside codec.h
// where a record with a std::chrono::nanoseconds field is encoded or decoded.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/json/codec.h"

namespace corvane::json {

template <>
struct Codec<std::chrono::nanoseconds> {
  static void Write(Writer& w, std::chrono::nanoseconds v) { w.Int(v.count()); }
  static bool IsEmpty(std::chrono::nanoseconds v) { return v.count() == 0; }
  static bool Read(const Value& v, std::chrono::nanoseconds& out, DecodeContext& ctx) {
    int64_t count = 0;
    if (!Codec<int64_t>::Read(v, count, ctx)) return false;
    out = std::chrono::nanoseconds(count);
    return true;
  }
};

}  // namespace corvane::json
