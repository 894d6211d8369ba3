// Every route of the route table with the large document stored, each called with a request
// that succeeds (the few that no request here can make succeed are listed with the reason):
// a route that is not admitted as large work must stay within an ordinary request's
// allowance, 1 MiB, at its peak, and one that is admitted must stay within the estimate its
// admission holds for it, or parallel calls of it outgrow the memory budget unseen; and the
// estimate of each kind of large work must stay within twice the peak of one of its routes
// (and a few MiB), or the budget turns away work that would fit. Each kind's figures per
// MiB of the stored document are printed: they are what the estimates are measured from.
//
// Measured twice. In process, each route on a dry-run service of its own that holds the
// configuration in force and nothing derived from it yet (so a view that several routes
// share is charged to each), by the bytes it holds on the heap at its peak beyond those held
// before: unlike time or the resident set, that figure does not move with the machine's
// load. And on the daemon as it ships (glibc's allocator, CORVANE_DAEMON), every route on
// one daemon, by the growth of its peak resident set over its resident set just before;
// only there are the estimates held to it, both ways.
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

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "cmd/corvane/loopback_clients_test.h"
#include "cmd/corvane/route_walk_test.h"
#include "config/codec.h"
#include "config/normalize.h"
#include "diagnostics/diagnostics.h"
#include "integrity/integrity.h"
#include "router/api/server.h"
#include "router/api/store_changes.h"
#include "router/apply/executor.h"
#include "router/authn/totp.h"
#include "router/service/core/config_reads.h"
#include "router/service/memory/memory.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/background_context.h"
#include "testing/fake_service_readers.h"
#include "testing/large_document.h"
#include "testing/mesh_gateway_config.h"
#include "testing/sqlite_cli.h"
#include "testing/temp_dir.h"
#include "vpn/wireguard/keys.h"

namespace corvane::corvane {
namespace {

using namespace std::chrono_literals;

using ::corvane::testing::kCtx;

// What an ordinary request may take: the body limit of every route that takes no document.
constexpr uint64_t kAllowance = uint64_t{1} << 20;

// The routes that no request of this walk can make succeed, and why.
const std::map<std::string, std::string>& CannotSucceed() {
  static const std::map<std::string, std::string> reasons = {
      {"GET /v1/management/gateway/ca.pem",
       "the management gateway and its CA exist only with -management-https-listen"},
      {"POST /v1/terminal/sessions",
       "the host terminal is off unless the daemon is started with -host-terminal"},
      {"GET /v1/terminal/sessions/{id}/output", "no terminal session opens with the terminal off"},
      {"POST /v1/terminal/sessions/{id}/input", "no terminal session opens with the terminal off"},
      {"POST /v1/terminal/sessions/{id}/resize", "no terminal session opens with the terminal off"},
      {"DELETE /v1/terminal/sessions/{id}", "no terminal session opens with the terminal off"},
  };
  return reasons;
}

// The routes that the walk of the daemon as it ships leaves out, and why: in process they
// are served with stand-ins.
const std::map<std::string, std::string>& NotCalledOnTheDaemon() {
  static const std::map<std::string, std::string> reasons = {
      {"POST /v1/dns/dynamic/refresh",
       "its providers are on the internet, which the tests never reach"},
      {"POST /v1/network-integrity/run",
       "its probes ask resolvers on the internet, which the tests never reach"},
  };
  return reasons;
}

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

// Probes nothing: what the service does around the probes is what is measured.
class IdleProbes final : public integrity::Runner {
 public:
  std::expected<integrity::Result, base::Error> Run(const base::Context&,
                                                    const integrity::Request& request,
                                                    config::Config,
                                                    const integrity::NowFunc&) override {
    integrity::Result result;
    result.id = "walk";
    result.target = request.target;
    result.verdict = "clean";
    return result;
  }
};

// The large document with what every refresh refreshes: a linked mesh gateway, whose policy
// routes then do their work, an address alias read from a table file, a dynamic DNS
// provider, and the shield's managed domains written by a feed read from a file; a client of
// the WireGuard server whose key the test holds, and scoped API tokens.
config::Config Document(const testing::TempDir& dir) {
  config::Config cfg = testing::LargeDocument();
  cfg.mesh.site_gateway = testing::LinkedMeshGatewayConfig().mesh.site_gateway;
  // A peer whose client the profile route is asked for.
  auto client = wireguard::PublicKeyFromPrivate(kClientKey);
  EXPECT_TRUE(client) << client.error().Text();
  cfg.vpn.wireguard.interfaces.front().peers[1].public_key = client.value_or("");
  const std::string table = dir.File("alias-table.txt");
  std::ofstream(table) << "192.0.2.1\n198.51.100.0/24\n";
  EXPECT_EQ(::chmod(table.c_str(), 0644), 0);
  config::AddressAlias alias;
  alias.id = "table";
  alias.values = {"192.0.2.200"};
  alias.url_tables = {{.url = "", .path = table}};
  cfg.firewall.aliases.addresses.push_back(std::move(alias));
  cfg.dns.dynamic.enabled = true;
  cfg.dns.dynamic.providers = {{.id = "duck",
                                .enabled = true,
                                .name = "",
                                .provider = "duckdns",
                                .hostname = "home.duckdns.org",
                                .interface = "",
                                .username = "",
                                .password = "",
                                .token = "token",
                                .zone_id = "",
                                .interval = "15m"}};
  const std::string feed = dir.File("shield-feed.txt");
  {
    std::ofstream out(feed);
    for (std::string_view domain : cfg.dns.shield.managed_blocked_domains) out << domain << "\n";
  }
  EXPECT_EQ(::chmod(feed.c_str(), 0644), 0);
  cfg.dns.shield.feeds = {{.id = "feed", .name = "", .enabled = true, .url = "", .path = feed}};
  cfg.security.auth.api_tokens.mode = "scoped";
  return cfg;
}

// data/router.db in `dir`, the document stored in force as an apply leaves it, with two
// snapshots of it.
std::string StoredInForce(const testing::TempDir& dir, const config::Config& cfg) {
  const std::string db = dir.File("data/router.db");
  std::filesystem::create_directories(dir.File("data"));
  std::filesystem::permissions(dir.File("data"), std::filesystem::perms::owner_all);
  auto store = store::OpenSQLite(kCtx, db);
  EXPECT_TRUE(store) << store.error().Text();
  if (!store) return db;
  EXPECT_TRUE((*store)->ReplaceConfig(kCtx, cfg, "", {"test", "config.apply", "stored"}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE((*store)->CreateSnapshot(kCtx, "manual", {"test", "config.snapshot", "kept"}));
  }
  return db;
}

// The daemon's API over a dry-run service on the database `db`, authentication off until a
// user is stored, its answers kept in memory as the daemon keeps them: as just after a start,
// nothing derived from the document is held yet.
struct DryRunAPI {
  explicit DryRunAPI(const std::string& db) {
    auto opened = store::OpenSQLite(kCtx, db);
    EXPECT_TRUE(opened) << opened.error().Text();
    store = std::move(*opened);
    dry_run.emplace(apply::Executor::DryRun(logger, clock));
    updater.answer.value = {{.provider_id = "duck",
                             .status = "ok",
                             .address = "192.0.2.10",
                             .checked_at = "",
                             .updated_at = "",
                             .error = ""}};
    service::ServiceRuntime runtime;
    runtime.executor = &*dry_run;
    runtime.diagnostics_runner = &runner;
    runtime.dynamic_dns_updater = &updater;
    runtime.network_integrity_runner = &probes;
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
  IdleProbes probes;
  testing::FakeDynamicDNSUpdater updater;
  std::unique_ptr<store::SQLiteStore> store;
  std::optional<apply::Executor> dry_run;
  std::unique_ptr<service::Service> service;
  std::unique_ptr<api::StoreChanges> changes;
  std::unique_ptr<api::Server> server;
};

// The answer of a request served in process.
WalkAnswer Served(const api::Server& server, api::Request& req) {
  api::Response res;
  server.ServeHTTP(req, res);
  WalkAnswer a{.status = res.status, .body = api::BodyText(res), .cookie = ""};
  const std::string set_cookie(res.headers.Get("Set-Cookie"));
  a.cookie = set_cookie.substr(0, set_cookie.find(';'));
  return a;
}

// The read of the configuration in force as the caller of `req`, which loads the document
// and builds its answer: what the daemon holds at rest.
api::Request ConfigReadAs(const api::Request& req) {
  api::Request read = MakeRequest("GET", "/v1/router/config", "", nullptr);
  for (const char* name : {"Cookie", "X-Vantel-Write-Intent"}) {
    if (req.headers.Has(name)) read.headers.Set(name, req.headers.Get(name));
  }
  return read;
}

// Whether `req` is large work, and for such work its kind, what its admission holds for it
// and the stored document it is estimated from. Asked only of large work: the admission's
// gate resolves a session's cookie, which would renew the write-intent token that another
// server gave it.
void Admission(const DryRunAPI& api, const api::Request& req, Measured& m) {
  m.kind = api.server->LargeWorkOf(req);
  m.admitted = m.kind.has_value();
  if (!m.admitted) return;
  api::Request head = req;
  api::Response res;
  m.estimate = api.server->Admit(head, res).memory;
  m.document = api.service->memory().StoredDocumentBytes(kCtx).value_or(0);
}

#if defined(CORVANE_HEAP_HOOKS)
// Each route on a dry-run API of its own, measured on the heap.
class InProcess final : public Transport {
 public:
  explicit InProcess(std::string db) : db_(std::move(db)) {}

  void NextRoute() override { api_ = std::make_unique<DryRunAPI>(db_); }
  WalkAnswer Call(api::Request req) override { return Served(*api_->server, req); }

  // As the daemon serves it: a route answered from memory is measured answering from what
  // it keeps (its answer is built once per change of the store, one build at a time), every
  // other one through its handler.
  Measured Measure(api::Request req) override {
    const api::Server& server = *api_->server;
    // At rest the daemon holds the configuration in force, decoded and as its answer: what
    // a request before this one changed is loaded again here, not charged to this route.
    EXPECT_TRUE(api_->service->reads().GetConfig(kCtx).has_value());
    api::Request warm = ConfigReadAs(req);
    const int warmed = Served(server, warm).status;
    EXPECT_TRUE(warmed == 200 || (warmed == 401 && !req.headers.Has("Cookie"))) << warmed;
    Measured m;
    Admission(*api_, req, m);
    api::Response probe;
    const bool from_memory = server.ServeFromMemory(req, probe) != api::Dispatch::kBlocking;
    if (from_memory) {
      api::Request build = req;
      (void)Served(server, build);
    }
    api::Response res;
    m.peak = PeakHeapOf([&] {
      if (!from_memory || server.ServeFromMemory(req, res) != api::Dispatch::kAnswered) {
        res = {};
        server.ServeHTTP(req, res);
      }
    });
    m.status = res.status;
    m.answer = api::BodyText(res).substr(0, 200);
    return m;
  }

 private:
  std::string db_;
  std::unique_ptr<DryRunAPI> api_;
};
#endif

// Every route on one daemon, measured from outside; the admission's estimates are asked of
// an in-process API on the same database.
class OnDaemon final : public Transport {
 public:
  OnDaemon(const LoopbackRouter& router, const std::string& db)
      : router_(router), estimates_(std::make_unique<DryRunAPI>(db)) {}

  void NextRoute() override {}
  WalkAnswer Call(api::Request req) override {
    testing::RawResponse res = Send(req);
    const std::string set_cookie = res.Header("Set-Cookie");
    return {.status = res.status,
            .body = std::move(res.body),
            .cookie = set_cookie.substr(0, set_cookie.find(';'))};
  }
  // As in process: the configuration in force loaded and its answer built, and a route
  // answered from memory once before; then, once what the last request left behind has gone
  // (the resident set settled), the peak started afresh from it.
  Measured Measure(api::Request req) override {
    (void)Send(ConfigReadAs(req));
    api::Response probe;
    api::Request classified = req;
    if (estimates_->server->ServeFromMemory(classified, probe) != api::Dispatch::kBlocking) {
      (void)Send(req);
    }
    const pid_t pid = router_.Pid();
    size_t before = RSSBytes(pid);
    for (int stable = 0, i = 0; stable < 4 && i < 100; ++i) {
      std::this_thread::sleep_for(25ms);
      const size_t now = RSSBytes(pid);
      stable = now + 64 * 1024 >= before && now <= before + 64 * 1024 ? stable + 1 : 0;
      before = now;
    }
    Measured m;
    Admission(*estimates_, req, m);
    ResetPeak(pid);
    before = RSSBytes(pid);
    testing::RawResponse res = Send(req);
    const size_t peak = PeakRSSBytes(pid);
    m.peak = peak > before ? peak - before : 0;
    m.status = res.status;
    m.answer = res.body.substr(0, 200);
    return m;
  }

 private:
  testing::RawResponse Send(const api::Request& req) const {
    testing::RawClient client(router_.address, 2s);
    std::string head = req.method + " " + req.target + " HTTP/1.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : req.headers.Fields()) head += name + ": " + value + "\r\n";
    if (!client.Send(head + "\r\n" + req.body)) return {};
    auto res = client.Read(120s);
    return res ? std::move(*res) : testing::RawResponse{};
  }

  const LoopbackRouter& router_;
  std::unique_ptr<DryRunAPI> estimates_;
};

std::string Table(const std::vector<Measured>& rows) {
  std::ostringstream out;
  for (const Measured& m : rows) {
    out << "  " << m.route << ": " << m.status << ", " << (m.peak >> 10) << " KiB";
    if (m.admitted) out << " of " << (m.estimate >> 10) << " KiB";
    if (m.status < 200 || m.status >= 300) out << " " << m.answer.substr(0, 120);
    out << "\n";
  }
  return out.str();
}

// How far above a kind's measured peak its estimate may stand: twice, and a few MiB beside
// it, which the daemon's floor of 16 MiB holds for whatever is not counted. An estimate is
// the largest peak measured per byte of the document (of the large document and of one of
// 22.9 MiB, just after a start and after other work) with a tenth more, and holds for each
// route of its kind; the walk measures one of those cases, on views that the routes before
// built and with heap pages that they left. Further above, the budget turns away work that
// would fit.
constexpr double kOverEstimate = 2.0;
constexpr uint64_t kOverAllowance = uint64_t{4} << 20;

// The kinds whose estimate holds a part for what the walk does not give them, left out of
// the comparison with their peak: LargeWorkBytes without a body or a document.
const std::map<service::LargeWork, std::string>& PartsNotWalked() {
  static const std::map<service::LargeWork, std::string> reasons = {
      {service::LargeWork::kRuleSourceRefresh,
       "the archives of its sources, downloaded and unpacked in memory; the walk has no source"},
      {service::LargeWork::kIPReputationRefresh,
       "its feeds, downloaded whole; the walk's document has none"},
  };
  return reasons;
}

// What of a route's estimate its peak is held to.
uint64_t Walked(const Measured& m) {
  const uint64_t not_walked =
      PartsNotWalked().contains(*m.kind) ? service::LargeWorkBytes(*m.kind, 0, 0) : 0;
  return m.estimate > not_walked ? m.estimate - not_walked : 0;
}

// Of each kind of large work, the route whose peak comes nearest its estimate.
std::map<service::LargeWork, Measured> NearestPerKind(const std::vector<Measured>& rows) {
  auto distance = [](const Measured& m) {
    return static_cast<double>(Walked(m)) - kOverEstimate * static_cast<double>(m.peak);
  };
  std::map<service::LargeWork, Measured> nearest;
  for (const Measured& m : rows) {
    if (!m.kind) continue;
    auto [at, fresh] = nearest.try_emplace(*m.kind, m);
    if (!fresh && distance(m) < distance(at->second)) at->second = m;
  }
  return nearest;
}

std::string_view KindName(service::LargeWork kind) {
  using service::LargeWork;
  switch (kind) {
    case LargeWork::kValidate:
      return "validate";
    case LargeWork::kPlan:
      return "plan";
    case LargeWork::kApply:
      return "apply";
    case LargeWork::kRestore:
      return "restore";
    case LargeWork::kConfigExport:
      return "export";
    case LargeWork::kDiagnosticsBundle:
      return "diagnostics bundle";
    case LargeWork::kSnapshotList:
      return "snapshot listing";
    case LargeWork::kDocumentListing:
      return "document listing";
    case LargeWork::kShieldRefresh:
      return "shield refresh";
    case LargeWork::kIPReputationRefresh:
      return "IP reputation refresh";
    case LargeWork::kRuleSourceRefresh:
      return "rule source refresh";
    case LargeWork::kRollback:
      return "rollback";
    case LargeWork::kPendingRollback:
      return "pending rollback";
    case LargeWork::kReconcile:
      return "reconcile";
    case LargeWork::kConfigEdit:
      return "single-object change";
    case LargeWork::kConfirm:
      return "confirmation";
    case LargeWork::kSnapshotCreate:
      return "snapshot";
    case LargeWork::kSnapshotDelete:
      return "snapshot deletion";
    case LargeWork::kMeshPolicyReview:
      return "mesh policy review";
    case LargeWork::kMeshPolicyApply:
      return "mesh policy apply";
    case LargeWork::kAliasRefresh:
      return "alias refresh";
    case LargeWork::kDynamicDNSRefresh:
      return "dynamic DNS refresh";
    case LargeWork::kDocumentView:
      return "document view";
    case LargeWork::kIntegrityRun:
      return "integrity run";
  }
  return "unnamed";
}

std::string PerMiB(uint64_t bytes, uint64_t document) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.1f MiB (%.2f per MiB)",
                static_cast<double>(bytes) / (1 << 20),
                document == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(document));
  return text.data();
}

// Each kind's nearest route: its peak and estimate, per MiB of the stored document.
std::string KindTable(const std::map<service::LargeWork, Measured>& kinds) {
  std::ostringstream out;
  for (const auto& [kind, m] : kinds) {
    out << "  " << KindName(kind) << ", " << m.route << ": peak " << PerMiB(m.peak, m.document)
        << ", estimate " << PerMiB(m.estimate, m.document);
    if (PartsNotWalked().contains(kind)) out << ", of it walked " << PerMiB(Walked(m), m.document);
    out << "\n";
  }
  return out.str();
}

// Every route answered 2xx but those listed as unable to, which answer otherwise; ordinary
// work within the allowance, and, with `estimates`, large work within its estimate and what
// any request may take beside it (a worker's stack and heap arena, which no estimate
// counts), and each kind's estimate within kOverEstimate times the peak of its route
// nearest it and kOverAllowance.
void ExpectWithinTheirMemory(const std::vector<Measured>& rows, bool estimates) {
  std::vector<Measured> failed;
  std::vector<Measured> over;
  for (const Measured& m : rows) {
    const bool succeeded = m.status >= 200 && m.status < 300;
    const bool listed = CannotSucceed().contains(m.route);
    if (succeeded == listed) failed.push_back(m);
    if (m.admitted ? estimates && m.peak > m.estimate + kAllowance : m.peak > kAllowance) {
      over.push_back(m);
    }
  }
  EXPECT_TRUE(failed.empty()) << "routes that did not succeed though not listed as unable to, "
                                 "or succeeded though listed:\n"
                              << Table(failed) << "every route:\n"
                              << Table(rows);
  EXPECT_TRUE(over.empty()) << "ordinary work past " << (kAllowance >> 10)
                            << " KiB, or large work past its estimate and that:\n"
                            << Table(over) << "every route:\n"
                            << Table(rows);
  if (!estimates) return;
  const std::map<service::LargeWork, Measured> kinds = NearestPerKind(rows);
  std::map<service::LargeWork, Measured> needless;
  for (const auto& [kind, m] : kinds) {
    const double bound = kOverEstimate * static_cast<double>(m.peak) + kOverAllowance;
    if (static_cast<double>(Walked(m)) > bound) needless.emplace(kind, m);
  }
  EXPECT_TRUE(needless.empty()) << "kinds of large work whose estimate is past " << kOverEstimate
                                << " times the peak of each of their routes and "
                                << (kOverAllowance >> 10) << " KiB more:\n"
                                << KindTable(needless) << "every kind:\n"
                                << KindTable(kinds);
  std::cout << "each kind of large work, its route nearest its estimate:\n" << KindTable(kinds);
}

// The routes of the route table; the span of the snapshot rollback by a snapshot's id.
std::vector<std::string> Routes(const api::Server& server, const std::string& snapshot) {
  std::vector<std::string> routes;
  for (const std::string& pattern : server.RoutePatterns()) {
    if (pattern.find("{...}") == std::string::npos) {
      routes.push_back(pattern);
    } else {
      routes.push_back("POST /v1/router/snapshots/" + snapshot + "/rollback");
    }
  }
  return routes;
}

std::string FirstSnapshot(const std::string& db) {
  auto store = store::OpenSQLite(kCtx, db);
  EXPECT_TRUE(store) << store.error().Text();
  if (!store) return "";
  auto snapshots = (*store)->ListSnapshots(kCtx);
  EXPECT_TRUE(snapshots && !snapshots->empty());
  return snapshots && !snapshots->empty() ? snapshots->front().id : "";
}

TEST(LargeWorkRoutes, EachRouteStaysWithinItsAllowanceOrItsEstimate) {
#if !defined(CORVANE_HEAP_HOOKS)
  GTEST_SKIP() << "the heap is measured through the address sanitizer's allocator hooks";
#else
  testing::TempDir dir;
  const config::Config cfg = Document(dir);
  const std::string db = StoredInForce(dir, cfg);
  const std::vector<std::string> routes = Routes(*DryRunAPI(db).server, FirstSnapshot(db));
  // Large work is held to its estimate on the daemon as it ships (below), where the
  // estimates were measured; here the rest, and what that walk leaves out.
  InProcess in_process(db);
  DryRunAPI table(db);
  Walk walk(db, cfg, in_process, [&table](const std::string& route, const api::Request& head) {
    return !table.server->IsLargeWork(head) || NotCalledOnTheDaemon().contains(route);
  });
  const std::vector<Measured> rows = walk.Run(routes);
  // The meter sees large work: a dynamic DNS refresh handles the whole document.
  const auto refresh = std::ranges::find(rows, "POST /v1/dns/dynamic/refresh", &Measured::route);
  ASSERT_NE(refresh, rows.end());
  EXPECT_GT(refresh->peak, config::EncodeCompact(config::Normalize(cfg)).size()) << Table(rows);
  // The estimates are of the resident set of the daemon as it ships, which only the walk of
  // that daemon measures: the heap counts the whole of what is reserved, such as the JSON
  // parser's buffers for the largest document a body could be (some 14 bytes per byte
  // posted), of which glibc's allocator makes resident only the pages that are used.
  ExpectWithinTheirMemory(rows, false);
  std::cout << "every route walked, its peak on the heap:\n" << Table(rows);
#endif
}

// The same walk on the daemon as it ships.
TEST(LargeWorkRoutes, EachRouteOfTheDaemonAsItShipsStaysWithinItsAllowanceOrItsEstimate) {
  if (LinksAddressSanitizer(DaemonProgram())) GTEST_SKIP() << kNotGlibc;
  testing::TempDir dir;
  const config::Config cfg = Document(dir);
  const std::string db = StoredInForce(dir, cfg);
  // Without its background tasks, whose refreshes would run beside the routes measured.
  const std::vector<std::string> routes = Routes(*DryRunAPI(db).server, FirstSnapshot(db));
  // Sealed by another version, as after an upgrade: the listing decodes and checks each.
  const testing::SqliteRun unsealed =
      testing::RunSqlite(db, "UPDATE router_snapshots SET config_seal = ''");
  ASSERT_EQ(unsealed.status, 0) << unsealed.err;
  LoopbackRouter router(dir, {"-recovery-mode"});
  ASSERT_EQ(router.Health().first, 200) << router.daemon->Err();
  OnDaemon on_daemon(router, db);
  Walk walk(db, cfg, on_daemon, [](const std::string& route, const api::Request&) {
    return !NotCalledOnTheDaemon().contains(route);
  });
  const std::vector<Measured> rows = walk.Run(routes);
  ExpectWithinTheirMemory(rows, true);
  std::cout << "every route walked, its peak resident set above the one before:\n" << Table(rows);
}

// A route that reads the configuration's views is admitted, once a request of it has been
// answered from them, at what its answer costs: every such route, asked again on the same
// views, takes at its peak no more than that estimate (or than an ordinary request's
// allowance, where the estimate is less).
TEST(LargeWorkRoutes, ARouteAskedAgainOnBuiltViewsFitsItsAnswersEstimate) {
#if !defined(CORVANE_HEAP_HOOKS)
  GTEST_SKIP() << "the heap is measured through the address sanitizer's allocator hooks";
#else
  testing::TempDir dir;
  const config::Config cfg = Document(dir);
  const std::string db = StoredInForce(dir, cfg);
  DryRunAPI dry(db);
  const api::Server& server = *dry.server;
  // The path of a view route: its one parameter, an interface's name, filled.
  auto path_of = [](const std::string& pattern) -> std::optional<std::string> {
    const size_t open = pattern.find('{');
    if (open == std::string::npos) return pattern;
    if (pattern.substr(open) != "{name}") return std::nullopt;
    return pattern.substr(0, open) + "lo";
  };
  // Each route that writes no configuration once (one that does would replace the views).
  std::vector<std::pair<std::string, std::string> > views;
  for (const std::string& pattern : server.RoutePatterns()) {
    const size_t blank = pattern.find(' ');
    const std::string method = pattern.substr(0, blank);
    const std::optional<std::string> path = path_of(pattern.substr(blank + 1));
    if (!path || (method != "GET" && !path->starts_with("/v1/notifications/"))) continue;
    const std::string body = method == "GET" ? "" : R"({"all":true})";
    api::Request req = MakeRequest(method, *path, body, nullptr);
    api::Response res;
    if (!server.IsLargeWork(req)) continue;
    (void)server.Admit(req, res);
    server.ServeHTTP(req, res);
    if (res.status != 200) continue;
    api::Request again = MakeRequest(method, *path, body, nullptr);
    (void)server.Admit(again, res);
    if (again.counted_built_views) views.emplace_back(pattern, *path);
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
  for (const auto& [pattern, path] : views) {
    SCOPED_TRACE(pattern);
    const std::string method = pattern.substr(0, pattern.find(' '));
    api::Request req = MakeRequest(method, path, method == "GET" ? "" : R"({"all":true})", nullptr);
    api::Response res;
    const uint64_t estimate = server.Admit(req, res).memory;
    EXPECT_TRUE(req.counted_built_views);
    Measured m{.route = pattern, .admitted = true, .estimate = estimate};
    m.peak = PeakHeapOf([&] {
      res = {};
      server.ServeHTTP(req, res);
    });
    m.status = res.status;
    EXPECT_EQ(m.status, 200);
    if (m.peak > std::max(estimate, kAllowance)) over.push_back(m);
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
