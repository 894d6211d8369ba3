// The probes from the router namespace of the lab against servers in its WAN namespaces:
// TLS servers with chosen chains, the lab's web server (HTTP, HTTPS, DNS over HTTPS and a
// plain forward proxy), a CONNECT proxy, and a server reachable only through the second
// WAN. The probes run in children of the test process (RouterLab::RunInRouter), and
// their checks come back as JSON. Budgets are
// shortened; nothing leaves the lab.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json/codec.h"
#include "base/netaddr/url.h"
#include "integrity/dial.h"
#include "integrity/probes.h"
#include "testing/lab_tls.h"
#include "testing/netns_lab.h"

namespace corvane::integrity {
namespace {

using std::chrono::milliseconds;

// The certificates are made for this name, and the probes send it as SNI or as the Host header.
// The probes that connect directly get the server's address as an argument beside it, so no test
// here needs a resolver that knows the name.
constexpr const char* kHost = "www.example.test";
// An empty interface leaves the socket unbound, and the routing table picks the way out.
// BoundProbesLeaveThroughTheirInterface depends on this: there the same address is reached from
// wan1 and not over this path.
const ProbePath kDirect{.id = "direct", .label = "Direct WAN", .interface = ""};

// Budgets far below the default, yet long enough for the lab's servers on a loaded machine
// (a web server's reply comes from the test process).
Settings Short(milliseconds budget = milliseconds(4000)) {
  // One value goes into all three timeouts, so the limit is `budget` whichever of them a probe
  // goes by. The duration bounds in the tests below are worked out from it.
  Settings settings;
  settings.probe_timeout = budget;
  settings.connect_timeout = budget;
  settings.http_timeout = budget;
  return settings;
}

// Gives each test a fresh lab with two WAN namespaces and one LAN. A test starts its servers from
// the parent process, runs the probes through InRouter, and then checks both the returned results
// and what the servers recorded.
class ProbeLab : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_SKIP_WITHOUT_LAB();
    auto lab = testing::RouterLab::Start({.wans = 2, .lans = 1});
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use lab_
    // without checking it.
    ASSERT_TRUE(lab) << lab.error().Text();
    lab_ = std::move(*lab);
  }

  // The checks `probes` makes in a child inside the router namespace, `want` of them (or
  // as many empty ones after a failure, which it reports).
  std::vector<Check> InRouter(size_t want,
                              const std::function<std::vector<Check>()>& probes) const {
    // Only the encoded string comes back. Whatever `probes` changes in memory or in the
    // environment stays in the child, as would a failed EXPECT, so a test must return what it
    // wants to check and compare it outside the lambda.
    auto out = lab_->RunInRouter(
        [&]() -> std::expected<std::string, base::Error> { return json::Encode(probes()); });
    EXPECT_TRUE(out) << out.error().Text();
    // After a failed run an empty list stands in for the answer. The next check then passes, and
    // the count check reports 0 against `want`.
    auto checks =
        out ? json::Decode<std::vector<Check>>(*out, json::Mode::kStrict) : std::vector<Check>{};
    EXPECT_TRUE(checks) << checks.error().Text();
    EXPECT_EQ(checks ? checks->size() : 0, want);
    // The padding lets callers index got[0] to got[want - 1] without a check of their own. After a
    // failure they go on with default checks, so more mismatches may follow the real cause in the
    // log.
    if (!checks || checks->size() != want) return std::vector<Check>(want);
    return *checks;
  }

  // Adds `address` to the first WAN namespace's link.
  void AddWanAddress(const std::string& address, int wan = 0) const {
    auto ok = lab_->wan(wan).AddAddress("eth0", address + "/24");
    ASSERT_TRUE(ok) << ok.error().Text();
  }

  // As a fixture member it outlives the servers that a test body holds in local variables, so
  // those are destroyed while their namespaces still exist.
  std::unique_ptr<testing::RouterLab> lab_;
};

// A text that does not parse fails the test without ending it and yields an empty URL. When this
// is called inside a child, that failure is recorded in the child, and the empty URL goes on to
// the probe.
netaddr::URL URL(const std::string& text) {
  auto url = netaddr::ParseURL(text);
  EXPECT_TRUE(url) << text;
  return url ? *url : netaddr::URL{};
}

// Each server has an address of its own, and three probes go to it: a handshake with SNI, one
// without, and a certificate inspection. Together they tell the faults apart. A bad certificate
// fails the first and turns the third into a warning, while a reset on the name fails both and
// leaves the handshake without SNI intact.
TEST_F(ProbeLab, TLSProbesTellCertificateAndSNIFaults) {
  auto certs = testing::LabTLSCerts::Create(lab_->dir(), kHost, {});
  ASSERT_TRUE(certs) << certs.error().Text();
  struct Server {
    const char* address;
    // Points into `certs`, which has to live as long as this table.
    const testing::LabTLSCerts::Served* served;
    // A handshake that names this host is reset. The empty string matches nothing, not even a
    // handshake without SNI: those succeed against the other four servers.
    const char* reset_name;
  };
  const Server servers[] = {{"192.0.2.10", &certs->good(), ""},
                            {"192.0.2.11", &certs->wrong_name(), ""},
                            {"192.0.2.12", &certs->incomplete(), ""},
                            {"192.0.2.13", &certs->good(), kHost},
                            {"192.0.2.14", &certs->chained(), ""}};
  std::vector<std::unique_ptr<testing::LabTLSServer>> running;
  for (const Server& s : servers) {
    AddWanAddress(s.address);
    auto server =
        testing::LabTLSServer::Start(lab_->wan(0), s.address, 443, *s.served, s.reset_name);
    ASSERT_TRUE(server) << server.error().Text();
    running.push_back(std::move(*server));
  }
  Settings settings = Short();
  // The servers' chains end in the lab's own root, so the rows that expect a verified certificate
  // need this bundle.
  settings.ca_file = certs->bundle_path();
  const ProbeEnv env{.settings = settings};

  struct Case {
    const char* name;
    const char* address;
    const char* sni_status;
    const char* sni_kind;
    // Expected "ok" in all five rows, even for the wrong name and the missing intermediate: the
    // handshake without SNI does not fail on a certificate that would not verify.
    const char* no_sni_status;
    const char* cert_status;
    const char* cert_detail;
    const char* cert_kind;
    // Compared with the check made without SNI, the one probe of the three that completes its
    // handshake in every row.
    const char* subject;
  } cases[] = {
      {"good", "192.0.2.10", "ok", "", "ok", "ok", "Certificate verified for the requested host.",
       "", kHost},
      {"other name", "192.0.2.11", "failed", "certificate", "ok", "warn",
       "Certificate does not verify for the requested host.", "certificate", "other.invalid"},
      {"missing intermediate", "192.0.2.12", "failed", "certificate", "ok", "warn",
       "Certificate does not verify for the requested host.", "certificate", kHost},
      {"reset on the name", "192.0.2.13", "failed", "reset", "ok", "failed", "", "reset", kHost},
      {"intermediate presented", "192.0.2.14", "ok", "", "ok", "ok",
       "Certificate verified for the requested host.", "", kHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = InRouter(3, [&] {
      const base::Context ctx = base::Context::Background();
      return std::vector<Check>{ProbeTLS(ctx, {c.address}, kHost, true, kDirect, env),
                                ProbeTLS(ctx, {c.address}, kHost, false, kDirect, env),
                                InspectTLSCertificate(ctx, {c.address}, kHost, kDirect, env)};
    });
    // The indexes follow the order in the braces above: with SNI, without SNI, inspection.
    const Check& sni = got[0];
    const Check& no_sni = got[1];
    const Check& cert = got[2];
    EXPECT_EQ(sni.status, c.sni_status) << sni.error;
    EXPECT_EQ(sni.error_kind, c.sni_kind);
    EXPECT_EQ(sni.sni, kHost);
    EXPECT_EQ(no_sni.status, c.no_sni_status) << no_sni.error;
    EXPECT_EQ(no_sni.subject, c.subject);
    // The host was passed to this probe as well, but a name that was not sent is reported as
    // empty.
    EXPECT_EQ(no_sni.sni, "");
    EXPECT_EQ(cert.status, c.cert_status) << cert.error;
    EXPECT_EQ(cert.detail, c.cert_detail);
    EXPECT_EQ(cert.error_kind, c.cert_kind);
    EXPECT_EQ(cert.sni, kHost);
  }
  // The leaf's names as presented, and the TLS details of a completed handshake.
  const Check ok = InRouter(1, [&] {
    // This server presents a certificate for a name that was not asked for, so "other.invalid" in
    // the result can only come from the leaf and not from the `kHost` argument.
    return std::vector<Check>{
        ProbeTLS(base::Context::Background(), {"192.0.2.11"}, kHost, false, kDirect, env)};
  })[0];
  EXPECT_EQ(ok.detail, "TLS handshake completed with 192.0.2.11.");
  EXPECT_EQ(ok.issuer, "corvane TLS lab root");
  EXPECT_EQ(ok.dns_names, std::vector<std::string>{"other.invalid"});
  EXPECT_EQ(ok.addresses, std::vector<std::string>{"192.0.2.11"});
  EXPECT_GE(running[3]->resets(), 2);
}

// Two walks over an address list. In the first, a refused address costs little and the next one
// answers; in the second, a silent address uses up the time of those behind it.
TEST_F(ProbeLab, AddressWalkAndSharedBudget) {
  auto certs = testing::LabTLSCerts::Create(lab_->dir(), kHost, {});
  ASSERT_TRUE(certs) << certs.error().Text();
  AddWanAddress("192.0.2.10");
  AddWanAddress("192.0.2.20");  // nothing listens: refused
  auto server = testing::LabTLSServer::Start(lab_->wan(0), "192.0.2.10", 443, certs->good());
  ASSERT_TRUE(server) << server.error().Text();
  Settings settings = Short();
  settings.ca_file = certs->bundle_path();
  const ProbeEnv env{.settings = settings};
  // The duration bounds at the end come from these 600 ms. The value also stays well below the
  // three seconds or so after which Linux by default gives up on ARP and reports an unreachable
  // host, which would not be a timeout.
  const Settings tight = Short(milliseconds(600));
  const ProbeEnv tight_env{.settings = tight};
  const auto got = InRouter(2, [&] {
    const base::Context ctx = base::Context::Background();
    return std::vector<Check>{
        ProbeTLS(ctx, {"192.0.2.20", "192.0.2.10"}, kHost, true, kDirect, env),
        // 192.0.2.99 answers no ARP: the first attempt takes the whole budget.
        ProbeTCP(ctx, {"192.0.2.99", "192.0.2.10", "192.0.2.20"}, "443", kDirect, tight_env)};
  });
  const Check& second = got[0];
  const Check& spent = got[1];
  EXPECT_EQ(second.status, "ok") << second.error;
  EXPECT_EQ(second.addresses, std::vector<std::string>{"192.0.2.10"});
  EXPECT_EQ(spent.status, "failed");
  EXPECT_EQ(spent.error_kind, "timeout") << spent.error;
  // The later addresses failed at once on the spent budget.
  EXPECT_EQ(spent.error,
            "dial tcp 192.0.2.10:443: i/o timeout; dial tcp 192.0.2.20:443: i/o timeout; "
            "dial tcp 192.0.2.99:443: i/o timeout");
  // Leaves 10 ms of tolerance under the 600 ms budget; the upper bound is twice the budget and so
  // leaves 600 ms for a slow machine.
  EXPECT_GE(spent.duration_ms, 590);
  EXPECT_LT(spent.duration_ms, 1200);
}

TEST_F(ProbeLab, BoundProbesLeaveThroughTheirInterface) {
  // 203.0.113.5 lives only behind wan1, while the default route leads out of wan0.
  ASSERT_TRUE(lab_->wan(1).Ip({"addr", "add", "203.0.113.5/32", "dev", "eth0"}));
  // Sends whatever has no closer route to the first WAN, where no interface holds 203.0.113.5.
  // This is what makes the unbound probe fail.
  ASSERT_TRUE(lab_->router().AddRoute("default", "192.0.2.2"));
  auto listener = testing::TcpListener::Open(lab_->wan(1), "203.0.113.5", 443);
  ASSERT_TRUE(listener) << listener.error().Text();
  const Settings settings = Short(milliseconds(1500));
  const ProbeEnv env{.settings = settings};
  // The same address and port are dialled three times, and only the interface differs: wan1, none,
  // and one that does not exist.
  const auto got = InRouter(3, [&] {
    const base::Context ctx = base::Context::Background();
    return std::vector<Check>{
        ProbeTCP(ctx, {"203.0.113.5"}, "443",
                 {.id = "alternate_interface", .label = "", .interface = "wan1"}, env),
        ProbeTCP(ctx, {"203.0.113.5"}, "443", kDirect, env),
        ProbeTCP(ctx, {"203.0.113.5"}, "443", {.id = "direct", .label = "", .interface = "wg9"},
                 env)};
  });
  const Check& bound = got[0];
  const Check& unbound = got[1];
  const Check& gone = got[2];
  EXPECT_EQ(bound.status, "ok") << bound.error;
  EXPECT_EQ(bound.interface, "wan1");
  // Only the status is checked, since the kind of failure depends on what the first WAN namespace
  // does with a packet for a foreign address.
  EXPECT_EQ(unbound.status, "failed");
  EXPECT_EQ(gone.status, "failed");
  // Binding comes before connecting, so a missing interface shows up as a setsockopt error and the
  // probe never falls back to an unbound socket.
  EXPECT_EQ(gone.error, "dial tcp 203.0.113.5:443: setsockopt: no such device");
  EXPECT_EQ(gone.error_kind, "network");
}

// The kernel does not end a connect whose bound link goes away: the probe in flight ends
// on its own budget, and the next one on that link fails at once as a network error.
TEST_F(ProbeLab, LinkDeletedDuringAProbe) {
  // gone0 leads to 203.0.113.0/24, where nothing answers.
  ASSERT_TRUE(lab_->router().Ip({"link", "add", "gone0", "type", "veth", "peer", "name", "gone1"}));
  // Both ends of the pair stay in the router namespace, with addresses from different subnets.
  ASSERT_TRUE(lab_->router().AddAddress("gone0", "10.99.0.1/24"));
  ASSERT_TRUE(lab_->router().AddAddress("gone1", "10.99.1.1/24"));
  ASSERT_TRUE(lab_->router().Ip({"route", "add", "203.0.113.0/24", "dev", "gone0"}));
  // Has to be longer than the 300 ms before the link is deleted, and shorter than the three
  // seconds or so after which Linux by default ends a connect for an unanswered ARP request.
  // Otherwise the first probe would not end on its own budget.
  const Settings settings = Short(milliseconds(1500));
  const ProbeEnv env{.settings = settings};
  const ProbePath gone{.id = "direct", .label = "", .interface = "gone0"};
  const auto got = InRouter(2, [&] {
    // The child may run threads: it forks no more.
    std::thread remover([this] {
      // Gives the probe time to have its connect in flight. About 1200 ms of the budget remain
      // after the deletion.
      std::this_thread::sleep_for(milliseconds(300));
      (void)lab_->router().Ip({"link", "del", "gone0"});
    });
    const base::Context ctx = base::Context::Background();
    Check in_flight = ProbeTCP(ctx, {"203.0.113.77"}, "443", gone, env);
    // Puts the deletion before the second probe. The join is also needed because destroying a
    // std::thread that is still joinable ends the process.
    remover.join();
    return std::vector<Check>{in_flight, ProbeTCP(ctx, {"203.0.113.77"}, "443", gone, env)};
  });
  EXPECT_EQ(got[0].error, "dial tcp 203.0.113.77:443: i/o timeout");
  EXPECT_EQ(got[0].error_kind, "timeout");
  // The budget of 1500 ms plus a second of slack.
  EXPECT_LT(got[0].duration_ms, 2500);
  EXPECT_EQ(got[1].status, "failed");
  EXPECT_EQ(got[1].error, "dial tcp 203.0.113.77:443: setsockopt: no such device");
  EXPECT_EQ(got[1].error_kind, "network");
}

// The lab's web server at 192.0.2.2 with one handler per answer kind.
testing::LabWebServer* StartWeb(testing::RouterLab& lab) {
  // Returns nullptr after a failed start, so each caller asserts the pointer before using it. The
  // callers do not free it.
  auto web = lab.StartWanWeb(0);
  EXPECT_TRUE(web) << (web ? "" : web.error().Text());
  if (!web) return nullptr;
  using testing::HttpReply;
  (*web)->Handle("/ok", [](const auto&) { return HttpReply::Text(200, "hello"); });
  (*web)->Handle("/redirect", [](const auto&) { return HttpReply::Redirect(302, "/ok"); });
  (*web)->Handle("/missing", [](const auto&) { return HttpReply::Text(404, "nothing here"); });
  (*web)->Handle("/legal", [](const auto&) { return HttpReply::Text(451, "gone"); });
  (*web)->Handle("/down", [](const auto&) { return HttpReply::Text(503, "oops"); });
  (*web)->Handle("/says-blocked",
                 [](const auto&) { return HttpReply::Text(200, "<h1>This site is BLOCKED</h1>"); });
  return *web;
}

// Sends the same answers through two probes and compares their verdicts. A 404 is a warning for
// the direct probe and fine for the Host header probe; a 200 whose body says "BLOCKED" is the
// reverse; a 451 is a block page to both.
TEST_F(ProbeLab, HTTPProbesJudgeEachAnswerByTheirOwnRules) {
  testing::LabWebServer* web = StartWeb(*lab_);
  ASSERT_NE(web, nullptr);
  Settings settings = Short();
  settings.ca_file = lab_->ca()->bundle_path();
  const ProbeEnv env{.settings = settings};
  struct Case {
    const char* path;
    int64_t code;
    const char* direct_status;
    const char* direct_detail;
    const char* direct_kind;
    const char* host_status;
    const char* host_kind;
  } cases[] = {
      {"/ok", 200, "ok", "HTTP request completed.", "", "ok", ""},
      {"/redirect", 302, "ok", "HTTP request completed.", "", "ok", ""},
      {"/missing", 404, "warn", "Remote server returned client error.", "http_client_error", "ok",
       ""},
      {"/legal", 451, "warn", "Response resembles a block page.", "block_page", "warn",
       "block_page"},
      {"/says-blocked", 200, "ok", "HTTP request completed.", "", "warn", "block_page"},
  };
  // Both probes of a row run in one child and ask for the same path, so a difference in status
  // comes from the probe's own rules.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const netaddr::URL target = URL(std::string("http://www.example.test") + c.path);
    const auto got = InRouter(2, [&] {
      const base::Context ctx = base::Context::Background();
      return std::vector<Check>{
          ProbeHTTPWithAddresses(ctx, target, {"192.0.2.2"}, kDirect, env),
          ProbeHTTPHostHeader(ctx, target, {"192.0.2.2"}, kHost, kDirect, env)};
    });
    const Check& direct = got[0];
    const Check& host = got[1];
    EXPECT_EQ(direct.status, c.direct_status) << direct.error;
    EXPECT_EQ(direct.detail, c.direct_detail);
    EXPECT_EQ(direct.error_kind, c.direct_kind);
    // For /redirect this is 302 although /ok would have answered 200, so the probe takes the first
    // answer and does not follow the redirect.
    EXPECT_EQ(direct.status_code, c.code);
    EXPECT_EQ(direct.protocol, "http");
    EXPECT_EQ(direct.addresses, std::vector<std::string>{"192.0.2.2"});
    EXPECT_EQ(host.status, c.host_status) << host.error;
    EXPECT_EQ(host.error_kind, c.host_kind);
    EXPECT_EQ(host.status_code, c.code);
  }

  // 503 everywhere; a refused first address then an answer; HTTPS to the right and a
  // wrong name.
  const auto got = InRouter(5, [&] {
    const base::Context ctx = base::Context::Background();
    return std::vector<Check>{ProbeHTTPWithAddresses(ctx, URL("http://www.example.test/down"),
                                                     {"192.0.2.2"}, kDirect, env),
                              ProbeHTTPHostHeader(ctx, URL("http://www.example.test/down"),
                                                  {"192.0.2.2"}, kHost, kDirect, env),
                              ProbeHTTPWithAddresses(ctx, URL("http://www.example.test/ok"),
                                                     {"192.0.2.1", "192.0.2.2"}, kDirect, env),
                              ProbeHTTPWithAddresses(ctx, URL("https://www.example.test/ok"),
                                                     {"192.0.2.2"}, kDirect, env),
                              ProbeHTTPWithAddresses(ctx, URL("https://other.example.test/ok"),
                                                     {"192.0.2.2"}, kDirect, env)};
  });
  const Check& down = got[0];
  const Check& host_down = got[1];
  const Check& walk = got[2];
  const Check& tls = got[3];
  const Check& wrong_name = got[4];
  EXPECT_EQ(down.status, "failed");
  EXPECT_EQ(down.error, "Remote server returned error status.");
  EXPECT_EQ(down.error_kind, "http_server_error");
  // The server did send 503, but a check that fails on a server error carries no status code here.
  // A reader has to go by error_kind.
  EXPECT_EQ(down.status_code, 0);
  EXPECT_EQ(host_down.status, "failed");
  // This probe puts its sentence into `detail`, where the direct probe puts its own into `error`.
  EXPECT_EQ(host_down.detail, "HTTP Host header request returned server error.");
  EXPECT_EQ(walk.status, "ok") << walk.error;
  EXPECT_EQ(walk.addresses, std::vector<std::string>{"192.0.2.2"});
  EXPECT_EQ(tls.status, "ok") << tls.error;
  EXPECT_EQ(tls.protocol, "https");
  EXPECT_EQ(wrong_name.status, "failed");
  // The address and path are those of the successful HTTPS probe before it. Only the name differs,
  // so it is the name that the certificate fails to match.
  EXPECT_EQ(wrong_name.error_kind, "certificate") << wrong_name.error;
}

TEST_F(ProbeLab, HostHeaderProbeSendsThePathAsWrittenAndNoProbeTakesTheEnvironmentsProxy) {
  testing::LabWebServer* web = StartWeb(*lab_);
  ASSERT_NE(web, nullptr);
  AddWanAddress("192.0.2.3");
  auto tunnel =
      testing::LabConnectProxy::Start(lab_->wan(0), "192.0.2.3", 3128, {{kHost, "192.0.2.2"}});
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  Settings settings = Short();
  settings.ca_file = lab_->ca()->bundle_path();
  const ProbeEnv env{.settings = settings};
  const auto got = InRouter(3, [&] {
    // The lab's web server would see absolute-form targets if it were used as a proxy, and
    // the CONNECT proxy counts its tunnels. The child's environment is its own.
    ::setenv("http_proxy", "http://192.0.2.2:80", 1);
    ::setenv("all_proxy", "http://192.0.2.2:80", 1);
    ::setenv("https_proxy", "http://192.0.2.3:3128", 1);
    const base::Context ctx = base::Context::Background();
    // Braces evaluate their elements from left to right, so the probes run one after another in
    // this order. The indexes into `requests` below depend on it.
    return std::vector<Check>{
        ProbeHTTPHostHeader(ctx, URL("http://www.example.test:80/a%2Fb/../c?q=1%20"), {"192.0.2.2"},
                            kHost, kDirect, env),
        ProbeHTTPWithAddresses(ctx, URL("http://www.example.test/ok"), {"192.0.2.2"}, kDirect, env),
        ProbeHTTPWithAddresses(ctx, URL("https://www.example.test/ok"), {"192.0.2.2"}, kDirect,
                               env)};
  });
  for (const Check& check : got) EXPECT_EQ(check.status, "ok") << check.error;
  const auto requests = web->Requests();
  // One request for each probe; a retry or a followed redirect would raise the count.
  ASSERT_EQ(requests.size(), 3U);
  // Cleaning up the path would have sent "/c?q=1%20". Here "%2F", "/../" and "%20" arrive exactly
  // as written in the URL.
  EXPECT_EQ(requests[0].target, "/a%2Fb/../c?q=1%20");
  // The value is the host argument, without the ":80" that stands in the URL.
  EXPECT_EQ(requests[0].host, kHost);
  EXPECT_EQ(requests[0].headers.at("user-agent"), "VantelNetworkIntegrity/0.1");
  EXPECT_EQ(requests[1].target, "/ok");
  EXPECT_TRUE(requests[2].tls);
  // The TLS request above reaches the web server with or without the tunnel, so only this count
  // shows that https_proxy was ignored.
  EXPECT_EQ((*tunnel)->Tunnels(), 0U);
}

TEST_F(ProbeLab, ProxyProbeFollowsFourRedirectsAndTunnelsHTTPS) {
  testing::LabWebServer* web = StartWeb(*lab_);
  ASSERT_NE(web, nullptr);
  // As a plain forward proxy the server sees absolute-form targets.
  web->Handle("http://www.example.test/loop", [](const auto&) {
    return testing::HttpReply::Redirect(302, "http://www.example.test/loop");
  });
  web->Handle("http://www.example.test/legal",
              [](const auto&) { return testing::HttpReply::Text(451, "unavailable"); });
  // HTTPS goes through a tunnel of the CONNECT proxy at 192.0.2.3.
  AddWanAddress("192.0.2.3");
  auto tunnel =
      testing::LabConnectProxy::Start(lab_->wan(0), "192.0.2.3", 3128, {{kHost, "192.0.2.2"}});
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  Settings settings = Short();
  settings.ca_file = lab_->ca()->bundle_path();
  const ProbeEnv env{.settings = settings};
  const ProbePath proxy_path{.id = "proxy", .label = "HTTP Proxy", .interface = ""};
  const auto got = InRouter(4, [&] {
    const base::Context ctx = base::Context::Background();
    return std::vector<Check>{ProbeHTTP(ctx, URL("http://www.example.test/loop"),
                                        URL("http://192.0.2.2:80"), proxy_path, env),
                              ProbeHTTP(ctx, URL("http://www.example.test/legal"),
                                        URL("http://192.0.2.2:80"), proxy_path, env),
                              ProbeHTTP(ctx, URL("http://www.example.test/ok"),
                                        URL("http://192.0.2.1:3128"), proxy_path, env),
                              ProbeHTTP(ctx, URL("https://www.example.test/ok"),
                                        URL("http://192.0.2.3:3128"), proxy_path, env)};
  });
  const Check& loop = got[0];
  const Check& legal = got[1];
  const Check& unreachable = got[2];
  const Check& tunnelled = got[3];
  EXPECT_EQ(loop.id, "http_proxy");
  EXPECT_EQ(loop.path, "proxy");
  EXPECT_EQ(loop.status, "ok") << loop.error;
  // When the limit is reached, the last 302 stands as the result and counts as "ok", not as an
  // error.
  EXPECT_EQ(loop.status_code, 302);
  // The target's name goes to the proxy inside the request, so the probe has no address of the
  // target to report.
  EXPECT_TRUE(loop.addresses.empty());
  int loops = 0;
  // The server also records the requests of the other probes, so the loop's are picked out by
  // their target.
  for (const auto& r : web->Requests()) loops += r.target == "http://www.example.test/loop" ? 1 : 0;
  // The first request and four followed redirects: 1 + 4 = 5.
  EXPECT_EQ(loops, 5);
  EXPECT_EQ(legal.status, "warn");
  EXPECT_EQ(legal.error_kind, "block_page");
  EXPECT_EQ(unreachable.status, "failed");
  EXPECT_EQ(unreachable.error_kind, "refused") << unreachable.error;
  EXPECT_EQ(tunnelled.status, "ok") << tunnelled.error;
  EXPECT_EQ(tunnelled.status_code, 200);
  EXPECT_EQ(tunnelled.protocol, "https");
  // Only the last of the four probes names this proxy.
  EXPECT_EQ((*tunnel)->Tunnels(), 1U);
  // The tunnelled probe ran last, so its request is the last one recorded.
  EXPECT_TRUE(web->Requests().back().tls);
  // Inside the tunnel the request has the short form, as it would without a proxy; the absolute
  // form is used only for plain HTTP.
  EXPECT_EQ(web->Requests().back().target, "/ok");
}

// One lookup asks for A and then for AAAA and merges both replies into a single check. An address
// from either is enough for "ok", and the other query's failure is then not reported.
TEST_F(ProbeLab, DoHLookupMixesItsTwoQueries) {
  testing::LabWebServer* web = StartWeb(*lab_);
  ASSERT_NE(web, nullptr);
  struct Case {
    const char* name;
    // Always served with status 200. Records of another type, such as the CNAME of type 5, and
    // data that is not an address are skipped without an error.
    std::string a_body;
    int aaaa_status;
    std::string aaaa_body;
    const char* status;
    std::vector<std::string> addresses;
    // The code of the AAAA reply, which comes second: the first row has 200 for A and 500 for
    // AAAA, and expects 500.
    int64_t code;
    const char* detail;
    // Filled only when a query failed and no address was found. Both texts then appear in sorted
    // order, so the AAAA error stands before that of the A query. With two valid but empty answers
    // it stays empty and `detail` explains the failure.
    const char* error;
  } cases[] = {
      {"A ok, AAAA 500",
       R"({"Status":0,"Answer":[{"name":"www.example.test.","type":5,"data":"cdn.example.test."},
           {"type":1,"data":"198.51.100.7"},{"type":1,"data":"not an address"}]})",
       500,
       "",
       "ok",
       {"198.51.100.7"},
       500,
       "DoH resolver returned A/AAAA addresses.",
       ""},
      {"mapped IPv6 in IPv4 form",
       R"({"Answer":[]})",
       200,
       R"({"Answer":[{"type":28,"data":"::ffff:203.0.113.9"},{"type":28,"data":"2001:db8::9"}]})",
       "ok",
       {"2001:db8::9", "203.0.113.9"},
       200,
       "DoH resolver returned A/AAAA addresses.",
       ""},
      {"CNAMEs only",
       R"({"Answer":[{"type":5,"data":"x."}]})",
       200,
       R"({})",
       "failed",
       {},
       200,
       "DoH resolver returned no A/AAAA addresses.",
       ""},
      {"too long",
       R"({"Answer":[],"pad":")" + std::string(70000, 'x') + R"("})",
       404,
       "",
       "failed",
       {},
       404,
       "",
       "DoH AAAA returned HTTP 404; decode DoH answer: document exceeds 65536 bytes"},
  };
  Settings settings = Short();
  settings.ca_file = lab_->ca()->bundle_path();
  // An address in place of a name, so reaching the DoH server takes no lookup of its own.
  settings.doh_host = "192.0.2.2";
  const ProbeEnv env{.settings = settings};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row registers its handler under the same path again. The handler runs in the test
    // process, and `c` refers to an element of `cases`, so the reference holds until the test
    // ends.
    web->Handle("/dns-query", [&c](const testing::HttpRequestRecord& r) {
      if (r.target.ends_with("type=AAAA"))
        return testing::HttpReply::Text(c.aaaa_status, c.aaaa_body);
      return testing::HttpReply::Text(200, c.a_body);
    });
    const Check check = InRouter(1, [&] {
      return std::vector<Check>{LookupDoH(base::Context::Background(), kHost, kDirect, env)};
    })[0];
    EXPECT_EQ(check.status, c.status) << check.error;
    EXPECT_EQ(check.addresses, c.addresses);
    EXPECT_EQ(check.status_code, c.code);
    EXPECT_EQ(check.detail, c.detail);
    EXPECT_EQ(check.error, c.error);
    EXPECT_EQ(check.protocol, "https");
  }
  const auto requests = web->Requests();
  ASSERT_FALSE(requests.empty());
  // The first request of the first row, which shows that the A query goes out before the AAAA
  // query.
  EXPECT_EQ(requests.front().target, "/dns-query?name=www.example.test&type=A");
  EXPECT_EQ(requests.front().headers.at("accept"), "application/dns-json");
  EXPECT_TRUE(requests.front().tls);
}

}  // namespace
}  // namespace corvane::integrity
