#include "router/validate/system_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"

namespace corvane::validate {
namespace {

TEST(ValidateSystemSettings, HostnameAndListenAddress) {
  struct Case {
    std::string hostname, listen;
    std::vector<std::string> errors;
  };
  const config::SystemConfig defaults = config::Normalize(config::Default()).system;
  const Case cases[] = {
      {defaults.hostname, defaults.management_listen, {}},
      {"router.home.arpa", "[::1]:443", {}},
      {"", "", {"system.hostname is required", "system.management_listen is required"}},
      {"  ", "127.0.0.1:8088", {"system.hostname is required"}},
      {"router_1",
       "127.0.0.1",
       {"system.hostname may contain only ASCII letters, digits, '-' and '.'",
        "system.management_listen must use host:port format"}},
      {"-router",
       "localhost:0",
       {"system.hostname labels must not start or end with '-'",
        "system.management_listen port must be between 1 and 65535"}},
      {"router",
       "bad_host:80",
       {"system.management_listen host may contain only ASCII letters, digits, '-' and '.'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostname + " / " + c.listen);
    config::SystemConfig system = defaults;
    system.hostname = c.hostname;
    system.management_listen = c.listen;
    Result result;
    ValidateSystemSettings(system, result);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_TRUE(result.warnings.empty());
  }
}

}  // namespace
}  // namespace corvane::validate
