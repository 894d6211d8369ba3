// Rule-source downloads against the router lab's HTTPS server (WAN side, 192.0.2.2, a
// documentation address that only the tests' seam allows), run inside the router
// namespace; the lab's CA is the trusted bundle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "config/security.h"
#include "ids/suricata/rule_download.h"
#include "ids/suricata/rule_fixture_test.h"
#include "ids/suricata/rule_sources.h"
#include "testing/netns.h"
#include "testing/netns_lab.h"
#include "testing/tar_gz.h"

namespace corvane::suricata {
namespace {

using testing::HttpReply;
using testing::HttpRequestRecord;
using testing::RouterLab;
using Outcome = std::expected<std::string, base::Error>;

constexpr const char* kServer = "192.0.2.2";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Lab {
  std::unique_ptr<RouterLab> lab;
  testing::LabWebServer* web = nullptr;
  DownloadOptions options;
  std::string resolv;

  // What a download of `url` gave, on one line: "ok <size>" or "error: <text>".
  static std::string Describe(const std::expected<std::string, base::Error>& got) {
    return got ? "ok " + std::to_string(got->size()) : "error: " + got.error().Text();
  }

  [[nodiscard]] Outcome InRouter(const std::function<Outcome()>& fn) const {
    return lab->RunInRouter(fn, {{"/etc/resolv.conf", resolv}}, std::chrono::seconds(120));
  }
};

std::expected<Lab, base::Error> StartLab(const std::vector<testing::LabDNSRecord>& records = {}) {
  Lab out;
  auto lab = RouterLab::Start();
  if (!lab) return std::unexpected(lab.error());
  out.lab = std::move(*lab);
  if (!records.empty()) {
    if (auto ok = out.lab->StartWanDNSRecords(records); !ok) return std::unexpected(ok.error());
  }
  auto web = out.lab->StartWanWeb();
  if (!web) return std::unexpected(web.error());
  // Threads of the server settle before the test forks (see the client's lab tests).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  out.web = *web;
  out.options = {.ca_bundle = out.lab->ca()->bundle_path(),
                 .allowed_addresses = {*netaddr::ParseAddr(kServer)}};
  out.resolv = out.lab->dir() + "/resolv.conf";
  std::ofstream(out.resolv) << "nameserver " << kServer << "\n";
  return out;
}

TEST(DownloadRuleSourceInLab, DialsOnlyAllowedAddressesOfAName) {
  CORVANE_SKIP_WITHOUT_LAB();
  const std::string lan = RouterLab::LanLink(0).router_v4;
  auto lab = StartLab({{.name = "private.example.test", .address = lan},
                       {.name = "www.example.test", .address = lan},
                       {.name = "www.example.test", .address = kServer}});
  ASSERT_TRUE(lab) << lab.error().Text();
  lab->web->Handle("/rules",
                   [](const HttpRequestRecord&) { return HttpReply::Text(200, "alert\n"); });
  // The router's own LAN address would answer: proof that it is never dialled.
  auto listener = testing::TcpListener::Open(lab->lab->router(), lan, 443);
  ASSERT_TRUE(listener) << listener.error().Text();

  const DownloadOptions options = lab->options;
  auto seen = lab->InRouter([&]() -> Outcome {
    std::string out;
    for (const char* url :
         {"https://private.example.test/rules", "https://www.example.test/rules"}) {
      out += Lab::Describe(DownloadRuleSource(base::Context::Background(), url, options)) + "\n";
    }
    return out;
  });
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(Lines(*seen),
            (std::vector<std::string>{
                "error: rule source URL host must resolve to a public address", "ok 6"}));
  EXPECT_FALSE(listener->AcceptPeer(std::chrono::milliseconds(200)).has_value());
  ASSERT_EQ(lab->web->Requests().size(), 1U);
  EXPECT_EQ(lab->web->Requests()[0].host, "www.example.test");
}

TEST(DownloadRuleSourceInLab, FollowsTwoCheckedRedirectsAndCapsTheBody) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = StartLab();
  ASSERT_TRUE(lab) << lab.error().Text();
  auto reply = [](HttpReply r) { return [r](const HttpRequestRecord&) { return r; }; };
  const std::string base = std::string("https://") + kServer;
  lab->web->Handle("/rules", reply(HttpReply::Text(200, "alert one\n")));
  lab->web->Handle("/two-1", reply(HttpReply::Redirect(302, "/two-2")));
  lab->web->Handle("/two-2", reply(HttpReply::Redirect(301, base + "/rules")));
  lab->web->Handle("/three-1", reply(HttpReply::Redirect(302, "/three-2")));
  lab->web->Handle("/three-2", reply(HttpReply::Redirect(302, "/three-3")));
  lab->web->Handle("/three-3", reply(HttpReply::Redirect(302, "/rules")));
  lab->web->Handle("/plain",
                   reply(HttpReply::Redirect(302, std::string("http://") + kServer + "/rules")));
  lab->web->Handle("/inside", reply(HttpReply::Redirect(307, "https://10.77.0.1/rules")));
  lab->web->Handle("/missing", reply(HttpReply::Text(404, "no")));
  lab->web->Handle("/exact", reply(HttpReply::Streamed(uint64_t{kMaxRuleSourceBytes})));
  lab->web->Handle("/over", reply(HttpReply::Streamed(uint64_t{kMaxRuleSourceBytes} + 1)));

  const DownloadOptions options = lab->options;
  auto seen = lab->InRouter([&]() -> Outcome {
    std::string out;
    for (const char* path :
         {"/two-1", "/three-1", "/plain", "/inside", "/missing", "/exact", "/over"}) {
      out += Lab::Describe(DownloadRuleSource(base::Context::Background(), base + path, options)) +
             "\n";
    }
    return out;
  });
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(Lines(*seen), (std::vector<std::string>{
                              "ok 10",
                              "error: rule source returned more than 3 redirects",
                              "error: rule source URL must use https",
                              "error: rule source URL host must resolve to a public address",
                              "error: rule source returned HTTP 404",
                              "ok 134217728",
                              "error: rule source exceeds 134217728 bytes",
                          }));
  std::vector<std::string> targets;
  for (const auto& r : lab->web->Requests()) targets.push_back(r.target);
  // The chain of three redirects reaches /three-3, whose redirect is the one refused.
  EXPECT_EQ(std::ranges::count(targets, "/three-3"), 1);
  EXPECT_EQ(std::ranges::count(targets, "/rules"), 1) << "only the chain of two got there";
}

TEST(RefreshRuleSourcesInLab, InstallsDownloadsAndKeepsThemWhenTheNextOneFails) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = StartLab();
  ASSERT_TRUE(lab) << lab.error().Text();
  auto archive = testing::TarGz({{.name = "rules/a.rules", .data = "alert a1\nalert a2\n"},
                                 {.name = "rules/b.rules", .data = "# none\n"},
                                 {.name = "rules/c.rules", .data = "alert c\n"}});
  ASSERT_TRUE(archive) << archive.error().Text();
  std::atomic<int> archive_status{200};
  lab->web->Handle("/et.tar.gz", [&](const HttpRequestRecord&) {
    return HttpReply::Text(archive_status.load(), archive_status.load() == 200 ? *archive : "down");
  });
  lab->web->Handle("/feed", [](const HttpRequestRecord&) {
    return HttpReply::Text(200, "alert feed\n\nalert feed 2\n");
  });

  config::IntrusionConfig ids;
  config::IntrusionRuleSource et;
  et.id = "et";
  et.enabled = true;
  et.kind = "suricata-tar-gz";
  et.url = std::string("https://") + kServer + "/et.tar.gz";
  et.categories = {Category("a.rules"), Category("b.rules")};
  config::IntrusionRuleSource feed;
  feed.id = "feed";
  feed.enabled = true;
  feed.kind = "suricata-rules";
  feed.url = std::string("https://") + kServer + "/feed";
  ids.rule_sources = {et, feed};

  const std::string rule_dir = lab->lab->dir() + "/rules";
  const RuleSourceSettings settings{
      .rule_dir = rule_dir, .download = lab->options, .clock = nullptr};
  auto refresh = [&]() -> Outcome {
    intrusion::RuleSourceRefresh got =
        RuleSourceRefresher(settings).RefreshRuleSources(base::Context::Background(), ids);
    std::string out = got.all_succeeded ? "all ok\n" : "failed\n";
    for (const auto& s : got.statuses) {
      out += s.source_id + " " + s.status + " " + std::to_string(s.files) + " " +
             std::to_string(s.rules) + " " + s.error + "\n";
    }
    return out;
  };
  auto first = lab->InRouter(refresh);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Lines(*first), (std::vector<std::string>{"all ok", "et ok 2 2 ", "feed ok 1 2 "}));

  archive_status = 500;
  auto second = lab->InRouter(refresh);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(Lines(*second),
            (std::vector<std::string>{"failed", "et error 0 0 rule source returned HTTP 500",
                                      "feed ok 1 2 "}));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(rule_dir)) {
    names.push_back(entry.path().filename());
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a.rules", "b.rules", "feed.rules"}));
  std::ifstream in(rule_dir + "/a.rules");
  std::stringstream a;
  a << in.rdbuf();
  EXPECT_EQ(a.str(), "alert a1\nalert a2\n") << "the previous files stay";
}

}  // namespace
}  // namespace corvane::suricata
