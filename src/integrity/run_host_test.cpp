// Whole integrity runs from the router namespace of the lab. The system resolver and the
// trusted resolver are stub DNS servers in the two WAN namespaces (198.51.100.2 and
// 192.0.2.2); both WANs run the lab's web server, which serves the target and the
// DNS-over-HTTPS endpoint (at 192.0.2.2 unless a test moves it). Each case scripts the
// answers and the paths and expects one verdict; every row is there whatever failed. The
// run happens in a child of the test process and its result comes back as JSON.
#include <gtest/gtest.h>

#include <netdb.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/codec.h"
#include "config/config.h"
#include "integrity/run.h"
#include "testing/lab_tls.h"
#include "testing/netns_lab.h"
#include "testing/stub_dns.h"

namespace corvane::integrity {
namespace {

using std::chrono::milliseconds;
using testing::Rcode;
using testing::Records;
using testing::StubReply;

constexpr const char* kHost = "www.example.test";

StubReply Answer(const std::string& address) {
  return Records({std::string(kHost) + ". 60 IN A " + address});
}

// The checks of a result as " id=status(error)" texts, for failure messages.
std::string Rows(const Result& result) {
  std::string rows;
  for (const Check& check : result.checks) {
    rows += " " + check.id + "=" + check.status;
    if (!check.error.empty()) rows += "(" + check.error + ")";
  }
  return rows;
}

// The first check with this id, or null. The pointer leads into `result`, which must stay alive
// and unchanged while it is used.
const Check* Row(const Result& result, const std::string& id) {
  for (const Check& check : result.checks) {
    if (check.id == id) return &check;
  }
  return nullptr;
}

// SetUp builds a fresh lab for each test. A test then starts the resolvers, adjusts settings_ and
// doh_address_ and calls RunInLab, which hands settings_ to a new Engine, so changes have to be
// made before that call.
class RunLab : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_SKIP_WITHOUT_LAB();
    auto lab = testing::RouterLab::Start({.wans = 2, .lans = 1});
    ASSERT_TRUE(lab) << lab.error().Text();
    lab_ = std::move(*lab);
    for (int wan = 0; wan < 2; ++wan) {
      auto web = lab_->StartWanWeb(wan);
      ASSERT_TRUE(web) << web.error().Text();
      (*web)->Handle("/dns-query", [this](const testing::HttpRequestRecord& r) {
        // Read on each request, so a test can change the address after SetUp. An empty address
        // gives a reply without an Answer, and AAAA questions get the same, so DoH yields IPv4
        // addresses only.
        if (doh_address_.empty() || r.target.ends_with("type=AAAA")) {
          return testing::HttpReply::Text(200, R"({"Status":0})");
        }
        return testing::HttpReply::Text(
            200, R"({"Answer":[{"type":1,"data":")" + doh_address_ + R"("}]})");
      });
      (*web)->Handle("/", [](const auto&) { return testing::HttpReply::Text(200, "welcome"); });
      (*web)->Handle("/legal",
                     [](const auto&) { return testing::HttpReply::Text(451, "court order"); });
    }
    resolv_ = lab_->dir() + "/resolv.conf";
    // One attempt of one second keeps a system lookup short when its server does not answer.
    std::ofstream(resolv_) << "nameserver 198.51.100.2\noptions timeout:1 attempts:1\n";
    settings_.ca_file = lab_->ca()->bundle_path();
    settings_.doh_host = "192.0.2.2";
    settings_.default_trusted_resolvers = {"192.0.2.2:53", "192.0.2.2:53"};
    Budget(milliseconds(1000));
  }

  // Sets the three limits alike, so no single one of them cuts a probe short before the others.
  void Budget(milliseconds budget) {
    settings_.probe_timeout = budget;
    settings_.connect_timeout = budget;
    settings_.http_timeout = budget;
  }

  // The system resolver (A: `system`) and the trusted one (A: `trusted`); no AAAA records.
  void StartResolvers(const StubReply& system, const StubReply& trusted) {
    // The old servers go first: the test cases call this in a loop, and the new servers need the
    // same addresses and port 53.
    system_.reset();
    trusted_.reset();
    auto s = testing::StubDNSServer::StartIn(
        lab_->wan(1), "198.51.100.2", 53,
        {{LDNS_RR_TYPE_A, system}, {LDNS_RR_TYPE_AAAA, Records({})}});
    ASSERT_TRUE(s) << s.error().Text();
    system_ = std::move(*s);
    auto t = testing::StubDNSServer::StartIn(
        lab_->wan(0), "192.0.2.2", 53,
        {{LDNS_RR_TYPE_A, trusted}, {LDNS_RR_TYPE_AAAA, Records({})}});
    ASSERT_TRUE(t) << t.error().Text();
    trusted_ = std::move(*t);
  }

  // `ruleset` loaded into nft of the router namespace.
  void RouterFirewall(const std::string& ruleset) const {
    // nft reads the rules from standard input and applies them as one transaction, so a ruleset
    // with an error changes nothing.
    auto out = lab_->router().Run({"nft", "-f", "-"}, ruleset);
    ASSERT_TRUE(out) << out.error().Text();
  }

  // The engine's result for `request` in the router namespace, with the lab's resolver file.
  std::expected<Result, base::Error> RunInLab(const Request& request,
                                              const config::Config& cfg = {}) const {
    // The engine's refusal and a failure to run the child both come back as the error of `out`.
    // The 50 seconds allowed to the child lie above the 45 a request may ask for.
    auto out = lab_->RunInRouter(
        [&]() -> std::expected<std::string, base::Error> {
          // The child's first lookup loads the resolver's modules; not on the probe's clock.
          addrinfo* warm = nullptr;
          if (::getaddrinfo("localhost", nullptr, nullptr, &warm) == 0) ::freeaddrinfo(warm);
          Engine engine(settings_);
          auto result = engine.Run(base::Context::Background(), request, cfg, nullptr);
          if (!result) return std::unexpected(result.error());
          return json::Encode(*result);
        },
        {{"/etc/resolv.conf", resolv_}}, std::chrono::seconds(50));
    if (!out) return std::unexpected(out.error());
    return json::Decode<Result>(*out, json::Mode::kStrict);
  }

  // Naming exactly one trusted resolver gives one trusted row, on which the expected row counts of
  // 13, 11 and 16 depend.
  static Request To(const std::string& target) {
    return {.target = target,
            .interface = "",
            .alternate_interface = "",
            .trusted_resolvers = {"192.0.2.2"},
            .proxy_url = "",
            .timeout_seconds = 0};
  }

  // Declared before the DNS stubs so that it is destroyed after them: they run in its namespaces.
  std::unique_ptr<testing::RouterLab> lab_;
  std::string resolv_;
  Settings settings_;
  std::string doh_address_ = "192.0.2.2";
  std::unique_ptr<testing::StubDNSServer> system_;
  std::unique_ptr<testing::StubDNSServer> trusted_;
};

// Runs the cases one after another in the same lab, changing only the resolver answers, the DoH
// answer, the target and the config. The block page case asks for /legal, which the web server
// answers with status 451.
TEST_F(RunLab, EndsInTheVerdictOfWhatTheDNSAndHTTPShow) {
  struct Case {
    const char* name;
    std::string target;
    StubReply system;
    StubReply trusted;
    std::string doh_address;
    bool block_in_config;
    const char* verdict;
    size_t rows;
  };
  const StubReply lab_address = Answer("192.0.2.2");
  // 13 rows are the policy, three lookups (system, one trusted, DoH), seven transport probes and
  // the skipped proxy and alternate rows. For the address target a single row replaces the three
  // lookups, which makes 11.
  const Case cases[] = {
      {"no interference", "https://www.example.test/", lab_address, lab_address, "192.0.2.2", false,
       "no_interference_detected", 13},
      {"failing system resolver", "https://www.example.test/", Rcode(LDNS_RCODE_NXDOMAIN),
       lab_address, "192.0.2.2", false, "likely_dns_tampering", 13},
      {"sinkhole answer", "https://www.example.test/", Answer("0.0.0.0"), lab_address, "192.0.2.2",
       false, "likely_dns_tampering", 13},
      {"router policy", "https://www.example.test/", lab_address, lab_address, "192.0.2.2", true,
       "local_router_policy", 13},
      {"block page", "http://www.example.test/legal", lab_address, lab_address, "192.0.2.2", false,
       "likely_http_blocking", 13},
      {"site down", "https://www.example.test/", Rcode(LDNS_RCODE_NXDOMAIN),
       Rcode(LDNS_RCODE_NXDOMAIN), "", false, "site_may_be_down", 13},
      {"address target", "https://192.0.2.77/", lab_address, lab_address, "192.0.2.2", false,
       "inconclusive", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartResolvers(c.system, c.trusted);
    // Empty in the "site down" case: with NXDOMAIN from both resolvers and no Answer over HTTPS,
    // none of the three lookups finds an address.
    doh_address_ = c.doh_address;
    config::Config cfg;
    if (c.block_in_config) {
      cfg.dns.security.enabled = true;
      // The parent domain of the target, so the policy check has to cover subdomains. DNS and web
      // server still answer normally here, which leaves the config as the only cause of the
      // verdict.
      cfg.dns.security.blocked_domains = {"example.test"};
    }
    auto result = RunInLab(To(c.target), cfg);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->verdict, c.verdict) << Rows(*result);
    EXPECT_EQ(result->checks.size(), c.rows) << Rows(*result);
  }
}

// Puts two TLS servers beside the web server on wan0's side: one resets connections that name the
// host, the other presents a certificate for a different name. The resolvers then point the target
// at each in turn.
TEST_F(RunLab, ResetOnTheNameEndsInTCPBlockingAndAWrongCertificateInInterception) {
  auto certs = testing::LabTLSCerts::Create(lab_->dir(), kHost, {});
  ASSERT_TRUE(certs) << certs.error().Text();
  ASSERT_TRUE(lab_->wan(0).AddAddress("eth0", "192.0.2.13/24"));
  ASSERT_TRUE(lab_->wan(0).AddAddress("eth0", "192.0.2.11/24"));
  auto resetting =
      testing::LabTLSServer::Start(lab_->wan(0), "192.0.2.13", 443, certs->good(), kHost);
  ASSERT_TRUE(resetting) << resetting.error().Text();
  auto other_name =
      testing::LabTLSServer::Start(lab_->wan(0), "192.0.2.11", 443, certs->wrong_name());
  ASSERT_TRUE(other_name) << other_name.error().Text();
  // Trust both the web server's CA (DNS over HTTPS) and the TLS servers' root.
  settings_.ca_file = lab_->dir() + "/both-roots.pem";
  {
    // The inner scope closes the file, and so flushes it, before a run reads the bundle.
    std::ofstream both(settings_.ca_file);
    both << std::ifstream(lab_->ca()->bundle_path()).rdbuf();
    both << std::ifstream(certs->bundle_path()).rdbuf();
  }
  // The summary is compared as well as the verdict, because it is the summary that names
  // interception in the second case.
  struct Case {
    const char* address;
    const char* verdict;
    const char* summary;
    const char* tls_sni_kind;
  } cases[] = {
      {"192.0.2.13", "likely_tcp_ip_blocking", "Likely active DPI reset or TCP interference.",
       "reset"},
      {"192.0.2.11", "likely_tls_sni_filtering",
       "Likely TLS interception or certificate substitution.", "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    StartResolvers(Answer(c.address), Answer(c.address));
    // Changes only the answer; the DoH endpoint itself stays at 192.0.2.2. With the three lookups
    // in agreement, DNS gives no reason for a verdict.
    doh_address_ = c.address;
    auto result = RunInLab(To("https://www.example.test/"));
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->verdict, c.verdict) << Rows(*result);
    EXPECT_EQ(result->summary, c.summary);
    const Check* tls = Row(*result, "tls_sni");
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(tls->error_kind, c.tls_sni_kind) << tls->error;
    // Success without SNI shows that the address is reachable and that the failure hangs on the
    // name.
    const Check* no_sni = Row(*result, "tls_no_sni");
    ASSERT_NE(no_sni, nullptr);
    EXPECT_EQ(no_sni->status, "ok") << no_sni->error;
  }
  // The server's own count confirms that the resets came from it. It is a lower bound because
  // other probes that send the name may be reset too.
  EXPECT_GE((*resetting)->resets(), 1);
}

// The direct path is bound to wan0 and the target (198.51.100.2) lies behind wan1, where
// a drop rule keeps wan0's packets from it.
TEST_F(RunLab, AlternateInterfaceSucceedingWhereTheDirectPathIsBlocked) {
  ASSERT_TRUE(lab_->router().AddRoute("default", "192.0.2.2"));
  RouterFirewall(
      "table inet lab {\n chain out {\n  type filter hook output priority 0;\n"
      "  oifname \"wan0\" ip daddr 198.51.100.2 drop\n }\n}\n");
  StartResolvers(Answer("198.51.100.2"), Answer("198.51.100.2"));
  doh_address_ = "198.51.100.2";
  Request request = To("https://www.example.test/");
  request.interface = "wan0";
  request.alternate_interface = "wan1";
  auto result = RunInLab(request);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->verdict, "likely_tcp_ip_blocking") << Rows(*result);
  EXPECT_EQ(result->summary,
            "Direct path failed while the selected WireGuard/VPN interface succeeded.");
  // The 13 rows of a plain run, with the one skipped alternate row replaced by four: DoH, TCP 443,
  // TLS with SNI and HTTP.
  EXPECT_EQ(result->checks.size(), 16U) << Rows(*result);
  const Check* direct = Row(*result, "http_direct");
  const Check* alternate = Row(*result, "alternate_http_direct");
  ASSERT_NE(direct, nullptr);
  ASSERT_NE(alternate, nullptr);
  EXPECT_EQ(direct->status, "failed");
  EXPECT_EQ(direct->interface, "wan0");
  EXPECT_EQ(alternate->status, "ok") << alternate->error;
  EXPECT_EQ(alternate->interface, "wan1");
  EXPECT_EQ(alternate->label, "Alternate HTTP");
  EXPECT_EQ(alternate->addresses, std::vector<std::string>{"198.51.100.2"});
}

// A drop rule blackholes the target's web ports; a CONNECT proxy beside it reaches it.
TEST_F(RunLab, ProxySucceedingWhereTheDirectPathIsBlackholed) {
  ASSERT_TRUE(lab_->wan(0).AddAddress("eth0", "192.0.2.3/24"));
  // The proxy carries its own mapping for the host. It connects from wan0's namespace, so the
  // router's output rule does not touch that connection.
  auto proxy =
      testing::LabConnectProxy::Start(lab_->wan(0), "192.0.2.3", 3128, {{kHost, "192.0.2.2"}});
  ASSERT_TRUE(proxy) << proxy.error().Text();
  // Only TCP ports 80 and 443 are dropped, so the trusted resolver on port 53 of the same address
  // stays reachable.
  RouterFirewall(
      "table inet lab {\n chain out {\n  type filter hook output priority 0;\n"
      "  ip daddr 192.0.2.2 tcp dport { 80, 443 } drop\n }\n}\n");
  StartResolvers(Answer("192.0.2.2"), Answer("192.0.2.2"));
  // The default DoH endpoint shares the blackholed address, so it moves to the web server behind
  // the other WAN.
  settings_.doh_host = "198.51.100.2";
  Request request = To("https://www.example.test/");
  request.proxy_url = "http://192.0.2.3:3128";
  auto result = RunInLab(request);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->verdict, "likely_tcp_ip_blocking") << Rows(*result);
  EXPECT_EQ(result->summary, "Direct path failed while alternate path succeeded.");
  const Check* tcp = Row(*result, "tcp_443");
  const Check* via_proxy = Row(*result, "http_proxy");
  ASSERT_NE(tcp, nullptr);
  ASSERT_NE(via_proxy, nullptr);
  // Dropped packets bring no refusal back, so the connection attempt runs into its time limit.
  EXPECT_EQ(tcp->error_kind, "timeout") << tcp->error;
  EXPECT_EQ(via_proxy->status, "ok") << via_proxy->error;
  EXPECT_EQ(via_proxy->status_code, 200);
  // This label comes from the probe itself; the skipped row with the same id is labelled "HTTP
  // Proxy".
  EXPECT_EQ(via_proxy->label, "HTTP Alternate Path");
  // One tunnel means that only the proxy row used the proxy, and that it did so once.
  EXPECT_EQ((*proxy)->Tunnels(), 1U);
}

TEST_F(RunLab, DeadlineWithinTheDNSRowsStillYieldsEveryRow) {
  // The trusted resolver keeps silent past the run's one second.
  StartResolvers(Answer("192.0.2.2"), testing::Doing(StubReply::Kind::kSilence));
  // Longer than the run's one second, so the run's deadline and not the probe's own limit ends the
  // silent lookup.
  Budget(milliseconds(2000));
  Request request = To("https://www.example.test/");
  request.timeout_seconds = 1;
  auto result = RunInLab(request);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->checks.size(), 13U) << Rows(*result);
  // The rows after the deadline failed at once.
  EXPECT_LT(result->duration_ms, 2500) << Rows(*result);
  // The system lookup comes before the silent resolver and still succeeds. The other two come
  // after the deadline and fail, although an address for the host is already known.
  for (const char* id : {"dns_system", "tcp_443", "http_direct"}) {
    const Check* row = Row(*result, id);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_EQ(row->status, std::string(id) == "dns_system" ? "ok" : "failed")
        << id << ": " << row->error;
  }
}

}  // namespace
}  // namespace corvane::integrity
