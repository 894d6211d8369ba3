// Read access to a parsed JSON document. simdjson parses (its header stays in
// value.cpp); Value reads simdjson's DOM tape, its documented layout of 64-bit words,
// inline, since decoding walks every element. Turning values into records is codec.h's.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::json {

// One element of a Document: valid while that Document lives (moving the Document keeps
// it valid). Cheap to copy. Safe to read from several threads at once.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt64, kUint64, kDouble, kString, kArray, kObject };

  [[nodiscard]] Kind kind() const { return kKinds[static_cast<unsigned char>(Type())]; }
  [[nodiscard]] bool IsNull() const { return Type() == 'n'; }

  // Each getter returns the zero value when the element is of another kind. A number that
  // fits int64 is kInt64; a larger non-negative integer kUint64; any number written with a
  // fraction or an exponent kDouble (so 1e2 is a double). GetDouble converts integers.
  [[nodiscard]] bool GetBool() const { return Type() == 't'; }
  [[nodiscard]] int64_t GetInt64() const {
    return Type() == 'l' ? std::bit_cast<int64_t>(tape_[index_ + 1]) : 0;
  }
  [[nodiscard]] uint64_t GetUint64() const { return Type() == 'u' ? tape_[index_ + 1] : 0; }
  [[nodiscard]] double GetDouble() const {
    switch (Type()) {
      case 'd':
        return std::bit_cast<double>(tape_[index_ + 1]);
      case 'l':
        return static_cast<double>(std::bit_cast<int64_t>(tape_[index_ + 1]));
      case 'u':
        return static_cast<double>(tape_[index_ + 1]);
      default:
        return 0;
    }
  }
  // The unescaped text, pointing into the Document.
  [[nodiscard]] std::string_view GetString() const {
    if (Type() != '"') return {};
    const char* at = strings_ + (tape_[index_] & kPayloadMask);
    uint32_t length = 0;
    std::memcpy(&length, at, sizeof length);
    return {at + sizeof length, length};
  }

  // Replaces `out` by the string's text (empty for another kind). Short texts, the bulk of
  // large documents, are copied with fixed-size moves instead of a library call.
  void AssignStringTo(std::string& out) const {
    const std::string_view text = GetString();
    // GCC 12's library may pass the new capacity instead of the size: use our own.
    out.resize_and_overwrite(text.size(), [&text](char* p, size_t) {
      CopyShort(p, text.data(), text.size());
      return text.size();
    });
  }

  // Number of elements of an array or members of an object (0 for other kinds).
  [[nodiscard]] size_t Size() const;

  // Calls `fn(size_t index, const Value& element)` for each element in order until it
  // returns false; returns false when `fn` did. Returns true at once for a non-array.
  template <typename Fn>
  bool ForEachElement(Fn&& fn) const {
    if (Type() != '[') return true;
    const size_t end = static_cast<uint32_t>(tape_[index_]) - 1;  // the closing ']'
    size_t n = 0;
    for (Value e(tape_, strings_, index_ + 1); e.index_ < end; e.index_ = e.After()) {
      if (!fn(n++, static_cast<const Value&>(e))) return false;
    }
    return true;
  }

  // Calls `fn(std::string_view key, const Value& value)` for each member in document
  // order, repeated keys included, until it returns false; returns false when `fn` did.
  // Returns true at once for a non-object.
  template <typename Fn>
  bool ForEachMember(Fn&& fn) const {
    if (Type() != '{') return true;
    const size_t end = static_cast<uint32_t>(tape_[index_]) - 1;  // the closing '}'
    for (Value key(tape_, strings_, index_ + 1); key.index_ < end;) {
      const Value value(tape_, strings_, key.index_ + 1);
      if (!fn(key.GetString(), value)) return false;
      key.index_ = value.After();
    }
    return true;
  }

 private:
  friend class Document;
  static constexpr uint64_t kPayloadMask = 0x00FFFFFFFFFFFFFF;
  // Kind by tape word type ('"', 'l', 'u', 'd', '{', '[', 't', 'f', 'n').
  static constexpr auto kKinds = [] {
    std::array<Kind, 256> kinds{};
    kinds.fill(Kind::kNull);
    kinds['"'] = Kind::kString;
    kinds['l'] = Kind::kInt64;
    kinds['u'] = Kind::kUint64;
    kinds['d'] = Kind::kDouble;
    kinds['{'] = Kind::kObject;
    kinds['['] = Kind::kArray;
    kinds['t'] = Kind::kBool;
    kinds['f'] = Kind::kBool;
    return kinds;
  }();

  Value(const uint64_t* tape, const char* strings, size_t index)
      : tape_(tape), strings_(strings), index_(index) {}

  [[nodiscard]] char Type() const { return static_cast<char>(tape_[index_] >> 56); }

  // Two overlapping fixed-size copies cover every length from the size up to twice it.
  static void CopyShort(char* to, const char* from, size_t n) {
    if (n >= 16) {
      std::memcpy(to, from, n);
    } else if (n >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
      for (size_t i = 0; i < n; ++i) to[i] = from[i];
    }
  }
  // Index of the element after this one.
  // A switch, not a table: predicted branches keep the loop-carried index short.
  [[nodiscard]] size_t After() const {
    switch (Type()) {
      case '[':
      case '{':
        return static_cast<uint32_t>(tape_[index_]);
      case 'l':
      case 'u':
      case 'd':
        return index_ + 2;
      default:
        return index_ + 1;
    }
  }

  const uint64_t* tape_;
  const char* strings_;
  size_t index_;
};

// A parsed document. Parsing uses a simdjson parser taken from a per-thread cache and
// given back when the Document is destroyed, so repeated parses allocate nothing.
// Movable, not copyable; a moved-from Document has no Root. May be read from several
// threads at once.
class Document {
 public:
  // Parses exactly one JSON value (white space around it allowed). Errors start with
  // "json: ": "json: unexpected end of JSON input" for empty input, "json: syntax error:
  // ..." otherwise. Input must be valid UTF-8; integers beyond 64 bits read as kDouble.
  [[nodiscard]] static std::expected<Document, base::Error> Parse(std::string_view text);
  // The same for a text held in a std::string, parsed in place without a copy when the
  // string's spare capacity holds kPadding bytes (texts from Writer::Take do).
  template <typename S>
  requires std::same_as<S, std::string>
  [[nodiscard]] static std::expected<Document, base::Error> Parse(const S& text) {
    return Parse(text, text.capacity() - text.size());
  }
  // The same for a text followed by `spare` bytes that may be read (a body read into a
  // buffer reserved with kPadding more): parsed in place without a copy when `spare` holds
  // kPadding bytes.
  [[nodiscard]] static std::expected<Document, base::Error> Parse(std::string_view text,
                                                                  size_t spare);
  // Bytes past the end of a text that simdjson reads (their contents do not matter).
  static constexpr size_t kPadding = 64;

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  [[nodiscard]] Value Root() const;

  struct Impl;  // defined in value.cpp

 private:
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::json
