// Whole integrity runs from the router namespace of the lab: the system resolver and the
// trusted resolver are stub DNS servers in the two WAN namespaces, the DNS-over-HTTPS
// endpoint and the target are the lab's web server at 192.0.2.2. Each case scripts the
// answers and expects one verdict; every row is there whatever failed.
#include <gtest/gtest.h>

#include <netdb.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "integrity/run.h"
#include "router/config/config.h"
#include "testing/netns_lab.h"
#include "testing/stub_dns.h"

namespace corvane::integrity {
namespace {

using std::chrono::milliseconds;
using testing::Rcode;
using testing::Records;
using testing::StubReply;

struct RunCase {
  const char* name;
  std::string target;
  StubReply system;   // A answers of the system resolver (AAAA: none)
  StubReply trusted;  // A answers of the trusted resolver
  bool doh_answers = true;
  bool block_in_config = false;
  int64_t timeout_seconds = 0;
  milliseconds budget{700};
  const char* verdict;
  size_t rows;
};

TEST(Run, EndsInTheVerdictOfWhatThePathsShow) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = testing::RouterLab::Start({.wans = 2, .lans = 1});
  ASSERT_TRUE(lab) << lab.error().Text();
  auto web = (*lab)->StartWanWeb(0);
  ASSERT_TRUE(web) << web.error().Text();
  bool doh_answers = true;
  (*web)->Handle("/dns-query", [&doh_answers](const testing::HttpRequestRecord& r) {
    if (!doh_answers || r.target.ends_with("type=AAAA")) {
      return testing::HttpReply::Text(200, R"({"Status":0})");
    }
    return testing::HttpReply::Text(200, R"({"Answer":[{"type":1,"data":"192.0.2.2"}]})");
  });
  (*web)->Handle("/", [](const auto&) { return testing::HttpReply::Text(200, "welcome"); });
  (*web)->Handle("/legal",
                 [](const auto&) { return testing::HttpReply::Text(451, "court order"); });
  const std::string resolv = (*lab)->dir() + "/resolv.conf";
  std::ofstream(resolv) << "nameserver 198.51.100.2\noptions timeout:1 attempts:1\n";

  const StubReply lab_address = Records({"www.example.test. 60 IN A 192.0.2.2"});
  const StubReply silent = testing::Doing(StubReply::Kind::kSilence);
  const milliseconds quick{700};
  const RunCase cases[] = {
      {"no interference", "https://www.example.test/", lab_address, lab_address, true, false, 0,
       quick, "no_interference_detected", 13},
      {"failing system resolver", "https://www.example.test/", Rcode(LDNS_RCODE_NXDOMAIN),
       lab_address, true, false, 0, quick, "likely_dns_tampering", 13},
      {"sinkhole answer", "https://www.example.test/",
       Records({"www.example.test. 60 IN A 0.0.0.0"}), lab_address, true, false, 0, quick,
       "likely_dns_tampering", 13},
      {"router policy", "https://www.example.test/", lab_address, lab_address, true, true, 0, quick,
       "local_router_policy", 13},
      {"block page", "http://www.example.test/legal", lab_address, lab_address, true, false, 0,
       quick, "likely_http_blocking", 13},
      {"site down", "https://www.example.test/", Rcode(LDNS_RCODE_NXDOMAIN),
       Rcode(LDNS_RCODE_NXDOMAIN), false, false, 0, quick, "site_may_be_down", 13},
      {"address target", "https://192.0.2.77/", lab_address, lab_address, true, false, 0, quick,
       "inconclusive", 11},
      // The trusted resolver keeps silent past the run's one second.
      {"deadline within the DNS rows", "https://www.example.test/", lab_address, silent, true,
       false, 1, milliseconds(2000), "", 13},
  };

  Settings settings;
  settings.ca_file = (*lab)->ca()->bundle_path();
  settings.doh_host = "192.0.2.2";
  settings.default_trusted_resolvers = {"192.0.2.2:53", "192.0.2.2:53"};
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto system = testing::StubDNSServer::StartIn(
        (*lab)->wan(1), "198.51.100.2", 53,
        {{LDNS_RR_TYPE_A, c.system}, {LDNS_RR_TYPE_AAAA, Records({})}});
    ASSERT_TRUE(system) << system.error().Text();
    auto trusted = testing::StubDNSServer::StartIn(
        (*lab)->wan(0), "192.0.2.2", 53,
        {{LDNS_RR_TYPE_A, c.trusted}, {LDNS_RR_TYPE_AAAA, Records({})}});
    ASSERT_TRUE(trusted) << trusted.error().Text();
    doh_answers = c.doh_answers;
    settings.probe_timeout = c.budget;
    settings.connect_timeout = c.budget;
    settings.http_timeout = c.budget;
    config::Config cfg;
    if (c.block_in_config) {
      cfg.dns.security.enabled = true;
      cfg.dns.security.blocked_domains = {"example.test"};
    }
    const Request request{.target = c.target,
                          .interface = "",
                          .alternate_interface = "",
                          .trusted_resolvers = {"192.0.2.2"},
                          .proxy_url = "",
                          .timeout_seconds = c.timeout_seconds};
    const auto start = std::chrono::steady_clock::now();
    auto out = (*lab)->RunInRouter(
        [&]() -> std::expected<std::string, base::Error> {
          // The child's first lookup loads the resolver's modules; not on the probe's clock.
          addrinfo* warm = nullptr;
          if (::getaddrinfo("localhost", nullptr, nullptr, &warm) == 0) ::freeaddrinfo(warm);
          Engine engine(settings);
          auto result = engine.Run(base::Context::Background(), request, cfg, nullptr);
          if (!result) return std::unexpected(result.error());
          std::string rows;
          for (const Check& check : result->checks) {
            rows += " " + check.id + "=" + check.status;
            if (!check.error.empty()) rows += "(" + check.error + ")";
          }
          return base::Sprintf("%s %d%s", result->verdict,
                               static_cast<int64_t>(result->checks.size()), rows);
        },
        {{"/etc/resolv.conf", resolv}}, std::chrono::seconds(40));
    ASSERT_TRUE(out) << out.error().Text();
    if (*c.verdict != '\0') {
      EXPECT_TRUE(out->starts_with(std::string(c.verdict) + " ")) << *out;
    }
    EXPECT_NE(out->find(base::Sprintf(" %d ", static_cast<int64_t>(c.rows))), std::string::npos)
        << *out;
    if (c.timeout_seconds == 1) {
      // The rows after the deadline failed at once.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500)) << *out;
      EXPECT_NE(out->find("dns_system=ok"), std::string::npos) << *out;
      EXPECT_NE(out->find("tcp_443=failed"), std::string::npos) << *out;
      EXPECT_NE(out->find("http_direct=failed"), std::string::npos) << *out;
    }
  }
}

}  // namespace
}  // namespace corvane::integrity
