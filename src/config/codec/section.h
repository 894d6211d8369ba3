// The codec of one top-level section of the document, compiled apart from the others.
// Every record's codec is a template instantiated once per field (base/json/codec.h), so
// instantiating the whole document in one unit cost about a minute and 1.5 GB under the
// sanitizers. codec.cpp reads and writes the top level itself and hands each section to
// SectionCodec<S>, whose members are instantiated in the section's own unit
// (codec/<section>.cpp, through codec/section_impl.h). A new top-level field needs its
// type listed in one of those units; the link fails otherwise.
#pragma once

namespace corvane::json {
class Writer;
class Value;
class DecodeContext;
}  // namespace corvane::json

namespace corvane::config::detail {

template <typename S>
struct SectionCodec {
  // json::Codec<S>'s Write, IsEmpty and Read.
  static void Write(json::Writer& w, const S& section);
  static bool IsEmpty(const S& section);
  static bool Read(const json::Value& v, S& out, json::DecodeContext& ctx);
};

}  // namespace corvane::config::detail
