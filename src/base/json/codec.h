// Encoding and decoding of values through their field lists (fields.h): records never
// carry hand-written JSON code. Built-in codecs cover text, booleans, integers, doubles,
// lists, optionals, text-keyed maps, records, base::Time and RawMessage; a type of
// another package plugs in by specialising Codec. Parsing itself is value.h's.
//
//   std::string text = json::Encode(config, json::Format::kIndent);
//   auto back = json::Decode<Config>(text, json::Mode::kStrict);
//
// Every function here is safe to call from any number of threads at once.
#pragma once

#include <array>
#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/fields.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/time.h"

namespace corvane::json {

enum class Mode {
  kStrict,   // a key that the record does not declare fails: json: unknown field "x"
  kLenient,  // such a key is skipped
};

// Any JSON value kept as its compact text (as a compact Writer writes it: numbers in
// their canonical form, member order kept), for attribute values of free shape. The
// empty text means absent or null: written null, left out under kOmitEmpty; a JSON null
// decodes to it, so that null round-trips.
struct RawMessage {
  std::string text;
  bool operator==(const RawMessage&) const = default;
};

// A RawMessage whose copies share one text: for a value of many megabytes that is made
// once and kept, and that records built per request carry. Null text is absent or null.
struct SharedRawMessage {
  std::shared_ptr<const std::string> text;
};

// State of one decode: the mode and, after a failure, what failed and where. The
// failure recorders keep the failure and return false, so a Codec::Read can end with
// `return ctx.TypeError(v, "string");`. Error texts:
//   json: cannot unmarshal number into field "system.hostname" of type string
//   json: cannot unmarshal number 1.5 into field "a.b[2]" of type int64: not an integer literal
//   json: cannot unmarshal number -1 into value of type uint64: out of range
//   json: unknown field "x"
class DecodeContext {
 public:
  explicit DecodeContext(Mode mode) : mode_(mode) {}

  [[nodiscard]] Mode mode() const { return mode_; }

  // `found` of the wrong JSON kind for `type_name`.
  bool TypeError(const Value& found, std::string_view type_name);
  // A number of the right kind but not acceptable (range, fraction); names the number.
  bool NumberError(const Value& found, std::string_view type_name, std::string_view detail);
  // A number held as a double for an integer type: "out of range" beyond every 64-bit
  // integer (where integer literals of more digits read as doubles), else "not an integer
  // literal" (a fraction or an exponent).
  bool NonIntegerError(const Value& found, std::string_view type_name);
  // Any other refusal: `found` describes the JSON value ("string"), `detail` the reason.
  bool ValueError(std::string_view found, std::string_view type_name, std::string_view detail);
  bool UnknownField(std::string_view key);

  // Called by container codecs while a failure unwinds, innermost first.
  void AddKey(std::string_view key);
  void AddIndex(size_t index);

  // The recorded failure as an error starting with "json: ".
  [[nodiscard]] base::Error ToError() const;

 private:
  struct Segment {
    std::string key;
    size_t index = 0;
    bool is_index = false;
  };
  Mode mode_;
  bool unknown_field_ = false;
  std::string found_;
  std::string type_;
  std::string detail_;
  std::vector<Segment> path_;  // innermost first
};

// The customisation point. A specialisation provides:
//   static void Write(Writer&, const T&);
//   static bool Read(const Value& v, T& out, DecodeContext&);
//     `out` is value-initialised on entry and `v` is never null (null decodes to T{}
//     without asking Read); on failure record it in the context and return false.
//   static bool IsEmpty(const T&);
//     whether kOmitEmpty leaves the field out and kNullWhenEmpty writes null.
template <typename T>
struct Codec;

namespace detail {

// Reads into a value-initialised `out`.
template <typename T>
bool ReadFresh(const Value& v, T& out, DecodeContext& ctx) {
  if (v.IsNull()) return true;
  return Codec<T>::Read(v, out, ctx);
}

template <typename T>
std::expected<T, base::Error> DecodeDocument(const Document& doc, Mode mode) {
  DecodeContext ctx(mode);
  T out{};
  if (!ReadFresh(doc.Root(), out, ctx)) return std::unexpected(ctx.ToError());
  return out;
}

template <typename T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                  !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

template <typename T>
constexpr std::string_view IntegerName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}

template <typename Compare>
concept ByteOrder =
    std::is_same_v<Compare, std::less<std::string>> || std::is_same_v<Compare, std::less<>>;

}  // namespace detail

// Writes `value` as JSON through `w`.
template <typename T>
void EncodeTo(Writer& w, const T& value) {
  Codec<T>::Write(w, value);
}

template <typename T>
[[nodiscard]] std::string Encode(const T& value, Format format = Format::kCompact) {
  Writer w(format);
  Codec<T>::Write(w, value);
  return w.Take();
}

// Resets `out` to T{} and decodes `v` into it; false with the failure in `ctx`.
template <typename T>
[[nodiscard]] bool DecodeFrom(const Value& v, T& out, DecodeContext& ctx) {
  out = T{};
  return detail::ReadFresh(v, out, ctx);
}

// Parses `text` (exactly one JSON value) and decodes it. Null gives T{}; a key given
// twice takes its last value, decoded afresh; keys missing keep T{}'s values. Errors
// start with "json: " (see DecodeContext and Document::Parse).
template <typename T>
[[nodiscard]] std::expected<T, base::Error> Decode(std::string_view text, Mode mode) {
  auto doc = Document::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  return detail::DecodeDocument<T>(*doc, mode);
}

// The same for a text held in a std::string, parsed without a copy when its spare
// capacity allows (see Document::Parse).
template <typename T, typename S>
requires std::same_as<S, std::string>
[[nodiscard]] std::expected<T, base::Error> Decode(const S& text, Mode mode) {
  auto doc = Document::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  return detail::DecodeDocument<T>(*doc, mode);
}

// Decodes a document parsed already, as Decode does its text.
template <typename T>
[[nodiscard]] std::expected<T, base::Error> Decode(const Document& doc, Mode mode) {
  return detail::DecodeDocument<T>(doc, mode);
}

// Writes a parsed value through `w` (member order kept, numbers in canonical form).
void WriteValue(Writer& w, const Value& v);

template <>
struct Codec<std::string> {
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static bool Read(const Value& v, std::string& out, DecodeContext& ctx) {
    if (v.kind() != Value::Kind::kString) return ctx.TypeError(v, "string");
    v.AssignStringTo(out);
    return true;
  }
};

template <>
struct Codec<bool> {
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static bool IsEmpty(bool v) { return !v; }
  static bool Read(const Value& v, bool& out, DecodeContext& ctx) {
    if (v.kind() != Value::Kind::kBool) return ctx.TypeError(v, "bool");
    out = v.GetBool();
    return true;
  }
};

// Integers of any width; values outside the type's range and numbers written with a
// fraction or exponent (1.5, 1e2) are refused, the first as "out of range", the second as
// "not an integer literal".
template <typename T>
requires detail::Integer<T>
struct Codec<T> {
  static constexpr std::string_view kName = detail::IntegerName<T>();
  static void Write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  }
  static bool IsEmpty(T v) { return v == 0; }
  static bool Read(const Value& v, T& out, DecodeContext& ctx) {
    switch (v.kind()) {
      case Value::Kind::kInt64: {
        const int64_t n = v.GetInt64();
        if (!std::in_range<T>(n)) break;
        out = static_cast<T>(n);
        return true;
      }
      case Value::Kind::kUint64: {
        const uint64_t n = v.GetUint64();
        if (!std::in_range<T>(n)) break;
        out = static_cast<T>(n);
        return true;
      }
      case Value::Kind::kDouble:
        return ctx.NonIntegerError(v, kName);
      default:
        return ctx.TypeError(v, kName);
    }
    return ctx.NumberError(v, kName, "out of range");
  }
};

template <>
struct Codec<double> {
  static void Write(Writer& w, double v) { w.Double(v); }
  static bool IsEmpty(double v) { return v == 0; }
  static bool Read(const Value& v, double& out, DecodeContext& ctx) {
    switch (v.kind()) {
      case Value::Kind::kInt64:
      case Value::Kind::kUint64:
      case Value::Kind::kDouble:
        out = v.GetDouble();
        return true;
      default:
        return ctx.TypeError(v, "double");
    }
  }
};

template <typename T, typename A>
struct Codec<std::vector<T, A>> {
  static void Write(Writer& w, const std::vector<T, A>& v) {
    w.BeginArray();
    for (const T& e : v) Codec<T>::Write(w, e);
    w.EndArray();
  }
  static bool IsEmpty(const std::vector<T, A>& v) { return v.empty(); }
  static bool Read(const Value& v, std::vector<T, A>& out, DecodeContext& ctx) {
    if (v.kind() != Value::Kind::kArray) return ctx.TypeError(v, "list");
    out.reserve(v.Size());
    return v.ForEachElement([&](size_t i, const Value& e) {
      if constexpr (std::is_same_v<T, std::string>) {
        // Built in place: lists of short texts are the bulk of large documents.
        if (e.kind() == Value::Kind::kString) {
          e.AssignStringTo(out.emplace_back());
        } else if (e.IsNull()) {
          out.emplace_back();
        } else {
          ctx.TypeError(e, "string");
          ctx.AddIndex(i);
          return false;
        }
      } else if constexpr (std::is_same_v<T, bool>) {
        bool b = false;
        if (!detail::ReadFresh(e, b, ctx)) {
          ctx.AddIndex(i);
          return false;
        }
        out.push_back(b);
      } else {
        if (!detail::ReadFresh(e, out.emplace_back(), ctx)) {
          ctx.AddIndex(i);
          return false;
        }
      }
      return true;
    });
  }
};

// Absent is written null (kAlways) or left out (kOmitEmpty); a present value is written
// even when it is itself empty. Null decodes to absent, so optional<bool> is tri-state.
template <typename T>
struct Codec<std::optional<T>> {
  static void Write(Writer& w, const std::optional<T>& v) {
    if (v.has_value()) {
      Codec<T>::Write(w, *v);
    } else {
      w.Null();
    }
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
  static bool Read(const Value& v, std::optional<T>& out, DecodeContext& ctx) {
    out.emplace();
    return Codec<T>::Read(v, *out, ctx);
  }
};

// Text-keyed maps, written with keys in byte order.
template <typename T, typename Compare, typename A>
requires detail::ByteOrder<Compare>
struct Codec<std::map<std::string, T, Compare, A>> {
  using Map = std::map<std::string, T, Compare, A>;
  static void Write(Writer& w, const Map& m) {
    w.BeginObject();
    for (const auto& [key, value] : m) {
      w.Key(key);
      Codec<T>::Write(w, value);
    }
    w.EndObject();
  }
  static bool IsEmpty(const Map& m) { return m.empty(); }
  static bool Read(const Value& v, Map& out, DecodeContext& ctx) {
    if (v.kind() != Value::Kind::kObject) return ctx.TypeError(v, "map");
    return v.ForEachMember([&](std::string_view key, const Value& e) {
      // Keys usually come sorted (as written): hint the end.
      const size_t before = out.size();
      auto it = out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key),
                                 std::forward_as_tuple());
      if (out.size() == before) it->second = T{};  // a repeated key: the last one wins
      if (!detail::ReadFresh(e, it->second, ctx)) {
        ctx.AddKey(key);
        return false;
      }
      return true;
    });
  }
};

// Records, through their field lists. Never empty: kOmitEmpty does not leave one out. A
// large record's header may declare its own Codec, defined in one unit of its package through
// RecordCodec, so that the units that write it do not each instantiate its field lists.
template <Record R>
struct RecordCodec {
  static constexpr auto kFields = R::JsonFields();
  static constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFields)>>;

  static void Write(Writer& w, const R& r) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (WriteField(w, r, f), ...); }, kFields);
    w.EndObject();
  }
  static bool IsEmpty(const R&) { return false; }
  static bool Read(const Value& v, R& out, DecodeContext& ctx) {
    if (v.kind() != Value::Kind::kObject) return ctx.TypeError(v, "object");
    std::bitset<kCount> seen;
    size_t next = 0;  // keys usually come in declaration order: try this field first
    return v.ForEachMember([&](std::string_view key, const Value& e) {
      const size_t i = Find(key, next);
      if (i == kCount) return ctx.mode() == Mode::kLenient || ctx.UnknownField(key);
      next = i + 1;
      const bool again = seen.test(i);
      seen.set(i);
      if (!kReaders[i](e, out, ctx, again)) {
        ctx.AddKey(key);
        return false;
      }
      return true;
    });
  }

 private:
  using Reader = bool (*)(const Value&, R&, DecodeContext&, bool);

  template <typename Rec, typename M>
  static void WriteField(Writer& w, const R& r, const Field<Rec, M>& f) {
    const M& value = r.*(f.member);
    if (f.policy != kAlways && Codec<M>::IsEmpty(value)) {
      if (f.policy == kOmitEmpty) return;
      w.Key(f.key);
      w.Null();
      return;
    }
    w.Key(f.key);
    Codec<M>::Write(w, value);
  }

  template <size_t I>
  static bool ReadField(const Value& v, R& out, DecodeContext& ctx, bool again) {
    auto& m = out.*(std::get<I>(kFields).member);
    using M = std::remove_cvref_t<decltype(m)>;
    if (v.IsNull()) {
      m = M{};
      return true;
    }
    if (again) m = M{};  // decode a repeated key afresh, never merged
    return Codec<M>::Read(v, m, ctx);
  }

  static constexpr std::array<Reader, kCount> kReaders =
      []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, kCount>{&ReadField<I>...};
  }
  (std::make_index_sequence<kCount>{});

  // Whether `key` is field I's: a compare of known length, expanded inline.
  template <size_t I>
  static bool KeyIs(std::string_view key) {
    constexpr std::string_view kKey = std::get<I>(kFields).key;
    return key.size() == kKey.size() && std::memcmp(key.data(), kKey.data(), kKey.size()) == 0;
  }

  // Index of the field named `key`, trying `hint` first; kCount when there is none.
  template <size_t... I>
  static size_t FindIn(std::string_view key, size_t hint, std::index_sequence<I...>) {
    if (((hint == I && KeyIs<I>(key)) || ...)) return hint;
    size_t found = kCount;
    (void)((KeyIs<I>(key) && (found = I, true)) || ...);
    return found;
  }

  static size_t Find(std::string_view key, size_t hint) {
    return FindIn(key, hint, std::make_index_sequence<kCount>{});
  }
};

template <Record R>
struct Codec<R> : RecordCodec<R> {};

// RFC 3339 text with up to nine fraction digits (base::FormatRFC3339Nano); the zero
// time is "0001-01-01T00:00:00Z". Never empty: use std::optional<base::Time> for a time
// that may be absent.
template <>
struct Codec<base::Time> {
  static void Write(Writer& w, const base::Time& t);
  static bool IsEmpty(const base::Time&) { return false; }
  static bool Read(const Value& v, base::Time& out, DecodeContext& ctx);
};

template <>
struct Codec<RawMessage> {
  static void Write(Writer& w, const RawMessage& v) { w.Raw(v.text); }
  static bool IsEmpty(const RawMessage& v) { return v.text.empty(); }
  static bool Read(const Value& v, RawMessage& out, DecodeContext& ctx);
};

template <>
struct Codec<SharedRawMessage> {
  static void Write(Writer& w, const SharedRawMessage& v) { w.SharedRaw(v.text); }
  static bool IsEmpty(const SharedRawMessage& v) { return !v.text || v.text->empty(); }
  static bool Read(const Value& v, SharedRawMessage& out, DecodeContext& ctx);
};

}  // namespace corvane::json
