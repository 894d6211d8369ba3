// The document as a field of another record (an API answer, an export file), through the
// document's own codec (codec.cpp), so that a record holding a Config never instantiates
// the whole document's field lists in its own unit. Include it before encoding or decoding
// such a record.
#pragma once

#include "config/config.h"

namespace corvane::json {
class Writer;
class Value;
class DecodeContext;
template <typename T>
struct Codec;

template <>
struct Codec<config::Config> {
  static void Write(Writer& w, const config::Config& config);
  static bool IsEmpty(const config::Config&) { return false; }
  static bool Read(const Value& v, config::Config& out, DecodeContext& ctx);
};

}  // namespace corvane::json
