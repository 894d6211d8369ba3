// The engine in the router lab: the lab's HTTPS server in the WAN namespace plays the echo
// service and the three providers, the engine runs in the router namespace with its
// requests bound to the WAN device and the lab's CA as its bundle. 203.0.113.0/24 stands
// for the router's public range (a test seam; the daemon sets none).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "base/netaddr/ip.h"
#include "config/config.h"
#include "dhcpdns/dyndns/engine.h"
#include "testing/fake_interface_reader.h"
#include "testing/netns.h"
#include "testing/netns_lab.h"

namespace corvane::dyndns {
namespace {

using config::DynamicDNSProvider;
using config::DynamicDNSStatus;
using testing::HttpReply;
using testing::HttpRequestRecord;
using testing::RouterLab;

// Drives the real engine against scripted HTTP answers and checks both the statuses it reports and
// the requests that arrive. Each test builds a table of cases, registers a handler for every
// reply, and makes one EngineRun per case. RunEngines then runs them in order inside the router
// namespace and brings the statuses back as JSON. ExpectStatuses compares them in the short form
// Describe gives. The web server is shared by the runs of a test, so its request log covers all
// cases in run order, and a separate path or zone per case tells them apart.
constexpr const char* kServer = "https://192.0.2.2";
constexpr const char* kPublic = "203.0.113.10";

// The lab's web server, its threads given time to start: a child forked while a new thread
// is still setting itself up can inherit the sanitizer allocator's lock held, and hang.
std::expected<testing::LabWebServer*, base::Error> StartWeb(RouterLab& lab) {
  auto web = lab.StartWanWeb();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return web;
}

// Fills the credentials of every provider kind, so one helper serves all tests. The space in the
// password and the '/' in the token are there to show escaping: the token must appear as
// "tok%2F123" in a query but unchanged in a header.
DynamicDNSProvider Provider(std::string id, std::string kind) {
  DynamicDNSProvider p;
  p.id = std::move(id);
  p.enabled = true;
  p.provider = std::move(kind);
  p.hostname = "host.example";
  p.username = "user";
  p.password = "pass word";
  p.token = "tok/123";
  p.zone_id = "zone-1";
  return p;
}

// One WAN network on the lab's wan0 with `address` configured.
config::Config Config(std::string address, std::vector<DynamicDNSProvider> providers) {
  // The providers made above name no network, and this configuration has just one, so its address
  // and device are the ones the engine uses. The tests pass the address both with a prefix length
  // and without.
  config::Config cfg;
  config::NetworkConfig wan;
  wan.id = "wan";
  wan.interface.name = "wan0";
  wan.interface.role = "wan";
  wan.interface.address = std::move(address);
  cfg.networks = {wan};
  cfg.dns.dynamic.enabled = true;
  cfg.dns.dynamic.providers = std::move(providers);
  return cfg;
}

// One engine run of a table, in the router namespace.
struct EngineRun {
  std::string name;
  config::Config cfg;
  Endpoints endpoints;
  // Stands in for the addresses the host reports. Left empty, it reports none, and the configured
  // address has to do.
  testing::FakeInterfaceReader reader;
};

// Runs each engine in the router namespace; the statuses of every run, in order.
std::expected<std::vector<std::vector<DynamicDNSStatus>>, base::Error> RunEngines(
    const RouterLab& lab, std::vector<EngineRun>& runs) {
  // Fetched before entering the router, so the callback needs just the path.
  const std::string bundle = lab.ca()->bundle_path();
  // The callback can hand back nothing but a string, so the statuses are encoded inside and
  // decoded again outside.
  auto out = lab.RunInRouter([&]() -> std::expected<std::string, base::Error> {
    // A proxy set in the environment of the test run would draw the requests away from the lab's
    // server.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    std::vector<std::vector<DynamicDNSStatus>> all;
    for (EngineRun& run : runs) {
      Engine engine(&run.reader, Settings{.endpoints = run.endpoints, .ca_bundle = bundle},
                    Seams{.usable_prefixes = {*netaddr::ParsePrefix("203.0.113.0/24")}});
      auto statuses = engine.Refresh(base::Context::Background(), run.cfg);
      // Provider failures arrive as statuses, so an error here means the call itself failed, and
      // it ends the whole batch.
      if (!statuses) return std::unexpected(statuses.error());
      all.push_back(*statuses);
    }
    return json::Encode(all);
  });
  if (!out) return std::unexpected(out.error());
  // The text was written from this same type just above, so strict decoding has no foreign keys to
  // put up with.
  return json::Decode<std::vector<std::vector<DynamicDNSStatus>>>(*out, json::Mode::kStrict);
}

// "<status> <address> <error>" with "updated_at" shown as "+" when it equals "checked_at".
std::string Describe(const std::vector<DynamicDNSStatus>& statuses) {
  std::string out;
  for (const auto& s : statuses) {
    if (!out.empty()) out += " | ";
    // The space is added even when the address is empty, which is why failures of the address
    // lookup are expected as "error  public IPv4 ..." with two spaces.
    out += s.status + " " + s.address;
    // No expected text contains "updated_at?", so a time that differs from "checked_at" fails the
    // comparison.
    if (!s.updated_at.empty()) out += s.updated_at == s.checked_at ? " +" : " updated_at?";
    if (!s.error.empty()) out += " " + s.error;
  }
  return out;
}

// Runs the engines and compares each run's statuses, described, with its case's `want`;
// a `want` ending in "json: " is a prefix, the JSON parser's own words following it.
template <typename Case>
void ExpectStatuses(const RouterLab& lab, std::vector<EngineRun>& runs,
                    const std::vector<Case>& cases) {
  auto got = RunEngines(lab, runs);
  ASSERT_TRUE(got) << got.error().Text();
  // Guards the indexing below: run i belongs to case i, so the caller must build both lists in the
  // same order.
  ASSERT_EQ(got->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string text = Describe((*got)[i]);
    // Such a case would otherwise depend on the parser's exact wording.
    if (cases[i].want.ends_with("json: ")) {
      EXPECT_TRUE(text.starts_with(cases[i].want)) << text;
    } else {
      EXPECT_EQ(text, cases[i].want);
    }
  }
}

// Engines run one after the other, so the log's order is fixed and can be compared as a whole.
std::vector<std::string> RequestTargets(const testing::LabWebServer& web) {
  std::vector<std::string> out;
  for (const auto& r : web.Requests()) out.push_back(r.method + " " + r.target);
  return out;
}

HttpReply Json(int status, std::string body) { return HttpReply::Text(status, std::move(body)); }

// Neither the configured nor the reported address is public, so each case's outcome rests on the
// echo service's answer. An answer that is not a plain public IPv4 address must end in an error
// before any update is sent.
TEST(EngineInLab, EchoLookupDecidesTheAddressWhenNoneIsUsable) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  auto web = StartWeb(**lab);
  ASSERT_TRUE(web) << web.error().Text();
  const std::map<std::string, HttpReply> answers = {
      {"/ip/public", HttpReply::Text(200, " 203.0.113.77\n")},
      {"/ip/documentation", HttpReply::Text(200, "192.0.2.1")},
      {"/ip/v6", HttpReply::Text(200, "2001:db8::1")},
      {"/ip/invalid", HttpReply::Text(200, "not-an-ip")},
      {"/ip/long", HttpReply::Text(200, std::string(257, '1'))},
      {"/ip/down", HttpReply::Text(503, "busy")},
      {"/ip/moved", HttpReply::Redirect(302, "/ip/public")},
  };
  for (const auto& [path, reply] : answers) {
    (*web)->Handle(path, [reply](const HttpRequestRecord&) { return reply; });
  }
  (*web)->Handle("/update", [](const HttpRequestRecord&) { return HttpReply::Text(200, "OK"); });

  struct Case {
    std::string name;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"public", "/ip/public", "ok 203.0.113.77"},
      {"documentation", "/ip/documentation",
       "error  public IPv4 lookup returned non-public IPv4 address 192.0.2.1"},
      {"IPv6", "/ip/v6", "error  public IPv4 lookup returned non-public IPv4 address 2001:db8::1"},
      {"invalid", "/ip/invalid",
       "error  public IPv4 lookup returned invalid address: ParseAddr(\"not-an-ip\"): unable to "
       "parse IP"},
      {"257 bytes", "/ip/long", "error  response exceeds 256 bytes"},
      {"HTTP error", "/ip/down", "error  public IPv4 lookup returned HTTP 503"},
      {"redirect", "/ip/moved", "error  public IPv4 lookup returned HTTP 302"},
  };
  std::vector<EngineRun> runs;
  for (const Case& c : cases) {
    EngineRun run{.name = c.name,
                  .cfg = Config("192.168.1.2/24", {Provider("duck", "duckdns")}),
                  .endpoints = {.duckdns_update_url = std::string(kServer) + "/update",
                                .public_ipv4_url = std::string(kServer) + c.path},
                  .reader = {}};
    run.reader.Add("wan0", {"100.64.0.5/10"});  // carrier-grade NAT: not public either
    runs.push_back(std::move(run));
  }
  ExpectStatuses(**lab, runs, cases);
  // One lookup per case, the redirect not followed, and one update for the public answer.
  std::vector<std::string> want_targets;
  // Following the redirect would add a second "GET /ip/public", and an update after a failed
  // lookup would add a "GET /update"; either breaks the comparison.
  for (const Case& c : cases) {
    want_targets.push_back("GET " + c.path);
    if (c.name == "public") {
      want_targets.push_back("GET /update?domains=host.example&ip=203.0.113.77&token=tok%2F123");
    }
  }
  EXPECT_EQ(RequestTargets(**web), want_targets);
}

// The configured address is usable here, so no echo lookup takes place and each case makes exactly
// one request.
TEST(EngineInLab, DuckDNSAnswers) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  auto web = StartWeb(**lab);
  ASSERT_TRUE(web) << web.error().Text();
  struct Case {
    std::string name;
    HttpReply reply;
    std::string want;
  };
  // An accepted DuckDNS update is reported as "ok" without a "+", since the plain "OK" does not
  // tell whether anything changed. The "other" case has the service echo the token to show that it
  // is redacted, and 1025 bytes is one over the limit of 1024.
  const std::vector<Case> cases = {
      {"ok", HttpReply::Text(200, "OK\n"), "ok 203.0.113.10"},
      {"ko", HttpReply::Text(200, "KO"), "error 203.0.113.10 DuckDNS rejected the update"},
      {"other", HttpReply::Text(200, "bad token tok/123"),
       "error 203.0.113.10 DuckDNS returned unexpected response \"bad token [redacted]\""},
      {"http", HttpReply::Text(500, "oops"), "error 203.0.113.10 DuckDNS returned HTTP 500"},
      {"redirect", HttpReply::Redirect(302, "https://192.0.2.2/elsewhere"),
       "error 203.0.113.10 DuckDNS returned HTTP 302"},
      {"long", HttpReply::Text(200, std::string(1025, 'K')),
       "error 203.0.113.10 response exceeds 1024 bytes"},
  };
  std::vector<EngineRun> runs;
  for (const Case& c : cases) {
    // A path per case lets one server give a different answer to each run.
    const std::string path = "/update/" + c.name;
    (*web)->Handle(path, [reply = c.reply](const HttpRequestRecord&) { return reply; });
    DynamicDNSProvider p = Provider("duck", "duckdns");
    // Exercises the name clean-up: spaces, capitals, the final dot and the zone suffix all go,
    // which leaves "home".
    p.hostname = " Home.DuckDNS.Org. ";
    runs.push_back(EngineRun{
        .name = c.name,
        .cfg = Config(std::string(kPublic) + "/24", {p}),
        .endpoints = {.duckdns_update_url = std::string(kServer) + path + "?verbose=true"},
        .reader = {}});
  }
  ExpectStatuses(**lab, runs, cases);
  const auto requests = (*web)->Requests();
  ASSERT_EQ(requests.size(), cases.size()) << "the redirect is not followed";
  // "verbose=true" was already in the configured URL; it survives, and the keys come out sorted
  // with it last.
  EXPECT_EQ(requests[0].target,
            "/update/ok?domains=home&ip=203.0.113.10&token=tok%2F123&verbose=true");
  EXPECT_TRUE(requests[0].tls);
}

// Maps each No-IP answer word to its status. All cases use a configured public address, so the
// single request per run is the update itself.
TEST(EngineInLab, NoIPAnswers) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  auto web = StartWeb(**lab);
  ASSERT_TRUE(web) << web.error().Text();
  // Failures carry the address because it was known before the update was sent.
  const std::string e = std::string("error ") + kPublic + " ";
  struct Case {
    std::string name;
    HttpReply reply;
    std::string want;
  };
  // "good" means a change and gets the "+", while "nochg" is a plain "ok". "goodish  now" shows
  // that the first word must match in full and that the quoted text is flattened to single spaces.
  // The 401 with "badauth" in its body shows that the HTTP status is judged before the words.
  const std::vector<Case> cases = {
      {"good", HttpReply::Text(200, "good 203.0.113.10"), std::string("updated ") + kPublic + " +"},
      {"nochg", HttpReply::Text(200, "nochg 203.0.113.10\n"), std::string("ok ") + kPublic},
      {"911", HttpReply::Text(200, "911"), e + "No-IP service is temporarily unavailable"},
      {"abuse", HttpReply::Text(200, "abuse"), e + "No-IP account is blocked for abuse"},
      {"nohost", HttpReply::Text(200, "nohost"),
       e + "No-IP hostname \"host.example\" does not exist"},
      {"badauth", HttpReply::Text(200, "badauth"), e + "No-IP authentication failed"},
      {"donator", HttpReply::Text(200, "!donator"),
       e + "No-IP feature is not enabled for this account"},
      {"badagent", HttpReply::Text(200, "badagent"), e + "No-IP rejected the client user agent"},
      {"empty", HttpReply::Text(200, " \n "), e + "No-IP returned an empty response"},
      {"other", HttpReply::Text(200, "goodish  now\n"),
       e + "No-IP returned unexpected response \"goodish now\""},
      {"http", HttpReply::Text(401, "badauth"), e + "No-IP returned HTTP 401"},
  };
  std::vector<EngineRun> runs;
  for (const Case& c : cases) {
    const std::string path = "/nic/update/" + c.name;
    (*web)->Handle(path, [reply = c.reply](const HttpRequestRecord&) { return reply; });
    runs.push_back(EngineRun{.name = c.name,
                             .cfg = Config(kPublic, {Provider("noip", "noip")}),
                             .endpoints = {.noip_update_url = std::string(kServer) + path},
                             .reader = {}});
  }
  ExpectStatuses(**lab, runs, cases);
  const auto requests = (*web)->Requests();
  ASSERT_FALSE(requests.empty());
  // The user name and password are absent from the query, as they travel in the authorization
  // header checked next.
  EXPECT_EQ(requests[0].target, "/nic/update/good?hostname=host.example&myip=203.0.113.10");
  EXPECT_EQ(requests[0].headers.at("authorization"),
            "Basic dXNlcjpwYXNzIHdvcmQ=");  // user:pass word
  EXPECT_EQ(requests[0].headers.at("user-agent"),
            std::string("VantelRouter/0.1 (+") + std::string(kNoIPContactURL) + ")");
}

// The zone's records answer by method; each case has its own zone.
using ZoneHandler = std::function<HttpReply(const HttpRequestRecord&)>;

// Covers the three paths of the Cloudflare update, unchanged, changed and created, then a failure
// at each step. The statuses are checked first, and after them the recorded requests of the three
// good cases, down to the exact bodies.
TEST(EngineInLab, CloudflareLooksUpThenChangesOrCreates) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  auto web = StartWeb(**lab);
  ASSERT_TRUE(web) << web.error().Text();
  // "zone_name" and "result_info" are keys the updater does not know; decoding must pass over
  // them. The address equals the configured one, so no write may follow.
  const std::string found_same =
      R"({"success":true,"errors":[],"result":[{"id":"rec 1","type":"A","name":"host.example",)"
      R"("content":"203.0.113.10","ttl":300,"proxied":true,"zone_name":"example"}],"result_info":{}})";
  // The blank type and name and the ttl of 0 make the updater fill the gaps, while "proxied" is
  // true so that a lost value would show in the PUT body.
  const std::string found_other =
      R"({"success":true,"errors":[],"result":[{"id":"rec 1","type":"","name":"",)"
      R"("content":"203.0.113.99","ttl":0,"proxied":true}]})";
  const std::string none = R"({"success":true,"errors":[],"result":[]})";
  const std::string written = R"({"success":true,"errors":[],"result":{"id":"rec 1"}})";
  // One error for each form the joined text handles: with a code, with code 0, and with an empty
  // message that is left out. The null result must not turn the refusal into a decoding error.
  const std::string refused =
      R"({"success":false,"errors":[{"code":1003,"message":"Invalid zone"},{"code":0,"message":"see docs"},{"code":9,"message":""}],"result":null})";
  const std::string refused_silently =
      R"({"success":false,"errors":[{"code":9,"message":""}],"result":null})";
  // Builds a handler that gives one answer to the lookup and another to the write. The strings are
  // captured by value because the handler is called long after this function has returned.
  auto by_method = [](std::string get, std::string write, int get_status = 200,
                      int write_status = 200) -> ZoneHandler {
    return [=](const HttpRequestRecord& r) {
      // PUT and POST get the same answer here; which of them was sent is checked from the log
      // further down.
      return r.method == "GET" ? Json(get_status, get) : Json(write_status, write);
    };
  };
  const std::string e = std::string("error ") + kPublic + " ";
  struct Case {
    std::string name;
    ZoneHandler handler;
    std::string want;
  };
  // Cases that fail at the lookup pass an empty write answer, as no write should be reached. In
  // "forbidden" the spaces around the body must be gone from the status text.
  const std::vector<Case> cases = {
      {"same", by_method(found_same, written), std::string("ok ") + kPublic},
      {"other", by_method(found_other, written), std::string("updated ") + kPublic + " +"},
      {"missing", by_method(none, written), std::string("updated ") + kPublic + " +"},
      {"forbidden",
       by_method(
           R"(  {"success":false,"errors":[{"code":10000,"message":"Authentication error"}]} )", "",
           403),
       e + R"(cloudflare returned HTTP 403: {"success":false,"errors":[{"code":10000,"message":"Authentication error"}]})"},
      {"lookup-refused", by_method(refused, ""),
       e + "cloudflare lookup failed: 1003 Invalid zone; see docs"},
      {"lookup-silent", by_method(refused_silently, ""),
       e + "cloudflare lookup failed: unknown error"},
      {"update-refused", by_method(found_other, refused),
       e + "cloudflare update failed: 1003 Invalid zone; see docs"},
      {"create-refused", by_method(none, refused_silently),
       e + "cloudflare create failed: unknown error"},
      {"write-403", by_method(none, R"({"success":false})", 200, 403),
       e + R"(cloudflare returned HTTP 403: {"success":false})"},
      {"not-json", by_method("<html>", ""),
       e + "decode Cloudflare response: json: "},  // then the parser's own words
  };
  std::vector<EngineRun> runs;
  // The lookup and the create use the collection path, and the change uses the path of record "rec
  // 1", so each zone needs its handler on both.
  for (const Case& c : cases) {
    (*web)->Handle("/api/client/v4/zones/zone%2F" + c.name + "/dns_records", c.handler);
    (*web)->Handle("/api/client/v4/zones/zone%2F" + c.name + "/dns_records/rec%201", c.handler);
    DynamicDNSProvider p = Provider("cf", "cloudflare");
    // The slash checks that the zone id stays one path segment. The two slashes at the end of the
    // base URL below must disappear as well.
    p.zone_id = "zone/" + c.name;
    runs.push_back(EngineRun{.name = c.name,
                             .cfg = Config(kPublic, {p}),
                             .endpoints = {.cloudflare_base_url = std::string(kServer) + "/api//"},
                             .reader = {}});
  }
  ExpectStatuses(**lab, runs, cases);

  std::map<std::string, std::vector<HttpRequestRecord>> by_zone;
  for (const auto& r : (*web)->Requests()) {
    // The case name starts 7 characters after the start of "zone%2F" and runs to the next '/':
    // ".../zone%2Fsame/dns_records?name=..." gives "same".
    const size_t start = r.target.find("zone%2F") + 7;
    by_zone[r.target.substr(start, r.target.find('/', start) - start)].push_back(r);
  }
  ASSERT_EQ(by_zone["same"].size(), 1U) << "one GET, no PUT";
  const HttpRequestRecord& lookup = by_zone["same"][0];
  EXPECT_EQ(lookup.method + " " + lookup.target,
            "GET /api/client/v4/zones/zone%2Fsame/dns_records?name=host.example&type=A");
  EXPECT_EQ(lookup.headers.at("authorization"), "Bearer tok/123");
  EXPECT_EQ(lookup.headers.at("content-type"), "application/json");

  // The lookup comes first, so index 1 is the write.
  ASSERT_EQ(by_zone["other"].size(), 2U);
  const HttpRequestRecord& put = by_zone["other"][1];
  EXPECT_EQ(put.method + " " + put.target,
            "PUT /api/client/v4/zones/zone%2Fother/dns_records/rec%201");
  // Shows what a change keeps and what it sets: the id and "proxied" come from the lookup, the
  // address is the new one, and the type, name and ttl are the filled gaps.
  EXPECT_EQ(
      put.body,
      R"({"id":"rec 1","type":"A","name":"host.example","content":"203.0.113.10","ttl":1,"proxied":true})");
  EXPECT_EQ(put.headers.at("authorization"), "Bearer tok/123");

  // An empty lookup leads to a create, again as the second request.
  ASSERT_EQ(by_zone["missing"].size(), 2U);
  const HttpRequestRecord& post = by_zone["missing"][1];
  EXPECT_EQ(post.method + " " + post.target,
            "POST /api/client/v4/zones/zone%2Fmissing/dns_records");
  // A new record still carries an "id" key, though empty, and starts with ttl 1 and the proxy off.
  EXPECT_EQ(
      post.body,
      R"({"id":"","type":"A","name":"host.example","content":"203.0.113.10","ttl":1,"proxied":false})");
}

// The router's table sends 203.0.113.0/24 out of wan0, but the provider sits behind wan1;
// the update reaches it only because the request is bound to the provider's WAN device,
// and it comes from that device's address.
TEST(EngineInLab, UpdatesLeaveThroughTheProvidersWanDevice) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = RouterLab::Start({.wans = 2});
  ASSERT_TRUE(lab) << lab.error().Text();
  auto web = StartWeb(**lab);  // the CA the engine trusts
  ASSERT_TRUE(web) << web.error().Text();
  // Sets the trap: by the routing table alone, the connection would go out through the first WAN
  // link and miss the listener.
  ASSERT_TRUE((*lab)->router().AddRoute("203.0.113.0/24", RouterLab::WanLink(0).peer_v4));
  // The address must exist on the second WAN's side before the listener can be opened on it.
  ASSERT_TRUE((*lab)->wan(1).AddAddress("eth0", "203.0.113.7/32"));
  auto listener = testing::TcpListener::Open((*lab)->wan(1), "203.0.113.7", 8443);
  ASSERT_TRUE(listener) << listener.error().Text();

  config::Config cfg = Config(kPublic, {Provider("duck", "duckdns")});
  // Just the device changes. The configured address is still the public one, so the engine makes
  // no lookup and the update is its first connection.
  cfg.networks[0].interface.name = "wan1";
  std::vector<EngineRun> runs;
  // Plain HTTP lets a bare TCP listener stand in for the service, since it has to accept a
  // connection but not speak TLS.
  runs.push_back(EngineRun{.name = "bound",
                           .cfg = cfg,
                           .endpoints = {.duckdns_update_url = "http://203.0.113.7:8443/update"},
                           .reader = {}});
  // Accepting has to begin before the engine runs, because RunEngines blocks until the update is
  // over. The 20 s exceed the 15 s that bound a request.
  auto pending = listener->AcceptPeerInChild(std::chrono::milliseconds(20000));
  ASSERT_TRUE(pending) << pending.error().Text();
  auto got = RunEngines(**lab, runs);
  // Collected before the first check on the engine's result, so a failed assertion does not skip
  // the wait.
  auto peer = pending->Wait();
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1U);
  ASSERT_EQ((*got)[0].size(), 1U);
  EXPECT_EQ((*got)[0][0].status, "error") << "the listener hangs up without an answer";
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  // The source address proves the path: it is the router's own address on the second WAN link, not
  // on the first.
  EXPECT_EQ(*peer, RouterLab::WanLink(1).router_v4);
}

}  // namespace
}  // namespace corvane::dyndns
