#include "host/executil/child_environment.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

namespace corvane::executil {
namespace {

// The secrets leave the environment, and their text is wiped where it stood, so that no
// reader of this process's memory (/proc/<pid>/environ for the start-up block) finds them;
// every other variable stays.
TEST(ClearOwnSecrets, RemovesAndWipesTheSecretsAlone) {
  ::setenv("VANTEL_ROUTER_AUTH_PASSWORD", "correct horse", 1);
  ::setenv("VANTEL_ROUTER_EXTRA_ARGS", "-auth-password correct-horse", 1);
  ::setenv("VANTEL_ROUTER_AUTH_USER", "admin", 1);
  const char* password = ::getenv("VANTEL_ROUTER_AUTH_PASSWORD");
  const char* extra = ::getenv("VANTEL_ROUTER_EXTRA_ARGS");
  ASSERT_NE(password, nullptr);
  ASSERT_NE(extra, nullptr);

  ClearOwnSecrets();
  EXPECT_EQ(::getenv("VANTEL_ROUTER_AUTH_PASSWORD"), nullptr);
  EXPECT_EQ(::getenv("VANTEL_ROUTER_EXTRA_ARGS"), nullptr);
  EXPECT_EQ(std::string(password), "");
  EXPECT_EQ(std::string(extra), "");
  ASSERT_NE(::getenv("VANTEL_ROUTER_AUTH_USER"), nullptr);
  EXPECT_EQ(std::string(::getenv("VANTEL_ROUTER_AUTH_USER")), "admin");
  ClearOwnSecrets();  // nothing left to clear
  ::unsetenv("VANTEL_ROUTER_AUTH_USER");
}

}  // namespace
}  // namespace corvane::executil
