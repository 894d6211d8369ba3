#include "base/json/value.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include <simdjson.h>

#include "base/json/thread_caches.h"

namespace corvane::json {

namespace dom = simdjson::dom;

// Value reads the tape directly; these are the layout facts it relies on (simdjson's
// doc/tape.md). Re-check them when simdjson's major version changes.
static_assert(simdjson::SIMDJSON_VERSION_MAJOR == 3);
static_assert(static_cast<char>(simdjson::internal::tape_type::STRING) == '"' &&
              static_cast<char>(simdjson::internal::tape_type::INT64) == 'l' &&
              static_cast<char>(simdjson::internal::tape_type::UINT64) == 'u' &&
              static_cast<char>(simdjson::internal::tape_type::DOUBLE) == 'd' &&
              static_cast<char>(simdjson::internal::tape_type::START_ARRAY) == '[' &&
              static_cast<char>(simdjson::internal::tape_type::START_OBJECT) == '{' &&
              static_cast<char>(simdjson::internal::tape_type::TRUE_VALUE) == 't' &&
              static_cast<char>(simdjson::internal::tape_type::FALSE_VALUE) == 'f' &&
              static_cast<char>(simdjson::internal::tape_type::NULL_VALUE) == 'n');
static_assert(simdjson::internal::JSON_VALUE_MASK == 0x00FFFFFFFFFFFFFF);

size_t Value::Size() const {
  const char type = Type();
  if (type != '[' && type != '{') return 0;
  const auto count =
      static_cast<size_t>((tape_[index_] >> 32) & simdjson::internal::JSON_COUNT_MASK);
  if (count < simdjson::internal::JSON_COUNT_MASK) return count;
  size_t n = 0;  // the count saturates: count by walking
  if (type == '[') {
    ForEachElement([&](size_t, const Value&) { return ++n > 0; });
  } else {
    ForEachMember([&](std::string_view, const Value&) { return ++n > 0; });
  }
  return n;
}

struct Document::Impl {
  dom::parser parser;
  dom::document doc;
  std::unique_ptr<char[]> buffer;  // the input copied with simdjson's padding
  size_t buffer_capacity = 0;
};

namespace {

// Documents up to this size share the thread's parser; a larger one gets a parser and a
// buffer of its own, sized to it and freed with its Document, so that a thread keeps at
// most what parsing a document of this size takes (about 14 bytes per byte of text).
constexpr size_t kMaxCachedDocumentBytes = size_t{1} << 20;

// One parser (with its buffers) per thread, reused by the next parse on that thread.
struct ParserCache {
  std::unique_ptr<Document::Impl> impl;
  ~ParserCache() { alive = false; }
  static thread_local bool alive;  // false once the thread's cache is destroyed
};
thread_local bool ParserCache::alive = true;
thread_local ParserCache cache;

std::unique_ptr<Document::Impl> TakeImpl(size_t size) {
  if (size <= kMaxCachedDocumentBytes && ParserCache::alive && cache.impl != nullptr) {
    return std::move(cache.impl);
  }
  return std::make_unique<Document::Impl>();
}

void ReturnImpl(std::unique_ptr<Document::Impl> impl) {
  if (!ParserCache::alive || cache.impl != nullptr) return;
  if (impl->parser.capacity() > kMaxCachedDocumentBytes ||
      impl->doc.capacity() > kMaxCachedDocumentBytes ||
      impl->buffer_capacity > kMaxCachedDocumentBytes + simdjson::SIMDJSON_PADDING) {
    return;
  }
  cache.impl = std::move(impl);
}

std::string SyntaxMessage(simdjson::error_code code) {
  switch (code) {
    case simdjson::EMPTY:
      return "json: unexpected end of JSON input";
    case simdjson::UTF8_ERROR:
      return "json: syntax error: invalid UTF-8";
    case simdjson::NUMBER_ERROR:
      return "json: syntax error: invalid number or number out of range";
    case simdjson::DEPTH_ERROR:
      return "json: syntax error: nesting too deep";
    case simdjson::CAPACITY:
      return "json: document too large";
    case simdjson::MEMALLOC:
      return "json: out of memory";
    default:
      break;
  }
  return std::string("json: syntax error: ") + simdjson::error_message(code);
}

bool IsStructuralOrSpace(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case ',':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// Integer literals outside 64 bits are valid JSON, which simdjson refuses. Rewritten with
// a fraction (".0") they read as the double they denote, as common JSON readers do. Returns
// the rewritten text, or nothing when `text` has no such literal.
std::optional<std::string> WidenLargeIntegers(std::string_view text) {
  std::string out;
  bool changed = false;
  size_t copied = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    if (i > 0 && !IsStructuralOrSpace(text[i - 1])) continue;
    size_t end = i + (c == '-' ? 1 : 0);
    const size_t digits = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const bool plain = end > digits && text[digits] != '0' &&
                       (end == text.size() || IsStructuralOrSpace(text[end]));
    bool wide = false;
    if (plain) {
      if (c == '-') {
        int64_t n = 0;
        wide = std::from_chars(text.data() + i, text.data() + end, n).ec ==
               std::errc::result_out_of_range;
      } else {
        uint64_t n = 0;
        wide = std::from_chars(text.data() + i, text.data() + end, n).ec ==
               std::errc::result_out_of_range;
      }
    }
    if (wide) {
      out.append(text.substr(copied, end - copied)).append(".0");
      copied = end;
      changed = true;
    }
    i = end - 1;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    if (impl_ != nullptr) ReturnImpl(std::move(impl_));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Document::~Document() {
  if (impl_ != nullptr) ReturnImpl(std::move(impl_));
}

std::expected<Document, base::Error> Document::Parse(std::string_view text) {
  return Parse(text, 0);
}

std::expected<Document, base::Error> Document::Parse(std::string_view text, size_t spare) {
  static_assert(kPadding >= simdjson::SIMDJSON_PADDING);
  std::unique_ptr<Impl> impl = TakeImpl(text.size());
  const char* data = text.data();
  if (spare < simdjson::SIMDJSON_PADDING) {
    // simdjson reads past the end of the text: copy it to storage with room for that.
    const size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (impl->buffer_capacity < need) {
      // A cached buffer grows geometrically, up to what the cache keeps, so that a run of
      // slightly larger documents reallocates rarely; a larger document's is sized to it.
      const size_t geometric = std::min(impl->buffer_capacity * 3 / 2,
                                        kMaxCachedDocumentBytes + simdjson::SIMDJSON_PADDING);
      const size_t capacity = std::max(need, geometric);
      impl->buffer = std::make_unique_for_overwrite<char[]>(capacity);
      impl->buffer_capacity = capacity;
    }
    if (!text.empty()) std::memcpy(impl->buffer.get(), text.data(), text.size());
    std::memset(impl->buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    data = impl->buffer.get();
  }
  dom::element root;
  const auto err = impl->parser.parse_into_document(impl->doc, data, text.size(), false).get(root);
  if (err != simdjson::SUCCESS) {
    base::Error error(SyntaxMessage(err));
    ReturnImpl(std::move(impl));
    if (err == simdjson::NUMBER_ERROR) {
      if (std::optional<std::string> widened = WidenLargeIntegers(text)) {
        return Parse(std::string_view(*widened), 0);
      }
    }
    return std::unexpected(std::move(error));
  }
  if (text.size() > kMaxCachedDocumentBytes) {
    // Reading the document needs only its tape and strings: the structural indexes and the
    // padded copy of a text of megabytes, kept by nobody after it, go while it is decoded.
    impl->parser = dom::parser();
    impl->buffer.reset();
    impl->buffer_capacity = 0;
  }
  return Document(std::move(impl));
}

void ReleaseThreadParser() {
  if (ParserCache::alive) cache.impl.reset();
}

Value Document::Root() const {
  // The root element is the tape's second word, after the 'r' word.
  return Value(impl_->doc.tape.get(), reinterpret_cast<const char*>(impl_->doc.string_buf.get()),
               1);
}

}  // namespace corvane::json
