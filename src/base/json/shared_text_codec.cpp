// The base::SharedText codec: the text as a plain JSON string.
#include <string>
#include <utility>

#include "base/json/codec.h"
#include "base/shared_text.h"

namespace corvane::json {

// A text that two fields of one record share (a plan's dnsmasq text and its primary
// instance's) is escaped once.
void Codec<base::SharedText>::Write(Writer& w, const base::SharedText& text) {
  w.SharedString(text);
}

bool Codec<base::SharedText>::Read(const Value& v, base::SharedText& out, DecodeContext& ctx) {
  std::string text;
  if (!Codec<std::string>::Read(v, text, ctx)) return false;
  out = std::move(text);
  return true;
}

}  // namespace corvane::json
