// Scripted readers for the service's tests: the DNS query log, the WireGuard status, the
// intrusion alerts and monitoring events, and the dynamic DNS updater, whose real ones
// read the host or reach the network. Each answers its list or its error.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/error.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "dhcpdns/dyndns/updater.h"
#include "ids/intrusion/interfaces.h"
#include "vpn/wireguard/status.h"

namespace corvane::testing {

// The answer of a scripted reader: `error` when set, otherwise `value`.
template <typename T>
struct Scripted {
  T value{};
  std::optional<base::Error> error;

  [[nodiscard]] std::expected<T, base::Error> Answer() const {
    if (error) return std::unexpected(*error);
    return value;
  }
};

class FakeQueryLogReader final : public dnsmasq::QueryLogReader {
 public:
  [[nodiscard]] std::expected<std::vector<dnsmasq::QueryLogEntry>, base::Error> ListQueries(
      const base::Context& /*ctx*/, int /*limit*/) override {
    return answer.Answer();
  }
  Scripted<std::vector<dnsmasq::QueryLogEntry>> answer;
};

class FakeWireGuardStatus final : public wireguard::StatusReader {
 public:
  [[nodiscard]] std::expected<std::vector<wireguard::PeerStatus>, base::Error> ListWireGuardStatus(
      const base::Context& /*ctx*/, const config::Config& /*cfg*/) override {
    return answer.Answer();
  }
  Scripted<std::vector<wireguard::PeerStatus>> answer;
};

class FakeIntrusionReaders final : public intrusion::AlertReader, public intrusion::NSMReader {
 public:
  [[nodiscard]] std::expected<std::vector<intrusion::Alert>, base::Error> ListIntrusionAlerts(
      const base::Context& /*ctx*/, int limit) override {
    alert_limits.push_back(limit);
    return alerts.Answer();
  }
  [[nodiscard]] std::expected<intrusion::NSMReport, base::Error> ListIntrusionNSM(
      const base::Context& /*ctx*/, int limit) override {
    nsm_limits.push_back(limit);
    return nsm.Answer();
  }
  Scripted<std::vector<intrusion::Alert>> alerts;
  Scripted<intrusion::NSMReport> nsm;
  std::vector<int> alert_limits;  // the limits asked, in order
  std::vector<int> nsm_limits;
};

// `on_refresh`, when set, sees each call's configuration first.
class FakeDynamicDNSUpdater final : public dyndns::Updater {
 public:
  [[nodiscard]] std::expected<std::vector<config::DynamicDNSStatus>, base::Error> Refresh(
      const base::Context& /*ctx*/, const config::Config& cfg) override {
    ++calls;
    if (on_refresh) on_refresh(cfg);
    return answer.Answer();
  }
  Scripted<std::vector<config::DynamicDNSStatus>> answer;
  int calls = 0;
  std::function<void(const config::Config&)> on_refresh;
};

}  // namespace corvane::testing
