/*
 * Keeps one locked record of the gateway's configuration, certificate and listener states, and
 * prepares the host list for its certificate. Each setter changes its part of the record under the
 * exclusive lock and then derives the overall word again; readers get a copy whose word and
 * remaining time are computed for the moment of the call. The host functions are independent of
 * the tracker and turn a listen address and extra names into a checked, sorted list.
 */
#include "router/management/gateway_status.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/netaddr/hostport.h"
#include "base/netaddr/ip.h"
#include "base/text.h"

namespace corvane::management {
namespace {

bool IsListenerWord(const std::string& w) {
  return w == "ok" || w == "warning" || w == "degraded" || w == "disabled" || w == "unknown";
}

}  // namespace

GatewayTracker::GatewayTracker(ClockFn clock) : clock_(std::move(clock)) {
  // Must come before the first use of clock_ below, since calling an empty std::function throws.
  if (!clock_) clock_ = [] { return base::Time::Now().UTC(); };
  status_.status = "disabled";
  status_.https_status = "disabled";
  status_.updated_at = clock_();
}

std::unique_ptr<GatewayTracker> NewGatewayTracker() { return std::make_unique<GatewayTracker>(); }

void GatewayTracker::Configure(const std::string& https_listen,
                               const std::string& http_redirect_listen,
                               const std::string& tls_state_dir,
                               const std::vector<std::string>& hosts) {
  // The clock is called with the lock held here and in the other methods, so a custom clock must
  // not call back into the tracker.
  std::unique_lock lock(mu_);
  const base::Time now = clock_();
  status_.enabled = !https_listen.empty();
  status_.https_listen = https_listen;
  status_.http_redirect_listen = http_redirect_listen;
  status_.tls_state_dir = tls_state_dir;
  status_.hosts = hosts;
  // Any earlier listener state is forgotten: "unknown" stands until SetListenerStatus reports
  // again. Certificate fields stay as they are, apart from the hosts, which SetCertificate also
  // writes, so the later call wins.
  status_.https_status = status_.enabled ? "unknown" : "disabled";
  status_.http_redirect_status = http_redirect_listen.empty() ? "disabled" : "unknown";
  status_.updated_at = now;
  DeriveStatusLocked(now);
}

void GatewayTracker::SetCertificate(const GatewayCertificate& cert) {
  std::unique_lock lock(mu_);
  const base::Time now = clock_();
  status_.ca_path = cert.ca_cert_path;
  status_.cert_path = cert.cert_path;
  status_.hosts = cert.hosts;
  status_.ca_fingerprint_sha256 = cert.ca_fingerprint_sha256;
  status_.cert_fingerprint_sha256 = cert.cert_fingerprint_sha256;
  status_.cert_not_before = cert.cert_not_before;
  status_.cert_not_after = cert.cert_not_after;
  status_.generated_ca = cert.generated_ca;
  status_.generated_leaf = cert.generated_leaf;
  status_.rotated_leaf = cert.rotated_leaf;
  // The key path is tested but not copied, so the published status shows that a key is configured
  // without saying where it is.
  status_.certificate_configured = !cert.cert_path.empty() && !cert.key_path.empty();
  status_.ca_export_available = !cert.ca_cert_path.empty();
  status_.updated_at = now;
  DeriveStatusLocked(now);
}

void GatewayTracker::SetListenerStatus(const std::string& listener, const std::string& status,
                                       const std::string& message) {
  std::unique_lock lock(mu_);
  const base::Time now = clock_();
  const std::string word = IsListenerWord(status) ? status : "unknown";
  if (listener == "https") {
    status_.https_status = word;
    status_.https_message = message;
  } else if (listener == "http_redirect") {
    status_.http_redirect_status = word;
    status_.http_redirect_message = message;
  }
  // The words other than "degraded" and "ok" leave the last error in place, so it outlives a
  // change to "warning" or "unknown".
  if (word == "degraded") {
    status_.last_error = message;
  } else if (word == "ok") {
    status_.last_error.clear();
  }
  status_.updated_at = now;
  DeriveStatusLocked(now);
}

// The first matching rule wins, so an expired certificate gives "degraded" even with both
// listeners "ok". If HTTPS is "ok" but a configured redirect is "unknown" or "degraded", the
// result is just "warning".
std::string GatewayTracker::Derive(const GatewayStatus& s, base::Time now) {
  if (!s.enabled) return "disabled";
  if (s.cert_not_after.IsZero() || s.ca_fingerprint_sha256.empty()) return "warning";
  // The end instant itself already counts as expired.
  if (!s.cert_not_after.After(now)) return "degraded";
  if (s.https_status == "degraded") return "degraded";
  if (s.https_status == "ok" &&
      (s.http_redirect_listen.empty() || s.http_redirect_status == "ok")) {
    return "ok";
  }
  return "warning";
}

void GatewayTracker::DeriveStatusLocked(base::Time now) { status_.status = Derive(status_, now); }

// Derives again because a certificate can expire with no setter being called. Only the copy is
// changed, so a shared lock is enough; several readers may therefore call clock_ at the same time.
GatewayStatus GatewayTracker::Status() const {
  std::shared_lock lock(mu_);
  const base::Time now = clock_();
  GatewayStatus out = status_;
  out.status = Derive(out, now);
  out.seconds_until_expiration = 0;
  if (!out.cert_not_after.IsZero()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::seconds>(out.cert_not_after.Sub(now)).count();
    // Fractions are cut off and past dates become 0: 90.9 seconds left gives 90, and half a second
    // gives 0 although the certificate is still valid.
    out.seconds_until_expiration = left > 0 ? left : 0;
  }
  return out;
}

std::expected<std::pair<std::string, std::string>, base::Error> GatewayTracker::CAPEM() const {
  // Works from one snapshot, so the path and the fingerprint belong to the same record, and the
  // lock is no longer held during the file read.
  const GatewayStatus s = Status();
  if (!s.enabled) return std::unexpected(base::Error("native management gateway is disabled"));
  if (s.ca_path.empty())
    return std::unexpected(base::Error("native management gateway CA is not configured"));
  std::ifstream in(s.ca_path, std::ios::binary);
  if (!in) return std::unexpected(base::Errorf("open %s: no such file or directory", s.ca_path));
  std::ostringstream data;
  data << in.rdbuf();
  return std::pair{data.str(), s.ca_fingerprint_sha256};
}

std::expected<std::vector<std::string>, base::Error> NormalizeCertificateHosts(
    const std::vector<std::string>& hosts) {
  std::vector<std::string> kept;
  std::vector<std::string> seen;
  for (const std::string& entry : hosts) {
    const std::string host(base::TrimSpace(netaddr::TrimBrackets(entry)));
    if (host.empty()) continue;
    if (host.find('/') != std::string::npos || host.find('\\') != std::string::npos) {
      return std::unexpected(
          base::Errorf("management certificate host %q must be a DNS name or IP address", host));
    }
    // A colon is legal only inside an IPv6 address: "::1" passes, while "router.lan:8443" is
    // refused.
    if (host.find(':') != std::string::npos && !netaddr::ParseAddr(host)) {
      return std::unexpected(
          base::Errorf("management certificate host %q must not include a port", host));
    }
    // The lower-case form serves only for comparison. "Router.lan" followed by "router.lan" keeps
    // "Router.lan".
    std::string lower = base::AsciiLower(host);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    kept.push_back(host);
  }
  // Sorting makes the result independent of the order in which the hosts were configured, apart
  // from which spelling of a duplicate is kept.
  std::sort(kept.begin(), kept.end());
  if (kept.empty())
    return std::unexpected(base::Error("at least one management certificate host is required"));
  return kept;
}

std::expected<std::vector<std::string>, base::Error> CertificateHostsForListen(
    const std::string& listen, const std::vector<std::string>& extra) {
  auto hp = netaddr::SplitHostPort(base::TrimSpace(listen));
  if (!hp)
    return std::unexpected(
        base::Errorf("management HTTPS listen address must be host:port: %w", hp.error()));
  // An empty listen host is skipped during normalisation, so extra must then supply at least one
  // name.
  std::vector<std::string> hosts{std::string(netaddr::TrimBrackets(hp->host))};
  hosts.insert(hosts.end(), extra.begin(), extra.end());
  return NormalizeCertificateHosts(hosts);
}

}  // namespace corvane::management
