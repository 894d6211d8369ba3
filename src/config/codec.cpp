// The top level of the document, read and written here with the rules of a record's
// codec (base/json/codec.h: keys in declaration order, write policies, a repeated key
// decoded afresh, a null member its zero value); each section's own codec is compiled in
// its unit under codec/ (codec/section.h).
#include "config/codec.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json/codec.h"
#include "config/codec/section.h"
#include "config/codec_field.h"
#include "config/config.h"

namespace corvane::config {

namespace {

constexpr auto kFields = Config::JsonFields();
constexpr size_t kCount = std::tuple_size_v<decltype(kFields)>;

// The section type behind field I. Applying the member pointer to a Config& yields a reference,
// which is stripped so that the name matches the SectionCodec instantiated under codec/.
template <size_t I>
using MemberAt =
    std::remove_cvref_t<decltype(std::declval<Config&>().*(std::get<I>(kFields).member))>;

// One top-level field, its codec reached through SectionCodec.
struct TopField {
  std::string_view key;
  json::Policy policy;
  void (*write)(json::Writer&, const Config&);
  bool (*is_empty)(const Config&);
  bool (*read)(const json::Value&, Config&, json::DecodeContext&, bool again);
};

template <size_t I>
void WriteAt(json::Writer& w, const Config& c) {
  detail::SectionCodec<MemberAt<I>>::Write(w, c.*(std::get<I>(kFields).member));
}

template <size_t I>
bool IsEmptyAt(const Config& c) {
  return detail::SectionCodec<MemberAt<I>>::IsEmpty(c.*(std::get<I>(kFields).member));
}

template <size_t I>
bool ReadAt(const json::Value& v, Config& out, json::DecodeContext& ctx, bool again) {
  using M = MemberAt<I>;
  M& m = out.*(std::get<I>(kFields).member);
  if (v.IsNull()) {
    // The section codec is not called for null, so a key given first with a value and then
    // repeated as null still ends as the zero value.
    m = M{};
    return true;
  }
  if (again) m = M{};  // decode a repeated key afresh, never merged
  return detail::SectionCodec<M>::Read(v, m, ctx);
}

// One row per field in declaration order, so an index means the same field in kFields, in kTop and
// in the `seen` bits.
constexpr std::array<TopField, kCount> kTop = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<TopField, kCount>{TopField{std::get<I>(kFields).key,
                                               std::get<I>(kFields).policy, &WriteAt<I>,
                                               &IsEmptyAt<I>, &ReadAt<I>}...};
}
(std::make_index_sequence<kCount>{});

void WriteConfig(json::Writer& w, const Config& c) {
  w.BeginObject();
  for (const TopField& f : kTop) {
    // A policy other than kAlways and kOmitEmpty writes an empty value as null, which keeps the
    // key in the text.
    if (f.policy != json::kAlways && f.is_empty(c)) {
      if (f.policy == json::kOmitEmpty) continue;
      w.Key(f.key);
      w.Null();
      continue;
    }
    w.Key(f.key);
    f.write(w, c);
  }
  w.EndObject();
}

// Index of the field named `key`, trying `hint` first; kCount when there is none.
size_t Find(std::string_view key, size_t hint) {
  // The hint reaches kCount after the last field, hence the bound check. If the keys jump from
  // field 1 to field 3, hint 2 misses, the scan finds 3 and the next hint is 4.
  if (hint < kCount && kTop[hint].key == key) return hint;
  for (size_t i = 0; i < kCount; ++i) {
    if (kTop[i].key == key) return i;
  }
  return kCount;
}

bool ReadConfig(const json::Value& v, Config& out, json::DecodeContext& ctx) {
  // Null is refused here too, so a caller that allows it has to handle it first, as Decode does.
  // Absent keys leave `out` untouched, which is why Decode starts from a fresh Config.
  if (v.kind() != json::Value::Kind::kObject) return ctx.TypeError(v, "object");
  std::bitset<kCount> seen;
  size_t next = 0;  // keys usually come in declaration order: try this field first
  return v.ForEachMember([&](std::string_view key, const json::Value& e) {
    const size_t i = Find(key, next);
    // Returning true moves on to the next member. An ignored key leaves `next` alone, so the field
    // after it is still found at the first try.
    if (i == kCount) return ctx.mode() == json::Mode::kLenient || ctx.UnknownField(key);
    next = i + 1;
    const bool again = seen.test(i);
    seen.set(i);
    if (!kTop[i].read(e, out, ctx, again)) {
      // The section has already recorded its part of the path; adding the key on the way out puts
      // "vpn" before "wireguard.interfaces[0].listen_port".
      ctx.AddKey(key);
      return false;
    }
    return true;
  });
}

std::expected<Config, base::Error> Decode(std::string_view text, json::Mode mode) {
  auto doc = json::Document::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  json::DecodeContext ctx(mode);
  Config out{};
  const json::Value root = doc->Root();
  if (!root.IsNull() && !ReadConfig(root, out, ctx)) return std::unexpected(ctx.ToError());
  return out;
}

std::string Encode(const Config& config, json::Format format, size_t expected_bytes = 0) {
  json::Writer w(format);
  if (expected_bytes > 0) w.Expect(expected_bytes);
  WriteConfig(w, config);
  return w.Take();
}

}  // namespace

std::expected<Config, base::Error> DecodeStrict(std::string_view text) {
  return Decode(text, json::Mode::kStrict);
}

std::expected<Config, base::Error> DecodeLenient(std::string_view text) {
  return Decode(text, json::Mode::kLenient);
}

std::string EncodeCompact(const Config& config) { return Encode(config, json::Format::kCompact); }

std::string EncodeIndented(const Config& config) { return Encode(config, json::Format::kIndent); }

std::string EncodeIndented(const Config& config, size_t expected_bytes) {
  return Encode(config, json::Format::kIndent, expected_bytes);
}

std::string CanonicalJSON(const Config& config) { return EncodeCompact(config); }

bool CanonicalEqual(const Config& a, const Config& b) {
  // Equal values give equal texts, so == spares both encodings; when it fails, the texts decide,
  // since equality is defined by them.
  return a == b || CanonicalJSON(a) == CanonicalJSON(b);
}

}  // namespace corvane::config

namespace corvane::json {

void Codec<config::Config>::Write(Writer& w, const config::Config& config) {
  config::WriteConfig(w, config);
}

// Unlike Decode, this fills the caller's record directly, so a false return can leave it partly
// changed.
bool Codec<config::Config>::Read(const Value& v, config::Config& out, DecodeContext& ctx) {
  return config::ReadConfig(v, out, ctx);
}

}  // namespace corvane::json
