// The two readers of operator-named feed sources (DNS block lists, IP reputation lists):
// a guarded HTTP(S) download that only ever connects to public addresses, and a local file
// read that refuses links, special files and files swapped while opening. Both return the
// whole source as text or an error whose text the caller stores as the source's status;
// neither parses, logs nor retries.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/lines.h"
#include "base/netaddr/ip.h"
#include "base/netaddr/url.h"

namespace corvane::service {

// Redirects a download follows; one more fails it.
inline constexpr int kMaxFeedRedirects = 3;

// "feed URL host must resolve to a public address", wrapped by the errors that refuse an
// address.
extern const base::Error kErrFeedHostNotPublic;

// Where a download may connect besides what SafeRemoteFeedAddress accepts, and which CAs
// it trusts. The refreshes fill `nat64_prefixes` from the configuration; the other two are
// set only by tests (service seams), never from flags, the environment or configuration.
struct RemoteFeedGuard {
  std::vector<netaddr::Prefix> nat64_prefixes{};  // the router's own translator prefixes
  std::vector<netaddr::Addr> test_addresses{};    // a lab server standing for a feed
  std::string ca_bundle{};                        // empty: the host's trusted roots
};

// Whether a download may dial `address`: public unicast only, an IPv4-mapped address
// judged as IPv4, and one inside 64:ff9b::/96, 64:ff9b:1::/48 or `nat64_prefixes` by the
// IPv4 address embedded in it (httpclient::IsPublicAddress).
[[nodiscard]] bool SafeRemoteFeedAddress(const netaddr::Addr& address,
                                         const std::vector<netaddr::Prefix>& nat64_prefixes = {});

// The URL checks, the first failing one deciding: "feed URL is required" (no host part),
// "feed URL must use https" (with `https_only`), "feed URL must use http or https", "feed
// URL must not include credentials" (even empty ones), "feed URL host is required" (only a
// port), kErrFeedHostNotPublic for an address literal. A host name passes here.
[[nodiscard]] base::Status ValidateRemoteFeedURL(const netaddr::URL& url, bool https_only,
                                                 const RemoteFeedGuard& guard = {});

// One GET of `url` (trimmed) within `timeout` overall, the body decoded (gzip) and at most
// `limit` bytes. Errors: "parse feed URL: %w", the URL checks (also for each redirect's
// target, then as `GET "<target>": ...`), `GET "<url>": feed URL host must resolve to a
// public address` when no address of the name may be dialled, "feed returned more than 3
// redirects", "feed returned HTTP %d" (outside 200..299), "feed exceeds %d bytes", and the
// client's own transport errors (`GET "<url>": <cause>`, the context's among them).
// No proxy is ever used. Safe from any number of threads.
[[nodiscard]] std::expected<std::string, base::Error> ReadRemoteFeed(
    const base::Context& ctx, std::string_view url, size_t limit,
    std::chrono::milliseconds timeout, bool https_only, const RemoteFeedGuard& guard = {});

// The file at `path` (trimmed), at most `limit` bytes: "feed path is required", the lstat
// error as it is, "feed path %q must not be a symlink" (the last component only), "feed
// path %q is not a regular file" (before and after opening), "feed exceeds %d bytes" (by
// size, before opening, or while reading), the open and fstat errors as they are, "feed
// path %q changed while opening" (another device or inode than the one inspected).
[[nodiscard]] std::expected<std::string, base::Error> ReadLocalFeedFile(std::string_view path,
                                                                        size_t limit);

// Reads `reader` to its end or to `limit` + 1 bytes: the text, the reader's error as it
// is, or "feed exceeds %d bytes" when there were more than `limit`.
[[nodiscard]] std::expected<std::string, base::Error> ReadLimitedText(base::ByteReader& reader,
                                                                      size_t limit);

}  // namespace corvane::service
