#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "router/store/store_fixture_test.h"

extern char** environ;

namespace corvane::store {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A second process, the sqlite3 program, that holds the file's write lock until Release.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) : path_(path) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string a0 = "sqlite3", a1 = "-batch", a2 = path;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    if (posix_spawnp(&pid_, "sqlite3", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    input_ = fds[1];
    // The busy timeout lets it wait out WaitHeld's own brief probe of the lock instead of
    // failing with "database is locked" and never holding it.
    Send(
        ".timeout 10000\nBEGIN IMMEDIATE;\n"
        "INSERT INTO router_metadata(key, value) VALUES('holder', '1');\n");
  }
  ~LockHolder() { End(); }

  // Commits and waits for the other process to end, so that its lock is gone: a loaded
  // machine may run the next statement before it has committed.
  void End() {
    Release();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Waits until the other process has the write lock.
  bool WaitHeld() {
    for (int i = 0; i < 500; ++i) {
      sqlite3* probe = nullptr;
      sqlite3_open_v2(path_.c_str(), &probe, SQLITE_OPEN_READWRITE, nullptr);
      const int rc = sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(probe);
      if (rc == SQLITE_BUSY) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  void Release() {
    if (input_ < 0) return;
    Send("COMMIT;\n");
    ::close(input_);
    input_ = -1;
  }

 private:
  void Send(const std::string& text) { (void)!::write(input_, text.data(), text.size()); }
  std::string path_;
  pid_t pid_ = -1;
  int input_ = -1;
};

using Concurrency = StoreTest;

// Four writers, each reading the whole log after every append, and a fifth whose appends
// run out of time at every point of their transaction. Every row a reader sees is one that
// stays, with its evidence event beside it (both are one transaction), and each writer
// sees its own entry; an append that reported failure left nothing.
TEST_F(Concurrency, WritersCommitInOneChainAndReadersSeeOnlyCommittedRows) {
  OpenMemory();
  constexpr int kThreads = 4, kEach = 25, kLate = 200;
  std::mutex mu;                        // guards the three below
  std::map<int64_t, std::string> seen;  // audit id -> "actor|summary" as readers saw it
  std::set<std::string> failed_late;    // summaries of the late appends that failed
  std::vector<std::string> problems;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string actor = "user" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        const std::string own = actor + "|" + std::to_string(i);
        auto appended = store().AppendAudit(ctx_, actor, "config.apply", std::to_string(i));
        auto audit = store().ListAudit(ctx_, 10000);
        auto events = store().ListEvidenceEvents(ctx_, 5000);
        std::lock_guard lock(mu);
        if (!appended || !audit || !events) {
          problems.push_back(own + ": a write or read failed");
          continue;
        }
        std::set<std::string> event_ids;
        for (const EvidenceEvent& e : *events) event_ids.insert(e.event_id);
        bool saw_own = false;
        for (const AuditRecord& a : *audit) {
          const std::string row = a.actor + "|" + a.summary;
          if (event_ids.count("audit-" + std::to_string(a.id)) == 0) {
            problems.push_back(row + ": entry without its evidence event");
          }
          auto [it, fresh] = seen.emplace(a.id, row);
          if (!fresh && it->second != row) problems.push_back(row + ": entry changed");
          saw_own = saw_own || row == own;
        }
        if (!saw_own) problems.push_back(own + ": writer does not see its own entry");
      }
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < kLate; ++k) {
      const std::string summary = "late " + std::to_string(k);
      const base::Context short_ctx = ctx_.WithTimeout(std::chrono::microseconds(10 * k));
      if (!store().AppendAudit(short_ctx, "late", "config.apply", summary)) {
        std::lock_guard lock(mu);
        failed_late.insert(summary);
      }
    }
  });
  for (auto& th : threads) th.join();
  for (const std::string& p : problems) ADD_FAILURE() << p;

  auto audit = store().ListAudit(ctx_, 10000);
  ASSERT_TRUE(audit.has_value());
  std::map<int64_t, std::string> kept;
  int late = 0;
  for (const AuditRecord& a : *audit) {
    kept.emplace(a.id, a.actor + "|" + a.summary);
    if (a.actor != "late") continue;
    ++late;
    EXPECT_EQ(failed_late.count(a.summary), 0U) << a.summary << " failed but was stored";
  }
  EXPECT_EQ(late, kLate - static_cast<int>(failed_late.size()));
  EXPECT_EQ(audit->size(), static_cast<size_t>(kThreads * kEach + late));
  for (const auto& [id, row] : seen) EXPECT_EQ(kept[id], row) << "audit id " << id;
  auto verified = store().VerifyEvidenceLedger(ctx_);
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(verified->valid);
  EXPECT_EQ(verified->event_count, static_cast<int64_t>(audit->size()));
}

TEST_F(Concurrency, WriterWaitsForAnotherProcessAndThenSucceeds) {
  Open();
  ASSERT_TRUE(store().AppendAudit(ctx_, "a", "before", "").has_value());
  LockHolder holder(path());
  ASSERT_TRUE(holder.WaitHeld());
  const auto start = Clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(600));
    holder.Release();
  });
  auto appended = store().AppendAudit(ctx_, "a", "after", "");
  const auto waited = Clock::now() - start;
  release.join();
  ASSERT_TRUE(appended.has_value()) << appended.error().Text();
  EXPECT_GE(waited, milliseconds(500));
  EXPECT_EQ(Sql("SELECT action FROM audit_log ORDER BY id; SELECT value FROM router_metadata "
                "WHERE key = 'holder';"),
            "before\nafter\n1\n");
}

TEST_F(Concurrency, DeadlineEndsTheWaitForAnotherProcess) {
  Open();
  LockHolder holder(path());
  ASSERT_TRUE(holder.WaitHeld());
  const auto start = Clock::now();
  const base::Context short_ctx = ctx_.WithTimeout(milliseconds(200));
  auto appended = store().AppendAudit(short_ctx, "a", "late", "");
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(appended.has_value());
  EXPECT_TRUE(base::Is(appended.error(), base::kDeadlineExceeded)) << appended.error().Text();
  EXPECT_LT(waited, milliseconds(2000));
  holder.End();
  EXPECT_EQ(Sql("SELECT count(*) FROM audit_log;"), "0\n");
}

TEST_F(Concurrency, ContextStopsARunningStatementAndAWaitForTheConnection) {
  OpenMemory();
  std::vector<EvidenceInput> many(10000);
  for (size_t i = 0; i < many.size(); ++i) many[i].event_id = std::to_string(i);
  ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, many).has_value());

  // The walk over the ledger takes far longer than the deadline.
  auto stopped = store().VerifyEvidenceLedger(ctx_.WithTimeout(milliseconds(20)));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(base::Is(stopped.error(), base::kDeadlineExceeded));
  EXPECT_TRUE(stopped.error().Text().starts_with("iterate evidence ledger: "))
      << stopped.error().Text();

  // One thread walks the ledger over and over; another's cancelled wait ends early.
  std::atomic<bool> stop = false;
  std::thread walker([&] {
    while (!stop) (void)store().VerifyEvidenceLedger(ctx_);
  });
  const base::Context cancelled = ctx_.WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    cancelled.Cancel();
  });
  bool saw_cancel = false;
  for (int i = 0; i < 1000 && !saw_cancel; ++i) {
    auto appended = store().AppendAudit(cancelled, "a", "x", "");
    if (!appended) saw_cancel = base::Is(appended.error(), base::kCanceled);
  }
  canceller.join();
  stop = true;
  walker.join();
  EXPECT_TRUE(saw_cancel);
  auto verified = store().VerifyEvidenceLedger(ctx_);
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(verified->valid);
}

}  // namespace
}  // namespace corvane::store
