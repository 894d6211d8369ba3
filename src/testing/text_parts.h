// A text made from given parts, for tests of what reads base::SharedText part by part.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/shared_text.h"

namespace corvane::testing {

// The parts as given; every other one is made into the scratch text, as a source that
// generates its lines does. Counts the parts read, so that a test can tell how much of a
// text a reader made.
class TextParts final : public base::TextSource {
 public:
  explicit TextParts(std::vector<std::string> parts) : parts_(std::move(parts)) {
    for (const std::string& part : parts_) size_ += part.size();
  }
  size_t size() const override { return size_; }
  size_t parts() const override { return parts_.size(); }
  std::string_view Part(size_t i, std::string& scratch) const override {
    reads_.fetch_add(1);
    if (i % 2 == 0) return parts_[i];
    scratch = parts_[i];
    return scratch;
  }
  // The parts read so far, by every reader.
  [[nodiscard]] size_t Reads() const { return reads_.load(); }

 private:
  std::vector<std::string> parts_;
  size_t size_ = 0;
  mutable std::atomic<size_t> reads_{0};
};

inline base::SharedText MadeFromParts(std::vector<std::string> parts) {
  return base::SharedText(std::make_shared<const TextParts>(std::move(parts)));
}

}  // namespace corvane::testing
