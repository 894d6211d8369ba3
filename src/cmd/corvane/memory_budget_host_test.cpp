// The built daemon in a memory cgroup of 256 MiB with the large configuration stored
// (testing/large_document.h): 16 parallel reads of every GET route, 16 parallel validates
// and 16 parallel plans of the large document, then 16 parallel DNS hosts added and 16
// parallel snapshots made; and with the document that a refresh of two large block-list
// feeds writes, parallel shield refreshes beside reads of the configuration. Every request
// is answered, as it is alone or with 503 and Retry-After where the daemon turned it away
// for memory; health answers within two seconds throughout; the kernel never kills the
// daemon. In 128 MiB, each request alone: with the large document every GET route, a
// one-field change validated, planned and applied, a DNS host, a snapshot and the rollback
// to it; with the feed-written one a refresh. Each is answered as with memory to spare. In
// 256 MiB beside 200 MiB of clean page cache, a plan and an apply of the large document.
//
// It measures the allocator the daemon ships with, glibc's: `make test` runs it against a
// build without the sanitizers (CORVANE_DAEMON, loopback_clients_test.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/value.h"
#include "base/text.h"
#include "cmd/corvane/loopback_clients_test.h"
#include "cmd/corvane/stored_database_test.h"
#include "config/codec.h"
#include "config/default.h"
#include "router/store/sqlite_store.h"
#include "testing/large_document.h"
#include "testing/memory_cgroup.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kLimit = uint64_t{256} << 20;
constexpr int kParallel = 16;

// Every GET route of the route table (as scripts/large-config-bench lists them); a wildcard
// segment takes a name the large document has.
constexpr const char* kGetRoutes[] = {
    "/v1/router/health",
    "/v1/router/version",
    "/v1/router/config",
    "/v1/router/config/pending",
    "/v1/router/config/export",
    "/v1/router/snapshots",
    "/v1/router/audit",
    "/v1/router/audit/export",
    "/v1/auth/session",
    "/v1/auth/profile",
    "/v1/auth/users",
    "/v1/auth/sessions",
    "/v1/auth/tokens",
    "/v1/terminal/status",
    "/v1/terminal/sessions/none/output",
    "/v1/interfaces",
    "/v1/interfaces/lo",
    "/v1/routes",
    "/v1/conntrack",
    "/v1/vpn/wireguard/status",
    "/v1/routing/static-routes",
    "/v1/routing/policy-routes",
    "/v1/routing/probe-profiles",
    "/v1/routing/failover",
    "/v1/routing/load-balance",
    "/v1/dhcp/leases",
    "/v1/dns/hosts",
    "/v1/dns/queries",
    "/v1/devices",
    "/v1/devices/identities",
    "/v1/devices/neighbors",
    "/v1/intrusion/alerts",
    "/v1/intrusion/nsm",
    "/v1/intrusion/protection",
    "/v1/observability",
    "/v1/observability/events",
    "/v1/observability/diagnostics",
    "/v1/firewall/analysis",
    "/v1/alerts",
    "/v1/notifications",
    "/v1/security/envelopes",
    "/v1/world/facts",
    "/v1/world/live-export",
    "/v1/network-integrity/results",
    "/v1/mesh/gateway/status",
    "/v1/mesh/gateway/inventory",
    "/v1/management/gateway",
    "/v1/management/gateway/ca.pem",
};

// An answer: its status, and whether it carried Retry-After.
struct Answered {
  int status = 0;
  bool retry_after = false;
};

Answered Get(const std::string& address, const std::string& path) {
  testing::RawClient client(address, 2s);
  if (!client.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    return {};
  }
  auto res = client.Read(60s);
  if (!res) return {};
  return {res->status, !res->Header("Retry-After").empty()};
}

Answered Post(const std::string& address, std::string_view path, const std::string& body) {
  std::string head;
  const int status =
      Upload(address, PostHead(path, body.size(), false), body, body.size(), false, 60s, &head);
  return {status, head.find("\r\nRetry-After: ") != std::string::npos};
}

// `count` requests at once; how many ended with each outcome ("200", "503 Retry-After").
template <typename Fn>
std::map<std::string, int> AtOnce(int count, Fn request) {
  std::vector<std::future<Answered>> pending;
  for (int i = 0; i < count; ++i) pending.push_back(std::async(std::launch::async, request));
  std::map<std::string, int> outcomes;
  for (auto& p : pending) {
    const Answered a = p.get();
    ++outcomes[std::to_string(a.status) + (a.retry_after ? " Retry-After" : "")];
  }
  return outcomes;
}

std::string Text(const std::map<std::string, int>& outcomes) {
  std::string text;
  for (const auto& [outcome, n] : outcomes) text += base::Sprintf(" %s: %d;", outcome, n);
  return text;
}

// Each one answered as `alone` is (or, for changes that race each other, with `also`), or
// turned away for memory; at least `least` as it is alone.
void ExpectAnswered(const std::map<std::string, int>& outcomes, int alone, const std::string& what,
                    int also = 0, int least = 1) {
  int as_alone = 0;
  for (const auto& [outcome, n] : outcomes) {
    if (outcome == std::to_string(alone)) {
      as_alone = n;
    } else if (also == 0 || outcome != std::to_string(also)) {
      EXPECT_EQ(outcome, "503 Retry-After") << what << ":" << Text(outcomes);
    }
  }
  EXPECT_GE(as_alone, least) << what << ":" << Text(outcomes);
}

// The daemon ended with 0, and the cgroup saw no kill.
void ExpectNotKilled(testing::MemoryCgroup& cg) {
  auto counters = cg.Counters();
  ASSERT_TRUE(counters) << counters.error().Text();
  EXPECT_EQ(counters->oom_kills, 0u) << "the limit was met " << counters->limit_hits
                                     << " times; the peak was " << counters->peak_bytes;
}

TEST(MemoryBudget, DaemonIn256MiBAnswersParallelLargeWorkAndLives) {
  CORVANE_SKIP_WITHOUT_MEMORY_CGROUP();
  // Its shadow memory alone would not fit.
  if (LinksAddressSanitizer(DaemonProgram())) CORVANE_SKIP_HOST_TEST(std::string(kNotGlibc));
  testing::TempDir dir;
  const config::Config large = testing::LargeDocument();
  StoredDatabase(dir, large);
  const std::string doc = config::EncodeCompact(large);
  auto cg = testing::MemoryCgroup::Create(kLimit);
  ASSERT_TRUE(cg) << cg.error().Text();
  {
    LoopbackRouter r(dir, {}, {}, (*cg)->Launcher());
    ASSERT_EQ(r.Health().first, 200) << r.daemon->Err();

    HealthProbe probe(r, "");
    for (const char* path : kGetRoutes) {
      const Answered alone = Get(r.address, path);
      if (alone.status == 0) {
        ADD_FAILURE() << "GET " << path << ": no answer alone";
        break;
      }
      ExpectAnswered(AtOnce(kParallel, [&] { return Get(r.address, path); }), alone.status,
                     base::Sprintf("%d parallel GET %s", kParallel, path));
    }
    for (const char* path : {"/v1/router/config/validate", "/v1/router/config/plan"}) {
      ExpectAnswered(AtOnce(kParallel, [&] { return Post(r.address, path, doc); }), 200,
                     base::Sprintf("%d parallel POST %s", kParallel, path));
    }
    // Single-object changes and snapshots handle the whole document too; changes that race
    // each other may meet a moved record (409).
    std::atomic<int> host{0};
    ExpectAnswered(AtOnce(kParallel,
                          [&] {
                            const int n = ++host;
                            return Post(r.address, "/v1/dns/hosts",
                                        base::Sprintf(R"({"hostname":"nas-%d.lan",)"
                                                      R"("address":"192.168.1.%d"})",
                                                      n, 100 + n));
                          }),
                   200, base::Sprintf("%d parallel POST /v1/dns/hosts", kParallel), 409);
    ExpectAnswered(AtOnce(kParallel, [&] { return Post(r.address, "/v1/router/snapshots", ""); }),
                   201, base::Sprintf("%d parallel POST /v1/router/snapshots", kParallel), 409);
    // Health never waits for memory; beside the rest of the suite it may wait for a core
    // while four plans of the large document run at once.
    ExpectHealthy(probe.Stop(), 2s);
  }  // the daemon, sent SIGTERM, ends with 0: the kernel did not kill it
  ExpectNotKilled(**cg);
}

// Two block-list feeds of 150,000 and 100,000 lines, read from files, 200,000 domains in
// all, as scripts/large-config-bench makes them.
config::Config FeedShield(const testing::TempDir& dir) {
  const std::string a = dir.File("feed-a.txt");
  const std::string b = dir.File("feed-b.txt");
  {
    std::ofstream out(a);
    for (int d = 0; d < 150000; ++d) out << "0.0.0.0 ads" << d << ".feed-example.net\n";
  }
  {
    std::ofstream out(b);
    for (int d = 100000; d < 200000; ++d) out << "ads" << d << ".feed-example.net\n";
  }
  config::Config cfg = config::Default();
  cfg.dns.shield.enabled = true;
  cfg.dns.shield.feeds = {{.id = "feed-a", .name = "", .enabled = true, .url = "", .path = a},
                          {.id = "feed-b", .name = "", .enabled = true, .url = "", .path = b}};
  return cfg;
}

TEST(MemoryBudget, DaemonIn256MiBRefreshesAFeedWrittenShield) {
  CORVANE_SKIP_WITHOUT_MEMORY_CGROUP();
  if (LinksAddressSanitizer(DaemonProgram())) CORVANE_SKIP_HOST_TEST(std::string(kNotGlibc));
  testing::TempDir dir;
  StoredDatabase(dir, config::Default());
  {  // in force, as an apply leaves it: a refresh leaves a document only initialised alone
    auto store = store::OpenSQLite(base::Context::Background(), dir.File("data/router.db"));
    ASSERT_TRUE(store) << store.error().Text();
    auto stored = (*store)->ReplaceConfig(base::Context::Background(), FeedShield(dir), "",
                                          {"test", "config.apply", "two block-list feeds"});
    ASSERT_TRUE(stored) << stored.error().Text();
  }
  auto cg = testing::MemoryCgroup::Create(kLimit);
  ASSERT_TRUE(cg) << cg.error().Text();
  {
    LoopbackRouter r(dir, {}, {}, (*cg)->Launcher());
    ASSERT_EQ(r.Health().first, 200) << r.daemon->Err();
    // The first refresh writes the feeds' domains into the document; every route once, as
    // a dashboard reads them, and the refresh of the feed-written document.
    ASSERT_EQ(Post(r.address, "/v1/dns/shield/refresh", "").status, 200);
    for (const char* path : kGetRoutes) (void)Get(r.address, path);
    HealthProbe probe(r, "");
    EXPECT_EQ(Post(r.address, "/v1/dns/shield/refresh", "").status, 200);
    // Eight refreshes beside sixteen reads of the configuration: with the reads' memory
    // beside the rest, all eight may be turned away at once, to be tried again.
    auto reads = std::async(std::launch::async, [&] {
      return AtOnce(kParallel, [&] { return Get(r.address, "/v1/router/config"); });
    });
    ExpectAnswered(AtOnce(8, [&] { return Post(r.address, "/v1/dns/shield/refresh", ""); }), 200,
                   "8 parallel POST /v1/dns/shield/refresh", 409, 0);
    ExpectAnswered(reads.get(), 200, "16 parallel GET /v1/router/config");
    // Health may wait a few seconds for a core while the unoptimised daemon of `make test`
    // refreshes 200,000 domains on a loaded two-core machine; it never waits for memory.
    ExpectHealthy(probe.Stop(), 5s);
  }
  ExpectNotKilled(**cg);
}

// A request whose answer is read whole: its status and body.
testing::RawResponse Call(const std::string& address, std::string_view method,
                          std::string_view path, std::string_view body = "") {
  testing::RawClient client(address, 2s);
  std::string head =
      base::Sprintf("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, path);
  if (!body.empty()) {
    head += base::Sprintf("Content-Type: application/json\r\nContent-Length: %d\r\n",
                          static_cast<uint64_t>(body.size()));
  }
  if (!client.Send(head + "\r\n") || !client.Send(body)) return {};
  auto res = client.Read(120s);
  return res ? std::move(*res) : testing::RawResponse{};
}

std::string StringField(const std::string& json, std::string_view path) {
  auto doc = json::Document::Parse(json);
  if (!doc) return "";
  json::Value v = doc->Root();
  for (std::string_view key : base::Split(path, '.')) {
    v.ForEachMember([&](std::string_view k, const json::Value& member) {
      if (k != key) return true;
      v = member;
      return false;
    });
  }
  return std::string(v.GetString());
}

// An operator's day on a router of 128 MiB with the large document stored, each request
// alone: every GET route, a one-field change validated, planned and applied, a DNS host
// added, a snapshot made and the rollback to it. Each is answered as with memory to spare;
// nothing is turned away and the kernel kills nothing.
TEST(MemoryBudget, DaemonIn128MiBTakesTheLargeDocumentThroughAnOperatorsDay) {
  CORVANE_SKIP_WITHOUT_MEMORY_CGROUP();
  if (LinksAddressSanitizer(DaemonProgram())) CORVANE_SKIP_HOST_TEST(std::string(kNotGlibc));
  testing::TempDir dir;
  config::Config large = testing::LargeDocument();
  StoredDatabase(dir, large);
  large.system.hostname = "edited-router";
  const std::string edited = config::EncodeCompact(large);
  auto cg = testing::MemoryCgroup::Create(uint64_t{128} << 20);
  ASSERT_TRUE(cg) << cg.error().Text();
  {
    LoopbackRouter r(dir, {}, {}, (*cg)->Launcher());
    ASSERT_EQ(r.Health().first, 200) << r.daemon->Err();
    for (const char* path : kGetRoutes) {
      const int status = Call(r.address, "GET", path).status;
      EXPECT_TRUE(status == 200 || status == 404) << "GET " << path << ": " << status;
    }
    EXPECT_EQ(Call(r.address, "POST", "/v1/router/config/validate", edited).status, 200);
    const testing::RawResponse plan = Call(r.address, "POST", "/v1/router/config/plan", edited);
    ASSERT_EQ(plan.status, 200) << plan.body.substr(0, 300);
    const std::string token = StringField(plan.body, "review_token");
    const std::string apply =
        base::Sprintf(R"({"config":%s,"reason":"one field","review_token":%q})", edited, token);
    const testing::RawResponse applied = Call(r.address, "POST", "/v1/router/config/apply", apply);
    EXPECT_EQ(applied.status, 200) << applied.body.substr(0, 300);
    const testing::RawResponse host = Call(r.address, "POST", "/v1/dns/hosts",
                                           R"({"hostname":"nas.lan","address":"192.168.10.30"})");
    EXPECT_EQ(host.status, 200) << host.body.substr(0, 300);
    const testing::RawResponse snapshot =
        Call(r.address, "POST", "/v1/router/snapshots", R"({"reason":"before the rollback"})");
    ASSERT_EQ(snapshot.status, 201);
    const std::string id = StringField(snapshot.body, "snapshot.id");
    const testing::RawResponse rollback =
        Call(r.address, "POST", "/v1/router/snapshots/" + id + "/rollback");
    EXPECT_EQ(rollback.status, 200) << rollback.body.substr(0, 300);
  }
  ExpectNotKilled(**cg);
}

// A router of 256 MiB with the large document stored, whose other program (a reader of its
// logs) went through a file of 210 MB three times: the 200 MiB of page cache that left in
// the cgroup, all of it on the active list, are the kernel's to take back, so a plan and an
// apply of the stored document answer as with memory to spare, and nothing is killed.
TEST(MemoryBudget, DaemonIn256MiBCountsTheCleanPageCacheBesideItAsFree) {
  CORVANE_SKIP_WITHOUT_MEMORY_CGROUP();
  if (LinksAddressSanitizer(DaemonProgram())) CORVANE_SKIP_HOST_TEST(std::string(kNotGlibc));
  testing::TempDir dir;
  const config::Config large = testing::LargeDocument();
  StoredDatabase(dir, large);
  const std::string doc = config::EncodeCompact(large);
  const std::string log = dir.File("router.log");
  auto written = testing::WriteUncachedFile(log, 210'000'000);
  ASSERT_TRUE(written) << written.error().Text();
  auto cg = testing::MemoryCgroup::Create(kLimit);
  ASSERT_TRUE(cg) << cg.error().Text();
  {
    LoopbackRouter r(dir, {}, {}, (*cg)->Launcher());
    ASSERT_EQ(r.Health().first, 200) << r.daemon->Err();
    const std::vector<std::string> launcher = (*cg)->Launcher();
    const testing::ProgramRun read =
        testing::RunProgram(launcher[0], {launcher[1], "/bin/cat", log, log, log},
                            {.set_env = {}, .unset_env = {}, .stdout_path = "/dev/null"});
    ASSERT_EQ(read.status, 0) << read.err;
    auto cached = (*cg)->Counters();
    ASSERT_TRUE(cached) << cached.error().Text();
    ASSERT_GE(cached->file_bytes, uint64_t{150} << 20) << "the file read is charged to the cgroup";
    const testing::RawResponse plan = Call(r.address, "POST", "/v1/router/config/plan", doc);
    ASSERT_EQ(plan.status, 200) << plan.body.substr(0, 300);
    const std::string apply =
        base::Sprintf(R"({"config":%s,"reason":"page cache beside","review_token":%q})", doc,
                      StringField(plan.body, "review_token"));
    const testing::RawResponse applied = Call(r.address, "POST", "/v1/router/config/apply", apply);
    EXPECT_EQ(applied.status, 200) << applied.body.substr(0, 300);
    auto after = (*cg)->Counters();
    ASSERT_TRUE(after) << after.error().Text();
    std::cout << "page cache " << (cached->file_bytes >> 20) << " MiB of a charge of "
              << (cached->charge_bytes >> 20) << " MiB before the plan, "
              << (after->file_bytes >> 20) << " MiB after the apply; the cgroup's peak "
              << (after->peak_bytes >> 20) << " MiB\n";
  }
  ExpectNotKilled(**cg);
}

// The refresh of the feed-written document on a router of 128 MiB.
TEST(MemoryBudget, DaemonIn128MiBRefreshesAFeedWrittenShield) {
  CORVANE_SKIP_WITHOUT_MEMORY_CGROUP();
  if (LinksAddressSanitizer(DaemonProgram())) CORVANE_SKIP_HOST_TEST(std::string(kNotGlibc));
  testing::TempDir dir;
  StoredDatabase(dir, config::Default());
  {
    auto store = store::OpenSQLite(base::Context::Background(), dir.File("data/router.db"));
    ASSERT_TRUE(store) << store.error().Text();
    ASSERT_TRUE((*store)->ReplaceConfig(base::Context::Background(), FeedShield(dir), "",
                                        {"test", "config.apply", "two block-list feeds"}));
  }
  {  // the first refresh writes the feeds' domains into the document
    LoopbackRouter r(dir);
    ASSERT_EQ(Post(r.address, "/v1/dns/shield/refresh", "").status, 200);
  }
  auto cg = testing::MemoryCgroup::Create(uint64_t{128} << 20);
  ASSERT_TRUE(cg) << cg.error().Text();
  {
    LoopbackRouter r(dir, {}, {}, (*cg)->Launcher());
    ASSERT_EQ(r.Health().first, 200) << r.daemon->Err();
    const testing::RawResponse refresh = Call(r.address, "POST", "/v1/dns/shield/refresh");
    EXPECT_EQ(refresh.status, 200) << refresh.body.substr(0, 300);
  }
  ExpectNotKilled(**cg);
}

}  // namespace
}  // namespace corvane::corvane
