// The base::TextList codec: a plain JSON list of strings.
#include <string_view>

#include "base/json/codec.h"
#include "base/text_list.h"

namespace corvane::json {

void Codec<base::TextList>::Write(Writer& w, const base::TextList& list) {
  w.BeginArray();
  for (std::string_view text : list) w.String(text);
  w.EndArray();
}

// Two passes over the parsed array: the first checks the elements and sums their bytes, so
// the list's buffer is allocated once at its final size.
bool Codec<base::TextList>::Read(const Value& v, base::TextList& out, DecodeContext& ctx) {
  if (v.kind() != Value::Kind::kArray) return ctx.TypeError(v, "list");
  size_t bytes = 0;
  const bool ok = v.ForEachElement([&](size_t i, const Value& e) {
    if (e.kind() == Value::Kind::kString) {
      bytes += e.GetString().size();
    } else if (!e.IsNull()) {
      ctx.TypeError(e, "string");
      ctx.AddIndex(i);
      return false;
    }
    return true;
  });
  if (!ok) return false;
  base::TextList::Builder b;
  b.Reserve(v.Size(), bytes);
  v.ForEachElement([&](size_t, const Value& e) {
    b.Add(e.GetString());  // empty for a null
    return true;
  });
  out = std::move(b).Build();
  return true;
}

}  // namespace corvane::json
