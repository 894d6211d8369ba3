// The diagnostics bundle: the configuration's secrets, one issue per failed read in the
// order of the reads, and the abort of a cancelled request.
#include "router/service/observability/diagnostics_bundle.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "config/codec.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/observability/observability.h"
#include "router/store/records.h"
#include "testing/fake_device_readers.h"
#include "testing/fake_interface_reader.h"

namespace corvane::service {
namespace {

size_t Count(const std::string& text, std::string_view word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// The name labels failures and gives SecretFor its text; the setter writes its value unchanged, be
// it real, blank or empty. Setters may append an entry, so each use needs a fresh configuration.
struct SecretCase {
  std::string name;
  std::function<void(config::Config&, const std::string&)> set;
};

// An entry with this id and one secret set.
template <typename T>
T With(std::string id, std::string T::*field, const std::string& value) {
  // Fields other than the id and the chosen one keep their defaults, so a case adds no second
  // secret that would upset the counts of masks.
  T entry{};
  entry.id = std::move(id);
  entry.*field = value;
  return entry;
}

// One setter per secret of the configuration, each on an entry of its own.
std::vector<SecretCase> SecretCases() {
  using config::CellularProfile;
  using config::ConfigSyncPeer;
  using config::DynamicDNSProvider;
  using config::IPsecTunnel;
  using config::OpenVPNClient;
  using config::OpenVPNServer;
  using config::VRRPGroup;
  using config::WiFiClientConfig;
  using config::WiFiSSIDConfig;
  using config::WireGuardInterface;
  using config::WireGuardPeer;
  // The PPPoE password must stay first: EmptyAndBlankValuesStay takes it by index 0. The other
  // uses walk the whole list, so the rest may come in any order.
  return {
      {"pppoe password",
       [](config::Config& c, const std::string& v) {
         config::NetworkConfig n{};
         n.id = "wan-ppp";
         n.interface.name = "ppp0";
         n.interface.role = "wan";
         n.interface.mode = "pppoe";
         config::PPPoEConfig ppp{};
         ppp.parent = "eth0";
         ppp.username = "user@isp";
         ppp.password = v;
         n.interface.pppoe = ppp;
         c.networks.push_back(n);
       }},
      {"dynamic dns password",
       [](config::Config& c, const std::string& v) {
         c.dns.dynamic.providers.push_back(With("ddns", &DynamicDNSProvider::password, v));
       }},
      {"dynamic dns token",
       [](config::Config& c, const std::string& v) {
         c.dns.dynamic.providers.push_back(With("ddns", &DynamicDNSProvider::token, v));
       }},
      {"wireguard private key",
       [](config::Config& c, const std::string& v) {
         c.vpn.wireguard.interfaces.push_back(With("wg0", &WireGuardInterface::private_key, v));
       }},
      {"wireguard preshared key",
       [](config::Config& c, const std::string& v) {
         // The interface is given no private key, so the peer's preshared key is the one secret
         // this case adds.
         WireGuardInterface w{};
         w.id = "wg0";
         w.peers.push_back(With("peer", &WireGuardPeer::preshared_key, v));
         c.vpn.wireguard.interfaces.push_back(w);
       }},
      {"wifi ssid passphrase",
       [](config::Config& c, const std::string& v) {
         c.access.wifi.ssids.push_back(With("ssid", &WiFiSSIDConfig::passphrase, v));
       }},
      {"wifi client passphrase",
       [](config::Config& c, const std::string& v) {
         c.access.wifi.clients.push_back(With("client", &WiFiClientConfig::passphrase, v));
       }},
      {"cellular password",
       [](config::Config& c, const std::string& v) {
         c.access.cellular.profiles.push_back(With("apn", &CellularProfile::password, v));
       }},
      {"cellular sim pin",
       [](config::Config& c, const std::string& v) {
         c.access.cellular.profiles.push_back(With("apn", &CellularProfile::sim_pin, v));
       }},
      {"config sync secret",
       [](config::Config& c, const std::string& v) {
         c.ha.config_sync.peers.push_back(With("peer", &ConfigSyncPeer::shared_secret, v));
       }},
      {"vrrp authentication",
       [](config::Config& c, const std::string& v) {
         c.ha.vrrp.push_back(With("vrrp", &VRRPGroup::authentication, v));
       }},
      {"openvpn server tls auth",
       [](config::Config& c, const std::string& v) {
         c.vpn.openvpn.servers.push_back(With("ovs", &OpenVPNServer::tls_auth_key, v));
       }},
      {"openvpn server tls crypt",
       [](config::Config& c, const std::string& v) {
         c.vpn.openvpn.servers.push_back(With("ovs", &OpenVPNServer::tls_crypt_key, v));
       }},
      {"openvpn client password",
       [](config::Config& c, const std::string& v) {
         c.vpn.openvpn.clients.push_back(With("ovc", &OpenVPNClient::password, v));
       }},
      {"openvpn client tls auth",
       [](config::Config& c, const std::string& v) {
         c.vpn.openvpn.clients.push_back(With("ovc", &OpenVPNClient::tls_auth_key, v));
       }},
      {"openvpn client tls crypt",
       [](config::Config& c, const std::string& v) {
         c.vpn.openvpn.clients.push_back(With("ovc", &OpenVPNClient::tls_crypt_key, v));
       }},
      {"ipsec pre-shared key",
       [](config::Config& c, const std::string& v) {
         c.vpn.ipsec.tunnels.push_back(With("ipsec", &IPsecTunnel::pre_shared_key, v));
       }},
      {"mesh token",
       [](config::Config& c, const std::string& v) { c.mesh.site_gateway.credentials.token = v; }},
  };
}

// The case's own marker text: "wifi ssid passphrase" gives "Zq7-wifi_ssid_passphrase-Xv9".
// Distinct names give distinct values, so a hit in the text points to its case.
std::string SecretFor(const SecretCase& c) {
  std::string v = "Zq7-" + c.name + "-Xv9";
  // Free of spaces and of characters JSON escapes, the value would appear in encoded text exactly
  // as it was set, so a search for it cannot miss it.
  for (char& ch : v) {
    if (ch == ' ') ch = '_';
  }
  return v;
}

TEST(RedactedDiagnosticsConfig, ReplacesEachSetSecret) {
  // The default configuration may bring masks of its own, so cases are measured against its count
  // rather than against zero.
  const std::string baseline = json::Encode(RedactedDiagnosticsConfig(config::Default()));
  for (const SecretCase& c : SecretCases()) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config::Default();
    c.set(cfg, SecretFor(c));
    const config::Config copy = cfg;
    const std::string text = json::Encode(RedactedDiagnosticsConfig(cfg));
    EXPECT_EQ(text.find(SecretFor(c)), std::string::npos);
    // Absence of the secret alone would also hold if the entry were lost; exactly one more mask
    // shows the field is still there and no other field was masked with it.
    EXPECT_EQ(Count(text, "[redacted]"), Count(baseline, "[redacted]") + 1) << text;
    EXPECT_EQ(cfg, copy);  // the argument is left alone
  }
}

TEST(RedactedDiagnosticsConfig, EmptyAndBlankValuesStay) {
  const std::string baseline = json::Encode(RedactedDiagnosticsConfig(config::Default()));
  // Of the three values set here only the provider's password holds more than white space, so one
  // mask is expected beyond the baseline: the blank PPPoE password and the blank mesh token add
  // none.
  config::Config cfg = config::Default();
  SecretCases()[0].set(cfg, "   ");  // a blank PPPoE password
  cfg.dns.dynamic.providers.push_back(
      With("ddns", &config::DynamicDNSProvider::password, std::string("Zq7-pw")));
  cfg.mesh.site_gateway.credentials.token = " ";
  const config::Config out = RedactedDiagnosticsConfig(cfg);
  EXPECT_EQ(Count(json::Encode(out), "[redacted]"), Count(baseline, "[redacted]") + 1);
  ASSERT_FALSE(out.dns.dynamic.providers.empty());
  EXPECT_EQ(out.dns.dynamic.providers.back().password, "[redacted]");
  // The provider's token was never set: each secret of an entry is judged by itself, so a masked
  // password leaves it empty.
  EXPECT_EQ(out.dns.dynamic.providers.back().token, "");
}

// The text the bundle carries is written from the normal document with its secrets masked:
// it must be the encoding of the redacted copy for each secret set, blank, padded or empty.
TEST(RedactedDiagnosticsConfigText, IsTheRedactedCopysEncoding) {
  // A plain value, one padded with spaces and a tab, ASCII blanks, a no-break space and nothing:
  // they tell a test for blank from a test for empty, and a Unicode trim from an ASCII one. With
  // 18 setters this makes 90 comparisons.
  const std::string values[] = {"Zq7-secret", "  Zq7 padded\t", "   ", "\u00a0", ""};
  for (const SecretCase& c : SecretCases()) {
    SCOPED_TRACE(c.name);
    for (const std::string& v : values) {
      SCOPED_TRACE(v);
      config::Config cfg = config::Default();
      c.set(cfg, v);
      const config::Config normal = config::Normalize(cfg);
      // The text function expects a normal document and the copying one normalises for itself, so
      // the first gets `normal` and the second the raw `cfg`; equal text shows both routes agree.
      EXPECT_EQ(RedactedDiagnosticsConfigText(normal),
                config::EncodeCompact(RedactedDiagnosticsConfig(cfg)));
    }
  }
}

// A neighbour reader that cancels the request while it is read.
class CancellingNeighbors final : public neighbors::Reader {
 public:
  explicit CancellingNeighbors(base::Context ctx) : ctx_(std::move(ctx)) {}
  [[nodiscard]] std::expected<std::vector<neighbors::Neighbor>, base::Error> ListNeighbors(
      const base::Context& /*ctx*/) override {
    // Cancelled before the error is returned, so the caller holds a cancelled request by the time
    // it looks at the failure.
    ctx_.Cancel();
    return std::unexpected(base::kCanceled);
  }

 private:
  base::Context ctx_;
};

class DiagnosticsBundleTest : public ServiceTest {};

TEST_F(DiagnosticsBundleTest, NoStoredConfigurationAndNoFailures) {
  Build(apply::kModeDryRun);
  auto bundle = service_->observability().DiagnosticsBundle(ctx_);
  ASSERT_TRUE(bundle) << bundle.error().Text();
  // With nothing stored the bundle still carries a document, the redacted default, and this flag
  // tells it from a saved one.
  EXPECT_FALSE(bundle->config_persisted);
  ASSERT_NE(bundle->config.text, nullptr);
  EXPECT_EQ(*bundle->config.text,
            config::EncodeCompact(RedactedDiagnosticsConfig(config::Default())));
  EXPECT_TRUE(bundle->errors.empty()) << json::Encode(bundle->errors);
  const std::string text = EncodeDiagnosticsBundle(*bundle);
  // The two encoders differ in whether the configuration's text is copied in, which must not show
  // in the joined result.
  EXPECT_EQ(json::JoinPieces(EncodeDiagnosticsBundlePieces(*bundle)), text);
  // The field is written with kOmitEmpty, so without issues even its key is missing.
  EXPECT_EQ(text.find(R"("errors")"), std::string::npos);
  EXPECT_NE(text.find(R"("generated_at":"2026-01-31T12:00:00Z","report":)"), std::string::npos);
}

TEST_F(DiagnosticsBundleTest, OneIssuePerFailedReadInOrder) {
  // The runtime takes plain pointers to these fakes, so they have to outlive the bundle call.
  testing::FakeInterfaceReader interfaces;
  interfaces.error = base::Error("netlink dump failed");
  testing::FakeConntrackReader tracked;
  tracked.answer.error = base::Error("conntrack table unreadable");
  testing::FakeNeighborReader neighbors;
  neighbors.answer.error = base::Error("neighbour dump failed\npassword=hunter2");
  ServiceRuntime runtime;
  runtime.interfaces = &interfaces;
  runtime.conntrack = &tracked;
  runtime.neighbors = &neighbors;
  Build(apply::kModeDryRun, {}, std::move(runtime));

  auto bundle = service_->observability().DiagnosticsBundle(ctx_);
  ASSERT_TRUE(bundle) << bundle.error().Text();
  std::vector<std::string> sections;
  for (const DiagnosticIssue& issue : bundle->errors) sections.push_back(issue.section);
  // Three readers are made to fail, yet four issues follow: the device list has no failing fake of
  // its own and fails through what it needs from them.
  EXPECT_EQ(sections,
            (std::vector<std::string>{"interfaces", "conntrack", "neighbors", "devices"}));
  // The comparison above does not stop the test, so this guards the indexing up to 2 below.
  ASSERT_GE(bundle->errors.size(), 3u);
  EXPECT_EQ(bundle->errors[0].message, "netlink dump failed");
  // The reader's line break has become a space and the value after "password=" a mask; the rest of
  // the message is kept.
  EXPECT_EQ(bundle->errors[2].message, "neighbour dump failed password=[redacted]");
  const std::string text = EncodeDiagnosticsBundle(*bundle);
  EXPECT_NE(text.find(R"("interfaces":[],)"), std::string::npos);
  EXPECT_NE(text.find(R"("neighbors":[],)"), std::string::npos);
}

TEST_F(DiagnosticsBundleTest, CancelledRequestAbortsTheBundle) {
  // The reader and the bundle call share this context, so the cancellation comes midway, while
  // neighbours are being read.
  const base::Context request = ctx_.WithCancel();
  CancellingNeighbors neighbors(request);
  ServiceRuntime runtime;
  runtime.neighbors = &neighbors;
  Build(apply::kModeDryRun, {}, std::move(runtime));
  auto bundle = service_->observability().DiagnosticsBundle(request);
  // In the test above a failing neighbour read costs one issue; a cancelled one leaves no bundle
  // at all.
  ASSERT_FALSE(bundle);
  EXPECT_TRUE(base::Is(bundle.error(), base::kCanceled)) << bundle.error().Text();
}

}  // namespace
}  // namespace corvane::service
