// The management area: the native management gateway's views over its status provider. None
// of its operations takes a lock of the service's; each reads the provider afresh.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace corvane::management {
class GatewayStatusProvider;
struct GatewayStatus;
}  // namespace corvane::management
namespace corvane::metrics {
struct ManagementGatewayMetrics;
struct ServiceHealth;
}  // namespace corvane::metrics

namespace corvane::service {

// Safe from any thread: the provider is the daemon's and keeps its own lock.
class Management {
 public:
  // `gateway` is borrowed and may be null.
  explicit Management(management::GatewayStatusProvider* gateway);
  Management(const Management&) = delete;
  Management& operator=(const Management&) = delete;

  // The provider's status; without one, not enabled with status and HTTPS status "disabled".
  [[nodiscard]] management::GatewayStatus ManagementGatewayStatus() const;
  // The CA certificate file's bytes, read on each call, and the CA fingerprint; "native
  // management gateway is disabled" without a provider, else the provider's error.
  [[nodiscard]] std::expected<std::pair<std::string, std::string>, base::Error>
  ManagementGatewayCAPEM(const base::Context& ctx) const;
  // The gateway section of the observability report, from the same status.
  [[nodiscard]] metrics::ManagementGatewayMetrics ManagementGatewayMetrics() const;
  // The health entry "native_management_gateway" checked at `checked_at`.
  [[nodiscard]] metrics::ServiceHealth ManagementGatewayHealth(base::Time checked_at) const;

 private:
  management::GatewayStatusProvider* management_gateway_;  // may be null
};

}  // namespace corvane::service
