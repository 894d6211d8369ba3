// The gateway views with and without a status provider.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json/codec.h"
#include "observability/metrics/management.h"
#include "observability/metrics/report.h"
#include "router/management/gateway_status.h"
#include "router/service/management/management.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/temp_dir.h"

namespace corvane::service {
namespace {

using namespace std::chrono_literals;

class GatewayViews : public ::testing::Test {
 protected:
  std::unique_ptr<Service> Make(management::GatewayStatusProvider* provider) {
    ServiceRuntime runtime;
    runtime.management_gateway = provider;
    return NewWithRuntime(*store_, std::move(runtime));
  }

  testing::TempDir dir_;
  std::unique_ptr<store::SQLiteStore> store_ = [this] {
    auto opened = store::OpenSQLite(base::Context::Background(), dir_.File("router.db"));
    EXPECT_TRUE(opened) << opened.error().Text();
    return std::move(*opened);
  }();
  base::Time now_ = base::Time::FromUnix(1'780'000'000);
  management::GatewayTracker tracker_{[this] { return now_; }};
};

TEST_F(GatewayViews, WithoutAProviderTheGatewayIsDisabled) {
  auto svc = Make(nullptr);
  EXPECT_EQ(json::Encode(svc->management().ManagementGatewayStatus()),
            R"({"enabled":false,"status":"disabled","cert_not_before":"0001-01-01T00:00:00Z",)"
            R"("cert_not_after":"0001-01-01T00:00:00Z","https_status":"disabled",)"
            R"("updated_at":"0001-01-01T00:00:00Z","ca_export_available":false,)"
            R"("certificate_configured":false})");
  auto pem = svc->management().ManagementGatewayCAPEM(base::Context::Background());
  ASSERT_FALSE(pem);
  EXPECT_EQ(pem.error().Text(), "native management gateway is disabled");
  const metrics::ServiceHealth health = svc->management().ManagementGatewayHealth(now_);
  EXPECT_EQ(health.name, "native_management_gateway");
  EXPECT_EQ(health.status, "disabled");
  EXPECT_EQ(health.message, "native LAN management gateway is not configured");
  EXPECT_EQ(health.checked_at, now_);
  EXPECT_EQ(svc->management().ManagementGatewayMetrics().https_status, "disabled");
}

TEST_F(GatewayViews, ReadTheProviderAfreshOnEachCall) {
  auto svc = Make(&tracker_);
  // A tracker that was never configured stays disabled, as the daemon leaves it without
  // an HTTPS address.
  EXPECT_EQ(svc->management().ManagementGatewayHealth(now_).message,
            "native LAN management gateway is not configured");
  EXPECT_EQ(svc->management().ManagementGatewayCAPEM(base::Context::Background()).error().Text(),
            "native management gateway is disabled");

  tracker_.Configure("192.0.2.1:8443", "", dir_.path(), {"192.0.2.1"});
  EXPECT_EQ(svc->management().ManagementGatewayCAPEM(base::Context::Background()).error().Text(),
            "native management gateway CA is not configured");
  management::GatewayCertificate cert;
  cert.ca_cert_path = dir_.File("ca.crt");
  cert.cert_path = dir_.File("leaf.crt");
  cert.key_path = dir_.File("leaf.key");
  cert.hosts = {"192.0.2.1"};
  cert.ca_fingerprint_sha256 = "AA:BB";
  cert.cert_fingerprint_sha256 = "CC:DD";
  cert.cert_not_after = now_.Add(1h);
  tracker_.SetCertificate(cert);
  tracker_.SetListenerStatus("https", "degraded",
                             "listen tcp 192.0.2.1:8443: bind: cannot assign "
                             "requested address");
  const metrics::ServiceHealth health = svc->management().ManagementGatewayHealth(now_);
  EXPECT_EQ(health.status, "degraded");
  EXPECT_EQ(health.message,
            "native LAN management gateway is degraded on 192.0.2.1:8443: listen tcp "
            "192.0.2.1:8443: bind: cannot assign requested address");

  tracker_.SetListenerStatus("https", "ok", "listener started");
  const metrics::ManagementGatewayMetrics m = svc->management().ManagementGatewayMetrics();
  EXPECT_EQ(
      json::Encode(m),
      R"({"enabled":true,"status":"ok","https_listen":"192.0.2.1:8443","hosts":["192.0.2.1"],)"
      R"("ca_fingerprint_sha256":"AA:BB","cert_fingerprint_sha256":"CC:DD",)"
      R"("cert_not_after":"2026-05-28T21:26:40Z","https_status":"ok",)"
      R"("http_redirect_status":"disabled","ca_export_available":true,)"
      R"("certificate_configured":true,"seconds_until_expiration":3600})");
  EXPECT_EQ(svc->management().ManagementGatewayHealth(now_).message,
            "native LAN management gateway is ok on 192.0.2.1:8443");

  // The CA file is read on each call.
  std::ofstream(cert.ca_cert_path) << "first";
  EXPECT_EQ(svc->management().ManagementGatewayCAPEM(base::Context::Background())->first, "first");
  std::ofstream(cert.ca_cert_path) << "second";
  auto pem = svc->management().ManagementGatewayCAPEM(base::Context::Background());
  ASSERT_TRUE(pem) << pem.error().Text();
  EXPECT_EQ(*pem, (std::pair<std::string, std::string>{"second", "AA:BB"}));
}

}  // namespace
}  // namespace corvane::service
