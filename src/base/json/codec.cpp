/*
 * Records why and where a JSON decode failed, and writes parsed values back out as JSON. A failure
 * recorder stores the reason, empties the path and returns false; the container codecs then add
 * one path segment each while the failure unwinds, and ToError joins it all into one message. A
 * recorder must therefore run before AddKey and AddIndex, or the path is lost. The raw message
 * codecs keep a value by writing it again through WriteValue.
 */
#include "base/json/codec.h"

#include <charconv>

#include "base/format.h"

namespace corvane::json {
namespace {

std::string_view KindWord(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt64:
    case Value::Kind::kUint64:
    case Value::Kind::kDouble:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

// Expects a number: every other kind falls to the default and is read as a double. The longest
// 64-bit integers take 20 characters, so 24 always suffice and the to_chars result needs no check.
std::string NumberText(const Value& v) {
  char buf[24];
  switch (v.kind()) {
    case Value::Kind::kInt64: {
      const auto r = std::to_chars(buf, buf + sizeof buf, v.GetInt64());
      return std::string(buf, r.ptr);
    }
    case Value::Kind::kUint64: {
      const auto r = std::to_chars(buf, buf + sizeof buf, v.GetUint64());
      return std::string(buf, r.ptr);
    }
    default: {
      std::string text;
      AppendDouble(text, v.GetDouble());
      return text;
    }
  }
}

}  // namespace

bool DecodeContext::TypeError(const Value& found, std::string_view type_name) {
  return ValueError(KindWord(found.kind()), type_name, {});
}

bool DecodeContext::NumberError(const Value& found, std::string_view type_name,
                                std::string_view detail) {
  return ValueError("number " + NumberText(found), type_name, detail);
}

bool DecodeContext::NonIntegerError(const Value& found, std::string_view type_name) {
  // Integer literals below int64's least value or above uint64's greatest round to these
  // bounds or past them.
  const double d = found.GetDouble();
  // Both bounds are inclusive: -9223372036854775809 rounds to exactly -2^63 and counts as out of
  // range, while 1.5 lies between them and is no integer literal.
  const bool beyond = d <= -0x1p63 || d >= 0x1p64;
  return NumberError(found, type_name, beyond ? "out of range" : "not an integer literal");
}

bool DecodeContext::ValueError(std::string_view found, std::string_view type_name,
                               std::string_view detail) {
  // Cleared so that ToError takes the type message. The texts are copied because `found` may view
  // a temporary, as it does from NumberError.
  unknown_field_ = false;
  found_.assign(found);
  type_.assign(type_name);
  detail_.assign(detail);
  path_.clear();
  return false;
}

// Enclosing codecs still add their segments afterwards, but ToError ignores the path here, so a
// nested unknown key is reported by its own name alone.
bool DecodeContext::UnknownField(std::string_view key) {
  unknown_field_ = true;
  found_.assign(key);
  path_.clear();
  return false;
}

void DecodeContext::AddKey(std::string_view key) { path_.push_back({std::string(key), 0, false}); }

void DecodeContext::AddIndex(size_t index) { path_.push_back({{}, index, true}); }

base::Error DecodeContext::ToError() const {
  if (unknown_field_) {
    // Quoted as every %q is, so that the key reads as the client sent it.
    return base::Error(base::Sprintf("json: unknown field %q", found_));
  }
  std::string text = "json: ";
  text.append("cannot unmarshal ").append(found_).append(" into ");
  if (path_.empty()) {
    text.append("value");
  } else {
    text.append("field \"");
    // Segments lie innermost first, so they are read backwards: [2], b, a becomes "a.b[2]". An
    // index joins without a dot, and so does the outermost key.
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      if (it->is_index) {
        text.append("[").append(std::to_string(it->index)).append("]");
      } else {
        if (it != path_.rbegin()) text.push_back('.');
        text.append(it->key);
      }
    }
    text.push_back('"');
  }
  text.append(" of type ").append(type_);
  if (!detail_.empty()) text.append(": ").append(detail_);
  return base::Error(std::move(text));
}

// Recurses once per nesting level. A new kind needs its own case: without one nothing is written,
// leaving an object key with no value.
void WriteValue(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      w.Null();
      return;
    case Value::Kind::kBool:
      w.Bool(v.GetBool());
      return;
    case Value::Kind::kInt64:
      w.Int(v.GetInt64());
      return;
    case Value::Kind::kUint64:
      w.Uint(v.GetUint64());
      return;
    case Value::Kind::kDouble:
      w.Double(v.GetDouble());
      return;
    case Value::Kind::kString:
      w.String(v.GetString());
      return;
    case Value::Kind::kArray:
      w.BeginArray();
      v.ForEachElement([&](size_t, const Value& e) {
        WriteValue(w, e);
        return true;
      });
      w.EndArray();
      return;
    case Value::Kind::kObject:
      w.BeginObject();
      v.ForEachMember([&](std::string_view key, const Value& e) {
        w.Key(key);
        WriteValue(w, e);
        return true;
      });
      w.EndObject();
      return;
  }
}

bool Codec<RawMessage>::Read(const Value& v, RawMessage& out, DecodeContext& /*ctx*/) {
  Writer w(Format::kCompact);
  WriteValue(w, v);
  out.text = w.Take();
  return true;
}

bool Codec<SharedRawMessage>::Read(const Value& v, SharedRawMessage& out, DecodeContext& ctx) {
  RawMessage raw;
  if (!Codec<RawMessage>::Read(v, raw, ctx)) return false;
  // Empty text becomes a null pointer, and other text is moved into the shared string, not copied.
  out.text = raw.text.empty() ? nullptr : std::make_shared<const std::string>(std::move(raw.text));
  return true;
}

}  // namespace corvane::json
