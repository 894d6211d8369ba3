// Every route of the route table with the large document stored: a route whose handler
// takes, at its peak, more heap than the whole stored document must be admitted as large
// work, or parallel calls of it outgrow the memory budget unseen. Each route is served as
// the daemon serves it, in-process on a dry-run service of its own that holds the
// configuration in force and nothing derived from it yet (so a view that several routes
// share is charged to each), and measured by the bytes it holds on the heap at its peak
// beyond those held before: unlike time or the resident set, that figure does not move with
// the machine's load. Ordinary routes stay far below the document.
#include <gtest/gtest.h>

// The test units are not instrumented, but they are linked with the sanitizers' runtime,
// whose allocator hooks GCC ships no header for.
#if defined(CORVANE_ASAN)
#define CORVANE_HEAP_HOOKS 1
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_get_ownership(const volatile void* p);
}
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "cmd/corvane/stored_database_test.h"
#include "diagnostics/diagnostics.h"
#include "router/api/server.h"
#include "router/api/store_changes.h"
#include "router/apply/executor.h"
#include "router/config/codec.h"
#include "router/config/normalize.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/large_document.h"
#include "testing/mesh_gateway_config.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

const base::Context kCtx = base::Context::Background();

#if defined(CORVANE_HEAP_HOOKS)
// The bytes live on the heap of the whole process, and their highest mark since Mark().
std::atomic<int64_t> heap_live{0};
std::atomic<int64_t> heap_peak{0};

void OnMalloc(const volatile void*, size_t size) {
  const int64_t now = heap_live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}

void OnFree(const volatile void* ptr) {
  if (ptr != nullptr && __sanitizer_get_ownership(ptr) != 0) {
    heap_live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(ptr)));
  }
}

// What runs in `fn` holds at its peak beyond what was held before it.
uint64_t PeakHeapOf(const std::function<void()>& fn) {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  EXPECT_TRUE(installed);
  const int64_t before = heap_live.load();
  heap_peak.store(before);
  fn();
  return static_cast<uint64_t>(std::max<int64_t>(0, heap_peak.load() - before));
}
#endif

class DropSink final : public base::LogSink {
 public:
  void Write(std::string_view) override {}
};

// Runs no host program: the diagnostics' own work is what is measured.
class IdleRunner final : public diagnostics::CommandRunner {
 public:
  Outcome Run(const base::Context&, std::string_view, const std::vector<std::string>&) override {
    return {};
  }
};

// The large document with a linked mesh gateway, whose policy routes then do their work.
config::Config Document() {
  config::Config cfg = testing::LargeDocument();
  cfg.mesh.site_gateway = testing::LinkedMeshGatewayConfig().mesh.site_gateway;
  return cfg;
}

// The daemon's API over a dry-run service on the database `db`, authentication off, its
// answers kept in memory as the daemon keeps them: as just after a start, nothing derived
// from the document is held yet.
struct DryRunAPI {
  explicit DryRunAPI(const std::string& db) {
    auto opened = store::OpenSQLite(kCtx, db);
    EXPECT_TRUE(opened) << opened.error().Text();
    store = std::move(*opened);
    dry_run.emplace(apply::Executor::DryRun(logger, clock));
    service::ServiceRuntime runtime;
    runtime.executor = &*dry_run;
    runtime.diagnostics_runner = &runner;
    service = service::NewWithRuntime(*store, runtime);
    auto watched = api::StoreChanges::WatchDatabase(db);
    EXPECT_TRUE(watched) << watched.error().Text();
    changes = std::move(*watched);
    server =
        std::make_unique<api::Server>(service.get(), logger, "", "", "", nullptr, changes.get());
  }

  DropSink sink;
  base::SystemClock clock;
  base::Logger logger{sink, clock};
  IdleRunner runner;
  std::unique_ptr<store::SQLiteStore> store;
  std::optional<apply::Executor> dry_run;
  std::unique_ptr<service::Service> service;
  std::unique_ptr<api::StoreChanges> changes;
  std::unique_ptr<api::Server> server;
};

api::Request MakeRequest(const std::string& method, const std::string& path,
                         const std::string& body) {
  api::Request req;
  req.method = method;
  const size_t query = path.find('?');
  req.path = path.substr(0, query);
  req.raw_path = req.path;
  if (query != std::string::npos) req.raw_query = path.substr(query + 1);
  req.target = path;
  req.host = "127.0.0.1";
  req.remote_addr = "127.0.0.1:40000";
  req.headers.Set("Host", "127.0.0.1");
  if (!body.empty()) {
    req.has_body = true;
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Content-Length", std::to_string(body.size()));
  }
  return req;
}

std::string MeshPolicy() {
  return R"({"contract_version":"site-gateway.v1","router_gateway_id":"gw-1",)"
         R"("desired_policy_version":7,)"
         R"("policy_hash_algorithm":"mesh-sha256-router-policy-resources-v1",)"
         R"("resources":[{"id":"nas","enabled":true,"network_id":"lan",)"
         R"("host":"192.168.10.20","protocol":"tcp","ports":["445"],)"
         R"("allowed_group_ids":["staff"],"mesh_source_cidrs":["100.64.0.0/10"]}]})";
}

// The string value of the first `"key":"..."` in `body`.
std::string StringValue(const std::string& body, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  const size_t at = body.find(open);
  if (at == std::string::npos) return "";
  const size_t start = at + open.size();
  return body.substr(start, body.find('"', start) - start);
}

// What a route is called with: its path (parameters filled) and a body that makes its
// handler do its work, from what earlier answers said.
struct Call {
  std::string path;
  std::string body;
};

// The routes that need more than an empty body, or parameters naming something stored.
// The account routes are left with bodies they refuse: a stored user would turn
// authentication on for every route after it.
Call CallOf(const std::string& method, const std::string& pattern,
            const std::map<std::string, std::string>& said) {
  const std::map<std::string, std::string> bodies = {
      {"POST /v1/dhcp/static-leases",
       R"({"network_id":"lan","mac":"aa:bb:cc:00:00:10","ip":"192.168.10.250","hostname":"tv"})"},
      {"POST /v1/dns/hosts", R"({"hostname":"nas.lan","address":"192.168.10.30"})"},
      {"POST /v1/devices/identities",
       R"({"name":"TV","bindings":[{"type":"mac","value":"aa:bb:cc:00:00:10"}]})"},
      {"POST /v1/routing/static-routes",
       R"({"destination":"10.99.0.0/16","gateway":"192.168.10.254","interface":"eth1"})"},
      {"POST /v1/routing/policy-routes",
       R"({"enabled":true,"source":"192.168.10.0/24","interface":"eth0","gateway":"192.0.2.1","table":100,"priority":1000})"},
      {"POST /v1/routing/probe-profiles", R"({"targets":["1.1.1.1"]})"},
      {"POST /v1/routing/failover",
       R"({"members":[{"network_id":"wan","gateway":"192.0.2.1","metric":10}]})"},
      {"POST /v1/routing/load-balance",
       R"({"members":[{"network_id":"wan","gateway":"192.0.2.1"}]})"},
      {"POST /v1/interfaces/assign", R"({"network_id":"lan","name":"eth1","mtu":1400})"},
      {"POST /v1/router/snapshots", R"({"reason":"walk"})"},
      {"POST /v1/mesh/gateway/policy/review", R"({"policy":)" + MeshPolicy() + "}"},
      {"POST /v1/mesh/gateway/policy/apply",
       R"({"policy":)" + MeshPolicy() + R"(,"reason":"walk","review_token":")" +
           (said.contains("mesh_token") ? said.at("mesh_token") : "") + "\"}"},
      {"POST /v1/vpn/wireguard/client-config",
       R"({"interface_id":"wg0","peer_id":"peer1","private_key":"",)"
       R"("endpoint":"vpn.example.net:51820"})"},
      {"POST /v1/diagnostics/run", R"({"tool":"ping","target":"127.0.0.1","count":1})"},
      {"POST /v1/network-integrity/run", R"({"target":"127.0.0.1"})"},
      {"POST /v1/notifications/read", R"({"all":true})"},
      {"POST /v1/notifications/clear", R"({"all":true})"},
  };
  const std::map<std::string, std::string> params = {
      {"DELETE /v1/devices/identities/{id}", "device-tv"},
      {"DELETE /v1/router/snapshots/{id}", said.contains("snapshot") ? said.at("snapshot") : "x"},
      {"GET /v1/interfaces/{name}", "eth1"},
  };
  const std::string key = method + " " + pattern;
  std::string path;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '{') {
      path += pattern[i++];
      continue;
    }
    const size_t close = pattern.find('}', i);
    path += params.contains(key) ? params.at(key) : "walk";
    i = close + 1;
  }
  auto body = bodies.find(key);
  if (body != bodies.end()) return {path, body->second};
  return {path, method == "GET" || method == "DELETE" ? "" : "{}"};
}

struct Measured {
  std::string route;
  int status = 0;
  uint64_t peak = 0;
  bool admitted = false;
};

#if defined(CORVANE_HEAP_HOOKS)
// One call of the route, measured as the daemon serves it: a route answered from memory is
// measured answering from what it keeps (its answer is built once per change of the store,
// one build at a time), every other one through its handler.
Measured Serve(DryRunAPI& dry, const std::string& method, const std::string& pattern,
               std::map<std::string, std::string>& said) {
  // At rest the daemon holds the configuration in force, decoded and as its answer: what
  // a request before this one changed is loaded again here, not charged to this route.
  const api::Server& server = *dry.server;
  EXPECT_TRUE(dry.service->GetConfig(kCtx).has_value());
  api::Request warm = MakeRequest("GET", "/v1/router/config", "");
  api::Response warmed;
  server.ServeHTTP(warm, warmed);
  EXPECT_EQ(warmed.status, 200);

  // The apply takes the token of a review by the same server.
  if (method == "POST" && pattern == "/v1/mesh/gateway/policy/apply") {
    api::Request review = MakeRequest("POST", "/v1/mesh/gateway/policy/review",
                                      CallOf("POST", "/v1/mesh/gateway/policy/review", said).body);
    api::Response reviewed;
    server.ServeHTTP(review, reviewed);
    EXPECT_EQ(reviewed.status, 200) << api::BodyText(reviewed).substr(0, 300);
    said["mesh_token"] = StringValue(api::BodyText(reviewed), "review_token");
  }
  const Call call = CallOf(method, pattern, said);
  api::Request req = MakeRequest(method, call.path, call.body);
  Measured m{.route = method + " " + pattern, .admitted = server.IsLargeWork(req)};
  api::Response probe;
  const bool from_memory = server.ServeFromMemory(req, probe) != api::Dispatch::kBlocking;
  if (from_memory) {
    api::Request build = req;
    api::Response built;
    server.ServeHTTP(build, built);
  }
  api::Response res;
  m.peak = PeakHeapOf([&] {
    if (!from_memory || server.ServeFromMemory(req, res) != api::Dispatch::kAnswered) {
      res = {};
      server.ServeHTTP(req, res);
    }
  });
  m.status = res.status;
  return m;
}
#endif

std::string Table(const std::vector<Measured>& rows) {
  std::ostringstream out;
  for (const Measured& m : rows) {
    out << "  " << m.route << ": ";
    if (m.status == 0) {
      out << "large work\n";
    } else {
      out << m.status << ", " << (m.peak >> 10) << " KiB" << (m.admitted ? ", large work" : "")
          << "\n";
    }
  }
  return out.str();
}

TEST(LargeWorkRoutes, EveryRouteThatTakesMoreThanTheDocumentIsAdmitted) {
#if !defined(CORVANE_HEAP_HOOKS)
  GTEST_SKIP() << "the heap is measured through the address sanitizer's allocator hooks";
#else
  const config::Config cfg = Document();
  // Its compact JSON, smaller than the indented text the store keeps.
  const uint64_t document = config::EncodeCompact(config::Normalize(cfg)).size();
  ASSERT_GT(document, uint64_t{7} << 20);
  testing::TempDir dir;
  const std::string db = StoredDatabase(dir, cfg, 2);
  std::map<std::string, std::string> said;
  DryRunAPI first(db);
  const api::Server& server = *first.server;
  auto snapshots = first.store->ListSnapshots(kCtx);
  ASSERT_TRUE(snapshots && !snapshots->empty());
  said["snapshot"] = snapshots->front().id;

  // The meter sees large work: a validation of the document takes several times its size.
  const Measured validate = [&] {
    api::Request req =
        MakeRequest("POST", "/v1/router/config/validate", config::EncodeCompact(cfg));
    Measured m{.route = "POST /v1/router/config/validate", .admitted = server.IsLargeWork(req)};
    m.peak = PeakHeapOf([&] {
      api::Response res;
      server.ServeHTTP(req, res);
      m.status = res.status;
    });
    return m;
  }();
  EXPECT_GT(validate.peak, 2 * document) << Table({validate});
  EXPECT_TRUE(validate.admitted);

  // The reads first, then the writes, which change what the routes after them find stored.
  std::vector<std::pair<std::string, std::string> > routes;
  for (const std::string& pattern : server.RoutePatterns()) {
    const size_t blank = pattern.find(' ');
    routes.emplace_back(pattern.substr(0, blank), pattern.substr(blank + 1));
  }
  std::stable_partition(routes.begin(), routes.end(),
                        [](const auto& r) { return r.first == "GET"; });
  // The accounts last: what they store changes who may call every other route.
  std::stable_partition(routes.begin(), routes.end(), [](const auto& r) {
    return !r.second.starts_with("/v1/auth/") && !r.second.starts_with("/v1/terminal/");
  });
  std::vector<Measured> rows;
  std::vector<Measured> missing;
  for (const auto& [method, pattern] : routes) {
    SCOPED_TRACE(method + " " + pattern);
    if (pattern.find("{...}") != std::string::npos) continue;  // a span: checked below
    // Large work is held by the budget, whatever it takes: only the rest is measured.
    const Call call = CallOf(method, pattern, said);
    if (server.IsLargeWork(MakeRequest(method, call.path, call.body))) {
      rows.push_back({.route = method + " " + pattern, .admitted = true});
      continue;
    }
    // Each on a daemon of its own: what an earlier route derived and kept is not there.
    DryRunAPI fresh(db);
    Measured m = Serve(fresh, method, pattern, said);
    if (m.peak > document && !m.admitted) missing.push_back(m);
    rows.push_back(std::move(m));
  }
  EXPECT_TRUE(missing.empty()) << "large work that is not admitted, with a document of "
                               << (document >> 10) << " KiB:\n"
                               << Table(missing) << "every route:\n"
                               << Table(rows);
  // The snapshot rollback, by its id in the path.
  EXPECT_TRUE(
      server.IsLargeWork(MakeRequest("POST", "/v1/router/snapshots/snap-1/rollback", "{}")));
#endif
}

// A route that reads the configuration's views is admitted, once a request of it has been
// answered from them, at what its answer costs: every such route, asked again on the same
// views, takes at its peak no more than that estimate (or than an ordinary request's
// allowance, where the estimate is less).
TEST(LargeWorkRoutes, ARouteAskedAgainOnBuiltViewsFitsItsAnswersEstimate) {
#if !defined(CORVANE_HEAP_HOOKS)
  GTEST_SKIP() << "the heap is measured through the address sanitizer's allocator hooks";
#else
  constexpr uint64_t kOrdinary = uint64_t{1} << 20;
  testing::TempDir dir;
  const std::string db = StoredDatabase(dir, Document());
  DryRunAPI dry(db);
  const api::Server& server = *dry.server;
  std::map<std::string, std::string> said;
  // Each route that writes no configuration once (one that does would replace the views).
  std::vector<std::pair<std::string, Call> > views;
  for (const std::string& pattern : server.RoutePatterns()) {
    const size_t blank = pattern.find(' ');
    const std::string method = pattern.substr(0, blank);
    const std::string path = pattern.substr(blank + 1);
    if (method != "GET" && !path.starts_with("/v1/notifications/")) continue;
    const Call call = CallOf(method, path, said);
    api::Request req = MakeRequest(method, call.path, call.body);
    api::Response res;
    if (!server.IsLargeWork(req)) continue;
    (void)server.Admit(req, res);
    server.ServeHTTP(req, res);
    if (res.status != 200) continue;
    api::Request again = MakeRequest(method, call.path, call.body);
    (void)server.Admit(again, res);
    if (again.counted_built_views) views.emplace_back(pattern, call);
  }
  std::vector<std::string> want = {"GET /v1/router/config/export", "GET /v1/alerts",
                                   "GET /v1/observability/diagnostics", "GET /v1/devices"};
  for (const std::string& route : want) {
    EXPECT_TRUE(
        std::any_of(views.begin(), views.end(), [&](const auto& v) { return v.first == route; }))
        << route << " is not admitted on built views";
  }
  std::vector<Measured> over;
  std::vector<Measured> rows;
  for (const auto& [pattern, call] : views) {
    SCOPED_TRACE(pattern);
    const std::string method = pattern.substr(0, pattern.find(' '));
    api::Request req = MakeRequest(method, call.path, call.body);
    api::Response res;
    const uint64_t estimate = server.Admit(req, res).memory;
    EXPECT_TRUE(req.counted_built_views);
    Measured m{.route = pattern, .admitted = true};
    m.peak = PeakHeapOf([&] {
      res = {};
      server.ServeHTTP(req, res);
    });
    m.status = res.status;
    EXPECT_EQ(m.status, 200);
    if (m.peak > std::max(estimate, kOrdinary)) over.push_back(m);
    rows.push_back(std::move(m));
  }
  EXPECT_TRUE(over.empty()) << "past their estimates on built views:\n"
                            << Table(over) << "every such route:\n"
                            << Table(rows);
  RecordProperty("routes", static_cast<int>(rows.size()));
#endif
}

}  // namespace
}  // namespace corvane::corvane
