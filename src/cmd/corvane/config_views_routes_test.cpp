// The read routes over what the daemon derives from the stored configuration: with a large
// document stored each costs what its answer costs, not a derivation of the whole document
// per request, and what each shows follows every write of the configuration at once (an
// apply, a feed refresh, a rollback, another process's commit).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/corvane/child_daemon_test.h"
#include "cmd/corvane/daemon_http_test.h"
#include "cmd/corvane/stored_database_test.h"
#include "config/codec.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/store/config_record.h"
#include "router/store/sqlite_store.h"
#include "testing/background_context.h"
#include "testing/large_document.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

using Clock = std::chrono::steady_clock;

using ::corvane::testing::kCtx;

// One GET's time and size.
struct Sample {
  double ms = 0;
  size_t bytes = 0;
};

Sample Timed(const Router& r, const std::string& path) {
  const auto start = Clock::now();
  Answer a = r.Get(path);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  EXPECT_EQ(a.status, 200) << path << ": " << a.body.substr(0, 300);
  return {ms, a.body.size()};
}

// The sample least disturbed by whatever else the machine runs: a route's own cost.
double Lowest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Each route's lowest time with the large document against its lowest with the default one,
// taken in turns so that both see the same load (medians of five, on two cores busy with the
// sanitizer build's other tests, put the diagnostics 47 ms past their bound). A route whose answer grows with the
// document may take, per byte, what the configuration read takes; the slack absorbs the
// noise of short requests under the sanitizers (the interfaces, which join every network
// to the host's, took 27 ms on two cores busy with other tests, 5 ms in the release build
// as before). Deriving the document's views again per request makes these routes ten to
// fifty times slower than that.
TEST(ConfigViewRoutes, LargeConfigurationCostsWhatTheAnswerCosts) {
  testing::TempDir default_dir;
  testing::TempDir large_dir;
  // Two snapshots of each document: the routes that list or count the snapshots read them.
  Router small(default_dir, StoredDatabase(default_dir, config::Default(), 2));
  Router large(large_dir, StoredDatabase(large_dir, testing::LargeDocument(), 2));
  constexpr int kSamples = 5;
  constexpr double kFactor = 3;
  constexpr double kSlackMs = 20;

  auto lowest = [&](const std::string& path) {
    std::vector<double> a, b;
    Sample last;
    Timed(small, path);
    Timed(large, path);
    for (int i = 0; i < kSamples; ++i) {
      a.push_back(Timed(small, path).ms);
      last = Timed(large, path);
      b.push_back(last.ms);
    }
    return std::tuple{Lowest(a), Lowest(b), last.bytes};
  };
  const auto [unused, read_ms, read_bytes] = lowest("/v1/router/config");
  ASSERT_GT(read_bytes, size_t{7} << 20) << "the large document is stored";
  const double per_byte = read_ms / static_cast<double>(read_bytes);

  for (const char* path :
       {"/v1/router/snapshots", "/v1/observability", "/v1/firewall/analysis",
        "/v1/mesh/gateway/status", "/v1/mesh/gateway/inventory", "/v1/interfaces",
        "/v1/vpn/wireguard/status", "/v1/devices", "/v1/devices/identities",
        "/v1/observability/events", "/v1/alerts", "/v1/notifications", "/v1/security/envelopes",
        "/v1/world/facts", "/v1/world/live-export", "/v1/observability/diagnostics",
        "/v1/router/config/export"}) {
    const auto [with_default, with_large, bytes] = lowest(path);
    const double bound =
        std::max(kFactor * with_default, kFactor * per_byte * static_cast<double>(bytes)) +
        kSlackMs;
    EXPECT_LE(with_large, bound) << path << ": " << with_default << " ms with the default, "
                                 << with_large << " ms with the large document for " << bytes
                                 << " bytes; the configuration read takes " << read_ms << " ms for "
                                 << read_bytes;
  }
}

// A document with a firewall rule, a static lease and the DNS shield fed from a local file,
// named `host` so that each state shows.
config::Config Document(const std::string& feed, const std::string& host, int rules) {
  config::Config cfg = config::Default();
  for (config::NetworkConfig& network : cfg.networks) {
    if (network.interface.role != "lan") continue;
    network.dhcp.static_leases.push_back({.id = "lease-" + host,
                                          .mac = "02:00:00:00:00:01",
                                          .ip = "192.168.10.50",
                                          .hostname = host});
  }
  for (int i = 0; i < rules; ++i) {
    config::FirewallRule rule;
    rule.id = host + "-rule-" + std::to_string(i);
    rule.enabled = true;
    rule.direction = "forward";
    rule.protocol = "tcp";
    rule.source = "any";
    rule.destination = "192.168.10.50";
    rule.ports = {std::to_string(1000 + i)};
    rule.action = "allow";
    cfg.firewall.rules.push_back(std::move(rule));
  }
  cfg.dns.shield.enabled = true;
  cfg.dns.shield.feeds = {{.id = "feed", .name = {}, .enabled = true, .url = {}, .path = feed}};
  return cfg;
}

// Plans and applies `cfg`; the id of the snapshot the apply kept of what it replaced.
std::string Apply(Router& r, const config::Config& cfg) {
  const std::string json = config::EncodeCompact(cfg);
  const std::string token = r.Plan(json);
  Answer a =
      r.Post("/v1/router/config/apply",
             R"({"config":)" + json + R"(,"reason":"test","review_token":")" + token + R"("})");
  EXPECT_EQ(a.status, 200) << a.body.substr(0, 500);
  return StringField(a.body.substr(a.body.find("\"snapshot\":")), "id");
}

// What every view route shows of one state, checked on each.
struct State {
  std::string name;
  std::string host;  // the static lease's host name
  int rules;
  int blocked;  // domains the shield blocks
};

void ExpectShows(const Router& r, const State& s) {
  SCOPED_TRACE(s.name);
  const std::string rules = "\"rule_count\":" + std::to_string(s.rules) + ",";
  const std::string blocked = "\"blocked_domains\":\"" + std::to_string(s.blocked) + "\"";
  struct Want {
    const char* path;
    std::string text;
  };
  for (const Want& w : std::vector<Want>{{"/v1/firewall/analysis", rules},
                                         {"/v1/devices", "\"hostname\":\"" + s.host + "\""},
                                         {"/v1/devices/identities", "\"name\":\"" + s.host + "\""},
                                         {"/v1/mesh/gateway/inventory", s.host},
                                         {"/v1/interfaces", "lease-" + s.host},
                                         {"/v1/observability/events", blocked},
                                         {"/v1/observability/diagnostics", rules},
                                         {"/v1/observability/diagnostics", blocked},
                                         {"/v1/router/config/export", s.host + "-rule-0"},
                                         {"/v1/router/config", s.host + "-rule-0"}}) {
    Answer a = r.Get(w.path);
    EXPECT_EQ(a.status, 200) << w.path;
    EXPECT_TRUE(Has(a.body, w.text)) << w.path << " lacks " << w.text;
  }
}

TEST(ConfigViewRoutes, FollowEveryWriteOfTheConfiguration) {
  testing::TempDir dir;
  const std::string db = dir.File("data/router.db");
  Router r(dir, db);
  const std::string feed = dir.File("feed.txt");
  std::ofstream(feed) << "one.example\ntwo.example\nthree.example\n";

  const std::string before_first = Apply(r, Document(feed, "first", 2));
  ExpectShows(r, {"applied", "first", 2, 0});
  ASSERT_EQ(r.Post("/v1/dns/shield/refresh", "").status, 200);
  ExpectShows(r, {"refreshed", "first", 2, 3});
  const std::string before_second = Apply(r, Document(feed, "second", 5));
  ExpectShows(r, {"applied again", "second", 5, 0});
  Answer back = r.Post("/v1/router/snapshots/" + before_second + "/rollback", "{}");
  ASSERT_EQ(back.status, 200) << back.body.substr(0, 500);
  ExpectShows(r, {"rolled back", "first", 2, 3});

  // Another process commits the configuration: the daemon's next reads show it.
  auto store = store::OpenSQLite(kCtx, db);
  ASSERT_TRUE(store) << store.error().Text();
  auto record = (*store)->LoadConfigRecord(kCtx);
  ASSERT_TRUE(record && *record);
  auto replaced = (*store)->ReplaceConfigIfUnchanged(
      kCtx, config::Normalize(Document(feed, "third", 1)), (*record)->updated_at, "pre-apply",
      {"test", "config.apply", "written elsewhere"});
  ASSERT_TRUE(replaced && replaced->replaced);
  ExpectShows(r, {"written by another process", "third", 1, 0});
  EXPECT_FALSE(before_first.empty());
}

}  // namespace
}  // namespace corvane::corvane
