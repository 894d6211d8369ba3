#include "base/netaddr/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvane::netaddr {
namespace {

std::string Describe(const URL& u) {
  std::string out = "scheme=" + u.scheme + " opaque=" + u.opaque;
  if (u.user) {
    out += " user=" + u.user->username + (u.user->has_password ? ":" + u.user->password : "");
  }
  out += " host=" + u.host + " path=" + u.path + " raw_path=" + u.raw_path +
         " omit_host=" + std::to_string(u.omit_host) +
         " force_query=" + std::to_string(u.force_query) + " raw_query=" + u.raw_query +
         " fragment=" + u.fragment + " raw_fragment=" + u.raw_fragment;
  return out;
}

TEST(ParseURL, SplitsIntoTheUsualRecord) {
  struct Case {
    std::string_view in;
    URL want;
  };
  const Case cases[] = {
      {"http://www.example.com/", {.scheme = "http", .host = "www.example.com", .path = "/"}},
      {"HTTPS://Example.COM", {.scheme = "https", .host = "Example.COM"}},
      {"http://example.com:8080/a%20b?x=1&y=%20#frag",
       {.scheme = "http",
        .host = "example.com:8080",
        .path = "/a b",
        .raw_query = "x=1&y=%20",
        .fragment = "frag"}},
      {"https://user:p%40ss@host/",
       {.scheme = "https",
        .user = Userinfo{.username = "user", .password = "p@ss", .has_password = true},
        .host = "host",
        .path = "/"}},
      {"ftp://anon@files",
       {.scheme = "ftp", .user = Userinfo{.username = "anon"}, .host = "files"}},
      {"http://user:@host",
       {.scheme = "http",
        .user = Userinfo{.username = "user", .has_password = true},
        .host = "host"}},
      {"http://@host", {.scheme = "http", .user = Userinfo{}, .host = "host"}},
      {"http://a@b@host", {.scheme = "http", .user = Userinfo{.username = "a@b"}, .host = "host"}},
      {"http://[::1]/", {.scheme = "http", .host = "[::1]", .path = "/"}},
      {"http://[fe80::1%25eth0]:8080/x",
       {.scheme = "http", .host = "[fe80::1%eth0]:8080", .path = "/x"}},
      {"http://h%C3%A9.example/", {.scheme = "http", .host = "h\xc3\xa9.example", .path = "/"}},
      {"mailto:admin@example.com", {.scheme = "mailto", .opaque = "admin@example.com"}},
      {"urn:isbn:0451450523?x", {.scheme = "urn", .opaque = "isbn:0451450523", .raw_query = "x"}},
      {"http:/path", {.scheme = "http", .path = "/path", .omit_host = true}},
      {"http:///path", {.scheme = "http", .path = "/path"}},
      {"//host/path", {.host = "host", .path = "/path"}},
      {"///path", {.path = "///path"}},
      {"/relative/path?q", {.path = "/relative/path", .raw_query = "q"}},
      {"relative", {.path = "relative"}},
      {"a/b:c", {.path = "a/b:c"}},
      {"", {}},
      {"*", {.path = "*"}},
      {"http://host/a%2Fb",
       {.scheme = "http", .host = "host", .path = "/a/b", .raw_path = "/a%2Fb"}},
      {"http://host/p?", {.scheme = "http", .host = "host", .path = "/p", .force_query = true}},
      {"http://host/p??", {.scheme = "http", .host = "host", .path = "/p", .raw_query = "?"}},
      {"http://host:/", {.scheme = "http", .host = "host:", .path = "/"}},
      {"http://host/#", {.scheme = "http", .host = "host", .path = "/"}},
      {"http://host/#a%20b", {.scheme = "http", .host = "host", .path = "/", .fragment = "a b"}},
      {"http://host/#a%2fb",
       {.scheme = "http", .host = "host", .path = "/", .fragment = "a/b", .raw_fragment = "a%2fb"}},
      {"http://host/x#y#z",
       {.scheme = "http", .host = "host", .path = "/x", .fragment = "y#z", .raw_fragment = "y#z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(*u, c.want) << Describe(*u);
  }
}

TEST(ParseURL, RefusesWithExactMessage) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case cases[] = {
      {"missing scheme", ":foo", R"(parse ":foo": missing protocol scheme)"},
      {"bad port", "http://host:a", R"(parse "http://host:a": invalid port ":a" after host)"},
      {"port with sign", "http://host:+80/",
       R"(parse "http://host:+80/": invalid port ":+80" after host)"},
      {"blank in host", "http://a b.com/",
       R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"bracket in reg-name", "http://a[b]/",
       R"(parse "http://a[b]/": invalid character "[" in host name)"},
      {"missing bracket", "http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"text after bracket", "http://[::1]x/",
       R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"ipv4 in brackets", "http://[1.2.3.4]/",
       R"(parse "http://[1.2.3.4]/": invalid IPv6 address "1.2.3.4" in host)"},
      {"name in brackets", "http://[example.com]/",
       R"(parse "http://[example.com]/": invalid IPv6 address "example.com" in host)"},
      {"blank in zone", "http://[fe80::1%25a%20b]/",
       R"(parse "http://[fe80::1%25a%20b]/": invalid IPv6 address "fe80::1%a b" in host)"},
      {"escaped slash in zone", "http://[fe80::1%25a%2Fb]/",
       R"(parse "http://[fe80::1%25a%2Fb]/": invalid URL escape "%2F")"},
      {"zone without escape", "http://[fe80::1%eth0]/",
       R"(parse "http://[fe80::1%eth0]/": invalid URL escape "%et")"},
      {"ascii escape in host", "http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"bad path escape", "http://host/%zz",
       R"(parse "http://host/%zz": invalid URL escape "%zz")"},
      {"short path escape", "/a%4", R"(parse "/a%4": invalid URL escape "%4")"},
      {"bad fragment escape", "http://host/#%zz",
       R"(parse "http://host/#%zz": invalid URL escape "%zz")"},
      {"colon in first segment", "1a:b/c",
       R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"blank in userinfo", "http://us er@host/",
       R"(parse "http://us er@host/": invalid userinfo)"},
      {"newline", "http://host/a\nb",
       R"(parse "http://host/a\nb": invalid control character in URL)"},
      {"carriage return in host", "http://ho\rst/",
       R"(parse "http://ho\rst/": invalid control character in URL)"},
      {"delete in fragment", "http://host/#a\x7f",
       R"(parse "http://host/#a\x7f": invalid control character in URL)"},
      {"error quotes without fragment", "http://host:a#frag",
       R"(parse "http://host:a": invalid port ":a" after host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.has_value()) << Describe(*u);
    EXPECT_EQ(u.error().Text(), c.want);
  }
}

TEST(URL, HostnameAndPort) {
  struct Case {
    std::string_view in, hostname, port;
  };
  const Case cases[] = {
      {"http://example.com", "example.com", ""},
      {"http://example.com:8443/x", "example.com", "8443"},
      {"http://host:", "host", ""},
      {"http://[::1]", "::1", ""},
      {"http://[2001:db8::1]:53", "2001:db8::1", "53"},
      {"http://[fe80::1%25br-lan]:80/", "fe80::1%br-lan", "80"},
      {"http://user:pw@10.0.0.1:22", "10.0.0.1", "22"},
      {"/just/a/path", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
  }
}

TEST(URL, EscapedPathAndFragmentKeepTheWrittenForm) {
  struct Case {
    std::string_view in, path, fragment;
  };
  const Case cases[] = {
      {"http://h/a%20b#c%20d", "/a%20b", "c%20d"},
      {"http://h/a%2Fb#x%2Fy", "/a%2Fb", "x%2Fy"},
      {"http://h/a(b)!#(c)!", "/a(b)!", "(c)!"},
      {"http://h/a%28b%29", "/a%28b%29", ""},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->EscapedPath(), c.path);
    EXPECT_EQ(u->EscapedFragment(), c.fragment);
  }
  URL built{.path = "/a b?c"};
  EXPECT_EQ(built.EscapedPath(), "/a%20b%3Fc");
}

TEST(URL, IsAbsWhenItHasAScheme) {
  EXPECT_TRUE(ParseURL("HTTP://h/").value().IsAbs());
  EXPECT_TRUE(ParseURL("mailto:x@y").value().IsAbs());
  EXPECT_FALSE(ParseURL("//h/").value().IsAbs());
  EXPECT_FALSE(ParseURL("a/b").value().IsAbs());
}

TEST(URL, StringWritesTheParsedFormBack) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"http://www.example.com/", "http://www.example.com/"},
      {"HTTPS://Example.COM", "https://Example.COM"},
      {"http://example.com:8080/a%20b?x=1&y=%20#frag", "http://example.com:8080/a%20b?x=1&y=%20#frag"},
      {"https://user:p%40ss@host/", "https://user:p%40ss@host/"},
      {"https://user@host", "https://user@host"},
      {"http://[fe80::1%25eth0]:80/", "http://[fe80::1%25eth0]:80/"},
      {"http://h/?", "http://h/?"},
      {"mailto:x@y", "mailto:x@y"},
      {"file:///etc/hosts", "file:///etc/hosts"},
      {"scheme:/path", "scheme:/path"},
      {"//h/p", "//h/p"},
      {"a/b", "a/b"},
      {"http://h/%7Efoo", "http://h/%7Efoo"},
      {"http://h/a#b%20c", "http://h/a#b%20c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->String(), c.want);
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(*again, *u);
  }
  // Built records: a relative path after a host gets its '/', a colon in a first segment
  // its "./".
  EXPECT_EQ((URL{.scheme = "http", .host = "h", .path = "x"}).String(), "http://h/x");
  EXPECT_EQ((URL{.path = "a:b/c"}).String(), "./a:b/c");
  EXPECT_EQ((URL{.scheme = "https", .host = "h\xc3\xa9", .path = "/"}).String(), "https://h%C3%A9/");
}

TEST(QueryEscape, EscapesComponentsAndReadsThemBack) {
  struct Case {
    std::string_view in, query, path;
  };
  const Case cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a+b", "a%20b"},
      {"a+b&c=d", "a%2Bb%26c%3Dd", "a+b&c=d"},
      {"x/y;z,w?v", "x%2Fy%3Bz%2Cw%3Fv", "x%2Fy%3Bz%2Cw%3Fv"},
      {"@:$", "%40%3A%24", "@:$"},
      {"100%", "100%25", "100%25"},
      {"\xc3\xa9\n", "%C3%A9%0A", "%C3%A9%0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathEscape(c.in), c.path);
    auto back = QueryUnescape(c.query);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, c.in);
  }
  auto bad = QueryUnescape("a%zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid URL escape \"%zz\"");
}

TEST(ParseQuery, ReadsPairsAndEncodesThemSorted) {
  auto values = ParseQuery("token=a%2Bb&domains=x+y&&flag&domains=z");
  ASSERT_TRUE(values.has_value()) << values.error().Text();
  const QueryValues want{{"domains", {"x y", "z"}}, {"flag", {""}}, {"token", {"a+b"}}};
  EXPECT_EQ(*values, want);
  EXPECT_EQ(EncodeQuery(*values), "domains=x+y&domains=z&flag=&token=a%2Bb");
  EXPECT_EQ(EncodeQuery({}), "");

  for (const auto& [raw, text] : {std::pair{"a=1;b=2", "invalid semicolon separator in query"},
                                  std::pair{"a=%g0", "invalid URL escape \"%g0\""}}) {
    SCOPED_TRACE(raw);
    auto refused = ParseQuery(raw);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), text);
  }
}

}  // namespace
}  // namespace corvane::netaddr
