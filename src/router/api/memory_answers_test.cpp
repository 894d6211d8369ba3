// The routes that answer from memory, served as the daemon serves them: the HTTP server with
// the API's inline handler, over a service on a database file whose changes are watched.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "config/default.h"
#include "diagnostics/diagnostics.h"
#include "host/memory/budget.h"
#include "router/api/decode.h"
#include "router/api/http_server.h"
#include "router/api/route_fixture_test.h"
#include "router/api/server.h"
#include "router/api/store_changes.h"
#include "router/service/service.h"
#include "router/store/records.h"
#include "router/store/sqlite_store.h"
#include "testing/background_context.h"
#include "testing/delegating_store.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;

using corvane::testing::kCtx;

// A diagnostics runner whose runs wait until released.
class HeldRunner final : public diagnostics::CommandRunner {
 public:
  Outcome Run(const base::Context&, std::string_view, const std::vector<std::string>&) override {
    ++started_;
    released_.wait();
    return {};
  }
  [[nodiscard]] int Started() const { return started_.load(); }
  void Release() {
    if (!released_flag_.exchange(true)) release_.set_value();
  }

 private:
  std::atomic<int> started_{0};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> released_flag_{false};
};

// Counts the reads behind health, the configuration read and the user check.
class CountingStore final : public testing::DelegatingStore {
 public:
  using DelegatingStore::DelegatingStore;
  store::Result<store::WriteMark> CurrentConfigWriteMark(const base::Context& ctx) override {
    ++reads;
    return DelegatingStore::CurrentConfigWriteMark(ctx);
  }
  store::Result<store::WriteMark> CurrentWriteMark(const base::Context& ctx) override {
    ++reads;
    return DelegatingStore::CurrentWriteMark(ctx);
  }
  store::Result<std::optional<store::ConfigRecord>> LoadConfigRecord(
      const base::Context& ctx) override {
    ++reads;
    return DelegatingStore::LoadConfigRecord(ctx);
  }
  store::Result<std::vector<store::UserRecord>> ListUsers(const base::Context& ctx) override {
    ++reads;
    return DelegatingStore::ListUsers(ctx);
  }
  std::atomic<int> reads{0};
};

// The daemon's serving road on a free loopback port, authentication off; with a budget,
// large work waits for it, for at most `read_timeout`.
struct Stack {
  explicit Stack(int max_workers = 0, memory::Budget* budget = nullptr,
                 std::chrono::nanoseconds read_timeout = 30s) {
    auto opened = store::OpenSQLite(kCtx, db);
    EXPECT_TRUE(opened) << opened.error().Text();
    store = std::move(*opened);
    EXPECT_TRUE(store->InitializeConfig(kCtx, config::Default(), {"test", "config.init", ""}));
    counting = std::make_unique<CountingStore>(*store);
    service::ServiceRuntime runtime;
    runtime.diagnostics_runner = &runner;
    svc = service::NewWithRuntime(*counting, std::move(runtime));
    auto watched = StoreChanges::WatchDatabase(db);
    EXPECT_TRUE(watched) << watched.error().Text();
    changes = std::move(*watched);
    server = std::make_unique<Server>(svc.get(), logger, "", "", "", nullptr, changes.get());
    HttpServerSettings settings;
    settings.address = "127.0.0.1:0";
    settings.max_workers = max_workers;
    settings.body_limit = RequestBodyLimit;
    settings.admit = [this](Request& req, Response& res) { return server->Admit(req, res); };
    settings.large_work = [this](const Request& req) { return server->IsLargeWork(req); };
    settings.memory = budget;
    settings.busy = WriteMemoryBusy;
    settings.read_timeout = read_timeout;
    settings.inline_handler = [this](Request& req, Response& res) {
      return server->ServeFromMemory(req, res);
    };
    http = std::make_unique<HttpServer>(
        settings, [this](Request& req, Response& res) { server->ServeHTTP(req, res); });
    EXPECT_TRUE(http->Listen());
    serving = std::thread([this] { (void)http->Serve(); });
  }
  ~Stack() {
    runner.Release();
    http->Close();
    serving.join();
  }

  [[nodiscard]] std::optional<testing::RawResponse> Call(std::string_view method,
                                                         std::string_view path,
                                                         std::string_view body = "") const {
    testing::RawClient client(http->LocalAddress());
    std::string request = std::string(method) + " " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    client.Send(request + "\r\n" + std::string(body));
    return client.Read(30s, method == "HEAD");
  }
  // Waits until the watch has seen a write made after `before` was taken.
  bool NoticedSince(uint64_t before) const {
    for (int i = 0; i < 1000; ++i) {
      if (auto mark = changes->Mark(); mark && mark->generation != before) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  [[nodiscard]] uint64_t Generation() const { return changes->Mark()->generation; }

  testing::TempDir dir;
  std::string db = dir.File("data/router.db");
  DropSink sink;
  base::SystemClock clock;
  base::Logger logger{sink, clock};
  HeldRunner runner;
  std::unique_ptr<store::SQLiteStore> store;
  std::unique_ptr<CountingStore> counting;
  std::unique_ptr<service::Service> svc;
  std::unique_ptr<StoreChanges> changes;
  std::unique_ptr<Server> server;
  std::unique_ptr<HttpServer> http;
  std::thread serving;
};

// The answer's head without its Date, which follows the clock, and for health without its
// length too, as its "now" has as many fraction digits as it needs.
std::string HeadWithoutDate(const std::string& head, bool length = true) {
  std::string out;
  for (std::string_view line : base::Split(head, '\n')) {
    if (line.starts_with("Date:") || (!length && line.starts_with("Content-Length:"))) continue;
    out.append(line).append("\n");
  }
  return out;
}

// A health answer without its "now", which follows the clock.
std::string HealthWithoutNow(std::string body) {
  const size_t at = body.find(R"("now":")");
  if (at != std::string::npos) body.erase(at, body.find('"', at + 7) + 1 - at);
  return body;
}

TEST(ServingLanes, HealthKeepsAnsweringWhileEveryBlockingWorkerIsHeld) {
  Stack s(4);  // three workers on the blocking lane, one on the quick lane
  ASSERT_EQ(s.Call("GET", "/v1/router/health")->status, 200);

  // Five diagnostics runs: three hold every blocking worker, two wait for one.
  const std::string run = R"({"tool":"ping","target":"127.0.0.1","count":1})";
  std::vector<std::future<int>> runs;
  for (int i = 0; i < 5; ++i) {
    runs.push_back(std::async(std::launch::async, [&s, &run] {
      auto res = s.Call("POST", "/v1/diagnostics/run", run);
      return res ? res->status : 0;
    }));
  }
  for (int i = 0; i < 3000 && s.runner.Started() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.runner.Started(), 3);

  constexpr int kConnections = 64;
  constexpr int kPolls = 25;
  std::vector<int> answered(kConnections, 0);
  std::vector<std::thread> pollers;
  for (int c = 0; c < kConnections; ++c) {
    pollers.emplace_back([&s, &answered, c] {
      testing::RawClient client(s.http->LocalAddress());
      for (int i = 0; i < kPolls; ++i) {
        if (!client.Send("GET /v1/router/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return;
        auto res = client.Read(30s);
        if (!res || res->status != 200) return;
        ++answered[c];
      }
    });
  }
  for (std::thread& t : pollers) t.join();
  for (int c = 0; c < kConnections; ++c) EXPECT_EQ(answered[c], kPolls) << "connection " << c;

  // The runs beyond the blocking lane's workers still wait their turn, as they always did.
  EXPECT_EQ(s.runner.Started(), 3);
  s.runner.Release();
  for (auto& r : runs) EXPECT_EQ(r.get(), 200);
  EXPECT_EQ(s.runner.Started(), 5);
}

TEST(MemoryAnswers, AreTheStoresAnswersByteForByteWithoutReadingIt) {
  Stack s;
  const char* kept[] = {
      "/v1/router/config",          "/v1/router/config/pending",
      "/v1/router/version",         "/v1/management/gateway",
      "/v1/routing/static-routes",  "/v1/routing/policy-routes",
      "/v1/routing/probe-profiles", "/v1/routing/failover",
      "/v1/routing/load-balance",   "/v1/dns/hosts",
  };
  std::vector<testing::RawResponse> first;
  for (const char* path : kept) first.push_back(*s.Call("GET", path));
  const testing::RawResponse health = *s.Call("GET", "/v1/router/health");
  const int reads = s.counting->reads.load();
  for (int round = 0; round < 5; ++round) {
    for (size_t i = 0; i < std::size(kept); ++i) {
      SCOPED_TRACE(kept[i]);
      auto again = s.Call("GET", kept[i]);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 200);
      EXPECT_EQ(HeadWithoutDate(again->head), HeadWithoutDate(first[i].head));
      EXPECT_EQ(again->body, first[i].body);
      auto head = s.Call("HEAD", kept[i]);
      ASSERT_TRUE(head);
      EXPECT_EQ(HeadWithoutDate(head->head), HeadWithoutDate(first[i].head));
    }
  }
  EXPECT_EQ(s.counting->reads.load(), reads) << "answers from memory read the store";

  // Health's record is read again once a second at most; its "now" is always the moment's.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    auto again = s.Call("GET", "/v1/router/health");
    ASSERT_TRUE(again);
    EXPECT_EQ(HeadWithoutDate(again->head, false), HeadWithoutDate(health.head, false));
    EXPECT_EQ(HealthWithoutNow(again->body), HealthWithoutNow(health.body));
    EXPECT_NE(again->body, health.body);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_LE(s.counting->reads.load() - reads, 2 * (seconds + 1));

  // Room made for large work: the kept answers go, and the next requests build the same
  // answers again from the store, to be kept once more.
  s.server->DropKeptAnswers();
  const int dropped = s.counting->reads.load();
  for (size_t i = 0; i < std::size(kept); ++i) {
    SCOPED_TRACE(kept[i]);
    auto again = s.Call("GET", kept[i]);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, first[i].body);
  }
  const int rebuilt = s.counting->reads.load();
  EXPECT_GT(rebuilt, dropped) << "the dropped answers were still served from memory";
  for (const char* path : kept) ASSERT_TRUE(s.Call("GET", path));
  EXPECT_EQ(s.counting->reads.load(), rebuilt) << "the rebuilt answers are kept";
}

TEST(MemoryAnswers, FollowEveryWriteOfTheStore) {
  Stack s;
  // A change answered by the API is seen by the next request at once.
  EXPECT_EQ(s.Call("GET", "/v1/routing/static-routes")->body, "{\"routes\":[]}\n");
  auto added = s.Call("POST", "/v1/routing/static-routes",
                      R"({"destination":"10.99.0.0/16","gateway":"192.168.10.254",)"
                      R"("interface":"eth1"})");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 200) << added->body;
  EXPECT_NE(s.Call("GET", "/v1/routing/static-routes")->body.find("10.99.0.0/16"),
            std::string::npos);

  // Another connection's writes, as the control tool's are, once the watch has seen them.
  auto opened = store::OpenSQLite(kCtx, s.db);
  ASSERT_TRUE(opened) << opened.error().Text();
  std::unique_ptr<store::SQLiteStore> other = std::move(*opened);
  ASSERT_EQ(s.Call("GET", "/v1/router/config")->body.find("other-writer"), std::string::npos);
  config::Config changed = config::Default();
  changed.system.hostname = "other-writer";
  uint64_t before = s.Generation();
  ASSERT_TRUE(other->ReplaceConfig(kCtx, changed, "", {"test", "test.config", ""}));
  ASSERT_TRUE(s.NoticedSince(before));
  EXPECT_NE(s.Call("GET", "/v1/router/config")->body.find("other-writer"), std::string::npos);

  // A local user stored by another process turns authentication on.
  ASSERT_EQ(s.Call("GET", "/v1/router/health")->status, 200);
  store::UserRecord user;
  user.username = "alice";
  user.role = "administrator";
  user.enabled = true;
  user.password_hash = "pbkdf2-sha256$100000$cXFxcXFxcXFxcXFxcXFxcQ$AAAA";
  user.created_at = user.updated_at = base::Time::Now();
  before = s.Generation();
  ASSERT_TRUE(other->CreateUser(kCtx, user, {"test", "test.user", ""}));
  ASSERT_TRUE(s.NoticedSince(before));
  EXPECT_EQ(s.Call("GET", "/v1/router/health")->status, 401);
  EXPECT_EQ(s.Call("GET", "/v1/router/config")->status, 401);
}

// A whole configuration whose estimate can never fit is refused before its body is sent,
// with the answer of a body past the route's limit; one that waits past its time is
// turned away; health is answered throughout.
TEST(LargeWork, NeverFitsIsTodaysOverLimitAnswerAndWaitingEndsInBusy) {
  memory::Budget budget(memory::BudgetSettings{
      .limit = uint64_t{64} << 20, .floor = 0, .resident = {}, .make_room = {}});
  Stack s(0, &budget, 600ms);
  auto refuse = [&s](size_t length) {
    testing::RawClient client(s.http->LocalAddress());
    client.Send(
        "POST /v1/router/config/validate HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Length: " +
        std::to_string(length) + "\r\n\r\n");
    return client.Read(2s);
  };
  auto never_fits = refuse(size_t{32} << 20);
  auto over_limit = refuse(kMaxConfigJSONBodyBytes + 1);
  ASSERT_TRUE(never_fits && over_limit);
  EXPECT_EQ(never_fits->status, 400);
  EXPECT_EQ(never_fits->body, "{\"error\":\"invalid json: http: request body too large\"}\n");
  EXPECT_EQ(never_fits->body, over_limit->body);
  EXPECT_EQ(HeadWithoutDate(never_fits->head), HeadWithoutDate(over_limit->head));

  auto held = budget.Queue(budget.Capacity(), nullptr);
  ASSERT_TRUE(held->Granted());
  auto waiting = std::async(std::launch::async, [&s] {
    return s.Call("POST", "/v1/router/config/validate", R"({"version":"router-config/v0.1"})");
  });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  auto health = s.Call("GET", "/v1/router/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto busy = waiting.get();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->Header("Retry-After"), "10");
  EXPECT_EQ(busy->Header("Content-Type"), "application/json");
  EXPECT_EQ(busy->Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(busy->body,
            "{\"error\":\"not enough free memory for this request; try again later\"}\n");

  held.reset();
  auto validated =
      s.Call("POST", "/v1/router/config/validate", R"({"version":"router-config/v0.1"})");
  ASSERT_TRUE(validated);
  EXPECT_EQ(validated->status, 200) << validated->body;
  // Its hold goes once its worker has given back what the work took.
  for (int i = 0; i < 200 && budget.Held() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(budget.Held(), 0u);
}

// Large work that the budget refuses, with nothing held that would free memory for it, is
// answered at once, with what it needs and what the daemon may use; Retry-After only where
// trying again can help.
TEST(LargeWork, ARefusalIsAnsweredAtOnceWithItsFigures) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  std::atomic<uint64_t> resident{64 * kMiB};  // all the daemon may use, at rest
  memory::Budget budget(memory::BudgetSettings{.limit = 64 * kMiB,
                                               .floor = 0,
                                               .resident = [&] { return resident.load(); },
                                               .make_room = {}});
  Stack s(0, &budget, 10s);
  const auto start = std::chrono::steady_clock::now();
  auto refused =
      s.Call("POST", "/v1/router/config/validate", R"({"version":"router-config/v0.1"})");
  ASSERT_TRUE(refused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "it waited for its time to end";
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("Retry-After"), "10");
  EXPECT_EQ(refused->body,
            "{\"error\":\"not enough free memory for this request: it needs 1 MiB, and 0 MiB of "
            "the 64 MiB the daemon may use are free; try again later\"}\n");

  struct Case {
    const char* name;
    std::optional<memory::Refusal> refusal;
    const char* retry_after;
    const char* error;
  };
  const Case cases[] = {
      {"waited too long", std::nullopt, "10",
       "not enough free memory for this request; try again later"},
      {"does not fit now",
       memory::Refusal{.need = 195 * kMiB, .free = 180 * kMiB - 1, .limit = 256 * kMiB}, "10",
       "not enough free memory for this request: it needs 195 MiB, and 179 MiB of the 256 MiB "
       "the daemon may use are free; try again later"},
      {"never fits",
       memory::Refusal{.never_fits = true, .need = 300 * kMiB + 1, .free = 0, .limit = 256 * kMiB},
       "",
       "not enough memory for this request: it needs 301 MiB, more than the daemon can give of "
       "the 256 MiB it may use"},
      {"does not fit now, in a cgroup",
       memory::Refusal{.need = 195 * kMiB,
                       .free = 180 * kMiB,
                       .limit = 256 * kMiB,
                       .limit_name = "the limit of its memory cgroup, /sys/fs/cgroup/memory.max"},
       "10",
       "not enough free memory for this request: it needs 195 MiB, and 180 MiB of the 256 MiB "
       "the daemon may use (the limit of its memory cgroup, /sys/fs/cgroup/memory.max) are free; "
       "try again later"},
      {"never fits, on the machine",
       memory::Refusal{.never_fits = true,
                       .need = 300 * kMiB,
                       .free = 0,
                       .limit = 256 * kMiB,
                       .limit_name = "the machine's memory, /proc/meminfo"},
       "",
       "not enough memory for this request: it needs 300 MiB, more than the daemon can give of "
       "the 256 MiB it may use (the machine's memory, /proc/meminfo)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response res;
    WriteMemoryBusy(c.refusal ? &*c.refusal : nullptr, res);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.headers.Get("Retry-After"), c.retry_after);
    EXPECT_EQ(res.headers.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.body, std::string("{\"error\":\"") + c.error + "\"}\n");
  }
}

// The operator's rollback puts the host right: it is not refused for what the daemon holds
// at rest, and runs (here finding nothing pending); only work that could never fit is
// turned away, without Retry-After.
TEST(LargeWork, TheOperatorsRollbackRunsUnlessItCouldNeverFit) {
  struct Case {
    const char* name;
    uint64_t limit;
    int status;
    const char* retry_after;
  };
  const Case cases[] = {
      {"fits at the floor", uint64_t{64} << 20, 404, ""},
      {"never fits", 1024, 503, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint64_t> resident{c.limit};  // all the daemon may use, at rest
    memory::Budget budget(memory::BudgetSettings{.limit = c.limit,
                                                 .floor = 0,
                                                 .resident = [&] { return resident.load(); },
                                                 .make_room = {}});
    Stack s(0, &budget, 10s);
    auto rolled = s.Call("POST", "/v1/router/config/pending/rollback");
    ASSERT_TRUE(rolled);
    EXPECT_EQ(rolled->status, c.status) << rolled->body;
    EXPECT_EQ(rolled->Header("Retry-After"), c.retry_after);
    if (c.status == 503) {
      EXPECT_NE(rolled->body.find("more than the daemon can give"), std::string::npos)
          << rolled->body;
    }
    // Its hold goes once its worker has given back what the work took.
    for (int i = 0; i < 200 && budget.Held() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(budget.Held(), 0u);
  }
}

// What a rollback handles is the snapshot it puts in force: one to a snapshot many times
// the stored document waits for the memory that snapshot takes, where one to a small
// snapshot fits; both run once the memory is there.
TEST(LargeWork, ARollbackWaitsForTheMemoryOfItsSnapshot) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  memory::Budget budget(
      memory::BudgetSettings{.limit = 64 * kMiB, .floor = 0, .resident = {}, .make_room = {}});
  Stack s(0, &budget, 600ms);
  config::Config big = config::Default();
  std::vector<std::string> domains;
  for (int i = 0; i < 80000; ++i) domains.push_back("tracker-" + std::to_string(i) + ".example");
  big.dns.shield.managed_blocked_domains = domains;
  const store::AuditInput audit{"test", "config.apply", ""};
  ASSERT_TRUE(s.store->ReplaceConfig(kCtx, big, "pre-apply", audit));
  auto large = s.store->CreateSnapshot(kCtx, "large", audit);
  ASSERT_TRUE(large && *large);
  ASSERT_TRUE(s.store->ReplaceConfig(kCtx, config::Default(), "pre-apply", audit));
  auto small = s.store->CreateSnapshot(kCtx, "small", audit);
  ASSERT_TRUE(small && *small);
  auto bytes = s.store->SnapshotDocumentBytes(kCtx, (*large)->id);
  ASSERT_TRUE(bytes);
  ASSERT_GT(*bytes, 2 * kMiB);

  // 48 of the 64 MiB held: enough for a rollback to the default, not to the large one.
  auto held = budget.Queue(48 * kMiB, nullptr);
  ASSERT_TRUE(held->Granted());
  auto rollback = [&s](const std::string& id) {
    return s.Call("POST", "/v1/router/snapshots/" + id + "/rollback", "{}");
  };
  auto to_small = rollback((*small)->id);
  ASSERT_TRUE(to_small);
  EXPECT_EQ(to_small->status, 200) << to_small->body.substr(0, 300);
  auto to_large = rollback((*large)->id);
  ASSERT_TRUE(to_large);
  EXPECT_EQ(to_large->status, 503) << to_large->body.substr(0, 300);
  held.reset();
  to_large = rollback((*large)->id);
  ASSERT_TRUE(to_large);
  EXPECT_EQ(to_large->status, 200) << to_large->body.substr(0, 300);
}

TEST(StoreChanges, NotesEveryWriteAndIsBlindOnceTheDirectoryGoes) {
  testing::TempDir dir;
  const std::string db = dir.File("data/router.db");
  auto opened = store::OpenSQLite(kCtx, db);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto watched = StoreChanges::WatchDatabase(db);
  ASSERT_TRUE(watched) << watched.error().Text();
  StoreChanges& changes = **watched;
  const uint64_t start = changes.Mark()->generation;
  ASSERT_TRUE((*opened)->InitializeConfig(kCtx, config::Default(), {"test", "config.init", ""}));
  for (int i = 0; i < 1000 && changes.Mark()->generation == start; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(changes.Mark()->generation, start);
  changes.Note();
  const uint64_t noted = changes.Mark()->generation;
  EXPECT_GT(noted, start);

  ASSERT_TRUE((*opened)->Close());
  std::filesystem::remove_all(dir.File("data"));
  for (int i = 0; i < 1000 && changes.Mark(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(changes.Mark());

  EXPECT_EQ(*StoreChanges::WatchDatabase(":memory:"), nullptr);
  auto missing = StoreChanges::WatchDatabase(dir.File("gone/router.db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "watch store directory " + dir.File("gone") + ": no such file or directory");
}

}  // namespace
}  // namespace corvane::api
