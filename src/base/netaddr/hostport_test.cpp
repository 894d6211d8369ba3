/*
 * Checks SplitHostPort against tables of endpoint texts, one of accepted texts with their two
 * parts and one of refused texts with the exact error.
 */
#include "base/netaddr/hostport.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::netaddr {
namespace {

TEST(SplitHostPort, Splits) {
  struct Case {
    std::string_view text, host, port;
  };
  // Either part may be empty, and a zone such as "%eth0" stays in the host.
  const Case cases[] = {
      {"127.0.0.1:8088", "127.0.0.1", "8088"},
      {"[::1]:8088", "::1", "8088"},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53"},
      {":8088", "", "8088"},
      {"localhost:", "localhost", ""},
      {"[]:80", "", "80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = SplitHostPort(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(SplitHostPort, Refuses) {
  struct Case {
    std::string_view text, error;
  };
  // "[::1]" does contain colons, so it gets past the first check and is refused for ending at its
  // bracket. "[ab]:5]3" shows that the port is searched for stray brackets too.
  const Case cases[] = {
      {"127.0.0.1", "missing port in address"},  {"", "missing port in address"},
      {"::1:53", "too many colons in address"},  {"[::1]", "missing port in address"},
      {"[::1]x:53", "missing port in address"},  {"[::1]::53", "too many colons in address"},
      {"[::1:53", "missing ']' in address"},     {"a[b:53", "unexpected '[' in address"},
      {"a]b:53", "unexpected ']' in address"},   {"[a[b]:53", "unexpected '[' in address"},
      {"[ab]:5]3", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = SplitHostPort(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace corvane::netaddr
