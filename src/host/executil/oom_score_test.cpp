#include "host/executil/oom_score.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace corvane::executil {
namespace {

// The score set is the score read back, clamped to the kernel's range; raising it needs no
// privilege. Run in a child process, so that the test process keeps its own.
TEST(OomScoreAdj, SetsAndReadsThisProcesssScore) {
  const std::optional<int> own = OwnOomScoreAdj();
  ASSERT_TRUE(own.has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    const int raised = std::max(*own, 500);
    if (!SetOwnOomScoreAdj(raised) || OwnOomScoreAdj() != raised) failures |= 1;
    if (!SetOwnOomScoreAdj(5000) || OwnOomScoreAdj() != 1000) failures |= 2;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the raised score, 2: the clamped score";
  EXPECT_EQ(OwnOomScoreAdj(), own);
}

}  // namespace
}  // namespace corvane::executil
