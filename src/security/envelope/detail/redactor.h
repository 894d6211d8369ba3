// SanitizeEnvelopeText with the training-blocked values of one label set gathered once,
// for the summary and every label of an envelope.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::envelope::detail {

class Redactor {
 public:
  explicit Redactor(const std::map<std::string, std::string>& labels);
  [[nodiscard]] std::string Sanitize(std::string_view text) const;

 private:
  std::vector<std::string> values_;  // longest first, then in byte order
};

}  // namespace corvane::envelope::detail
