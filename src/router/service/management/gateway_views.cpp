// The native management gateway as the service shows it: its status, the CA download, the
// report section and the health entry, all from the status provider the daemon gave.
#include "observability/metrics/management.h"
#include "observability/metrics/report.h"
#include "router/management/gateway_status.h"
#include "router/service/management/management.h"

namespace corvane::service {

Management::Management(management::GatewayStatusProvider* gateway) : management_gateway_(gateway) {}

management::GatewayStatus Management::ManagementGatewayStatus() const {
  if (management_gateway_ != nullptr) return management_gateway_->Status();
  management::GatewayStatus out;
  out.status = "disabled";
  out.https_status = "disabled";
  return out;
}

std::expected<std::pair<std::string, std::string>, base::Error> Management::ManagementGatewayCAPEM(
    const base::Context& /*ctx*/) const {
  if (management_gateway_ == nullptr) {
    return std::unexpected(base::Error("native management gateway is disabled"));
  }
  return management_gateway_->CAPEM();
}

metrics::ManagementGatewayMetrics Management::ManagementGatewayMetrics() const {
  const management::GatewayStatus s = ManagementGatewayStatus();
  metrics::ManagementGatewayMetrics out;
  out.enabled = s.enabled;
  out.status = s.status;
  out.https_listen = s.https_listen;
  out.http_redirect_listen = s.http_redirect_listen;
  out.hosts = s.hosts;
  out.ca_fingerprint_sha256 = s.ca_fingerprint_sha256;
  out.cert_fingerprint_sha256 = s.cert_fingerprint_sha256;
  out.cert_not_after = s.cert_not_after;
  out.https_status = s.https_status;
  out.http_redirect_status = s.http_redirect_status;
  out.last_error = s.last_error;
  out.ca_export_available = s.ca_export_available;
  out.certificate_configured = s.certificate_configured;
  out.seconds_until_expiration = s.seconds_until_expiration;
  return out;
}

metrics::ServiceHealth Management::ManagementGatewayHealth(base::Time checked_at) const {
  const management::GatewayStatus s = ManagementGatewayStatus();
  metrics::ServiceHealth out;
  out.name = "native_management_gateway";
  out.checked_at = checked_at;
  if (!s.enabled) {
    out.status = "disabled";
    out.message = "native LAN management gateway is not configured";
    return out;
  }
  out.status = s.status;
  out.message = "native LAN management gateway is " + s.status;
  if (!s.https_listen.empty()) out.message += " on " + s.https_listen;
  if (!s.last_error.empty()) out.message += ": " + s.last_error;
  return out;
}

}  // namespace corvane::service
