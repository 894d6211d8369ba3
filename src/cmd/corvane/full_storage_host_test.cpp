// The built daemon with its data directory on a small file system of its own that another
// program filled to the last byte: it starts and listens, the reads answer, what frees room
// (a deletion, a rollback, a login) goes through, and each change is refused with 507 and
// its figures within a second, storing nothing; once room is back the same changes succeed,
// and a restart keeps exactly what was acknowledged.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "cmd/corvane/child_daemon_test.h"
#include "cmd/corvane/http_call_test.h"
#include "config/default.h"
#include "router/authn/password.h"
#include "router/store/sqlite_store.h"
#include "testing/small_filesystem.h"
#include "testing/sqlite_cli.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr const char* kPassword = "alice long passphrase 1";

// A dry-run daemon on a fresh port over `db`, its output in `dir`.
class Router {
 public:
  Router(const testing::TempDir& dir, const std::string& db)
      : base_("http://127.0.0.1:" + FreePort()) {
    daemon_ = std::make_unique<Daemon>(
        dir, std::vector<std::string>{"-listen", base_.substr(7), "-data", db});
    listening_ = daemon_->WaitForOutput("corvane listening");
  }
  ~Router() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Out();
  }
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  [[nodiscard]] bool Listening() const { return listening_; }
  [[nodiscard]] std::string Out() const { return daemon_->Out(); }
  // As the browser that logged in last (Login), with its session and write intent.
  HttpAnswer Call(const std::string& method, const std::string& path,
                  const std::string& body = "") const {
    return HttpCall(method, base_ + path, body, session_);
  }
  // A local administrator's login; its session is used from here on.
  HttpAnswer Login() {
    HttpAnswer a = HttpCall("POST", base_ + "/v1/auth/login",
                            std::string(R"({"username":"alice","password":")") + kPassword + "\"}");
    std::string intent;
    re2::RE2::PartialMatch(a.body, R"re("write_intent_token":"([^"]+)")re", &intent);
    session_ = {"Cookie: " + a.set_cookie.substr(0, a.set_cookie.find(';')),
                "X-Vantel-Write-Intent: " + intent};
    return a;
  }

 private:
  std::string base_;
  std::unique_ptr<Daemon> daemon_;
  bool listening_ = false;
  std::vector<std::string> session_;
};

// The default configuration, a snapshot of an earlier one (automatic) and a manual one, and
// a local administrator.
void PrepareDatabase(const std::string& db) {
  const base::Context ctx = base::Context::Background();
  auto store = store::OpenSQLite(ctx, db);
  ASSERT_TRUE(store) << store.error().Text();
  config::Config first = config::Default();
  first.system.hostname = "first";
  ASSERT_TRUE((*store)->ReplaceConfig(ctx, first, "", {"test", "config.apply", ""}));
  ASSERT_TRUE((*store)->ReplaceConfig(ctx, config::Default(), "pre-apply: test",
                                      {"test", "config.apply", ""}));
  ASSERT_TRUE((*store)->CreateSnapshot(ctx, "manual", {"test", "config.snapshot.create", ""}));
  store::UserRecord user;
  user.username = "alice";
  user.role = "administrator";
  user.enabled = true;
  auto hash = authn::HashPassword(kPassword);
  ASSERT_TRUE(hash);
  user.password_hash = *hash;
  user.created_at = user.updated_at = base::Time::Now();
  ASSERT_TRUE((*store)->CreateUser(ctx, user, {"test", "test.user", ""}));
}

// The ids of the stored snapshots, newest first.
std::vector<std::string> Snapshots(const Router& r) {
  const HttpAnswer listed = r.Call("GET", "/v1/router/snapshots");
  EXPECT_EQ(listed.status, 200) << listed.body;
  std::vector<std::string> ids;
  re2::StringPiece rest(listed.body);
  std::string id;
  while (re2::RE2::FindAndConsume(&rest, R"re("id":"(snap-[0-9a-f]+)")re", &id)) ids.push_back(id);
  return ids;
}

const re2::RE2 kRefusal(
    R"(\{"error":"not enough storage for this change: it needs \d+ MiB, and 0 MiB of the data )"
    R"(directory's 16 MiB are free"\}\n)");

TEST(FullStorage, TheDaemonStartsAnswersFreesRoomAndRefusesChangesWithTheirFigures) {
  CORVANE_SKIP_WITHOUT_SMALL_FILESYSTEM();
  auto fs = testing::SmallFilesystem::Mount(16 * kMiB);
  ASSERT_TRUE(fs) << fs.error().Text();
  const std::string data = (*fs)->Dir() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  const std::string db = data + "/router.db";
  PrepareDatabase(db);
  testing::TempDir out;
  {  // A first run takes the reserve.
    Router r(out, db);
    ASSERT_TRUE(r.Listening()) << r.Out();
  }
  ASSERT_TRUE((*fs)->Fill());
  ASSERT_EQ((*fs)->Free(), 0u);

  std::string dns_host_body = R"({"hostname":"nas.lan","address":"192.168.1.20"})";
  {
    Router r(out, db);
    ASSERT_TRUE(r.Listening()) << r.Out();
    // A login stores its session and the user's login time.
    const HttpAnswer login = r.Login();
    ASSERT_EQ(login.status, 200) << login.body;
    for (const char* path : {"/v1/router/health", "/v1/router/config", "/v1/router/snapshots",
                             "/v1/router/audit", "/v1/dns/hosts", "/v1/router/config/export"}) {
      EXPECT_EQ(r.Call("GET", path).status, 200) << path;
    }
    // Those that store something as they read answer as with room, or 507: never 500.
    for (const char* path :
         {"/v1/devices", "/v1/observability/events", "/v1/world/facts", "/v1/notifications"}) {
      const HttpAnswer a = r.Call("GET", path);
      EXPECT_TRUE(a.status == 200 || a.status == 507) << path << ": " << a.status << " " << a.body;
    }

    // What frees room and puts things back goes through.
    const auto snapshots = Snapshots(r);
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(r.Call("DELETE", "/v1/router/snapshots/" + snapshots[0]).status, 200);
    const HttpAnswer rolled = r.Call("POST", "/v1/router/snapshots/" + snapshots[1] + "/rollback",
                                     R"({"reason":"back to the first"})");
    EXPECT_EQ(rolled.status, 200) << rolled.body;
    EXPECT_EQ(r.Call("POST", "/v1/auth/logout").status, 200);
    ASSERT_EQ(r.Login().status, 200);

    // Each change: 507 with its figures at once, nothing of it stored.
    const struct {
      const char* name;
      std::string method, path, body;
    } changes[] = {
        {"a DNS host", "POST", "/v1/dns/hosts", dns_host_body},
        {"a snapshot", "POST", "/v1/router/snapshots", R"({"reason":"before the move"})"},
    };
    for (const auto& c : changes) {
      SCOPED_TRACE(c.name);
      const auto start = Clock::now();
      const HttpAnswer refused = r.Call(c.method, c.path, c.body);
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
      EXPECT_EQ(refused.status, 507) << refused.body;
      EXPECT_TRUE(re2::RE2::FullMatch(refused.body, kRefusal)) << refused.body;
    }
    EXPECT_EQ(r.Call("GET", "/v1/dns/hosts").body.find("nas.lan"), std::string::npos);
    EXPECT_EQ(Snapshots(r).size(), 2u);  // the one deleted gone, the rollback's own kept

    // Room back: the same changes succeed.
    ASSERT_TRUE((*fs)->Empty());
    for (const auto& c : changes) {
      const HttpAnswer done = r.Call(c.method, c.path, c.body);
      EXPECT_TRUE(done.status == 200 || done.status == 201) << c.name << ": " << done.body;
    }
  }
  EXPECT_EQ(testing::RunSqlite(db, "PRAGMA integrity_check;").out, "ok\n");
  const base::Context ctx = base::Context::Background();
  {
    auto store = store::OpenSQLite(ctx, db);
    ASSERT_TRUE(store) << store.error().Text();
    auto verified = (*store)->VerifyEvidenceLedger(ctx);
    ASSERT_TRUE(verified) << verified.error().Text();
    EXPECT_TRUE(verified->issues.empty());
  }
  // A restart keeps exactly what was acknowledged.
  Router again(out, db);
  ASSERT_TRUE(again.Listening()) << again.Out();
  ASSERT_EQ(again.Login().status, 200);
  const std::string hosts = again.Call("GET", "/v1/dns/hosts").body;
  EXPECT_NE(hosts.find("nas.lan"), std::string::npos) << hosts;
  const HttpAnswer config = again.Call("GET", "/v1/router/config");
  EXPECT_NE(config.body.find(R"("hostname":"first")"), std::string::npos) << "the rollback stands";
}

}  // namespace
}  // namespace corvane::corvane
