#include "router/validate/url.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::validate {
namespace {

TEST(ValidateHTTPURL, AcceptsHTTPAndRefusesOthersInOrder) {
  struct Case {
    const char* name;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https", "https://feeds.example.com/list.txt", ""},
      {"scheme in capitals", "HTTPS://feeds.example.com/list.txt", ""},
      {"http with port and IPv6", "http://[2001:db8::1]:8080/x", ""},
      {"ftp", "ftp://feeds.example.com/list.txt", "must use http or https"},
      {"no scheme", "//feeds.example.com/list.txt", "must use http or https"},
      {"user and password", "https://user:hunter2@feeds.example.com/",
       "must not include credentials"},
      {"empty user", "https://@feeds.example.com/", "must not include credentials"},
      {"empty host", "https:///list.txt", "must be a valid URL"},
      {"port only", "http://:8080/list.txt", "must be a valid URL"},
      {"relative", "feeds.example.com/list.txt", "must be a valid URL"},
      {"empty", "", "must be a valid URL"},
      {"unparsable", "http://feeds example.com/", "must be a valid URL"},
      {"scheme checked before credentials", "ftp://u@h/", "must use http or https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ValidateHTTPURL(c.url);
    EXPECT_EQ(got.has_value() ? "" : got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace corvane::validate
