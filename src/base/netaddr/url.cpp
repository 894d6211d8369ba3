/*
 * Splits URL text into the fields of URL, writes them back, and percent-codes single parts and
 * query strings. ParseURL cuts off the fragment and hands the rest to ParseReference, which takes
 * off scheme, query, authority and path in that order, because each cut decides how the remaining
 * text is read. Escape and Unescape do the coding for the various parts, with ShouldEscape as the
 * common character rule. Decoding follows the splitting, so an escaped delimiter stays data. A raw
 * path or fragment is stored only when plain escaping would not reproduce it, and URL::String uses
 * it only while it still decodes to the current value.
 */
#include "base/netaddr/url.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"

namespace corvane::netaddr {
namespace {

// The URL part a text is escaped or unescaped for; each allows its own characters.
enum class Part { kPath, kPathSegment, kHost, kZone, kUserinfo, kQueryComponent, kFragment };

template <typename T>
using Result = std::expected<T, base::Error>;

// The cast matters where char is signed: a byte such as 0xC3 would be negative, compare below 0x20
// and count as a control character.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool In(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Characters a host keeps as they are besides letters and digits: the sub-delims, ':' of
// the port, the brackets of an IPv6 literal and '<', '>', '"', which hosts cannot escape.
constexpr std::string_view kHostKeeps = "!$&'()*+,;=:[]<>\"-_.~";
// The reserved characters that some parts keep as they are.
constexpr std::string_view kReserved = "$&+,/:;=?@";

// Whether `c` must be percent-encoded in `part`.
bool ShouldEscape(char c, Part part) {
  // Letters, digits and these four marks stay plain in every part, so the switch judges only the
  // remaining characters.
  if (base::IsAsciiAlnum(c) || In("-_.~", c)) return false;
  switch (part) {
    case Part::kHost:
    case Part::kZone:
      return !In(kHostKeeps, c);
    case Part::kPath:
      // A path keeps '/' between its segments but must encode '?', which would otherwise start the
      // query.
      return !In(kReserved, c) || c == '?';
    case Part::kPathSegment:
      // One segment also encodes '/', so "a/b" becomes "a%2Fb" and does not read back as two
      // segments.
      return !In(kReserved, c) || In("/;,?", c);
    case Part::kQueryComponent:
      return true;
    case Part::kUserinfo:
      // ':' separates the password, so it is escaped in both names.
      return !In(kReserved, c) || In("@/?:", c);
    case Part::kFragment:
      return !In(kReserved, c) && !In("!()*", c);
  }
  return true;
}

base::Error EscapeError(std::string_view escape) {
  return base::Error(base::Sprintf("invalid URL escape %q", escape));
}

base::Error HostCharError(char c) {
  return base::Error(base::Sprintf("invalid character %q in host name", std::string_view(&c, 1)));
}

// Checks the escapes of `s` for `part`; hosts may escape only non-ASCII bytes and "%25".
base::Status CheckEscapes(std::string_view s, Part part) {
  // The index moves by one over a plain byte and by three over an escape, so escape digits are not
  // judged as characters of their own. Bytes from 0x80 up pass unescaped in a host; parts other
  // than host and zone have only their escapes checked.
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '%') {
      if ((part == Part::kHost || part == Part::kZone) && static_cast<unsigned char>(s[i]) < 0x80 &&
          ShouldEscape(s[i], part)) {
        return std::unexpected(HostCharError(s[i]));
      }
      ++i;
      continue;
    }
    // The bound catches a cut-off escape before its digits are read: in "a%4" i is 1, and 1 + 2 >=
    // 3 refuses it. substr then clips the quoted text to "%4".
    if (i + 2 >= s.size() || base::HexValue(s[i + 1]) < 0 || base::HexValue(s[i + 2]) < 0) {
      return std::unexpected(EscapeError(s.substr(i, 3)));
    }
    const std::string_view escape = s.substr(i, 3);
    const char value = static_cast<char>(base::HexValue(s[i + 1]) * 16 + base::HexValue(s[i + 2]));
    // A first digit below 8 means an ASCII value, so a host refuses "%41" but accepts "%C3".
    if (part == Part::kHost && base::HexValue(s[i + 1]) < 8 && escape != "%25") {
      return std::unexpected(EscapeError(escape));
    }
    // A zone may escape only what it could hold unescaped (and the blank).
    if (part == Part::kZone && escape != "%25" && value != ' ' &&
        ShouldEscape(value, Part::kHost)) {
      return std::unexpected(EscapeError(escape));
    }
    i += 3;
  }
  return {};
}

Result<std::string> Unescape(std::string_view s, Part part) {
  // This must come first: the loop below reads two digits after each '%' without a bounds check of
  // its own.
  if (auto ok = CheckEscapes(s, part); !ok) return std::unexpected(ok.error());
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(base::HexValue(s[i + 1]) * 16 + base::HexValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && part == Part::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A blank becomes '+' in a query component and "%20" elsewhere. A literal '+' in a query component
// becomes "%2B", so Unescape can tell the two apart.
std::string Escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (!ShouldEscape(c, part)) {
      out.push_back(c);
      continue;
    }
    if (c == ' ' && part == Part::kQueryComponent) {
      out.push_back('+');
      continue;
    }
    // The byte must be unsigned before the shift, or a value from 0x80 up could give a negative
    // index into kHex. For 0xC3 the digits are 'C' and '3'.
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Whether `s` is an escaped text of `part` that needs no further escaping.
bool ValidEncoded(std::string_view s, Part part) {
  // A '%' passes without a look at its digits; both callers run Unescape afterwards, which checks
  // them. The brackets pass too, although Escape would encode them in a path.
  return std::ranges::all_of(
      s, [part](char c) { return In("!$&'()*+,;=:@[]%", c) || !ShouldEscape(c, part); });
}

// Takes the port with its colon: "", ":" and ":80" pass, "80" and ":8a" do not. Only the
// characters are tested; no number is computed.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  return port[0] == ':' && std::ranges::all_of(port.substr(1), base::IsAsciiDigit);
}

// '@' is allowed because ParseAuthority splits at the last one, so earlier ones land in this text.
// Bytes outside ASCII must be escaped.
bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::ranges::all_of(
      s, [](char c) { return base::IsAsciiAlnum(c) || kAllowed.find(c) != kAllowed.npos; });
}

// The text before the first ':' when it is a scheme; empty scheme otherwise.
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (base::IsAsciiLetter(c)) continue;
    if (base::IsAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), raw};
}

// "[" IPv6 "]" with an optional ":port"; the zone after "%25" is decoded on its own terms.
Result<std::string> ParseBracketHost(std::string_view host) {
  const size_t close = host.rfind(']');
  if (close == std::string_view::npos) return base::Fail("missing ']' in host");
  const std::string_view colon_port = host.substr(close + 1);
  if (!ValidOptionalPort(colon_port)) {
    return base::Fail(base::Sprintf("invalid port %q after host", colon_port));
  }
  // For "[fe80::1%25en0]:80" the head is "[fe80::1", the zone text "%25en0" decodes to "%en0", and
  // the tail is "]:80". Without a zone head_end equals close and the zone text is empty.
  const size_t zone = host.substr(0, close).find("%25");
  const size_t head_end = zone == std::string_view::npos ? close : zone;
  auto head = Unescape(host.substr(0, head_end), Part::kHost);
  if (!head) return std::unexpected(head.error());
  auto zone_text = Unescape(host.substr(head_end, close - head_end), Part::kZone);
  if (!zone_text) return std::unexpected(zone_text.error());
  auto tail = Unescape(host.substr(close), Part::kHost);
  if (!tail) return std::unexpected(tail.error());
  // substr(1) drops the '[', which ParseHost has already seen at the start. ParseAddr thus gets
  // the decoded "fe80::1%en0", while the returned host keeps its brackets and port.
  const std::string literal = head->substr(1) + *zone_text;
  auto addr = ParseAddr(literal);
  if (!addr || !addr->Is6()) {
    return base::Fail(base::Sprintf("invalid IPv6 address %q in host", literal));
  }
  return *head + *zone_text + *tail;
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) return ParseBracketHost(host);
  // The text from the last colon on must be a port, so "h:80" passes and "h:x" fails. The colon
  // and port stay in the returned host.
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return base::Fail(base::Sprintf("invalid port %q after host", colon_port));
    }
  }
  // Brackets belong only around an IPv6 literal at the start of the host.
  if (const size_t bracket = host.find_first_of("[]"); bracket != std::string_view::npos) {
    // Unescape would not catch this, because kHostKeeps lists the brackets as characters a host
    // may hold.
    return std::unexpected(HostCharError(host[bracket]));
  }
  return Unescape(host, Part::kHost);
}

base::Status ParseAuthority(std::string_view authority, URL& url) {
  // The last '@' ends the userinfo: "u@v@h" has the host "h" and the userinfo "u@v". The host is
  // parsed first, so its error is the one reported when both are bad.
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return std::unexpected(base::Error("invalid userinfo"));
  // The first colon ends the username, so "u:p:q" has the password "p:q". "u:" sets has_password
  // with an empty password, which keeps it distinct from "u".
  const size_t colon = info.find(':');
  auto username = Unescape(info.substr(0, colon), Part::kUserinfo);
  if (!username) return std::unexpected(username.error());
  Userinfo user{.username = std::move(*username)};
  if (colon != std::string_view::npos) {
    auto password = Unescape(info.substr(colon + 1), Part::kUserinfo);
    if (!password) return std::unexpected(password.error());
    user.password = std::move(*password);
    user.has_password = true;
  }
  url.user = std::move(user);
  return {};
}

base::Status SetPath(std::string_view raw, URL& url) {
  auto path = Unescape(raw, Part::kPath);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  // "/a%20b" decodes to "/a b" and escapes back to the same text, so raw_path stays empty.
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b", so the raw text must be kept.
  url.raw_path = Escape(url.path, Part::kPath) == raw ? "" : std::string(raw);
  return {};
}

base::Status SetFragment(std::string_view raw, URL& url) {
  auto fragment = Unescape(raw, Part::kFragment);
  if (!fragment) return std::unexpected(fragment.error());
  url.fragment = std::move(*fragment);
  url.raw_fragment = Escape(url.fragment, Part::kFragment) == raw ? "" : std::string(raw);
  return {};
}

// Everything but the fragment.
Result<URL> ParseReference(std::string_view raw) {
  URL url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto split = SplitScheme(raw);
  if (!split) return std::unexpected(split.error());
  url.scheme = std::string(split->first);
  std::ranges::transform(url.scheme, url.scheme.begin(), base::AsciiToLower);
  std::string_view rest = split->second;
  // A single '?' at the end leaves raw_query empty, so force_query records that it was there. With
  // the count test, "/a?b?" goes to the other branch and keeps the query "b?".
  if (rest.ends_with('?') && std::ranges::count(rest, '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rest without a leading '/', as in "mailto:a", is stored without decoding. The query has
      // already been taken off and stays in its own field.
      url.opaque = std::string(rest);
      return url;
    }
    // A relative path whose first segment has a colon would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::Fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto ok = ParseAuthority(authority, url); !ok) return std::unexpected(ok.error());
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omit_host = true;
  }
  if (auto ok = SetPath(rest, url); !ok) return std::unexpected(ok.error());
  return url;
}

// Host and port of "host:port" or "[v6]:port"; the brackets removed.
std::pair<std::string_view, std::string_view> SplitAuthority(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  // In "[::1]" the last colon starts ":1]", which is no port, so the text stays whole until its
  // brackets are removed. "[::1]:80" splits into "::1" and "80".
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string URL::Hostname() const { return std::string(SplitAuthority(host).first); }

std::string URL::Port() const { return std::string(SplitAuthority(host).second); }

std::string URL::EscapedPath() const {
  // raw_path serves only while it decodes to the current path, so after a change to path alone the
  // stale spelling is ignored and the path is escaped afresh.
  if (!raw_path.empty() && ValidEncoded(raw_path, Part::kPath)) {
    auto decoded = Unescape(raw_path, Part::kPath);
    if (decoded && *decoded == path) return raw_path;
  }
  // Escape would turn the '*' into "%2A", and ParseReference would not read that back as its
  // special "*" form.
  if (path == "*") return "*";
  return Escape(path, Part::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Part::kFragment)) {
    auto decoded = Unescape(raw_fragment, Part::kFragment);
    if (decoded && *decoded == fragment) return raw_fragment;
  }
  return Escape(fragment, Part::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if ((!scheme.empty() || !host.empty() || user) && !(omit_host && host.empty() && !user)) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        out += Escape(user->username, Part::kUserinfo);
        if (user->has_password) {
          out += ':';
          out += Escape(user->password, Part::kUserinfo);
        }
        out += '@';
      }
      out += Escape(host, Part::kHost);
    }
    const std::string escaped_path = EscapedPath();
    // Keeps host and path apart: host "h" with path "a" gives "h/a" rather than "ha".
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out += '/';
    // A first segment with a colon would read back as a scheme.
    if (out.empty() &&
        escaped_path.substr(0, escaped_path.find('/')).find(':') != std::string::npos) {
      out += "./";
    }
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

std::expected<URL, base::Error> ParseURL(std::string_view text) {
  if (std::ranges::any_of(text, IsControl)) {
    return base::Fail(base::Sprintf("parse %q: invalid control character in URL", text));
  }
  // Cutting at the first '#' before anything else leaves a '?' or '/' in the fragment out of the
  // query and path search. With no '#', substr takes the whole text.
  const size_t hash = text.find('#');
  const std::string_view ref = text.substr(0, hash);
  auto url = ParseReference(ref);
  if (!url) return std::unexpected(base::Wrap(url.error(), base::Sprintf("parse %q", ref)));
  // An empty fragment, as in "a#", is treated like none, so String writes "a" without the '#'.
  if (hash == std::string_view::npos || hash + 1 == text.size()) return url;
  if (auto ok = SetFragment(text.substr(hash + 1), *url); !ok) {
    return std::unexpected(base::Wrap(ok.error(), base::Sprintf("parse %q", text)));
  }
  return url;
}

std::string QueryEscape(std::string_view text) { return Escape(text, Part::kQueryComponent); }

std::expected<std::string, base::Error> QueryUnescape(std::string_view text) {
  return Unescape(text, Part::kQueryComponent);
}

std::string PathEscape(std::string_view text) { return Escape(text, Part::kPathSegment); }

std::expected<QueryValues, base::Error> ParseQuery(std::string_view raw) {
  QueryValues values;
  for (const std::string_view piece : base::Split(raw, '&')) {
    if (piece.empty()) continue;
    // A ';' separated pairs once; reading it either way would let two parsers disagree.
    if (piece.find(';') != std::string_view::npos) {
      return base::Fail("invalid semicolon separator in query");
    }
    // Splitting before decoding keeps "%26" and "%3D" as data. Only the first '=' counts: "a=b=c"
    // gives the value "b=c", and "a" alone gives an empty value.
    const size_t eq = piece.find('=');
    auto key = QueryUnescape(piece.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    auto value = QueryUnescape(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    // A repeated key collects its values in text order: "a=1&a=2" gives "a" the list "1", "2".
    values[std::move(*key)].push_back(std::move(*value));
  }
  return values;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string escaped_key = QueryEscape(key);
    for (const std::string& value : list) {
      // Each pair writes at least its '=', so out is empty only before the first one, even for an
      // empty key and value. A key with an empty list writes nothing.
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace corvane::netaddr
