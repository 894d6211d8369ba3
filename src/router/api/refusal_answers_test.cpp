// The changes of the large document refused for want of room or memory, served by the API
// over a real store: each answer holds the error with its figures, in a few hundred bytes,
// never the document it would have stored nor its plan.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/codec.h"
#include "config/normalize.h"
#include "host/memory/budget.h"
#include "host/storage/data_storage.h"
#include "router/api/server.h"
#include "router/apply/executor.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/background_context.h"
#include "testing/delegating_store.h"
#include "testing/fake_executor.h"
#include "testing/large_document.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::api {
namespace {

using corvane::testing::kCtx;

// What a refusal may take; the large document's answer with it ran to 8 MB.
constexpr size_t kMostBody = 4096;

// A store whose document is larger than the file system has room for, and that has no
// automatic snapshot to prune for it: every change that stores a document is refused.
class NoRoomStore final : public testing::DelegatingStore {
 public:
  using DelegatingStore::DelegatingStore;
  store::Result<uint64_t> ConfigDocumentBytes(const base::Context&) override {
    return uint64_t{1} << 50;
  }
  store::Result<store::CommitStorage> CommitStorageBytes(const base::Context&, uint64_t bytes,
                                                         bool) override {
    return store::CommitStorage{.log = bytes, .growth = bytes};
  }
  store::Result<store::SnapshotPruning> PruneSnapshotsForRoom(const base::Context&, uint64_t bytes,
                                                              bool, uint64_t,
                                                              const store::AuditInput&) override {
    return store::SnapshotPruning{.deleted = {}, .need = 2 * bytes};
  }
};

struct Route {
  std::string name;
  std::string path;
  std::string body;
};

class RefusalAnswers : public ::testing::Test {
 protected:
  // The large document as posted, made once.
  static const std::string& Document() {
    static const std::string document = config::EncodeCompact(testing::LargeDocument());
    return document;
  }

  // The large document stored; the service over `store`, with `storage` and `budget`.
  void Build(bool no_room, memory::Budget* budget) {
    auto opened = store::OpenSQLite(kCtx, dir_.File("router.db"));
    ASSERT_TRUE(opened) << opened.error().Text();
    store_ = std::move(*opened);
    ASSERT_TRUE(store_->ReplaceConfig(kCtx, testing::LargeDocument(), "",
                                      {"test", "config.apply", "stored"}));
    if (no_room) no_room_ = std::make_unique<NoRoomStore>(*store_);
    storage_ = std::make_unique<storage::DataStorage>(dir_.path(), store_.get());
    service::ServiceRuntime runtime;
    runtime.executor = &executor_;
    runtime.storage = storage_.get();
    runtime.memory_budget = budget;
    service_ = service::NewWithRuntime(no_room_ ? static_cast<store::ConfigStore&>(*no_room_)
                                                : static_cast<store::ConfigStore&>(*store_),
                                       std::move(runtime));
    server_ = std::make_unique<Server>(service_.get(), logger_, "", "", "", nullptr);
  }

  Response Post(const std::string& path, const std::string& body) {
    Request req;
    req.method = "POST";
    req.target = path;
    req.path = path;
    req.raw_path = path;
    req.host = "127.0.0.1:8088";
    req.remote_addr = "127.0.0.1:40000";
    req.body = body;
    req.has_body = true;
    Response res;
    server_->ServeHTTP(req, res);
    res.body = BodyText(res);
    res.shared_body.clear();
    return res;
  }

  // The apply of the stored document with a review token of its plan.
  Route Apply() {
    Response plan = Post("/v1/router/config/plan", Document());
    EXPECT_EQ(plan.status, 200) << plan.body.substr(0, 300);
    const std::string open = R"("review_token":")";
    const size_t at = plan.body.find(open) + open.size();
    const std::string token = plan.body.substr(at, plan.body.find('"', at) - at);
    return {
        "an apply", "/v1/router/config/apply",
        R"({"config":)" + Document() + R"(,"reason":"refused","review_token":")" + token + "\"}"};
  }

  static std::vector<Route> SingleObjectChanges() {
    return {
        {"a static lease", "/v1/dhcp/static-leases",
         R"({"network_id":"lan","mac":"aa:bb:cc:00:00:10","ip":"192.168.10.250","hostname":"tv"})"},
        {"a DNS host", "/v1/dns/hosts", R"({"hostname":"nas.lan","address":"192.168.10.30"})"},
        {"a static route", "/v1/routing/static-routes",
         R"({"destination":"10.99.0.0/16","gateway":"192.168.10.254","interface":"eth1"})"},
        {"a policy route", "/v1/routing/policy-routes",
         R"({"enabled":true,"source":"192.168.10.0/24","interface":"eth0","gateway":"192.0.2.1",)"
         R"("table":100,"priority":1000})"},
        {"a probe profile", "/v1/routing/probe-profiles", R"({"targets":["1.1.1.1"]})"},
        {"a failover group", "/v1/routing/failover",
         R"({"members":[{"network_id":"wan","gateway":"192.0.2.1","metric":10}]})"},
        {"a load-balance group", "/v1/routing/load-balance",
         R"({"members":[{"network_id":"wan","gateway":"192.0.2.1"}]})"},
        {"an interface assignment", "/v1/interfaces/assign",
         R"({"network_id":"lan","name":"eth1","mtu":1400})"},
        {"a device identity", "/v1/devices/identities",
         R"({"name":"TV","bindings":[{"type":"mac","value":"aa:bb:cc:00:00:10"}]})"},
    };
  }

  // Each route answered `status` with `figures` in a small body and nothing of the document.
  void ExpectSmallRefusals(const std::vector<Route>& routes, int status, const std::string& figures,
                           const char* retry_after) {
    for (const Route& r : routes) {
      SCOPED_TRACE(r.name);
      Response res = Post(r.path, r.body);
      EXPECT_EQ(res.status, status) << res.body.substr(0, 300);
      EXPECT_LT(res.body.size(), kMostBody) << res.body.substr(0, 300);
      EXPECT_TRUE(res.body.starts_with(R"({"error":")")) << res.body.substr(0, 300);
      EXPECT_NE(res.body.find(figures), std::string::npos) << res.body.substr(0, 300);
      EXPECT_EQ(res.body.find(R"("result")"), std::string::npos) << res.body.substr(0, 300);
      EXPECT_EQ(res.headers.Get("Retry-After"), retry_after);
    }
  }

  testing::TempDir dir_;
  testing::RecordingLog log_{base::LogLevel::kDebug};
  base::SystemClock log_clock_;
  base::Logger logger_{log_, log_clock_, base::LogLevel::kDebug};
  testing::FakeExecutor executor_{apply::kModeDryRun};
  std::unique_ptr<store::SQLiteStore> store_;
  std::unique_ptr<NoRoomStore> no_room_;
  std::unique_ptr<storage::DataStorage> storage_;
  std::unique_ptr<service::Service> service_;
  std::unique_ptr<Server> server_;
};

TEST_F(RefusalAnswers, NoRoomIsAnErrorWithItsFigures) {
  Build(/*no_room=*/true, nullptr);
  const char* figures = "not enough storage for this change: it needs ";
  ExpectSmallRefusals({Apply()}, 507, figures, "");
  ExpectSmallRefusals(SingleObjectChanges(), 507, figures, "");
  auto stored = store_->LoadConfig(kCtx);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(config::EncodeCompact(**stored),
            config::EncodeCompact(config::Normalize(testing::LargeDocument())))
      << "nothing of a refused change is stored";
}

TEST_F(RefusalAnswers, NoMemoryForTheHostProgramsIsAnErrorWithItsFigures) {
  memory::Budget budget(memory::BudgetSettings{
      .limit = uint64_t{1} << 40, .floor = 0, .resident = nullptr, .make_room = nullptr});
  executor_.SetHostProgramBytes(uint64_t{1} << 41);  // more than the whole limit
  Build(/*no_room=*/false, &budget);
  ExpectSmallRefusals({Apply(), SingleObjectChanges()[1]}, 503,
                      "work never fits in the memory the process may use: it needs ", "");
}

}  // namespace
}  // namespace corvane::api
