/*
 * Maps a step's payload to JSON through the codec of whichever record it holds, and reads JSON
 * back as plain text.
 */
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json/codec.h"
#include "router/compile/payload.h"

namespace corvane::json {

void Codec<compile::Payload>::Write(Writer& w, const compile::Payload& p) {
  std::visit(
      [&w]<typename T>(const T& value) {
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, compile::RawPayload>) {
          // Writing nothing here would leave a key without a value.
          if (value.json.empty()) {
            w.Null();
          } else {
            w.Raw(value.json);
          }
        } else {
          Codec<T>::Write(w, value);
        }
      },
      p);
}

bool Codec<compile::Payload>::IsEmpty(const compile::Payload& p) {
  if (std::holds_alternative<std::monostate>(p)) return true;
  // Empty covers the same two cases that Write turns into null.
  const auto* raw = std::get_if<compile::RawPayload>(&p);
  return raw != nullptr && raw->json.empty();
}

bool Codec<compile::Payload>::Read(const Value& v, compile::Payload& out, DecodeContext& ctx) {
  RawMessage raw;
  // On failure `out` keeps its old value.
  if (!Codec<RawMessage>::Read(v, raw, ctx)) return false;
  out = compile::RawPayload{std::move(raw.text)};
  return true;
}

}  // namespace corvane::json
