// An immutable list of texts kept in one buffer, whose copies share it: for lists of many
// thousand short texts (a DNS shield's feed domains) that every copy of a configuration
// carries. A text costs its bytes and four more, where a std::string of a list costs 32 and
// a heap block; copying the list copies a pointer. Its JSON form is a list of strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::base {

namespace detail {

// Walks a list by index, giving its texts as views.
template <typename List>
class TextIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using iterator_concept = std::random_access_iterator_tag;
  using value_type = std::string_view;
  using difference_type = std::ptrdiff_t;
  using reference = std::string_view;
  using pointer = void;

  TextIterator() = default;
  TextIterator(const List* list, size_t index) : list_(list), index_(index) {}
  std::string_view operator*() const { return (*list_)[index_]; }
  std::string_view operator[](difference_type n) const { return *(*this + n); }
  TextIterator& operator++() {
    ++index_;
    return *this;
  }
  TextIterator operator++(int) { return {list_, index_++}; }
  TextIterator& operator--() {
    --index_;
    return *this;
  }
  TextIterator operator--(int) { return {list_, index_--}; }
  TextIterator& operator+=(difference_type n) {
    index_ = static_cast<size_t>(static_cast<difference_type>(index_) + n);
    return *this;
  }
  TextIterator& operator-=(difference_type n) { return *this += -n; }
  friend TextIterator operator+(TextIterator it, difference_type n) { return it += n; }
  friend TextIterator operator+(difference_type n, TextIterator it) { return it += n; }
  friend TextIterator operator-(TextIterator it, difference_type n) { return it -= n; }
  friend difference_type operator-(const TextIterator& a, const TextIterator& b) {
    return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
  }
  friend bool operator==(const TextIterator& a, const TextIterator& b) {
    return a.index_ == b.index_;
  }
  friend auto operator<=>(const TextIterator& a, const TextIterator& b) {
    return a.index_ <=> b.index_;
  }

 private:
  const List* list_ = nullptr;
  size_t index_ = 0;
};

}  // namespace detail

// Reads like a const std::vector<std::string_view>; to change it, build a new one. Copies
// may be read from any number of threads at once. Compares by content.
class TextList {
  struct Data {
    std::string chars;           // every text, one after the other
    std::vector<uint32_t> ends;  // where each text ends in `chars`
  };

 public:
  using const_iterator = detail::TextIterator<TextList>;
  using value_type = std::string_view;
  using iterator = const_iterator;

  // Adds texts one by one; Build hands the list over. Reserve with the exact figures when
  // they are known, so the buffer is allocated once and never trimmed by a copy.
  class Builder {
   public:
    void Reserve(size_t count, size_t bytes);
    void Add(std::string_view text);
    [[nodiscard]] size_t size() const { return data_ ? data_->ends.size() : 0; }
    [[nodiscard]] TextList Build() &&;

   private:
    std::shared_ptr<Data> data_;
  };

  TextList() = default;
  TextList(std::initializer_list<std::string_view> texts);  // NOLINT: a list is a list
  TextList(const std::vector<std::string>& texts);          // NOLINT
  TextList(const std::vector<std::string_view>& texts);     // NOLINT

  [[nodiscard]] size_t size() const { return data_ ? data_->ends.size() : 0; }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] std::string_view operator[](size_t i) const {
    const uint32_t begin = i == 0 ? 0 : data_->ends[i - 1];
    return {data_->chars.data() + begin, data_->ends[i] - begin};
  }
  [[nodiscard]] std::string_view front() const { return (*this)[0]; }
  [[nodiscard]] std::string_view back() const { return (*this)[size() - 1]; }
  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const;
  // The bytes of all texts together.
  [[nodiscard]] size_t text_bytes() const { return data_ ? data_->chars.size() : 0; }
  // True when both are copies of one list (no texts are compared).
  [[nodiscard]] bool SharesWith(const TextList& other) const { return data_ == other.data_; }
  [[nodiscard]] std::vector<std::string> ToStrings() const;

  friend bool operator==(const TextList& a, const TextList& b);
  friend bool operator==(const TextList& a, const std::vector<std::string>& b);

 private:
  explicit TextList(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  template <typename Texts>
  static TextList Of(const Texts& texts);

  std::shared_ptr<const Data> data_;  // null when empty
};

inline TextList::const_iterator TextList::begin() const { return {this, 0}; }
inline TextList::const_iterator TextList::end() const { return {this, size()}; }

// Either kind of list of texts, read in place, for code that reads both: it must not
// outlive the list.
class TextsRef {
 public:
  using const_iterator = detail::TextIterator<TextsRef>;

  TextsRef(const std::vector<std::string>& strings) : strings_(&strings) {}  // NOLINT
  TextsRef(const TextList& list) : list_(&list) {}                           // NOLINT

  [[nodiscard]] size_t size() const { return strings_ ? strings_->size() : list_->size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] std::string_view operator[](size_t i) const {
    return strings_ ? std::string_view((*strings_)[i]) : (*list_)[i];
  }
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, size()}; }

 private:
  const std::vector<std::string>* strings_ = nullptr;
  const TextList* list_ = nullptr;
};

}  // namespace corvane::base

namespace corvane::json {

class Writer;
class Value;
class DecodeContext;
template <typename T>
struct Codec;

// A JSON list of strings, a null element read as an empty text (as for a list of
// std::string); empty (left out under kOmitEmpty) when the list is.
template <>
struct Codec<base::TextList> {
  static void Write(Writer& w, const base::TextList& list);
  static bool IsEmpty(const base::TextList& list) { return list.empty(); }
  static bool Read(const Value& v, base::TextList& out, DecodeContext& ctx);
};

}  // namespace corvane::json
