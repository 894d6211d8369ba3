// The native management gateway's status: what the daemon has configured and learned (its
// addresses, certificate and listener states), kept in one thread-safe tracker that the
// service reads. Certificates themselves and the listeners are made elsewhere.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::management {

// The daemon's record of the gateway certificate that its start-up prepared.
struct GatewayCertificate {
  std::string ca_cert_path;
  std::string ca_key_path;
  std::string cert_path;
  std::string key_path;
  std::vector<std::string> hosts;
  std::string ca_fingerprint_sha256;
  std::string cert_fingerprint_sha256;
  base::Time cert_not_before;
  base::Time cert_not_after;
  bool generated_ca = false;
  bool generated_leaf = false;
  bool rotated_leaf = false;
};

struct GatewayStatus {
  bool enabled = false;
  std::string status;  // "disabled", "warning", "degraded" or "ok"
  std::string https_listen;
  std::string http_redirect_listen;
  std::string tls_state_dir;
  std::vector<std::string> hosts;
  std::string ca_path;
  std::string cert_path;
  std::string ca_fingerprint_sha256;
  std::string cert_fingerprint_sha256;
  base::Time cert_not_before;
  base::Time cert_not_after;
  bool generated_ca = false;
  bool generated_leaf = false;
  bool rotated_leaf = false;
  std::string https_status;
  std::string https_message;
  std::string http_redirect_status;
  std::string http_redirect_message;
  std::string last_error;
  base::Time updated_at;
  bool ca_export_available = false;
  bool certificate_configured = false;
  int64_t seconds_until_expiration = 0;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using S = GatewayStatus;
    constexpr auto kOmit = json::kOmitEmpty;
    return std::tuple{F("enabled", &S::enabled),
                      F("status", &S::status),
                      F("https_listen", &S::https_listen, kOmit),
                      F("http_redirect_listen", &S::http_redirect_listen, kOmit),
                      F("tls_state_dir", &S::tls_state_dir, kOmit),
                      F("hosts", &S::hosts, kOmit),
                      F("ca_path", &S::ca_path, kOmit),
                      F("cert_path", &S::cert_path, kOmit),
                      F("ca_fingerprint_sha256", &S::ca_fingerprint_sha256, kOmit),
                      F("cert_fingerprint_sha256", &S::cert_fingerprint_sha256, kOmit),
                      F("cert_not_before", &S::cert_not_before),
                      F("cert_not_after", &S::cert_not_after),
                      F("generated_ca", &S::generated_ca, kOmit),
                      F("generated_leaf", &S::generated_leaf, kOmit),
                      F("rotated_leaf", &S::rotated_leaf, kOmit),
                      F("https_status", &S::https_status, kOmit),
                      F("https_message", &S::https_message, kOmit),
                      F("http_redirect_status", &S::http_redirect_status, kOmit),
                      F("http_redirect_message", &S::http_redirect_message, kOmit),
                      F("last_error", &S::last_error, kOmit),
                      F("updated_at", &S::updated_at),
                      F("ca_export_available", &S::ca_export_available),
                      F("certificate_configured", &S::certificate_configured),
                      F("seconds_until_expiration", &S::seconds_until_expiration, kOmit)};
  }
};

// What the service reads of the gateway. Safe to call from any thread.
class GatewayStatusProvider {
 public:
  virtual ~GatewayStatusProvider() = default;
  // The CA certificate file's bytes and the CA fingerprint. Errors: "native management
  // gateway is disabled", "native management gateway CA is not configured", the read error.
  [[nodiscard]] virtual std::expected<std::pair<std::string, std::string>, base::Error> CAPEM()
      const = 0;
  [[nodiscard]] virtual GatewayStatus Status() const = 0;
};

// The one holder of the gateway's status. Every operation takes its lock; results are copies.
class GatewayTracker final : public GatewayStatusProvider {
 public:
  using ClockFn = std::function<base::Time()>;
  // Status "disabled", HTTPS status "disabled", updated now; `clock` defaults to UTC now.
  explicit GatewayTracker(ClockFn clock = {});

  // Records the addresses, state directory and certificate hosts; enabled when the HTTPS
  // address is not empty; each listener "unknown" when configured, else "disabled".
  void Configure(const std::string& https_listen, const std::string& http_redirect_listen,
                 const std::string& tls_state_dir, const std::vector<std::string>& hosts);
  void SetCertificate(const GatewayCertificate& cert);
  // `listener` "https" or "http_redirect"; a status word other than "ok", "warning",
  // "degraded", "disabled" and "unknown" is stored as "unknown". "degraded" keeps the
  // message as the last error and "ok" clears it, for any listener name.
  void SetListenerStatus(const std::string& listener, const std::string& status,
                         const std::string& message);

  // The status with the overall word and the seconds to expiry derived at this moment.
  [[nodiscard]] GatewayStatus Status() const override;
  [[nodiscard]] std::expected<std::pair<std::string, std::string>, base::Error> CAPEM()
      const override;

 private:
  void DeriveStatusLocked(base::Time now);
  [[nodiscard]] static std::string Derive(const GatewayStatus& s, base::Time now);

  mutable std::shared_mutex mu_;
  GatewayStatus status_;
  ClockFn clock_;
};

[[nodiscard]] std::unique_ptr<GatewayTracker> NewGatewayTracker();

// The certificate hosts: each trimmed of brackets and blanks, empty ones skipped, without
// duplicates ignoring case (the first form kept), in byte order. Errors: "management
// certificate host %q must be a DNS name or IP address" (a '/' or '\'), "management
// certificate host %q must not include a port" (a ':' in a non-IP), "at least one management
// certificate host is required".
[[nodiscard]] std::expected<std::vector<std::string>, base::Error> NormalizeCertificateHosts(
    const std::vector<std::string>& hosts);
// The HTTPS listen address's host followed by `extra`, normalised. Error also "management
// HTTPS listen address must be host:port: %w".
[[nodiscard]] std::expected<std::vector<std::string>, base::Error> CertificateHostsForListen(
    const std::string& listen, const std::vector<std::string>& extra);

}  // namespace corvane::management
