// The definitions behind SectionCodec, for the units that instantiate it: each includes
// this header and its section's record header, then names its sections with
//   template struct SectionCodec<DNSConfig>;
// codec.cpp must not include it: it would instantiate every section there again.
#pragma once

#include "base/json/codec.h"
#include "config/codec/section.h"

namespace corvane::config::detail {

template <typename S>
void SectionCodec<S>::Write(json::Writer& w, const S& section) {
  json::Codec<S>::Write(w, section);
}

template <typename S>
bool SectionCodec<S>::IsEmpty(const S& section) {
  return json::Codec<S>::IsEmpty(section);
}

template <typename S>
bool SectionCodec<S>::Read(const json::Value& v, S& out, json::DecodeContext& ctx) {
  return json::Codec<S>::Read(v, out, ctx);
}

}  // namespace corvane::config::detail
