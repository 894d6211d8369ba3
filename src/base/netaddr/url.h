// URLs in RFC 3986 syntax, absolute or relative references, parsed into the usual record
// of scheme, user information, host, path, query and fragment, and the escaping of query
// keys, values and path segments. Resolution of references and any fetching are left to
// others.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::netaddr {

// The user information before '@' in the authority, percent-decoded.
struct Userinfo {
  std::string username{};
  std::string password{};
  bool has_password = false;  // a ':' was present, even with an empty password

  bool operator==(const Userinfo&) const = default;
};

// [scheme:][//[userinfo@]host][/]path[?query][#fragment], or scheme:opaque[?query][#fragment].
struct URL {
  std::string scheme{};            // lower-cased; empty for a relative reference
  std::string opaque{};            // the rest after "scheme:" when it does not start with '/'
  std::optional<Userinfo> user{};  // present when the authority had '@'
  std::string host{};              // host or host:port, IPv6 literals in brackets, decoded
  std::string path{};              // percent-decoded
  std::string raw_path{};          // the path as written, only when it differs from the
                                   // default encoding of `path` (see EscapedPath)
  bool omit_host = false;          // "scheme:/path": a scheme, a path and no authority
  bool force_query = false;        // a '?' with nothing after it
  std::string raw_query{};         // after '?', as written, without '?'
  std::string fragment{};          // after '#', percent-decoded
  std::string raw_fragment{};      // as written, only when it differs from the default
                                   // encoding of `fragment`

  // The host without port and without the brackets of an IPv6 literal:
  // "[fe80::1%eth0]:80" gives "fe80::1%eth0".
  [[nodiscard]] std::string Hostname() const;
  // The decimal port after the host, without ':'; "" when there is none.
  [[nodiscard]] std::string Port() const;
  // The path in escaped form: raw_path when it is a valid encoding of path, else path
  // with the characters escaped that a path cannot hold as they are.
  [[nodiscard]] std::string EscapedPath() const;
  // The fragment in escaped form, chosen like EscapedPath.
  [[nodiscard]] std::string EscapedFragment() const;
  // True when the URL has a scheme.
  [[nodiscard]] bool IsAbs() const { return !scheme.empty(); }
  // The URL written out again: "scheme:", "//", the escaped user information and host,
  // the escaped path (a '/' put before a relative path after a host), "?query" and
  // "#fragment". ParseURL of the text gives this URL back.
  [[nodiscard]] std::string String() const;

  bool operator==(const URL&) const = default;
};

// Parses an absolute URL or a relative reference. Errors read `parse "x": <reason>`, the
// text quoted without its fragment except when the fragment is at fault, for example
// `parse ":x": missing protocol scheme`, `parse "http://h:a": invalid port ":a" after
// host`, `parse "http://a b": invalid character " " in host name`, `parse "%zz": invalid
// URL escape "%zz"`, `parse "http://[::1": missing ']' in host` and `parse "a\nb":
// invalid control character in URL`. A bracketed host must hold an IPv6 address, its zone
// written after "%25" and limited like ParseAddr's.
[[nodiscard]] std::expected<URL, base::Error> ParseURL(std::string_view text);

// A query key or value escaped: ASCII letters, digits and "-_.~" kept, a space as '+',
// every other byte as "%XX" ("a b&c" gives "a+b%26c").
[[nodiscard]] std::string QueryEscape(std::string_view text);
// The inverse of QueryEscape; '+' reads as a space. Error: `invalid URL escape "%zz"`.
[[nodiscard]] std::expected<std::string, base::Error> QueryUnescape(std::string_view text);
// One path segment escaped: like a path, but '/', ';', ',' and '?' are escaped too.
[[nodiscard]] std::string PathEscape(std::string_view text);

// Query parameters by key; the values of a key in the order they were written.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// "a=1&b=x+y&a=2" read into values; empty pieces are skipped and a piece without '=' has
// the empty value. Errors: `invalid URL escape "%zz"`, "invalid semicolon separator in
// query".
[[nodiscard]] std::expected<QueryValues, base::Error> ParseQuery(std::string_view raw);
// The values written back with their keys in byte order and each key's values in order:
// "a=1&a=2&b=x+y".
[[nodiscard]] std::string EncodeQuery(const QueryValues& values);

}  // namespace corvane::netaddr
