// The documents the store's record tests write: the built-in default under a host name of
// the test's choosing, so that each revision reads back as the one written. Header-only.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "config/default.h"

namespace corvane::store {

inline config::Config Doc(std::string_view hostname) {
  config::Config c = config::Default();
  c.system.hostname = std::string(hostname);
  return c;
}

}  // namespace corvane::store
