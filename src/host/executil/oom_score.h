// The kernel's out-of-memory score of this process (/proc/self/oom_score_adj, -1000 to
// 1000): the lower it is, the later the kernel ends the process when memory runs out. The
// runner sets its children's (process_runner.h).
#pragma once

#include <optional>

#include "base/error.h"

namespace corvane::executil {

// This process's oom_score_adj; nothing when it cannot be read.
[[nodiscard]] std::optional<int> OwnOomScoreAdj();

// Sets this process's oom_score_adj to `score` (clamped to -1000..1000). Lowering it below
// what it ever was needs CAP_SYS_RESOURCE. Errors: "set oom_score_adj: <reason>".
[[nodiscard]] base::Status SetOwnOomScoreAdj(int score);

}  // namespace corvane::executil
