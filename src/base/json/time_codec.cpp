// The base::Time codec, apart so that only users of times link base's time code.
#include "base/json/codec.h"

namespace corvane::json {

void Codec<base::Time>::Write(Writer& w, const base::Time& t) {
  w.String(base::FormatRFC3339Nano(t));
}

bool Codec<base::Time>::Read(const Value& v, base::Time& out, DecodeContext& ctx) {
  if (v.kind() != Value::Kind::kString) return ctx.TypeError(v, "time");
  auto t = base::ParseRFC3339(v.GetString());
  if (!t) return ctx.ValueError("string", "time", t.error().Text());
  out = *t;
  return true;
}

}  // namespace corvane::json
