// What the export tests build their exports at. Header-only.
#pragma once

#include "base/time.h"

namespace corvane::liveexport {

inline const base::Time kCreated = base::Time::FromUnix(1765778581);  // 2025-12-15T06:03:01Z

}  // namespace corvane::liveexport
