/*
 * Checks how a GatewayTracker folds its configuration, certificate and listener reports into one
 * overall status, and how certificate host names are cleaned or refused. The tracker tests run on
 * a clock moved by hand, so a certificate expires by changing a field, not by waiting. Configure,
 * SetCertificate and SetListenerStatus feed the tracker while Status is read between them, so the
 * order of calls inside a test is part of what it checks. The host tests call free functions and
 * compare exact error texts.
 */
#include "router/management/gateway_status.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace corvane::management {
namespace {

using namespace std::chrono_literals;

// The function from Fn holds a pointer to this object, so a later change to `now` reaches the
// tracker. The clock must outlive the tracker, which is why each test declares it first.
struct Clock {
  base::Time now = base::Time::FromUnix(1700000000);
  GatewayTracker::ClockFn Fn() {
    return [this] { return now; };
  }
};

GatewayCertificate Cert(base::Time not_after) {
  GatewayCertificate c;
  c.ca_cert_path = "/s/vantel-management-ca.crt";
  c.cert_path = "/s/vantel-management.crt";
  c.key_path = "/s/vantel-management.key";
  c.hosts = {"192.0.2.1"};
  c.ca_fingerprint_sha256 = "AA:BB";
  c.cert_not_after = not_after;
  return c;
}

TEST(GatewayTracker, StatusRuleThroughALifecycle) {
  Clock clock;
  GatewayTracker t(clock.Fn());
  EXPECT_EQ(t.Status().status, "disabled");
  EXPECT_EQ(t.Status().https_status, "disabled");
  t.Configure("192.0.2.1:8443", "192.0.2.1:80", "/s", {"192.0.2.1"});
  EXPECT_EQ(t.Status().status, "warning");
  EXPECT_EQ(t.Status().https_status, "unknown");
  t.SetListenerStatus("https", "degraded", "bind failed");
  EXPECT_EQ(t.Status().status, "warning");  // no certificate yet comes first
  EXPECT_EQ(t.Status().last_error, "bind failed");
  // One hour of validity from the current clock; with a certificate in place, the listener's
  // failure now decides the status.
  t.SetCertificate(Cert(clock.now.Add(1h)));
  EXPECT_EQ(t.Status().status, "degraded");
  // An "ok" report for the listener that failed also clears the last error it left.
  t.SetListenerStatus("https", "ok", "listener started");
  EXPECT_EQ(t.Status().last_error, "");
  EXPECT_EQ(t.Status().status, "warning");  // the redirect is not ok yet
  t.SetListenerStatus("http_redirect", "ok", "listener started");
  GatewayStatus ok = t.Status();
  EXPECT_EQ(ok.status, "ok");
  EXPECT_EQ(ok.seconds_until_expiration, 3600);
  EXPECT_TRUE(ok.certificate_configured);
  EXPECT_TRUE(ok.ca_export_available);
  // Two hours on, the one-hour certificate is an hour past its end; the seconds left stop at 0
  // instead of reaching -3600.
  clock.now = clock.now.Add(2h);
  GatewayStatus expired = t.Status();
  EXPECT_EQ(expired.status, "degraded");
  EXPECT_EQ(expired.seconds_until_expiration, 0);
}

TEST(GatewayTracker, ListenerWordsAndNames) {
  Clock clock;
  GatewayTracker t(clock.Fn());
  t.Configure("192.0.2.1:443", "", "/s", {"192.0.2.1"});
  t.SetCertificate(Cert(clock.now.Add(1h)));
  t.SetListenerStatus("https", "degraded", "first");
  // Status words are matched by case: "OK" reads as "unknown", its message is still stored, and
  // the earlier error stays.
  t.SetListenerStatus("https", "OK", "caps");
  EXPECT_EQ(t.Status().https_status, "unknown");
  EXPECT_EQ(t.Status().last_error, "first");
  // A report under another name leaves the https message alone but still replaces the last error.
  t.SetListenerStatus("other", "degraded", "elsewhere");
  EXPECT_EQ(t.Status().https_message, "caps");
  EXPECT_EQ(t.Status().last_error, "elsewhere");
  t.SetListenerStatus("https", "ok", "listener started");
  EXPECT_EQ(t.Status().status, "ok");  // no redirect configured
}

TEST(GatewayTracker, JSONCarriesZeroTimesAndOmitsEmpties) {
  Clock clock;
  GatewayTracker t(clock.Fn());
  EXPECT_EQ(
      json::Encode(t.Status()),
      R"({"enabled":false,"status":"disabled","cert_not_before":"0001-01-01T00:00:00Z",)"
      R"("cert_not_after":"0001-01-01T00:00:00Z","https_status":"disabled",)"
      R"("updated_at":"2023-11-14T22:13:20Z","ca_export_available":false,"certificate_configured":false})");
  auto disabled = t.CAPEM();
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Text(), "native management gateway is disabled");
  t.Configure("192.0.2.1:443", "", "/s", {});
  auto unconfigured = t.CAPEM();
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().Text(), "native management gateway CA is not configured");
}

TEST(CertificateHosts, NormalisationAndErrors) {
  // The first spelling wins and keeps its case: "Router.LAN" stays, "router.lan" is its duplicate.
  // Brackets and blank entries go.
  auto hosts =
      NormalizeCertificateHosts({" Router.LAN ", "router.lan", "[fd00::1]", "", "fe80::1"});
  ASSERT_TRUE(hosts);
  EXPECT_EQ(*hosts, (std::vector<std::string>{"Router.LAN", "fd00::1", "fe80::1"}));
  struct Case {
    std::string listen;
    std::vector<std::string> extra;
    const char* want;
  };
  const Case cases[] = {
      {"192.0.2.1:443",
       {"router.lan:443"},
       R"(management certificate host "router.lan:443" must not include a port)"},
      {"192.0.2.1:443",
       {"https://router.lan"},
       R"(management certificate host "https://router.lan" must be a DNS name or IP address)"},
      {"192.0.2.1:443",
       {"a/b"},
       R"(management certificate host "a/b" must be a DNS name or IP address)"},
      {":8443", {}, "at least one management certificate host is required"},
      {"router.lan",
       {},
       "management HTTPS listen address must be host:port: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    auto got = CertificateHostsForListen(c.listen, c.extra);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // The listen host comes first, without its brackets, then the extra hosts.
  auto v6 = CertificateHostsForListen("[fd00::1]:8443", {"gw.lan"});
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, (std::vector<std::string>{"fd00::1", "gw.lan"}));
}

}  // namespace
}  // namespace corvane::management
