// A document whose text cuts into many pieces: the default document with `labels` labels
// of some 90 bytes each (6,000 make some 600 KiB of indented text), each entry one line,
// and a "variant" label that tells the documents apart. Header-only.
#pragma once

#include <algorithm>
#include <string>

#include "base/format.h"
#include "config/config.h"
#include "config/default.h"

namespace corvane::testing {

inline config::Config LabelledDocument(int variant, int labels = 6000) {
  config::Config c = config::Default();
  for (int i = 0; i < labels; ++i) {
    std::string key = std::to_string(i);
    key.insert(0, 5 - std::min<size_t>(5, key.size()), '0');
    c.labels["label-" + key] =
        base::Sprintf("value %d of the document %s", i, std::string(60, 'v'));
  }
  c.labels["variant"] = base::Sprintf("%d", variant);
  return c;
}

}  // namespace corvane::testing
