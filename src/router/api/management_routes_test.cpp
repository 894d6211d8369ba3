// The gateway's status and CA download behind the gate, over the daemon's tracker.
#include <gtest/gtest.h>

#include <fstream>

#include "router/api/gate_fixture_test.h"
#include "router/management/gateway_status.h"

namespace corvane::api {
namespace {

// Drives the gateway's status and CA download through the gate while changing the tracker behind
// them. The service is given a pointer to the fixture's own tracker, so what a test sets on it
// after the service is built shows in the next request without another restart. One test walks the
// tracker from disabled to serving a certificate, the other checks which roles may download it.
class ManagementRoutesTest : public GateTest {
 protected:
  ManagementRoutesTest() {
    service::ServiceRuntime runtime;
    runtime.management_gateway = &tracker_;
    BuildService(std::move(runtime));
    Restart();
  }
  management::GatewayTracker tracker_{[this] { return clock_.Now(); }};
};

// No user is added and no request carries a cookie here, yet the answers are the routes' own. The
// steps build on each other: disabled, configured without a certificate, certificate named but its
// file absent, file present.
TEST_F(ManagementRoutesTest, StatusAndCADownloadFollowTheTracker) {
  Response off = Serve(Req("GET", "/v1/management/gateway"));
  EXPECT_EQ(off.status, 200);
  EXPECT_TRUE(off.body.starts_with(R"({"enabled":false,"status":"disabled",)")) << off.body;
  Response no_ca = Serve(Req("GET", "/v1/management/gateway/ca.pem"));
  EXPECT_EQ(no_ca.status, 404);
  EXPECT_EQ(no_ca.body, "{\"error\":\"native management gateway is disabled\"}\n");

  tracker_.Configure("192.0.2.1:443", "192.0.2.1:80", dir_.path(), {"192.0.2.1"});
  EXPECT_EQ(Serve(Req("GET", "/v1/management/gateway/ca.pem")).body,
            "{\"error\":\"native management gateway CA is not configured\"}\n");
  management::GatewayCertificate cert;
  cert.ca_cert_path = dir_.File("ca.crt");
  cert.cert_path = dir_.File("leaf.crt");
  cert.key_path = dir_.File("leaf.key");
  cert.ca_fingerprint_sha256 = "AB:CD";
  tracker_.SetCertificate(cert);
  EXPECT_EQ(Serve(Req("GET", "/v1/management/gateway/ca.pem")).status, 404);  // no file yet
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next request reads it.
  std::ofstream(cert.ca_cert_path) << "-----BEGIN CERTIFICATE-----\n";
  Response ca = Serve(Req("GET", "/v1/management/gateway/ca.pem"));
  EXPECT_EQ(ca.status, 200);
  EXPECT_EQ(ca.body, "-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(ca.headers.Get("Content-Type"), "application/x-pem-file");
  EXPECT_EQ(ca.headers.Get("Content-Disposition"),
            R"(attachment; filename="vantel-management-ca.pem")");
  // This is the string set on the certificate above, not a digest of the file, whose content is
  // only a header line.
  EXPECT_EQ(ca.headers.Get("X-Vantel-CA-Fingerprint-SHA256"), "AB:CD");
  EXPECT_EQ(ca.headers.Get("Cache-Control"), "no-store");

  Response on = Serve(Req("GET", "/v1/management/gateway"));
  EXPECT_TRUE(
      on.body.starts_with(R"({"enabled":true,"status":"warning","https_listen":"192.0.2.1:443",)"))
      << on.body;
  EXPECT_NE(on.body.find(R"("ca_path":")" + cert.ca_cert_path + "\""), std::string::npos);
}

TEST_F(ManagementRoutesTest, TheCADownloadIsForAdministratorsAlone) {
  management::GatewayCertificate cert;
  cert.ca_cert_path = dir_.File("ca.crt");
  std::ofstream(cert.ca_cert_path) << "pem";
  tracker_.Configure("192.0.2.1:443", "", dir_.path(), {"192.0.2.1"});
  tracker_.SetCertificate(cert);
  AddUser("vera", "viewer");
  AddUser("olga", "operator");
  AddUser("ada", "administrator");
  // Each role asks for both routes with the same session, so the 200 for the status shows that a
  // 403 comes from the download's own rule and not from a failed login.
  for (const auto& [name, role, want] : std::vector<std::tuple<std::string, std::string, int>>{
           {"vera", "viewer", 403}, {"olga", "operator", 403}, {"ada", "administrator", 200}}) {
    SCOPED_TRACE(name);
    const Issued session = Login(name, role);
    EXPECT_EQ(Serve(Req("GET", "/v1/management/gateway/ca.pem", {Cookie(session)})).status, want);
    EXPECT_EQ(Serve(Req("GET", "/v1/management/gateway", {Cookie(session)})).status, 200);
  }
}

}  // namespace
}  // namespace corvane::api
