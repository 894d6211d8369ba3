// What the writer makes of one string, for the tests that compare quoted texts.
// Header-only.
#pragma once

#include <string>
#include <string_view>

#include "base/json/writer.h"

namespace corvane::json {

// `s` as the writer quotes it.
inline std::string Quoted(std::string_view s) {
  Writer w;
  w.String(s);
  return w.Take();
}

}  // namespace corvane::json
