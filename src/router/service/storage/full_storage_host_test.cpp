// The service on a small file system that another program filled: changes refused before
// they plan, with their figures; what frees room going through from the reserve; the
// pruning of automatic snapshots; a scheduled refresh that waits for room.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "host/storage/data_storage.h"
#include "host/storage/reserve.h"
#include "integrity/integrity.h"
#include "observability/logs/event.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/records.h"
#include "router/service/config/config_apply.h"
#include "router/service/config/configuration.h"
#include "router/service/devices/devices.h"
#include "router/service/devices/inputs.h"
#include "router/service/errors.h"
#include "router/service/feeds/feeds.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/lifecycle_fixture_test.h"
#include "router/service/observability/observability.h"
#include "router/service/observability/views_records.h"
#include "router/service/storage/storage.h"
#include "testing/recording_log.h"
#include "testing/small_filesystem.h"

namespace corvane::service {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// `hostname` with `hosts` DNS hosts named after it: some 100 bytes stored for each, and
// nothing of them alike between two names.
config::Config WithHosts(std::string_view hostname, int hosts) {
  config::Config cfg = NamedConfig(hostname);
  // Names that compress little, so that a snapshot's pieces take pages of their own.
  uint64_t noise = std::hash<std::string_view>{}(hostname);
  auto tag = [&noise] {
    noise = noise * 6364136223846793005u + 1442695040888963407u;
    return static_cast<int64_t>(noise >> 16);
  };
  for (int i = 0; i < hosts; ++i) {
    cfg.dns.hosts.push_back({.id = base::Sprintf("%s-host-%d-%d", hostname, i, tag()),
                             .hostname = base::Sprintf("%s-host-%d-%d.lan", hostname, i, tag()),
                             .address = base::Sprintf("10.0.%d.%d", i / 250, i % 250 + 1)});
  }
  return config::Normalize(std::move(cfg));
}

class FullStorage : public LifecycleTest {
 protected:
  void SetUp() override {
    if (auto reason = testing::SmallFilesystemSkipReason()) {
      if (testing::HostSkipsFail()) FAIL() << *reason;
      GTEST_SKIP() << *reason;
    }
    Mount(16 * kMiB);
  }

  // A file system of `bytes` in place of the one before, with the store's data directory
  // on it and the service over the store.
  void Mount(uint64_t bytes) {
    service_.reset();
    storage_.reset();
    store_.reset();
    fs_.reset();
    auto fs = testing::SmallFilesystem::Mount(bytes);
    ASSERT_TRUE(fs) << fs.error().Text();
    fs_ = std::move(*fs);
    const std::string data = fs_->Dir() + "/data";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    db_path_ = data + "/router.db";
    auto opened = store::OpenSQLite(ctx_, db_path_, {.clock = &clock_});
    ASSERT_TRUE(opened) << opened.error().Text();
    store_ = std::move(*opened);
    storage_ = std::make_unique<storage::DataStorage>(data, store_.get());
    BuildOnStorage();
  }

  void BuildOnStorage() {
    executor_ = std::make_unique<testing::FakeExecutor>(apply::kModeDryRun);
    ServiceRuntime runtime;
    runtime.executor = executor_.get();
    runtime.network_integrity_runner = &integrity_;
    runtime.host_resolver = &no_lookups_;
    runtime.storage = storage_.get();
    runtime.logger = &log_.logger();
    service_ = NewWithRuntimeAndSeams(
        *store_, std::move(runtime),
        ServiceSeams{.now = [this] { return clock_.Now(); },
                     .planner = {},
                     .verify_password =
                         [](std::string_view password, std::string_view) {
                           return authn::PasswordCheck{.matches = password == "secret"};
                         },
                     .rollback_retry_delay = {},
                     .scheduler_wait = scheduler_wait_});
  }

  std::vector<std::string> SnapshotIDs() {
    auto listed = store_->ListSnapshots(ctx_);
    EXPECT_TRUE(listed) << listed.error().Text();
    std::vector<std::string> ids;
    for (const store::Snapshot& s : listed.value_or(std::vector<store::Snapshot>{})) {
      ids.push_back(s.id);
    }
    return ids;
  }

  [[nodiscard]] storage::StorageFigures Figures() const {
    auto figures = storage_->Figures();
    EXPECT_TRUE(figures) << figures.error().Text();
    return figures.value_or(storage::StorageFigures{});
  }

  // The reserve taken with room, at its targets.
  storage::ReserveFigures KeepReserve() {
    service_->storage().KeepStorageReserve(ctx_);
    const storage::ReserveFigures reserve = storage_->Reserve();
    EXPECT_GT(reserve.target.log, 0u);
    EXPECT_GT(reserve.target.pages, 0u);
    EXPECT_EQ(reserve.Held(), reserve.Target());
    return reserve;
  }

  // The reserve as a test ends: whole at its targets (sized again for the document in force
  // meanwhile), and the database sound.
  void ExpectWhole() {
    const storage::ReserveFigures now = storage_->Reserve();
    EXPECT_GT(now.Target(), 0u);
    EXPECT_EQ(now.Held(), now.Target());
    EXPECT_EQ(testing::RunSqlite(db_path_, "PRAGMA integrity_check;").out, "ok\n");
  }

  // A history as the router keeps one: a snapshot deleted, with room, after the reserve was
  // taken, left pages free in the file, which any write may use (the audit entries of
  // logins among them; they never take the reserve).
  void FreePagesInTheFile() {
    const auto free_before = testing::RunSqlite(db_path_, "PRAGMA freelist_count;").out;
    ASSERT_TRUE(service_->lifecycle().DeleteSnapshot(ctx_, Oldest(), "alice"));
    ASSERT_NE(testing::RunSqlite(db_path_, "PRAGMA freelist_count;").out, free_before);
  }

  void AddUser(std::string_view name) {
    store::UserRecord user;
    user.username = std::string(name);
    user.role = "admin";
    user.enabled = true;
    user.password_hash = "pbkdf2-sha256$1$c2FsdA$a2V5";
    user.created_at = clock_.Now();
    user.updated_at = clock_.Now();
    ASSERT_TRUE(store_->CreateUser(ctx_, user, {"test", "test.user", ""}));
  }

  // A local session of alice's for an hour.
  store::AuthSessionRecord Session(const std::string& id) {
    return {.id = id,
            .token_hash = "hash-" + id,
            .username = "alice",
            .role = "admin",
            .source = "local",
            .created_at = clock_.Now(),
            .last_seen_at = clock_.Now(),
            .expires_at = clock_.Now().Add(std::chrono::hours(1))};
  }

  // The oldest automatic snapshot.
  std::string Oldest() {
    const std::vector<std::string> ids = SnapshotIDs();
    return ids.empty() ? std::string() : ids.back();
  }

  // Counts its runs; a run that stores nothing is never made.
  struct CountingIntegrityRunner final : integrity::Runner {
    int runs = 0;
    [[nodiscard]] std::expected<integrity::Result, base::Error> Run(
        const base::Context&, const integrity::Request&, config::Config,
        const integrity::NowFunc&) override {
      ++runs;
      return integrity::Result{};
    }
  };

  std::unique_ptr<testing::SmallFilesystem> fs_;
  std::unique_ptr<storage::DataStorage> storage_;
  testing::RecordingLog log_;
  CountingIntegrityRunner integrity_;
};

const re2::RE2 kRefusal(
    R"(not enough storage for this change: it needs \d+ MiB, and 0 MiB of the data directory's 16 MiB are free)");

TEST_F(FullStorage, AChangeWithoutRoomIsRefusedWithItsFiguresBeforeItsPlanRuns) {
  StoreConfirmed(NamedConfig("edge"));
  service_->storage().KeepStorageReserve(ctx_);
  const std::vector<std::string> snapshots = SnapshotIDs();
  const size_t audits = Audits().size();
  ASSERT_TRUE(fs_->Fill());

  const ConfigReviewBase base{
      .present = true, .state = Record().state, .updated_at = Record().updated_at};
  const DNSHostInput host{
      .id = "nas", .hostname = "nas.lan", .address = "192.168.1.20", .reason = "add the NAS"};
  auto add_host = [&] { return service_->devices().AddDNSHost(ctx_, "alice", host).error; };
  auto apply = [&] {
    return service_->configuration()
        .ApplyReviewedConfigWithAudit(ctx_, base, NamedConfig("renamed"), "alice", "rename",
                                      "config.apply")
        .error;
  };
  auto snapshot = [&]() -> std::optional<base::Error> {
    auto created = service_->lifecycle().CreateSnapshot(ctx_, "alice", "before the rename");
    if (created) return std::nullopt;
    return created.error();
  };
  const struct {
    const char* name;
    std::function<std::optional<base::Error>()> change;
  } cases[] = {{"a DNS host", add_host}, {"an apply", apply}, {"a snapshot", snapshot}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<base::Error> err = c.change();
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(*err, storage::kNoRoom)) << err->Text();
    EXPECT_TRUE(re2::RE2::FullMatch(err->Text(), kRefusal)) << err->Text();
  }
  // Refused before anything ran or was stored.
  EXPECT_TRUE(executor_->Plans().empty());
  EXPECT_EQ(Audits().size(), audits);
  EXPECT_EQ(SnapshotIDs(), snapshots);
  EXPECT_EQ(Record().config.system.hostname, "edge");

  // Once room is back, the same changes go through.
  ASSERT_TRUE(fs_->Empty());
  EXPECT_FALSE(add_host());
  EXPECT_FALSE(snapshot());
  EXPECT_FALSE(executor_->Plans().empty());
}

// A whole document posted is counted at its own size, not the stored one's: a small
// document in force does not let a large one through to a commit that finds no room.
TEST_F(FullStorage, AWholeDocumentIsCountedAtItsOwnSize) {
  StoreConfirmed(NamedConfig("edge"));
  service_->storage().KeepStorageReserve(ctx_);
  const size_t audits = Audits().size();
  ASSERT_TRUE(fs_->Fill(4 * kMiB));
  const ConfigReviewBase base{
      .present = true, .state = Record().state, .updated_at = Record().updated_at};
  const ApplyOutcome applied = service_->configuration().ApplyReviewedConfigWithAudit(
      ctx_, base, WithHosts("large", 30000), "alice", "many hosts", "config.apply");
  ASSERT_TRUE(applied.error);
  EXPECT_TRUE(base::Is(*applied.error, storage::kNoRoom)) << applied.error->Text();
  EXPECT_TRUE(executor_->Plans().empty());
  EXPECT_EQ(Audits().size(), audits);
  EXPECT_EQ(Record().config.system.hostname, "edge");
}

TEST_F(FullStorage, WhatFreesRoomGoesThroughAndTheReserveIsWholeAfterIt) {
  StoreConfirmed(WithHosts("old", 300));
  StoreConfirmed(WithHosts("new", 300));
  auto manual = service_->lifecycle().CreateSnapshot(ctx_, "alice", "before the test");
  ASSERT_TRUE(manual && *manual);
  AddUser("alice");
  (void)KeepReserve();
  ASSERT_TRUE(fs_->Fill());
  ASSERT_EQ(fs_->Free(), 0u);

  // A deletion, a rollback to the snapshot of "old", and a login with its session, the
  // storage filled after each.
  const std::vector<std::string> snapshots = SnapshotIDs();  // the manual one, then "old"'s
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_TRUE(service_->lifecycle().DeleteSnapshot(ctx_, (*manual)->id, "alice"));
  ASSERT_TRUE(fs_->Fill());
  RollbackOutcome rolled = service_->lifecycle().Rollback(ctx_, snapshots.back(), "alice", "undo");
  EXPECT_FALSE(rolled.error) << rolled.error->Text();
  EXPECT_EQ(Record().config.system.hostname, "old");
  ASSERT_TRUE(fs_->Fill());
  LocalLogin login = service_->accounts().AuthenticateLocalUser(ctx_, "alice", "secret");
  ASSERT_TRUE(login.user) << login.user.error().Text();
  EXPECT_TRUE(service_->accounts().RecordLocalUserLoginSuccess(ctx_, "alice"));
  EXPECT_TRUE(service_->accounts().UpsertAuthSession(ctx_, Session("s1")));
  EXPECT_TRUE(service_->accounts().RevokeAuthSession(ctx_, "s1", clock_.Now()));
  // Nothing went through the file system: the other program took nothing, and the reserve
  // holds what it held.
  EXPECT_EQ(fs_->Free(), 0u);
  EXPECT_EQ(Figures().free, 0u);
  ExpectWhole();
}

// Another program takes every block that comes free: the reserve never gives a block to the
// file system, so that as many rounds of "free room, fill it" as it has MiB and more leave
// it whole, and the way back open.
TEST_F(FullStorage, RoundsOfFreeingAndFillingLeaveTheReserveWholeAndTheWayBackOpen) {
  StoreConfirmed(WithHosts("h0", 300));
  const storage::ReserveFigures kept = KeepReserve();
  const int rounds = static_cast<int>(kept.Target() / kMiB) + 20;
  for (int i = 1; i <= rounds + 2; ++i) StoreConfirmed(WithHosts(base::Sprintf("h%d", i), 300));
  ASSERT_EQ(SnapshotIDs().size(), static_cast<size_t>(rounds + 2));
  service_->storage().KeepStorageReserve(ctx_);
  ASSERT_TRUE(fs_->Fill());

  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE(base::Sprintf("round %d", i + 1));
    auto deleted = service_->lifecycle().DeleteSnapshot(ctx_, Oldest(), "alice");
    ASSERT_TRUE(deleted) << deleted.error().Text();
    ASSERT_TRUE(fs_->Fill());
    EXPECT_EQ(storage_->Reserve().Held(), kept.Target());
  }
  // The newest snapshot holds "h<rounds+1>", the one before the document in force.
  RollbackOutcome rolled =
      service_->lifecycle().Rollback(ctx_, SnapshotIDs().front(), "alice", "back");
  ASSERT_FALSE(rolled.error) << rolled.error->Text();
  EXPECT_EQ(Record().config.system.hostname, base::Sprintf("h%d", rounds + 1));
  ASSERT_TRUE(fs_->Fill());
  EXPECT_TRUE(service_->lifecycle().DeleteSnapshot(ctx_, Oldest(), "alice"));
  ASSERT_TRUE(fs_->Fill());
  ExpectWhole();
}

// Failed logins are counted on a full disk, each user locked after the fifth, their audit
// bounded; nothing of it takes the reserve, and the operator logs in right after.
TEST_F(FullStorage, AThousandFailedLoginsOnAFullDiskLockEachUserAndKeepTheAuditBounded) {
  StoreConfirmed(WithHosts("one", 3000));
  StoreConfirmed(WithHosts("two", 300));
  const std::vector<std::string> users = {"ann", "ben", "cid", "dee"};
  for (const std::string& u : users) AddUser(u);
  AddUser("operator");
  (void)KeepReserve();
  FreePagesInTheFile();
  const size_t audits = Audits().size();
  ASSERT_TRUE(fs_->Fill());

  std::map<std::string, std::vector<std::string>> answers;
  for (int i = 0; i < 1000; ++i) {
    const std::string name =
        i % 5 < 4 ? users[static_cast<size_t>(i % 5)] : base::Sprintf("nobody-%d", i);
    LocalLogin login = service_->accounts().AuthenticateLocalUser(ctx_, name, "not the password");
    ASSERT_FALSE(login.user);
    const std::string key = i % 5 < 4 ? name : "unknown";
    answers[key].push_back(base::Is(login.user.error(), kErrUserLocked)           ? "locked"
                           : base::Is(login.user.error(), kErrInvalidCredentials) ? "invalid"
                                                                                  : "other");
    ASSERT_TRUE(fs_->Fill());
  }
  std::vector<std::string> want(5, "invalid");
  want.resize(200, "locked");
  for (const std::string& u : users) {
    SCOPED_TRACE(u);
    EXPECT_EQ(answers[u], want);
    auto user = store_->LoadUser(ctx_, u);
    ASSERT_TRUE(user && *user);
    EXPECT_EQ((*user)->failed_login_count, 5);
    EXPECT_TRUE((*user)->locked_until.has_value());
  }
  EXPECT_EQ(answers["unknown"], std::vector<std::string>(200, "invalid"));
  // Five failed attempts a user and one entry of the refusals that came after.
  EXPECT_EQ(AuditsOf("auth.login.failed").size(), 20u);
  EXPECT_EQ(AuditsOf("auth.login.denied").size(), 4u);
  EXPECT_EQ(Audits().size(), audits + 24);
  EXPECT_EQ(fs_->Free(), 0u);
  ExpectWhole();
  LocalLogin op = service_->accounts().AuthenticateLocalUser(ctx_, "operator", "secret");
  ASSERT_TRUE(op.user) << op.user.error().Text();
  EXPECT_TRUE(service_->accounts().RecordLocalUserLoginSuccess(ctx_, "operator"));
}

TEST_F(FullStorage, FiftyLoginsWithLogoutsOnAFullDiskAllGoThroughAndLeaveTheReserveWhole) {
  StoreConfirmed(WithHosts("one", 3000));
  StoreConfirmed(WithHosts("two", 300));
  AddUser("alice");
  (void)KeepReserve();
  FreePagesInTheFile();
  ASSERT_TRUE(fs_->Fill());
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(base::Sprintf("login %d", i + 1));
    LocalLogin login = service_->accounts().AuthenticateLocalUser(ctx_, "alice", "secret");
    ASSERT_TRUE(login.user) << login.user.error().Text();
    auto recorded = service_->accounts().RecordLocalUserLoginSuccess(ctx_, "alice");
    ASSERT_TRUE(recorded) << recorded.error().Text();
    // As the session cache keeps it: stored, the expired ones pruned, then ended.
    const store::AuthSessionRecord session = Session(base::Sprintf("s%d", i));
    auto stored = service_->accounts().UpsertAuthSession(ctx_, session);
    ASSERT_TRUE(stored) << stored.error().Text();
    ASSERT_TRUE(service_->accounts().PruneExpiredAuthSessions(ctx_, clock_.Now()));
    ASSERT_TRUE(fs_->Fill());
    auto revoked = service_->accounts().RevokeAuthSession(ctx_, session.id, clock_.Now());
    ASSERT_TRUE(revoked && *revoked) << (revoked ? "not found" : revoked.error().Text());
    ASSERT_TRUE(fs_->Fill());
  }
  EXPECT_EQ(AuditsOf("auth.login").size(), 50u);
  ExpectWhole();
}

// A store nearly full, whose changes write the log past the length it is checkpointed at,
// the storage filled after each: the log keeps its room, so that a deletion and three
// rollbacks one after another all go through.
TEST_F(FullStorage, ALogGrownPastItsCheckpointKeepsItsRoomForADeletionAndThreeRollbacks) {
  Mount(64 * kMiB);
  StoreConfirmed(WithHosts("a", 34000));
  StoreConfirmed(WithHosts("b", 34000));
  StoreConfirmed(WithHosts("c", 34000));
  auto bytes = store_->ConfigDocumentBytes(ctx_);
  ASSERT_TRUE(bytes);
  ASSERT_GT(*bytes, 4 * kMiB) << "past the log's checkpoint length";
  (void)KeepReserve();
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(base::Sprintf("change %d", n));
    ASSERT_TRUE(fs_->Empty());
    auto document = store_->ConfigDocumentBytes(ctx_);
    ASSERT_TRUE(document);
    auto need = store_->CommitStorageBytes(ctx_, *document, true);
    ASSERT_TRUE(need) << need.error().Text();
    // Nearly full: the change's room and the reserve's, and a little.
    ASSERT_TRUE(fs_->Fill(need->Total() + kMiB));
    ApplyOutcome added =
        service_->devices().AddDNSHost(ctx_, "alice",
                                       {.id = base::Sprintf("grow-%d", n),
                                        .hostname = base::Sprintf("grow-%d.lan", n),
                                        .address = base::Sprintf("192.168.9.%d", n),
                                        .reason = ""});
    ASSERT_FALSE(added.error) << added.error->Text();
    ASSERT_TRUE(fs_->Fill());
  }
  auto deleted = service_->lifecycle().DeleteSnapshot(ctx_, Oldest(), "alice");
  ASSERT_TRUE(deleted) << deleted.error().Text();
  ASSERT_TRUE(fs_->Fill());
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(base::Sprintf("rollback %d", n + 1));
    RollbackOutcome rolled =
        service_->lifecycle().Rollback(ctx_, SnapshotIDs().front(), "alice", "back");
    ASSERT_FALSE(rolled.error) << rolled.error->Text();
    ASSERT_TRUE(fs_->Fill());
  }
  ExpectWhole();
}

TEST_F(FullStorage, AChangeThatFitsOnceAutomaticSnapshotsGoPrunesTheOldestAndAuditsIt) {
  StoreConfirmed(WithHosts("one", 4000));
  StoreConfirmed(WithHosts("two", 4000));
  auto manual = service_->lifecycle().CreateSnapshot(ctx_, "alice", "keep this one");
  ASSERT_TRUE(manual && *manual);
  StoreConfirmed(WithHosts("three", 4000));
  const std::vector<std::string> before = SnapshotIDs();  // "two"'s, the manual one, "one"'s
  ASSERT_EQ(before.size(), 3u);
  auto document = store_->ConfigDocumentBytes(ctx_);
  ASSERT_TRUE(document);
  auto need = store_->CommitStorageBytes(ctx_, *document, true);
  ASSERT_TRUE(need);
  // A page short of what the change needs now; the oldest snapshot's pages make it fit.
  ASSERT_TRUE(fs_->Fill(need->Total() - 4096));

  ApplyOutcome added = service_->devices().AddDNSHost(
      ctx_, "alice", {.id = "nas", .hostname = "nas.lan", .address = "192.168.1.20", .reason = ""});
  ASSERT_FALSE(added.error) << added.error->Text();
  const std::vector<store::AuditRecord> pruned = AuditsOf("config.snapshot.prune");
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0].actor, "alice");
  EXPECT_EQ(pruned[0].summary, "pruned automatic snapshots for room: " + before.back());
  const std::vector<std::string> after = SnapshotIDs();
  EXPECT_EQ(std::count(after.begin(), after.end(), before.back()), 0);
  EXPECT_EQ(std::count(after.begin(), after.end(), (*manual)->id), 1);
  const std::vector<std::string> warned = log_.Matching("pruned automatic snapshots for room");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("level=WARN"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("snapshots=1"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find(" total=16777216"), std::string::npos) << warned[0];
}

// Records written beside the document (the notifications marked read, an integrity run's
// result) are refused with their figures before they are written, or the run made.
TEST_F(FullStorage, RecordsWithoutRoomAreRefusedWithTheirFiguresBeforeTheyAreMade) {
  StoreConfirmed(NamedConfig("edge"));
  (void)KeepReserve();
  const size_t audits = Audits().size();
  ASSERT_TRUE(fs_->Fill());
  auto marked = service_->observability().MarkNotificationsRead(ctx_, {"fingerprint"}, false);
  RunOutcome<integrity::Result> run = service_->observability().RunNetworkIntegrity(
      ctx_, "alice", {.target = "https://example.test/"});
  for (const std::optional<base::Error>& err :
       {marked ? std::nullopt : std::optional(marked.error()), run.error}) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(*err, storage::kNoRoom)) << err->Text();
    EXPECT_TRUE(re2::RE2::FullMatch(err->Text(), kRefusal)) << err->Text();
  }
  EXPECT_EQ(integrity_.runs, 0);
  EXPECT_EQ(Audits().size(), audits);
  ASSERT_TRUE(fs_->Empty());
  EXPECT_TRUE(service_->observability().MarkNotificationsRead(ctx_, {"fingerprint"}, false));
}

TEST_F(FullStorage, AScheduledRefreshWithoutRoomWarnsShowsInTheEventStreamAndTriesAgain) {
  testing::TempDir feeds;  // off the small file system
  const std::string feed = feeds.File("feed.txt");
  std::ofstream(feed) << "ads.example\n";
  config::Config cfg = NamedConfig("edge");
  cfg.dns.shield.enabled = true;
  cfg.dns.shield.auto_refresh = true;
  cfg.dns.shield.feeds = {{.id = "a", .name = "", .enabled = true, .url = "", .path = feed}};
  StoreConfirmed(cfg);
  ASSERT_TRUE(fs_->Fill());

  std::vector<nanoseconds> waits;
  std::vector<std::vector<logs::Event>> seen;
  scheduler_wait_ = [&](const base::Context&, nanoseconds wait) {
    waits.push_back(wait);
    seen.push_back(service_->feeds().ScheduledRefreshFailureEvents());
    if (waits.size() == 2) {
      EXPECT_TRUE(fs_->Empty());  // room back during the retry's wait
    }
    if (waits.size() >= 4) return true;
    clock_.Advance(wait);
    return false;
  };
  BuildOnStorage();
  service_->feeds().RunDNSShieldFeedScheduler(ctx_, "system", log_.logger());

  // Due at once; refused; tried again a minute later, when it succeeds.
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(waits[0], nanoseconds(0));
  EXPECT_EQ(waits[1], seconds(60));
  ASSERT_EQ(seen[1].size(), 1u);
  const logs::Event& failing = seen[1][0];
  EXPECT_EQ(failing.kind, "scheduler.refresh_failed");
  EXPECT_EQ(failing.summary, "scheduled DNS shield feed refresh failed");
  EXPECT_TRUE(re2::RE2::FullMatch(failing.fields.at("error"), kRefusal))
      << failing.fields.at("error");
  const std::vector<std::string> warned = log_.Matching("scheduled DNS shield feed refresh failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("not enough storage for this change: it needs "), std::string::npos);
  EXPECT_TRUE(seen[2].empty()) << "the retry succeeded";
  EXPECT_EQ(AuditsOf("dns.shield.refresh").size(), 1u);
  EXPECT_EQ(Record().config.dns.shield.managed_blocked_domains.size(), 1u);
}

}  // namespace
}  // namespace corvane::service
