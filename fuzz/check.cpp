/*
 * Ends a failed check with a report and an abort, and builds the detail text for mismatches.
 */
#include "check.h"

#include <cstdio>
#include <cstdlib>

namespace corvane::fuzz {

void Fail(std::string_view property, std::string_view detail) {
  // A string_view need not end in a NUL, so the length goes along.
  std::fprintf(stderr, "fuzz property failed: %.*s\n", static_cast<int>(property.size()),
               property.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

std::string WantGot(std::string_view want, std::string_view got) {
  std::string text = "want: ";
  text.append(want).append("\ngot:  ").append(got);
  return text;
}

}  // namespace corvane::fuzz
