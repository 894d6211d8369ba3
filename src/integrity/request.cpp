/*
 * Turns a raw request into the canonical form the probes use, or stops at the first rule it breaks
 * and returns that rule's message. NormalizeRequest drives the work in a fixed order (target URL,
 * port, host, interfaces, proxy, resolvers, timeout), and that order decides which message a
 * request with several problems gets. ValidateHost is shared by targets, proxies and resolvers.
 * ValidateRequestedInterfaces is a separate, later step: it takes an already normalised request
 * and asks an InterfaceLookup about the names in it.
 */
#include "integrity/request.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/netaddr/hostport.h"
#include "base/text.h"
#include "integrity/sanitize.h"

namespace corvane::integrity {
namespace {

bool IsBlankOrControl(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A byte that does not decode is stepped over alone, so the scan still reaches a space or
    // control character after it.
    if (n <= 0) {
      ++p;
      --left;
      continue;
    }
    if (base::IsUnicodeSpace(static_cast<char32_t>(cp)) ||
        utf8proc_category(cp) == UTF8PROC_CATEGORY_CC) {
      return true;
    }
    p += n;
    left -= n;
  }
  return false;
}

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    if (!base::IsAsciiAlnum(c) && c != '-') return false;
  }
  return true;
}

// Digits only, leading zeros allowed, as the port of a URL or resolver is read.
std::optional<int> ParsePortNumber(std::string_view port) {
  // The length cap keeps the sum below from overflowing: ten digits reach at most 9,999,999,999,
  // which an int64_t holds. Hence 0000000443 is read as 443, while one more leading zero is
  // refused.
  if (port.empty() || port.size() > 10) return std::nullopt;
  int64_t value = 0;
  for (const char c : port) {
    if (!base::IsAsciiDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

const RE2& InterfacePattern() {
  // Compiled once, on the first call. The limit of 64 is wider than a kernel name, so a
  // 20-character name passes here and is reported as not found by HostInterfaceLookup.
  static const RE2 pattern("^[A-Za-z0-9_.:-]{1,64}$");
  return pattern;
}

std::expected<netaddr::URL, base::Error> NormalizeTarget(std::string_view raw) {
  const std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return base::Fail("target is required");
  if (trimmed.size() > kMaxTargetBytes) return base::Fail("target is too long");
  std::string text(trimmed);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto url = netaddr::ParseURL(text);
  if (!url) return std::unexpected(base::Errorf("target URL: %w", url.error()));
  if (url->scheme != "http" && url->scheme != "https") {
    return base::Fail("target must use http or https");
  }
  if (url->user) return base::Fail("target URL credentials are not supported");
  return url;
}

std::expected<std::string, base::Error> NormalizeInterfaces(const Request& in, Request& out) {
  out.interface = std::string(base::TrimSpace(in.interface));
  out.alternate_interface = std::string(base::TrimSpace(in.alternate_interface));
  if (auto ok = ValidateInterface(out.interface); !ok) return std::unexpected(ok.error());
  if (auto ok = ValidateInterface(out.alternate_interface); !ok) {
    return std::unexpected(base::Errorf("alternate interface %w", ok.error()));
  }
  // Two absent names are equal too, so the comparison applies only when a name is given. It is
  // case-sensitive: wan0 and WAN0 count as different.
  if (!out.interface.empty() && out.interface == out.alternate_interface) {
    return base::Fail("alternate interface must differ from the WAN interface");
  }
  return std::string();
}

}  // namespace

base::Status ValidateHost(std::string_view raw) {
  const std::string_view host = base::TrimSpace(raw);
  if (host.empty()) return base::Fail("target host is required");
  if (host.size() > 253) return base::Fail("target host is too long");
  if (IsBlankOrControl(host)) {
    return base::Fail("target host must not contain whitespace or control characters");
  }
  // Addresses are accepted before the label rules, because the colons of an IPv6 address would
  // fail them.
  if (netaddr::ParseAddr(host)) return {};
  std::string_view name = host;
  // One final dot, as in "example.com.", is dropped for this check only; the caller's text keeps
  // it.
  if (name.ends_with('.')) name.remove_suffix(1);
  for (const std::string_view label : base::Split(name, '.')) {
    if (!ValidLabel(label)) return base::Fail("target must be a hostname or IP address");
  }
  return {};
}

bool IsPublicProbeAddr(const netaddr::Addr& raw) {
  if (!raw.IsValid()) return false;
  const netaddr::Addr addr = raw.Unmap();
  if (addr.IsUnspecified() || addr.IsLoopback() || addr.IsLinkLocalUnicast() ||
      addr.IsMulticast() || addr.IsPrivate()) {
    return false;
  }
  // The limited broadcast address lies outside the multicast range, so it has to be compared by
  // its bytes.
  return !(addr.Is4() && addr.As4() == std::array<uint8_t, 4>{255, 255, 255, 255});
}

base::Status ValidateInterface(std::string_view name) {
  if (name.empty()) return {};
  if (!RE2::FullMatch(name, InterfacePattern())) {
    return base::Fail(
        "interface must contain only letters, numbers, dot, underscore, colon, or dash");
  }
  return {};
}

bool URLHasExplicitPort(const netaddr::URL& url) {
  const std::string_view host = url.host;
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    return close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':';
  }
  // An unbracketed IPv6 address has at least two colons, so it is not taken for a host with a
  // port.
  return std::ranges::count(host, ':') == 1;
}

base::Status ValidateTargetPort(const netaddr::URL& url) {
  const std::string port = url.Port();
  if (port.empty()) {
    if (URLHasExplicitPort(url)) return base::Fail("target URL port is invalid");
    return {};
  }
  const auto number = ParsePortNumber(port);
  if (!number) return base::Fail("target URL port is invalid");
  if (url.scheme == "http" && *number != 80) return base::Fail("http target port must be 80");
  if (url.scheme == "https" && *number != 443) return base::Fail("https target port must be 443");
  return {};
}

base::Status ValidateAnyPort(std::string_view port, std::string_view label) {
  if (!ParsePortNumber(port)) return std::unexpected(base::Errorf("%s is invalid", label));
  return {};
}

// No scheme is added here, unlike for a target: proxy.example:3128 is read with proxy.example as
// its scheme and refused. The port may be any valid one, not just the scheme's own.
std::expected<netaddr::URL, base::Error> ParseProxyURL(std::string_view text) {
  auto url = netaddr::ParseURL(text);
  if (!url) return std::unexpected(base::Errorf("proxy URL: %w", url.error()));
  if (url->user) return base::Fail("proxy URL credentials are not supported");
  if (!url->raw_query.empty() || url->force_query || !url->fragment.empty()) {
    return base::Fail("proxy URL must not include query or fragment");
  }
  const std::string scheme = base::AsciiLower(url->scheme);
  if (scheme == "tor" || scheme == "socks" || scheme == "socks4" || scheme == "socks5" ||
      scheme == "socks5h") {
    return base::Fail("tor and SOCKS proxy paths are not supported");
  }
  if (scheme != "http" && scheme != "https") {
    return base::Fail("alternate path proxy must use http or https");
  }
  const std::string hostname = url->Hostname();
  // Tested here so that the message names the proxy; ValidateHost would speak of the target host.
  if (base::TrimSpace(hostname).empty()) return base::Fail("proxy host is required");
  if (auto ok = ValidateHost(hostname); !ok) {
    return std::unexpected(base::Errorf("proxy host %w", ok.error()));
  }
  const std::string port = url->Port();
  if (port.empty() && URLHasExplicitPort(*url)) return base::Fail("proxy URL port is invalid");
  if (!port.empty()) {
    if (auto ok = ValidateAnyPort(port, "proxy URL port"); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return url;
}

std::expected<std::string, base::Error> NormalizeResolverAddress(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return std::string();
  if (text.find_first_of(" \t\r\n") != std::string_view::npos) {
    return base::Fail("trusted resolver must not contain whitespace");
  }
  std::string_view host = text;
  std::string_view port = "53";
  if (auto split = netaddr::SplitHostPort(text)) {
    host = split->host;
    port = split->port;
  } else if (std::ranges::count(text, ':') == 1) {
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  host = netaddr::TrimBrackets(host);
  // The form of the host comes first: bad_host fails here, while dns.example is a valid name and
  // fails below because a resolver has to be an IP address.
  if (auto ok = ValidateHost(host); !ok) {
    return std::unexpected(base::Errorf("trusted resolver host %w", ok.error()));
  }
  auto addr = netaddr::ParseAddr(host);
  if (!addr || !IsPublicProbeAddr(*addr)) {
    return base::Fail("trusted resolver host must be a public IP address");
  }
  if (port.empty()) return base::Fail("trusted resolver port is invalid");
  if (auto ok = ValidateAnyPort(port, "trusted resolver port"); !ok) {
    return std::unexpected(ok.error());
  }
  const netaddr::Addr canonical = addr->Unmap();
  // The optional holds a value, since ValidateAnyPort has just accepted the same text. Going
  // through the number drops leading zeros: 0053 becomes 53.
  const std::string number = std::to_string(*ParsePortNumber(port));
  if (canonical.Is6()) {
    // Appended rather than "[" + ...: GCC 12 at -O3 warns about the literal-first
    // concatenation with a false -Wrestrict inside std::string.
    std::string bracketed(1, '[');
    bracketed.append(canonical.String()).append("]:").append(number);
    return bracketed;
  }
  return canonical.String() + ":" + number;
}

std::expected<std::vector<std::string>, base::Error> NormalizeResolvers(
    const std::vector<std::string>& resolvers, const std::vector<std::string>& defaults) {
  std::vector<std::string> out;
  for (const std::string& entry : resolvers) {
    // Tested before the entry is parsed, so a malformed entry after the third accepted one cannot
    // fail the request, while one before that fails the whole list. Blank entries do not count
    // towards the limit.
    if (out.size() == kMaxResolvers) break;
    auto resolver = NormalizeResolverAddress(entry);
    if (!resolver) return std::unexpected(resolver.error());
    if (!resolver->empty()) out.push_back(std::move(*resolver));
  }
  if (out.empty()) return defaults;
  return out;
}

std::expected<NormalizedRequest, base::Error> NormalizeRequest(const Request& request,
                                                               const Settings& settings) {
  auto url = NormalizeTarget(request.target);
  if (!url) return std::unexpected(url.error());
  if (auto ok = ValidateTargetPort(*url); !ok) return std::unexpected(ok.error());
  const std::string host(base::TrimSpace(url->Hostname()));
  if (auto ok = ValidateHost(host); !ok) return std::unexpected(ok.error());
  // Only a literal address can be judged here; a host name is not resolved at this stage.
  if (auto addr = netaddr::ParseAddr(host); addr && !IsPublicProbeAddr(*addr)) {
    return base::Fail("target must be a public routable host");
  }
  if (url->path.empty()) {
    url->path.assign(1, '/');  // not = "/": GCC 12 -O3 false -Wrestrict in std::string
    url->raw_path.clear();
  }
  url->fragment.clear();
  url->raw_fragment.clear();

  // The new request starts empty and gets its fields one by one below, so a field added to Request
  // is lost unless it is copied here too.
  NormalizedRequest out{.request = {}, .target_url = *url, .host = host};
  out.request.target = SanitizedURLString(*url);
  if (auto ok = NormalizeInterfaces(request, out.request); !ok) {
    return std::unexpected(ok.error());
  }
  out.request.proxy_url = std::string(base::TrimSpace(request.proxy_url));
  if (!out.request.proxy_url.empty()) {
    if (auto proxy = ParseProxyURL(out.request.proxy_url); !proxy) {
      return std::unexpected(proxy.error());
    }
  }
  auto resolvers =
      NormalizeResolvers(request.trusted_resolvers, settings.default_trusted_resolvers);
  if (!resolvers) return std::unexpected(resolvers.error());
  out.request.trusted_resolvers = std::move(*resolvers);
  out.request.timeout_seconds = request.timeout_seconds;
  // Zero or less counts as not given: -3 becomes 24, while 100 is cut to 45 below.
  if (out.request.timeout_seconds <= 0) out.request.timeout_seconds = kDefaultTimeoutSeconds;
  if (out.request.timeout_seconds > kMaxTimeoutSeconds) {
    out.request.timeout_seconds = kMaxTimeoutSeconds;
  }
  return out;
}

std::expected<InterfaceLookup::State, base::Error> HostInterfaceLookup::Lookup(
    std::string_view name) {
  // Names the kernel cannot hold cannot exist.
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('\0') != std::string_view::npos) {
    return State{};
  }
  // The socket is only a handle for the ioctl; nothing is sent through it.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(base::Errorf("open interface query socket: %s", std::strerror(err)));
  }
  // Zero-filled, so the copied name is already terminated: the length check above leaves room for
  // at least one zero byte.
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  const int rc = ioctl(fd, SIOCGIFFLAGS, &request);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  close(fd);
  if (rc < 0) {
    // These two codes mean that no such interface exists, which is an answer and not a failure;
    // other codes are returned as errors.
    if (err == ENODEV || err == ENXIO) return State{};
    return std::unexpected(base::Errorf("read interface %q flags: %s", name, std::strerror(err)));
  }
  // IFF_UP is the administrative state; it does not tell whether the link has a carrier.
  return State{.found = true, .up = (request.ifr_flags & IFF_UP) != 0};
}

base::Status ValidateRequestedInterfaces(const Request& normalized, InterfaceLookup& lookup) {
  const std::pair<std::string_view, const std::string*> named[] = {
      {"WAN interface", &normalized.interface},
      {"alternate interface", &normalized.alternate_interface},
  };
  // The WAN interface is checked first and the first problem ends the loop, so a missing WAN
  // interface hides a missing alternate one.
  for (const auto& [label, name] : named) {
    if (name->empty()) continue;
    auto state = lookup.Lookup(*name);
    if (!state) return std::unexpected(state.error());
    if (!state->found) return std::unexpected(base::Errorf("%s %q not found", label, *name));
    if (!state->up) return std::unexpected(base::Errorf("%s %q is down", label, *name));
  }
  return {};
}

}  // namespace corvane::integrity
