// The error of a failed system call in the test helpers: "<what>: <strerror(errno)>".
// Header-only.
#pragma once

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace corvane::testing::detail {

inline base::Error Errno(std::string_view what) {
  return base::Errorf("%s: %s", what, std::strerror(errno));
}

}  // namespace corvane::testing::detail
