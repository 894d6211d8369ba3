// JSON of feature values; the records themselves go through their field lists.
#include <type_traits>

#include "base/json/codec.h"
#include "world/fact.h"

namespace corvane::json {

// Dispatches on the type the variant holds at run time, with the branch for each type picked at
// compile time. The comparisons are exact, so a bool never lands in an integer branch and int64
// and uint64 stay apart.
void Codec<world::FeatureValue>::Write(Writer& w, const world::FeatureValue& v) {
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(x);
        } else {
          w.BeginArray();
          for (const std::string& s : x) w.String(s);
          w.EndArray();
        }
      },
      v.value);
}

// No path returns false: a kind with no typed form falls out of the switch and is stored as text,
// so an odd value does not fail the decoding around it.
bool Codec<world::FeatureValue>::Read(const Value& v, world::FeatureValue& out,
                                      DecodeContext& /*ctx*/) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out = world::FeatureValue();
      return true;
    case Value::Kind::kBool:
      out = world::FeatureValue(v.GetBool());
      return true;
    case Value::Kind::kInt64:
      out = world::FeatureValue(v.GetInt64());
      return true;
    case Value::Kind::kUint64:
      out = world::FeatureValue(v.GetUint64());
      return true;
    case Value::Kind::kDouble:
      out = world::FeatureValue(v.GetDouble());
      return true;
    case Value::Kind::kString:
      out = world::FeatureValue(std::string(v.GetString()));
      return true;
    case Value::Kind::kArray: {
      world::FeatureValue::List list;
      // One element that is not a string spoils the whole array: ["a", 1] leaves texts false, the
      // partly filled list is dropped and the array takes the text path below.
      const bool texts = v.ForEachElement([&list](size_t, const Value& e) {
        if (e.kind() != Value::Kind::kString) return false;
        list.emplace_back(e.GetString());
        return true;
      });
      if (texts) {
        out = world::FeatureValue(std::move(list));
        return true;
      }
      break;
    }
    case Value::Kind::kObject:
      break;
  }
  // Not a feature value of ours: kept as its JSON text, as a textual rendering.
  Writer text(Format::kCompact);
  // The object {"a":1} becomes a string holding that JSON. Write then emits it as a quoted string,
  // so the structure does not come back on a round trip.
  WriteValue(text, v);
  out = world::FeatureValue(text.Take());
  return true;
}

}  // namespace corvane::json
