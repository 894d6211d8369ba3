/*
 * Words the closing message for an entry with too many overlaps and adds it as an error or a
 * warning. Both functions take the sentence from Text, where the number follows kOverlapsNamed.
 */
#include "router/validate/detail/overlap_limit.h"

#include "base/format.h"

namespace corvane::validate::detail {
namespace {

std::string Text(std::string_view subject, std::string_view others) {
  return base::Sprintf("%s overlaps more %s than the %d listed", subject, others, kOverlapsNamed);
}

}  // namespace

void AddOverlapsNotListed(std::string_view subject, std::string_view others, Result& result) {
  result.AddErrorMessage(Text(subject, others));
}

void AddOverlapsNotListedWarning(std::string_view subject, std::string_view others,
                                 Result& result) {
  result.AddWarningMessage(Text(subject, others));
}

}  // namespace corvane::validate::detail
