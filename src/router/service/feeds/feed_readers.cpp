/*
 * Downloads feeds over HTTP(S) and reads local ones, turning each into one string or one error.
 * ReadRemoteFeed checks the given URL with ValidateRemoteFeedURL, then gives the HTTP client two
 * callbacks from ClientOptions: one repeats the URL checks on a redirect's target, the other
 * judges the address about to be dialled. Both rest on Allowed for addresses. A shared string
 * carries the last accepted hop from the redirect callback back to the error path.
 * ReadLocalFeedFile inspects the path, opens it, compares the two results and only then lets
 * ReadLimitedText read, which holds the limit even if the file grows.
 */
#include "router/service/feeds/feed_readers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "host/httpclient/httpclient.h"
#include "host/httpclient/public_address.h"

namespace corvane::service {

// Returned bare by the URL check and the dial check, and recognised with base::Is after wrapping,
// so callers need not compare texts.
const base::Error kErrFeedHostNotPublic("feed URL host must resolve to a public address");

namespace {

// Upper bound on how far ReadLimitedText grows its buffer per step, so a large limit costs no
// memory until data arrives.
constexpr size_t kReadChunk = 64 * 1024;

// The one address rule shared by the URL check and the dial check; keeping it in one place stops a
// literal from passing one and failing the other.
bool Allowed(const netaddr::Addr& address, const RemoteFeedGuard& guard) {
  if (SafeRemoteFeedAddress(address, guard.nat64_prefixes)) return true;
  const netaddr::Addr plain = address.Unmap().WithZone("");
  return std::ranges::find(guard.test_addresses, plain) != guard.test_addresses.end();
}

// Shared by the download, the size check before opening and the bounded read, so an oversized
// source gives the same text whichever step notices it.
base::Error Exceeds(size_t limit) {
  return base::Errorf("feed exceeds %d bytes", static_cast<uint64_t>(limit));
}

// The checks of every hop and every dialled address; `current` names the URL of the hop
// in flight, for the errors the client hands back unwrapped.
httpclient::Options ClientOptions(const RemoteFeedGuard& guard, bool https_only,
                                  std::chrono::milliseconds timeout,
                                  const std::shared_ptr<std::string>& current) {
  // `guard` is captured by reference and must outlive the client; `current` is captured by value,
  // so both holders share one string.
  auto redirect_check = [&guard, https_only, current](const netaddr::URL& next,
                                                      int requests) -> base::Status {
    const std::string target = next.String();
    // With kMaxFeedRedirects at 3, a count of 3 passes and 4 is refused. The count is tested
    // before the URL, so a hop too many reports the redirect limit even when its target is also
    // unacceptable.
    if (requests > kMaxFeedRedirects) {
      return std::unexpected(base::Errorf(
          "GET %q: %w", target,
          base::Errorf("feed returned more than %d redirects", kMaxFeedRedirects)));
    }
    // A redirect could otherwise leave https, add credentials or name a private literal after the
    // first URL had passed.
    if (auto ok = ValidateRemoteFeedURL(next, https_only, guard); !ok) {
      return std::unexpected(base::Errorf("GET %q: %w", target, ok.error()));
    }
    *current = target;
    return {};
  };
  // Judged on the very address curl is about to connect to, so that a second lookup of
  // the name cannot bring in another one.
  auto dial_check = [&guard](const netaddr::Addr& address, uint16_t /*port*/) -> base::Status {
    // The bare error carries no URL; ReadRemoteFeed adds it from `current`.
    if (!Allowed(address, guard)) return std::unexpected(kErrFeedHostNotPublic);
    return {};
  };
  // The connect limit also bounds the TLS handshake; a fresh transfer per download, so no
  // idle connection outlives it.
  return httpclient::Options{.connect_timeout = timeout,
                             .total_timeout = timeout,
                             .keepalive = std::chrono::seconds(30),
                             .expect_continue_timeout = std::chrono::seconds(1),
                             .device = {},
                             .ca_bundle = guard.ca_bundle,
                             .proxy = httpclient::Proxy::kNone,
                             .decode_content = true,
                             .redirect_check = std::move(redirect_check),
                             .dial_check = std::move(dial_check)};
}

}  // namespace

// Ignores test_addresses, which only Allowed takes into account.
bool SafeRemoteFeedAddress(const netaddr::Addr& address,
                           const std::vector<netaddr::Prefix>& nat64_prefixes) {
  return httpclient::IsPublicAddress(address, nat64_prefixes);
}

base::Status ValidateRemoteFeedURL(const netaddr::URL& url, bool https_only,
                                   const RemoteFeedGuard& guard) {
  if (url.host.empty()) return std::unexpected(base::Error("feed URL is required"));
  // Comes before the general scheme check, so ftp with `https_only` is told to use https, and
  // without it to use http or https.
  if (https_only && url.scheme != "https") {
    return std::unexpected(base::Error("feed URL must use https"));
  }
  if (url.scheme != "http" && url.scheme != "https") {
    return std::unexpected(base::Error("feed URL must use http or https"));
  }
  if (url.user) return std::unexpected(base::Error("feed URL must not include credentials"));
  // The host part may be non-empty and still hold no name: ":8443" passes the first check, but
  // Hostname() leaves nothing.
  const std::string host(base::TrimSpace(url.Hostname()));
  if (host.empty()) return std::unexpected(base::Error("feed URL host is required"));
  // Text that does not parse as an address is taken for a name and let through; its addresses are
  // judged by the dial check when connecting.
  if (auto literal = netaddr::ParseAddr(host); literal && !Allowed(*literal, guard)) {
    return std::unexpected(kErrFeedHostNotPublic);
  }
  return {};
}

std::expected<std::string, base::Error> ReadRemoteFeed(const base::Context& ctx,
                                                       std::string_view url, size_t limit,
                                                       std::chrono::milliseconds timeout,
                                                       bool https_only,
                                                       const RemoteFeedGuard& guard) {
  auto parsed = netaddr::ParseURL(base::TrimSpace(url));
  if (!parsed) return std::unexpected(base::Errorf("parse feed URL: %w", parsed.error()));
  if (auto ok = ValidateRemoteFeedURL(*parsed, https_only, guard); !ok) {
    return std::unexpected(ok.error());
  }
  // Starts as the first URL, so a refusal before any redirect names that one.
  auto current = std::make_shared<std::string>(parsed->String());
  auto request = httpclient::NewRequest("GET", *current);
  if (!request) return std::unexpected(request.error());
  // The client stops at this size and reports it through body_exceeded, which is tested further
  // down.
  request->body_limit = limit;
  const httpclient::Client client(ClientOptions(guard, https_only, timeout, current));
  auto response = client.Do(ctx, *request);
  if (!response) {
    const base::Error& err = response.error();
    // Every address refused: the client hands the refusal back as it is.
    if (base::Is(err, kErrFeedHostNotPublic) && !err.Text().starts_with("GET ")) {
      return std::unexpected(base::Errorf("GET %q: %w", *current, err));
    }
    // Refusals from the redirect callback already begin with GET and the target, so wrapping them
    // again would name a URL twice.
    return std::unexpected(err);
  }
  // Tested before the size, so an oversized error page is reported by its HTTP status.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(base::Errorf("feed returned HTTP %d", response->status));
  }
  if (response->body_exceeded) return std::unexpected(Exceeds(limit));
  return std::move(response->body);
}

std::expected<std::string, base::Error> ReadLimitedText(base::ByteReader& reader, size_t limit) {
  // The extra byte tells a source of exactly `limit` bytes from a longer one without reading the
  // rest.
  const size_t want = limit + 1;
  std::string out;
  while (out.size() < want) {
    const size_t old = out.size();
    const size_t chunk = std::min(want - old, kReadChunk);
    // The string is grown to give Read room, then cut back to the bytes that arrived, so a short
    // read leaves no padding in the text.
    out.resize(old + chunk);
    auto n = reader.Read(out.data() + old, chunk);
    if (!n) return std::unexpected(n.error());
    out.resize(old + *n);
    // A read of zero bytes marks the end; short reads above zero just go round again.
    if (*n == 0) break;
  }
  if (out.size() > limit) return std::unexpected(Exceeds(limit));
  return out;
}

std::expected<std::string, base::Error> ReadLocalFeedFile(std::string_view path, size_t limit) {
  const std::string trimmed(base::TrimSpace(path));
  if (trimmed.empty()) return std::unexpected(base::Error("feed path is required"));
  // Lstat describes the link itself, where a plain stat would describe its target and hide the
  // link.
  auto inspected = base::Lstat(trimmed);
  if (!inspected) return std::unexpected(inspected.error());
  if (S_ISLNK(inspected->st_mode)) {
    return std::unexpected(base::Errorf("feed path %q must not be a symlink", trimmed));
  }
  auto not_regular = [&] {
    return std::unexpected(base::Errorf("feed path %q is not a regular file", trimmed));
  };
  if (!S_ISREG(inspected->st_mode)) return not_regular();
  // An early refusal only: the file can still grow after this, which ReadLimitedText catches.
  if (inspected->st_size < 0 || static_cast<uint64_t>(inspected->st_size) > limit) {
    return std::unexpected(Exceeds(limit));
  }
  // Non-blocking, so that a pipe swapped in after the check cannot hold the open.
  auto file = base::File::Open(trimmed, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::unexpected(file.error());
  // Asks the open descriptor, not the path, so the answer concerns the very file that will be
  // read.
  auto opened = file->Stat();
  if (!opened) return std::unexpected(opened.error());
  if (!S_ISREG(opened->st_mode)) return not_regular();
  // Device and inode together identify a file, so a replacement is noticed even if it has the same
  // name, type and size.
  if (opened->st_dev != inspected->st_dev || opened->st_ino != inspected->st_ino) {
    return std::unexpected(base::Errorf("feed path %q changed while opening", trimmed));
  }
  return ReadLimitedText(*file, limit);
}

}  // namespace corvane::service
