// An immutable text whose copies share one buffer: for generated files of many megabytes
// that several records carry (a plan step, its instances), copying the record copies a
// pointer, not the text. Its JSON form is the plain string.
//
// A text may also be made from parts on demand (TextSource): a generated file whose bulk
// is drawn from lists already held elsewhere (a DNS block list) then costs those lists'
// share, not its megabytes, for as long as it is only counted, compared, written out in
// parts or sent; the whole text is made once, and kept, only when it is read as one.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::base {

// The parts of a text made on demand. Each part ends where a line or the text ends, so
// that no character runs across two, and the parts together are size() bytes.
class TextSource {
 public:
  virtual ~TextSource() = default;
  [[nodiscard]] virtual size_t size() const = 0;
  [[nodiscard]] virtual size_t parts() const = 0;
  // Part i (below parts()): a view of the source's own bytes, or of `scratch`, which it
  // fills for a part it makes. Valid while both are left alone.
  [[nodiscard]] virtual std::string_view Part(size_t i, std::string& scratch) const = 0;
};

// Reads like a const std::string, and converts to one (or to std::string_view) only when
// asked; to change it, assign a new text. Compares by content. Copies may be read from any
// number of threads at once.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // NOLINT(google-explicit-constructor): a text is a text
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT
  // A text kept elsewhere, shared rather than copied.
  explicit SharedText(std::shared_ptr<const std::string> text)
      : text_(text && !text->empty() ? std::move(text) : nullptr) {}
  // A text made from `source`'s parts when it is read whole.
  explicit SharedText(std::shared_ptr<const TextSource> source);

  // The whole text: for a text made from parts, made on the first call and kept.
  [[nodiscard]] const std::string& str() const;
  // The buffer copies share: null when empty or made from parts.
  [[nodiscard]] const std::shared_ptr<const std::string>& buffer() const { return text_; }
  // The parts the text is made from; null when it is held whole.
  [[nodiscard]] const TextSource* source() const { return made_ ? made_->source.get() : nullptr; }
  // The same for every copy of one text, and for no other text that lives beside it.
  [[nodiscard]] const void* identity() const {
    return made_ ? static_cast<const void*>(made_.get()) : text_.get();
  }
  // Explicit, so that every read that makes the text whole says so: a text made from
  // parts may be many megabytes once whole.
  explicit operator const std::string&() const { return str(); }
  explicit operator std::string_view() const { return str(); }

  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] size_t size() const {
    return made_ ? made_->source->size() : (text_ ? text_->size() : 0);
  }

  // Calls part(std::string_view) with the text's bytes in order, in parts that end where a
  // line or the text ends; none for an empty text. Nothing is made whole.
  template <typename F>
  void ForEachPart(F&& part) const {
    if (made_ == nullptr) {
      if (text_) part(std::string_view(*text_));
      return;
    }
    std::string scratch;
    const TextSource& source = *made_->source;
    for (size_t i = 0; i < source.parts(); ++i) part(source.Part(i, scratch));
  }

  // Whether the text holds nothing but white space (as base::TrimSpace counts it), read
  // part by part up to the first part that holds more. Nothing is made whole.
  [[nodiscard]] bool Blank() const;

  // Compared part by part: neither side is made whole.
  friend bool operator==(const SharedText& a, const SharedText& b);
  friend bool operator==(const SharedText& a, std::string_view b);
  friend bool operator==(const SharedText& a, const char* b) { return a == std::string_view(b); }

 private:
  struct Made {
    std::shared_ptr<const TextSource> source;
    mutable std::once_flag once;
    mutable std::string text;
  };

  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }

  std::shared_ptr<const std::string> text_;  // null when empty or made from parts
  std::shared_ptr<const Made> made_;         // set for a text made from parts
};

// Walks a text's bytes one run at a time, making each part only when it is reached: for a
// reader that stops early or goes at its own pace (a pipe's writer). Borrows the text. Not
// copied or moved: the current run may lie in its own scratch text.
class PartCursor {
 public:
  explicit PartCursor(const SharedText& text);
  // One run: `whole`.
  explicit PartCursor(std::string_view whole) : part_(whole) {}
  PartCursor(const PartCursor&) = delete;
  PartCursor& operator=(const PartCursor&) = delete;

  // True once every byte was skipped.
  [[nodiscard]] bool Done() const { return part_.empty(); }
  // What is left of the current run; empty once Done.
  [[nodiscard]] std::string_view Run() const { return part_; }
  // Skips `n` bytes of the current run (at most Run().size()).
  void Skip(size_t n) {
    part_.remove_prefix(n);
    Fill();
  }

 private:
  void Fill();

  const TextSource* source_ = nullptr;
  std::string scratch_;
  std::string_view part_;
  size_t index_ = 0;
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
