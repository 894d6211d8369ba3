/*
 * Builds a TextList by appending every text to one character buffer and noting where each ends,
 * then freezes the buffer behind a pointer to const that copies share. The public constructors go
 * through Of, which drives the Builder. Equality tries the cheap tests first and compares the
 * texts last.
 */
#include "base/text_list.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace corvane::base {

void TextList::Builder::Reserve(size_t count, size_t bytes) {
  if (!data_) data_ = std::make_shared<Data>();
  data_->ends.reserve(count);
  data_->chars.reserve(bytes);
}

void TextList::Builder::Add(std::string_view text) {
  if (!data_) data_ = std::make_shared<Data>();
  data_->chars.append(text);
  // Lists are read from request bodies of a few MiB; past 4 GiB nothing could hold them.
  if (data_->chars.size() > std::numeric_limits<uint32_t>::max()) std::abort();
  // The end is taken after the append: "ab", "" and "c" give chars "abc" and ends 2, 2, 3.
  data_->ends.push_back(static_cast<uint32_t>(data_->chars.size()));
}

TextList TextList::Builder::Build() && {
  // An empty list keeps data_ null even after Reserve, so it equals a default one by pointer
  // alone.
  if (!data_ || data_->ends.empty()) return {};
  return TextList(std::shared_ptr<const Data>(std::move(data_)));
}

template <typename Texts>
TextList TextList::Of(const Texts& texts) {
  // A first pass sums the bytes, so that the appends of the second never regrow the buffer.
  size_t bytes = 0;
  for (const auto& text : texts) bytes += std::string_view(text).size();
  Builder b;
  b.Reserve(texts.size(), bytes);
  for (const auto& text : texts) b.Add(text);
  return std::move(b).Build();
}

TextList::TextList(std::initializer_list<std::string_view> texts) : TextList(Of(texts)) {}
TextList::TextList(const std::vector<std::string>& texts) : TextList(Of(texts)) {}
TextList::TextList(const std::vector<std::string_view>& texts) : TextList(Of(texts)) {}

std::vector<std::string> TextList::ToStrings() const { return {begin(), end()}; }

bool operator==(const TextList& a, const TextList& b) {
  if (a.data_ == b.data_) return true;
  return a.size() == b.size() && a.text_bytes() == b.text_bytes() &&
         std::equal(a.begin(), a.end(), b.begin());
}

bool operator==(const TextList& a, const std::vector<std::string>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace corvane::base
