/*
 * Turns HTTP exchanges into Check results: a DNS lookup over HTTPS, a GET pinned to a known
 * address, a GET through a proxy and a cleartext request that names the host only in its header.
 * Each request is built as a detail::GetRequest, sent by detail::Get under a timed context with a
 * dialer for the path's interface, and its error or response is then written into the Check. The
 * direct and proxy probes share JudgeAnswer, while the Host header probe applies status ranges of
 * its own. Nothing is kept between calls.
 */
#include <chrono>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/value.h"
#include "base/netaddr/ip.h"
#include "base/netaddr/url.h"
#include "integrity/classify.h"
#include "integrity/detail/curl_get.h"
#include "integrity/detail/walk.h"
#include "integrity/probes.h"
#include "integrity/sanitize.h"

namespace corvane::integrity {
namespace {

// A whole header line, name included, because GetRequest::headers takes complete lines.
constexpr std::string_view kUserAgent = "User-Agent: VantelNetworkIntegrity/0.1";
constexpr std::string_view kRequestCompleted = "HTTP request completed.";
// The proxy probe answers with the response to this request of a redirect chain.
constexpr int kProxyMaxRequests = 5;
// Handed to detail::Get as its redirect limit, unlike kProxyMaxRequests, which ProbeHTTP counts
// itself and which includes the first request.
constexpr int kDoHMaxRedirects = 10;

bool IsIP(std::string_view host) { return netaddr::ParseAddr(host).has_value(); }

// Outcome of one query. A status of 0 means no HTTP response arrived; a non-zero status can still
// come with an error, for a code outside 2xx or a body that does not decode. Addresses are filled
// only when there is no error, and both being empty is a valid answer without usable records.
struct DoHRecord {
  std::vector<std::string> addresses;
  int status = 0;
  std::optional<base::Error> error;
};

// Reports failure inside the record instead of through std::expected, so that the HTTP status
// survives next to the error and LookupDoH can show both.
DoHRecord LookupDoHRecord(const base::Context& ctx, const Dialer& dialer, const std::string& host,
                          std::string_view type, const ProbeEnv& env) {
  // Host and type are escaped so that a character such as "&" stays inside its parameter instead
  // of starting another one.
  const detail::GetRequest request{.url = "https://" + env.settings.doh_host +
                                          "/dns-query?name=" + netaddr::QueryEscape(host) +
                                          "&type=" + netaddr::QueryEscape(type),
                                   .headers = {"Accept: application/dns-json"},
                                   .connect_to = "",
                                   .proxy = "",
                                   .follow_redirects = kDoHMaxRedirects,
                                   .path_as_is = false};
  auto response = detail::Get(ctx, request, dialer, env.settings.http_timeout, env.settings);
  if (!response) return {.addresses = {}, .status = 0, .error = response.error()};
  DoHRecord out{.addresses = {}, .status = response->status, .error = std::nullopt};
  // Checked before the body is read, so an error page is not fed to the JSON decoder. A 503 to the
  // A query yields status 503 and the error "DoH A returned HTTP 503".
  if (response->status < 200 || response->status > 299) {
    out.error = base::Error(
        base::Sprintf("DoH %s returned HTTP %d", type, static_cast<int64_t>(response->status)));
    return out;
  }
  auto addresses = DecodeDoHAddresses(response->body, response->body_exceeded);
  if (!addresses) {
    out.error = addresses.error();
  } else {
    out.addresses = std::move(*addresses);
  }
  return out;
}

// Status, detail and kind of an HTTP answer by the direct and proxy probes' rules.
void JudgeAnswer(Check& check, const detail::GetResponse& response) {
  check.status_code = response.status;
  // The scheme given to PathCheck is the target's, but a proxy probe that starts at http and is
  // redirected to https ends on a TLS answer, so the response decides here.
  if (response.over_tls) check.protocol = "https";
  ClassifyHTTPResponse(check, response.status, response.body, kRequestCompleted);
}

}  // namespace

std::expected<std::vector<std::string>, base::Error> DecodeDoHAddresses(std::string_view body,
                                                                        bool cut_off) {
  // Refused before parsing: a document cut at the limit would otherwise surface as a puzzling
  // syntax error rather than as one that was too large.
  if (cut_off) {
    return std::unexpected(base::Error(base::Sprintf("decode DoH answer: document exceeds %d bytes",
                                                     static_cast<int64_t>(detail::kBodyLimit))));
  }
  auto doc = json::Document::Parse(body);
  if (!doc) return std::unexpected(base::Wrap(doc.error(), "decode DoH answer"));
  const json::Value root = doc->Root();
  if (root.kind() != json::Value::Kind::kObject) {
    return std::unexpected(base::Error("decode DoH answer: not a JSON object"));
  }
  std::vector<std::string> out;
  root.ForEachMember([&](std::string_view key, const json::Value& answers) {
    if (key != "Answer") return true;
    answers.ForEachElement([&](size_t, const json::Value& entry) {
      // Members can come in either order, so both are collected before the entry is judged. They
      // are declared per entry, so nothing carries over from the one before; an entry without a
      // type keeps 0 and is dropped.
      int64_t type = 0;
      std::string_view data;
      entry.ForEachMember([&](std::string_view name, const json::Value& value) {
        if (name == "type") type = value.GetInt64();
        if (name == "data") data = value.GetString();
        return true;
      });
      // 1 is A and 28 is AAAA. The CNAME entries (type 5) that accompany an aliased name are
      // passed over without ending the walk, and either address type is accepted whichever one was
      // queried.
      if (type != 1 && type != 28) return true;
      if (auto addr = netaddr::ParseAddr(data); addr && addr->Zone().empty()) {
        out.push_back(addr->Unmap().String());
      }
      return true;
    });
    return true;
  });
  // An object without "Answer" ends here with an empty list, not an error; LookupDoH then reports
  // that no addresses were returned.
  return UniqueStrings(out);
}

Check LookupDoH(const base::Context& ctx, const std::string& host, const ProbePath& path,
                const ProbeEnv& env) {
  Check check = detail::PathCheck("dns_doh", "DNS over HTTPS", "https", path.id, path.interface);
  const auto start = std::chrono::steady_clock::now();
  // Both queries run one after the other on this context, so time spent on A is no longer
  // available to AAAA.
  const base::Context probe_ctx = ctx.WithTimeout(env.settings.probe_timeout);
  const Dialer dialer = DialerFor(path.interface, env);
  std::vector<std::string> addresses;
  std::vector<std::string> errors;
  std::vector<std::string> kinds;
  for (const std::string_view type : {"A", "AAAA"}) {
    DoHRecord record = LookupDoHRecord(probe_ctx, dialer, host, type, env);
    // The last response wins, and a query that got none leaves the earlier code in place: A with
    // 200 followed by a timed-out AAAA still shows 200.
    if (record.status != 0) check.status_code = record.status;
    if (record.error) {
      errors.push_back(SafeError(record.error));
      kinds.push_back(ClassifyNetworkError(record.error));
    }
    addresses.insert(addresses.end(), record.addresses.begin(), record.addresses.end());
  }
  probe_ctx.Cancel();
  check.duration_ms = ElapsedMs(start);
  check.addresses = UniqueStrings(addresses);
  if (!check.addresses.empty()) {
    check.status = kStatusOK;
    check.detail = "DoH resolver returned A/AAAA addresses.";
  } else if (!errors.empty()) {
    check.status = kStatusFailed;
    check.error = CompactErrors(errors);
    check.error_kind = DominantKind(kinds);
  } else {
    // Both queries were answered and decoded but held no usable record, so there is a detail but
    // no error or error kind.
    check.status = kStatusFailed;
    check.detail = "DoH resolver returned no A/AAAA addresses.";
  }
  return check;
}

Check ProbeHTTPAddress(const base::Context& ctx, const netaddr::URL& target,
                       const std::string& address, const ProbePath& path, const ProbeEnv& env) {
  Check check =
      detail::PathCheck("http_direct", "HTTP Direct", target.scheme, path.id, path.interface);
  // Set before the request so that a failed check also names the address it tried.
  check.addresses = {address};
  const base::Context probe_ctx = ctx.WithTimeout(env.settings.http_timeout);
  const Dialer dialer = DialerFor(path.interface, env);
  const detail::GetRequest request{.url = target.String(),
                                   .headers = {std::string(kUserAgent)},
                                   .connect_to = JoinHostPort(address, URLPort(target)),
                                   .proxy = "",
                                   .follow_redirects = 0,
                                   .path_as_is = false};
  const auto start = std::chrono::steady_clock::now();
  auto response = detail::Get(probe_ctx, request, dialer, env.settings.http_timeout, env.settings);
  check.duration_ms = ElapsedMs(start);
  probe_ctx.Cancel();
  if (!response) {
    detail::FailWith(check, response.error());
    return check;
  }
  JudgeAnswer(check, *response);
  return check;
}

Check ProbeHTTPWithAddresses(const base::Context& ctx, const netaddr::URL& target,
                             const std::vector<std::string>& addresses, const ProbePath& path,
                             const ProbeEnv& env) {
  Check check =
      detail::PathCheck("http_direct", "HTTP Direct", target.scheme, path.id, path.interface);
  if (addresses.empty()) {
    check.status = kStatusSkipped;
    check.detail = detail::kNoAddresses;
    return check;
  }
  // No timed context is made here. Each ProbeHTTPAddress call takes its own http_timeout, so three
  // silent addresses can cost three times that unless ctx ends first.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> errors;
  std::vector<std::string> kinds;
  for (const std::string& address : addresses) {
    Check one = ProbeHTTPAddress(ctx, target, address, path, env);
    // A warn ends the loop too, so later addresses are not tried. The winner's own Check is
    // returned, but its duration is restated to cover the failed tries before it: 300 ms lost on
    // one address plus 50 ms on the next gives about 350.
    if (one.status == kStatusOK || one.status == kStatusWarn) {
      one.duration_ms = ElapsedMs(start);
      return one;
    }
    // A failure judged from an HTTP answer may carry only a detail, which then stands in so that
    // each failed address adds one entry. Kinds are added only when set, so the two lists can
    // differ in length.
    errors.push_back(one.error.empty() ? one.detail : one.error);
    if (!one.error_kind.empty()) kinds.push_back(one.error_kind);
  }
  // Only the combined errors and the dominant kind carry over from the tries; their status codes
  // and addresses do not.
  check.status = kStatusFailed;
  check.error = CompactErrors(errors);
  check.error_kind = DominantKind(kinds);
  check.duration_ms = ElapsedMs(start);
  return check;
}

Check ProbeHTTP(const base::Context& ctx, const netaddr::URL& target, const netaddr::URL& proxy,
                const ProbePath& path, const ProbeEnv& env) {
  // The path id is fixed to "proxy"; of the given path only the interface is used.
  Check check = detail::PathCheck("http_proxy", "HTTP Alternate Path", target.scheme, "proxy",
                                  path.interface);
  const auto start = std::chrono::steady_clock::now();
  const base::Context probe_ctx = ctx.WithTimeout(env.settings.probe_timeout);
  const Dialer dialer = DialerFor(path.interface, env);
  detail::GetRequest request{.url = target.String(),
                             .headers = {std::string(kUserAgent)},
                             .connect_to = "",
                             .proxy = proxy.String(),
                             .follow_redirects = 0,
                             .path_as_is = false};
  std::expected<detail::GetResponse, base::Error> response;
  // The whole chain shares probe_ctx, so following redirects does not extend the probe's budget.
  for (int requests = 1;; ++requests) {
    response = detail::Get(probe_ctx, request, dialer, env.settings.http_timeout, env.settings);
    // The error test must come first, since the others dereference the response. The fifth answer
    // breaks out even if it is another redirect, and that 3xx is then what gets judged.
    if (!response || response->redirect_url.empty() || response->status < 300 ||
        response->status > 399 || requests >= kProxyMaxRequests) {
      break;
    }
    // Only the URL changes, so each further hop goes through the same proxy with the same headers.
    request.url = response->redirect_url;
  }
  probe_ctx.Cancel();
  check.duration_ms = ElapsedMs(start);
  if (!response) {
    detail::FailWith(check, response.error());
    return check;
  }
  JudgeAnswer(check, *response);
  return check;
}

Check ProbeHTTPHostHeader(const base::Context& ctx, const netaddr::URL& target,
                          const std::vector<std::string>& addresses, const std::string& host,
                          const ProbePath& path, const ProbeEnv& env) {
  Check check =
      detail::PathCheck("http_host_header", "HTTP Host Header", "http", path.id, path.interface);
  if (addresses.empty()) {
    check.status = kStatusSkipped;
    check.detail = detail::kNoAddresses;
    return check;
  }
  // For an IP target the Host header would hold an address just as the URL does, leaving nothing
  // to compare.
  if (IsIP(host)) {
    check.status = kStatusSkipped;
    check.detail = "Host-header comparison is only useful for hostnames.";
    return check;
  }
  const auto start = std::chrono::steady_clock::now();
  const base::Context probe_ctx = ctx.WithTimeout(env.settings.probe_timeout);
  const Dialer dialer = DialerFor(path.interface, env);
  const std::string escaped_path = target.EscapedPath().empty() ? "/" : target.EscapedPath();
  std::string url = "http://" + JoinHostPort(addresses.front(), "80") + escaped_path;
  if (!target.raw_query.empty()) url += "?" + target.raw_query;
  // The explicit Host line replaces the one that would follow from the address in the URL, and
  // path_as_is keeps sequences such as "/../" from being folded away.
  const detail::GetRequest request{.url = url,
                                   .headers = {std::string(kUserAgent), "Host: " + host},
                                   .connect_to = "",
                                   .proxy = "",
                                   .follow_redirects = 0,
                                   .path_as_is = true};
  auto response = detail::Get(probe_ctx, request, dialer, env.settings.http_timeout, env.settings);
  probe_ctx.Cancel();
  check.duration_ms = ElapsedMs(start);
  check.addresses = {addresses.front()};
  if (!response) {
    detail::FailWith(check, response.error());
    return check;
  }
  check.status_code = response->status;
  // Tested before the status ranges, because a matching page served with 200 would otherwise count
  // as ok.
  if (LooksLikeBlockPage(response->status, response->body)) {
    check.status = kStatusWarn;
    check.detail = "Cleartext Host header response resembles a block page.";
    check.error_kind = kKindBlockPage;
  } else if (response->status < 200 || response->status >= 500) {
    check.status = kStatusFailed;
    check.detail = "HTTP Host header request returned server error.";
    check.error_kind = kKindHTTPServerError;
  } else {
    // Covers 200 to 499: a 301 to https or a 404 still shows that the request was answered, which
    // is all this check asks.
    check.status = kStatusOK;
    check.detail = "HTTP Host header request completed.";
  }
  return check;
}

}  // namespace corvane::integrity
