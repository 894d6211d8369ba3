// The context of a test's calls that nothing cancels and no deadline ends. Header-only.
#pragma once

#include "base/context.h"

namespace corvane::testing {

inline const base::Context kCtx = base::Context::Background();

}  // namespace corvane::testing
