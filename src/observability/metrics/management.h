// Report record of the native management gateway.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::metrics {

// A summary of the gateway's status; `status` and `https_status` are "disabled" when the
// daemon has no gateway.
struct ManagementGatewayMetrics {
  // Written with `status` in every case, so a daemon without a gateway still yields an object
  // saying so.
  bool enabled = false;
  std::string status;
  std::string https_listen;
  std::string http_redirect_listen;
  std::vector<std::string> hosts;
  std::string ca_fingerprint_sha256;
  std::string cert_fingerprint_sha256;
  // Carries no kOmitEmpty, unlike the other certificate values. The zero time appears as
  // "0001-01-01T00:00:00Z", which readers must recognise as no certificate and not as one that
  // expired long ago.
  base::Time cert_not_after;  // always written, the zero time when there is no certificate
  std::string https_status;
  std::string http_redirect_status;
  std::string last_error;
  bool ca_export_available = false;
  bool certificate_configured = false;
  // Signed, so it can hold a negative remainder. Exactly 0 drops the key: 60 is written as 60, but
  // a missing key may mean either no time left or no value, and cert_not_after has to settle
  // which.
  int64_t seconds_until_expiration = 0;

  bool operator==(const ManagementGatewayMetrics&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = ManagementGatewayMetrics;
    // The listen addresses and per-listener states vanish when empty. The word "disabled" is not
    // empty, so https_status still appears for a daemon without a gateway.
    return std::tuple{F("enabled", &M::enabled),
                      F("status", &M::status),
                      F("https_listen", &M::https_listen, kOmitEmpty),
                      F("http_redirect_listen", &M::http_redirect_listen, kOmitEmpty),
                      F("hosts", &M::hosts, kOmitEmpty),
                      F("ca_fingerprint_sha256", &M::ca_fingerprint_sha256, kOmitEmpty),
                      F("cert_fingerprint_sha256", &M::cert_fingerprint_sha256, kOmitEmpty),
                      F("cert_not_after", &M::cert_not_after),
                      F("https_status", &M::https_status, kOmitEmpty),
                      F("http_redirect_status", &M::http_redirect_status, kOmitEmpty),
                      F("last_error", &M::last_error, kOmitEmpty),
                      F("ca_export_available", &M::ca_export_available),
                      F("certificate_configured", &M::certificate_configured),
                      F("seconds_until_expiration", &M::seconds_until_expiration, kOmitEmpty)};
  }
};

// Adds one level of nesting, so the report holds the values under "management", then "gateway".
// Moving them up into this record would change that path for readers.
struct ManagementMetrics {
  ManagementGatewayMetrics gateway;

  bool operator==(const ManagementMetrics&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // The tuple has a single element, which keeps the same shape as the other records; a further
    // management area would be added as a second entry.
    return std::tuple{F("gateway", &ManagementMetrics::gateway)};
  }
};

}  // namespace corvane::metrics
