// An immutable text whose copies share one buffer: for generated files of many megabytes
// that several records carry (a plan step, its instances), copying the record copies a
// pointer, not the text. Its JSON form is the plain string.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::base {

// Reads like a const std::string (and converts to one, or to std::string_view); to change
// it, assign a new text. Compares by content. Copies may be read from any number of
// threads at once.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // NOLINT(google-explicit-constructor): a text is a text
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT

  [[nodiscard]] const std::string& str() const { return text_ ? *text_ : Empty(); }
  // The buffer copies share (null when empty): a writer meeting it twice writes it once.
  [[nodiscard]] const std::shared_ptr<const std::string>& buffer() const { return text_; }
  operator const std::string&() const { return str(); }  // NOLINT
  operator std::string_view() const { return str(); }    // NOLINT

  [[nodiscard]] bool empty() const { return str().empty(); }
  [[nodiscard]] size_t size() const { return str().size(); }
  [[nodiscard]] const char* data() const { return str().data(); }
  [[nodiscard]] bool starts_with(std::string_view prefix) const {
    return str().starts_with(prefix);
  }
  [[nodiscard]] bool ends_with(std::string_view suffix) const { return str().ends_with(suffix); }
  [[nodiscard]] size_t find(std::string_view needle, size_t pos = 0) const {
    return str().find(needle, pos);
  }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }

 private:
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }

  std::shared_ptr<const std::string> text_;  // null when empty
};

}  // namespace corvane::base

namespace corvane::json {

class Writer;
class Value;
class DecodeContext;
template <typename T>
struct Codec;

// A JSON string; empty (left out under kOmitEmpty) when the text is.
template <>
struct Codec<base::SharedText> {
  static void Write(Writer& w, const base::SharedText& text);
  static bool IsEmpty(const base::SharedText& text) { return text.empty(); }
  static bool Read(const Value& v, base::SharedText& out, DecodeContext& ctx);
};

}  // namespace corvane::json
