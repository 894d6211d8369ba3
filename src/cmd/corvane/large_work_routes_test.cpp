// Every route of the route table with the large document stored, each called with a request
// that succeeds (the few that no request here can make succeed are listed with the reason):
// a route that is not admitted as large work must stay within an ordinary request's
// allowance, 1 MiB, at its peak, and one that is admitted must stay within the estimate its
// admission holds for it, or parallel calls of it outgrow the memory budget unseen.
//
// Measured twice. In process, each route on a dry-run service of its own that holds the
// configuration in force and nothing derived from it yet (so a view that several routes
// share is charged to each), by the bytes it holds on the heap at its peak beyond those held
// before: unlike time or the resident set, that figure does not move with the machine's
// load. And on the daemon as it ships (glibc's allocator, CORVANE_DAEMON), every route on
// one daemon, by the growth of its peak resident set over its resident set just before.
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
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "cmd/corvane/loopback_clients_test.h"
#include "diagnostics/diagnostics.h"
#include "integrity/integrity.h"
#include "router/api/server.h"
#include "router/api/store_changes.h"
#include "router/apply/executor.h"
#include "router/authn/totp.h"
#include "router/config/codec.h"
#include "router/config/normalize.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/fake_service_readers.h"
#include "testing/large_document.h"
#include "testing/mesh_gateway_config.h"
#include "testing/temp_dir.h"
#include "vpn/wireguard/keys.h"

namespace corvane::corvane {
namespace {

using namespace std::chrono_literals;

const base::Context kCtx = base::Context::Background();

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

// A well-formed WireGuard key.
constexpr std::string_view kClientKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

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

// A browser's login: its session cookie and write-intent token.
struct Login {
  std::string cookie;
  std::string intent;
};

api::Request MakeRequest(const std::string& method, const std::string& path,
                         const std::string& body, const Login* login) {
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
  if (login != nullptr) {
    req.headers.Set("Cookie", login->cookie);
    req.headers.Set("X-Vantel-Write-Intent", login->intent);
  }
  if (!body.empty()) {
    req.has_body = true;
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Content-Length", std::to_string(body.size()));
  }
  return req;
}

// The string value of the first `"key":"..."` in `body`.
std::string StringValue(const std::string& body, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  const size_t at = body.find(open);
  if (at == std::string::npos) return "";
  const size_t start = at + open.size();
  return body.substr(start, body.find('"', start) - start);
}

std::string MeshPolicy() {
  return R"({"contract_version":"site-gateway.v1","router_gateway_id":"gw-1",)"
         R"("desired_policy_version":7,)"
         R"("policy_hash_algorithm":"mesh-sha256-router-policy-resources-v1",)"
         R"("resources":[{"id":"nas","enabled":true,"network_id":"lan",)"
         R"("host":"192.168.10.20","protocol":"tcp","ports":["445"],)"
         R"("allowed_group_ids":["staff"],"mesh_source_cidrs":["100.64.0.0/10"]}]})";
}

struct Answer {
  int status = 0;
  std::string body;
  std::string cookie;  // the session cookie that an answer sets, "name=value"
};

struct Measured {
  std::string route = {};
  int status = 0;
  uint64_t peak = 0;
  bool admitted = false;
  uint64_t estimate = 0;    // what its admission holds, for large work
  std::string answer = {};  // the start of the answer's body
};

// How a walk reaches the daemon: the calls that prepare a route, unmeasured, and the
// measured call of the route itself.
class Transport {
 public:
  virtual ~Transport() = default;
  // Before each route.
  virtual void NextRoute() = 0;
  virtual Answer Call(api::Request req) = 0;
  virtual Measured Measure(api::Request req) = 0;
};

// The answer of a request served in process.
Answer Served(const api::Server& server, api::Request& req) {
  api::Response res;
  server.ServeHTTP(req, res);
  Answer a{.status = res.status, .body = api::BodyText(res), .cookie = ""};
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

// Whether `req` is large work, and what its admission holds for it. Asked only of large
// work: the admission's gate resolves a session's cookie, which would renew the write-intent
// token that another server gave it.
std::pair<bool, uint64_t> AdmissionOf(const api::Server& server, const api::Request& req) {
  if (!server.IsLargeWork(req)) return {false, 0};
  api::Request head = req;
  api::Response res;
  return {true, server.Admit(head, res).memory};
}

#if defined(CORVANE_HEAP_HOOKS)
// Each route on a dry-run API of its own, measured on the heap.
class InProcess final : public Transport {
 public:
  explicit InProcess(std::string db) : db_(std::move(db)) {}

  void NextRoute() override { api_ = std::make_unique<DryRunAPI>(db_); }
  Answer Call(api::Request req) override { return Served(*api_->server, req); }

  // As the daemon serves it: a route answered from memory is measured answering from what
  // it keeps (its answer is built once per change of the store, one build at a time), every
  // other one through its handler.
  Measured Measure(api::Request req) override {
    const api::Server& server = *api_->server;
    // At rest the daemon holds the configuration in force, decoded and as its answer: what
    // a request before this one changed is loaded again here, not charged to this route.
    EXPECT_TRUE(api_->service->GetConfig(kCtx).has_value());
    api::Request warm = ConfigReadAs(req);
    const int warmed = Served(server, warm).status;
    EXPECT_TRUE(warmed == 200 || (warmed == 401 && !req.headers.Has("Cookie"))) << warmed;
    Measured m;
    std::tie(m.admitted, m.estimate) = AdmissionOf(server, req);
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
  Answer Call(api::Request req) override {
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
    std::tie(m.admitted, m.estimate) = AdmissionOf(*estimates_->server, req);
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

// The walk: each route called once, the reads first, then the writes, which change what the
// routes after them find stored, and the accounts last, since a stored user turns
// authentication on; what a route needs first (a plan's token, a pending apply, a review, a
// snapshot, a login) is made just before it, unmeasured.
class Walk {
 public:
  // Walks the routes that `take` takes, given the route and its request line.
  using Take = std::function<bool(const std::string& route, const api::Request& head)>;
  Walk(const std::string& db, const config::Config& doc, Transport& transport, Take take)
      : db_(db), transport_(transport), take_(std::move(take)) {
    config::Config edited = doc;
    edited.system.hostname = "walked-router";
    edited_ = config::EncodeCompact(edited);
    pending_ = std::move(edited);
  }

  std::vector<Measured> Run(const std::vector<std::string>& patterns) {
    std::vector<std::pair<std::string, std::string>> routes;
    for (const std::string& pattern : patterns) {
      const size_t blank = pattern.find(' ');
      routes.emplace_back(pattern.substr(0, blank), pattern.substr(blank + 1));
    }
    std::stable_partition(routes.begin(), routes.end(),
                          [](const auto& r) { return r.first == "GET"; });
    std::stable_partition(routes.begin(), routes.end(), [](const auto& r) {
      return !r.second.starts_with("/v1/auth/") && !r.second.starts_with("/v1/terminal/");
    });
    // The account's own password and its logout last of all, which end its sessions.
    std::stable_partition(routes.begin(), routes.end(),
                          [](const auto& r) { return r.second != "/v1/auth/logout"; });
    std::stable_partition(routes.begin(), routes.end(), [](const auto& r) {
      return r.second != "/v1/auth/password" && r.second != "/v1/auth/logout";
    });
    std::vector<Measured> rows;
    for (const auto& [method, pattern] : routes) {
      SCOPED_TRACE(method + " " + pattern);
      const std::string route = method + " " + pattern;
      if (!take_(route, MakeRequest(method, Filled(pattern), "", nullptr))) continue;
      transport_.NextRoute();
      api::Request req = Prepare(method, pattern);
      Measured m = transport_.Measure(std::move(req));
      m.route = route;
      Learn(method, pattern, m);
      rows.push_back(std::move(m));
    }
    return rows;
  }

 private:
  // The path with its parameters filled, and the body that makes the route do its work.
  api::Request Prepare(const std::string& method, const std::string& pattern) {
    const std::string key = method + " " + pattern;
    // A server knows the write-intent token of a session only once it has resolved it: the
    // walker's session asks the one that serves the route for its token first.
    const bool account = pattern.starts_with("/v1/auth/") || pattern.starts_with("/v1/terminal/");
    if (account) Resume();
    if (key == "POST /v1/router/config/apply") {
      Answer plan = Call("POST", "/v1/router/config/plan", edited_);
      EXPECT_EQ(plan.status, 200) << plan.body.substr(0, 300);
      said_["review"] = StringValue(plan.body, "review_token");
    } else if (key == "POST /v1/router/config/confirm" ||
               key == "POST /v1/router/config/pending/rollback") {
      BeginPending();
    } else if (key == "DELETE /v1/router/snapshots/{id}") {
      said_["snapshot"] = StringValue(Call("POST", "/v1/router/snapshots", "{}").body, "id");
    } else if (key == "DELETE /v1/devices/identities/{id}") {
      (void)Call("POST", "/v1/devices/identities", Body("POST /v1/devices/identities"));
    } else if (key == "POST /v1/mesh/gateway/policy/apply") {
      Answer review = Call("POST", "/v1/mesh/gateway/policy/review",
                           Body("POST /v1/mesh/gateway/policy/review"));
      EXPECT_EQ(review.status, 200) << review.body.substr(0, 300);
      said_["mesh_token"] = StringValue(review.body, "review_token");
    } else if (key == "POST /v1/auth/mfa/totp/confirm") {
      Answer enroll = Call("POST", "/v1/auth/mfa/totp/enroll", "{}");
      EXPECT_EQ(enroll.status, 201) << enroll.body;
      said_["totp_secret"] = StringValue(enroll.body, "secret");
      said_["totp_code"] = TOTPCode(0);
    } else if (key == "DELETE /v1/auth/mfa/totp") {
      said_["totp_code"] = TOTPCode(1);  // each code is good once
    } else if (key == "DELETE /v1/auth/sessions/{id}") {
      said_["old_session"] = OldSession();
    }
    const bool as_user = login_.has_value() && key != "POST /v1/auth/login";
    return MakeRequest(method, Path(key, pattern), Body(key), as_user ? &*login_ : nullptr);
  }

  // What a measured answer tells the routes after it.
  void Learn(const std::string& method, const std::string& pattern, const Measured& m) {
    const std::string key = method + " " + pattern;
    if (key == "POST /v1/auth/tokens") said_["token"] = StringValue(m.answer, "id");
    if (key == "POST /v1/auth/password" && m.status == 200) {
      password_ = "walk-the-routes-3";
      login_.reset();  // its sessions end
    }
  }

  // The pattern with "walk" for each parameter.
  static std::string Filled(const std::string& pattern) {
    std::string path;
    for (size_t i = 0; i < pattern.size();) {
      if (pattern[i] != '{') {
        path += pattern[i++];
        continue;
      }
      path += "walk";
      i = pattern.find('}', i) + 1;
    }
    return path;
  }

  std::string Path(const std::string& key, const std::string& pattern) {
    const std::map<std::string, std::string> params = {
        {"DELETE /v1/devices/identities/{id}", "device-tv"},
        {"DELETE /v1/router/snapshots/{id}", said_["snapshot"]},
        {"GET /v1/interfaces/{name}", "lo"},
        {"PATCH /v1/auth/users/{username}", "other"},
        {"POST /v1/auth/users/{username}/password", "other"},
        {"DELETE /v1/auth/users/{username}/mfa/totp", "other"},
        {"DELETE /v1/auth/users/{username}", "other"},
        {"DELETE /v1/auth/sessions/{id}", said_["old_session"]},
        {"PATCH /v1/auth/tokens/{id}", said_["token"]},
        {"POST /v1/auth/tokens/{id}/rotate", said_["token"]},
        {"DELETE /v1/auth/tokens/{id}", said_["token"]},
    };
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
    return path;
  }

  std::string Body(const std::string& key) {
    const std::string password = R"("password":"a-long-pass-phrase-1")";
    const std::map<std::string, std::string> bodies = {
        {"POST /v1/router/config/validate", edited_},
        {"POST /v1/router/config/plan", edited_},
        {"POST /v1/router/config/apply", R"({"config":)" + edited_ +
                                             R"(,"reason":"walk","review_token":")" +
                                             said_["review"] + "\"}"},
        {"POST /v1/router/config/restore", R"({"config":)" + edited_ + R"(,"apply":false})"},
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
        {"POST /v1/mesh/gateway/policy/apply", R"({"policy":)" + MeshPolicy() +
                                                   R"(,"reason":"walk","review_token":")" +
                                                   said_["mesh_token"] + "\"}"},
        {"POST /v1/vpn/wireguard/client-config",
         base::Sprintf(R"({"interface_id":"wg0","peer_id":"peer1","private_key":%q,)"
                       R"("endpoint":"vpn.example.net:51820","allowed_ips":["0.0.0.0/0"]})",
                       kClientKey)},
        {"POST /v1/diagnostics/run", R"({"tool":"ping","target":"127.0.0.1","count":1})"},
        {"POST /v1/network-integrity/run", R"({"target":"127.0.0.1"})"},
        {"POST /v1/notifications/read", R"({"all":true})"},
        {"POST /v1/notifications/clear", R"({"all":true})"},
        {"POST /v1/auth/users", R"({"username":"third","role":"viewer",)" + password + "}"},
        {"POST /v1/auth/login", base::Sprintf(R"({"username":"walker","password":%q})", password_)},
        {"PATCH /v1/auth/users/{username}", R"({"display_name":"Other"})"},
        {"POST /v1/auth/users/{username}/password", R"({"password":"a-new-pass-phrase-2"})"},
        {"POST /v1/auth/password",
         base::Sprintf(R"({"current_password":%q,"new_password":"walk-the-routes-3"})", password_)},
        {"POST /v1/auth/tokens", R"({"name":"walk","role":"viewer","ttl":"24h"})"},
        {"PATCH /v1/auth/tokens/{id}", R"({"name":"walked"})"},
        {"POST /v1/auth/mfa/totp/confirm", R"({"code":")" + said_["totp_code"] + "\"}"},
        {"DELETE /v1/auth/mfa/totp", R"({"code":")" + said_["totp_code"] + "\"}"},

    };
    auto body = bodies.find(key);
    if (body != bodies.end()) return body->second;
    return key.starts_with("GET ") || key.starts_with("DELETE ") ? "" : "{}";
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body) {
    return transport_.Call(MakeRequest(method, path, body, login_ ? &*login_ : nullptr));
  }

  // The edited document awaiting confirmation, as a live apply leaves it.
  void BeginPending() {
    auto store = store::OpenSQLite(kCtx, db_);
    ASSERT_TRUE(store) << store.error().Text();
    auto record = (*store)->LoadConfigRecord(kCtx);
    ASSERT_TRUE(record && *record);
    auto begun = (*store)->BeginPendingConfig(kCtx, pending_, (*record)->updated_at,
                                              base::Time::Now().Add(std::chrono::minutes(10)),
                                              "pre-apply", {"test", "config.apply", "pending"});
    ASSERT_TRUE(begun && begun->written);
  }

  // The walker, an administrator, stored while authentication is off and logged in; a
  // second user for it to change and delete.
  void LogIn() {
    if (!said_.contains("users")) {
      said_["users"] = "stored";
      Answer walker =
          Call("POST", "/v1/auth/users",
               R"({"username":"walker","role":"admin","password":"walk-the-routes-1"})");
      EXPECT_EQ(walker.status, 201) << walker.body;
      LogIn();
      Answer other = Call("POST", "/v1/auth/users",
                          R"({"username":"other","role":"viewer","password":"pass-phrase-two"})");
      EXPECT_EQ(other.status, 201) << other.body;
      return;
    }
    login_.reset();
    Answer a = Call("POST", "/v1/auth/login",
                    base::Sprintf(R"({"username":"walker","password":%q})", password_));
    ASSERT_EQ(a.status, 200) << a.body;
    login_ = Login{a.cookie, StringValue(a.body, "write_intent_token")};
  }

  // The walker's session on the server of the next route, logged in first when it has none.
  void Resume() {
    if (!login_) return LogIn();
    Answer session = Call("GET", "/v1/auth/session", "");
    const std::string intent = StringValue(session.body, "write_intent_token");
    if (session.status != 200 || intent.empty()) return LogIn();
    login_->intent = intent;
  }

  // A session of the walker's other than the one of this login.
  std::string OldSession() {
    const std::string listed = Call("GET", "/v1/auth/sessions", "").body;
    for (size_t at = listed.find(R"("id":")"); at != std::string::npos;
         at = listed.find(R"("id":")", at + 1)) {
      const size_t end = listed.find('}', at);
      const std::string session = listed.substr(at, end - at);
      if (session.find(R"("current":true)") == std::string::npos) {
        return StringValue(session, "id");
      }
    }
    return "walk";
  }

  // The code of the walker's TOTP secret `steps` after the current one.
  std::string TOTPCode(int steps) {
    auto code =
        authn::TOTPCode(said_["totp_secret"], authn::TOTPCounter(base::Time::Now()) + steps);
    EXPECT_TRUE(code) << code.error().Text();
    return code.value_or("");
  }

  std::string db_;
  Transport& transport_;
  Take take_;
  std::string edited_;
  config::Config pending_;
  std::map<std::string, std::string> said_;
  std::optional<Login> login_;
  std::string password_ = "walk-the-routes-1";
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

// Every route answered 2xx but those listed as unable to, which answer otherwise; ordinary
// work within the allowance, and, with `estimates`, large work within its estimate.
void ExpectWithinTheirMemory(const std::vector<Measured>& rows, bool estimates) {
  std::vector<Measured> failed;
  std::vector<Measured> over;
  for (const Measured& m : rows) {
    const bool succeeded = m.status >= 200 && m.status < 300;
    const bool listed = CannotSucceed().contains(m.route);
    if (succeeded == listed) failed.push_back(m);
    if (m.admitted ? estimates && m.peak > m.estimate : m.peak > kAllowance) over.push_back(m);
  }
  EXPECT_TRUE(failed.empty()) << "routes that did not succeed though not listed as unable to, "
                                 "or succeeded though listed:\n"
                              << Table(failed) << "every route:\n"
                              << Table(rows);
  EXPECT_TRUE(over.empty()) << "ordinary work past " << (kAllowance >> 10)
                            << " KiB, or large work past its estimate:\n"
                            << Table(over) << "every route:\n"
                            << Table(rows);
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
  LoopbackRouter router(dir, {"-recovery-mode"});
  ASSERT_EQ(router.Health().first, 200) << router.daemon->Err();
  const std::vector<std::string> routes = Routes(*DryRunAPI(db).server, FirstSnapshot(db));
  OnDaemon on_daemon(router, db);
  Walk walk(db, cfg, on_daemon, [](const std::string& route, const api::Request&) {
    return !NotCalledOnTheDaemon().contains(route);
  });
  const std::vector<Measured> rows = walk.Run(routes);
  ExpectWithinTheirMemory(rows, true);
  std::cout << "every route walked, its peak resident set above the one before:\n" << Table(rows);
}

}  // namespace
}  // namespace corvane::corvane
