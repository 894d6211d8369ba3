// How many overlapping entries the messages of one entry name. Past that, one more message
// says there are more, so that a list of alike entries gives messages in proportion to its
// length rather than to the number of its pairs; an entry that overlaps up to this many is
// reported one message per overlap, as always.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr/ip.h"
#include "router/validate/prefix_overlap_index.h"
#include "router/validate/result.h"

namespace corvane::validate::detail {

inline constexpr size_t kOverlapsNamed = 8;

// "<subject> overlaps more <others> than the 8 listed", as an error or a warning.
void AddOverlapsNotListed(std::string_view subject, std::string_view others, Result& result);
void AddOverlapsNotListedWarning(std::string_view subject, std::string_view others, Result& result);

// Reports `subject` against the ids recorded in `index` that overlap `prefix`, in id order:
// the error `message(id)` for each of at most kOverlapsNamed, then the line above when
// there are more.
template <typename Message>
void ReportOverlaps(const PrefixOverlapIndex& index, const netaddr::Prefix& prefix,
                    std::string_view subject, std::string_view others, Message&& message,
                    Result& result) {
  std::vector<std::string> ids = index.Overlapping(prefix, kOverlapsNamed + 1);
  std::sort(ids.begin(), ids.end());
  for (size_t k = 0; k < ids.size() && k < kOverlapsNamed; ++k) {
    result.AddErrorMessage(message(ids[k]));
  }
  if (ids.size() > kOverlapsNamed) AddOverlapsNotListed(subject, others, result);
}

}  // namespace corvane::validate::detail
