/*
 * Walks texts run by run, so that comparing them or testing them for blankness needs no whole
 * copy. str() does build one, a single time for all copies, through the state they share. A text
 * held whole goes through the same cursor as one run.
 */
#include "base/shared_text.h"

#include <algorithm>

#include "base/text.h"

namespace corvane::base {
PartCursor::PartCursor(const SharedText& text) : source_(text.source()) {
  if (source_ == nullptr) {
    part_ = text.str();
    index_ = 1;
  }
  Fill();
}

// Passes over empty parts, because Done() takes an empty run for the end of the text: with parts
// "a\n", "" and "b\n", stopping at the second would lose the third.
void PartCursor::Fill() {
  while (part_.empty() && source_ != nullptr && index_ < source_->parts()) {
    part_ = source_->Part(index_++, scratch_);
  }
}

SharedText::SharedText(std::shared_ptr<const TextSource> source) {
  if (source && source->size() > 0) {
    auto made = std::make_shared<Made>();
    made->source = std::move(source);
    made_ = std::move(made);
  }
}

const std::string& SharedText::str() const {
  if (made_ == nullptr) return text_ ? *text_ : Empty();
  std::call_once(made_->once, [this] {
    std::string text;
    text.reserve(made_->source->size());
    ForEachPart([&](std::string_view part) { text += part; });
    made_->text = std::move(text);
  });
  return made_->text;
}

bool SharedText::Blank() const {
  for (PartCursor x(*this); !x.Done(); x.Skip(x.Run().size())) {
    if (!TrimSpace(x.Run()).empty()) return false;
  }
  return true;
}

bool operator==(const SharedText& a, const SharedText& b) {
  if (a.identity() == b.identity()) return true;
  if (a.size() != b.size()) return false;
  if (a.source() == nullptr && b.source() == nullptr) return a.str() == b.str();
  PartCursor x(a);
  PartCursor y(b);
  while (!x.Done() && !y.Done()) {
    // The runs need not end together: against the 4 bytes "a=1\n", a run of 9 bytes gives up its
    // first 4 and keeps 5 for the next round.
    const size_t n = std::min(x.Run().size(), y.Run().size());
    if (x.Run().substr(0, n) != y.Run().substr(0, n)) return false;
    x.Skip(n);
    y.Skip(n);
  }
  return x.Done() && y.Done();
}

bool operator==(const SharedText& a, std::string_view b) {
  if (a.source() == nullptr) return std::string_view(a.str()) == b;
  if (a.size() != b.size()) return false;
  for (PartCursor x(a); !x.Done(); x.Skip(x.Run().size())) {
    if (!b.starts_with(x.Run())) return false;
    b.remove_prefix(x.Run().size());
  }
  return b.empty();
}

}  // namespace corvane::base
