// The record in force kept in memory: served while the record was not written, read again
// after any write of it by this daemon's store and after any write by another connection,
// and never kept when the stored row is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "router/service/core/config_reads.h"
#include "router/service/core/config_views.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/lifecycle/lifecycle.h"
#include "testing/delegating_store.h"

namespace corvane::service {
namespace {

using std::chrono::seconds;

const store::AuditInput kAudit{"admin", "config.apply", "test change"};

config::Config Named(std::string_view hostname) {
  config::Config cfg = config::Normalize(config::Default());
  cfg.system.hostname = std::string(hostname);
  return cfg;
}

class ConfigInForceReads : public ServiceTest {
 protected:
  // The record in force must be what the store returns right now.
  void ExpectCurrent(const std::string& what) {
    SCOPED_TRACE(what);
    auto kept = peer().ConfigInForce(ctx_);
    auto stored = store_->LoadConfigRecord(ctx_);
    ASSERT_TRUE(kept.has_value()) << kept.error().Text();
    ASSERT_TRUE(stored.has_value()) << stored.error().Text();
    EXPECT_EQ(**kept, *stored);
    auto got = service_->reads().GetConfig(ctx_);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, stored->has_value());
    if (*stored) {
      EXPECT_EQ(*got->first, (*stored)->config);
    }
  }

  base::Time Revision() {
    auto stored = store_->LoadConfigRecord(ctx_);
    EXPECT_TRUE(stored.has_value() && stored->has_value());
    return stored && *stored ? (*stored)->updated_at : base::Time();
  }
};

// The same kept record (not read and decoded again) while the record is not written:
// the store's other writes, such as an audit entry or protection blocks, leave it.
TEST_F(ConfigInForceReads, ServedFromMemoryUntilTheRecordIsWritten) {
  ASSERT_TRUE(store_->InitializeConfig(ctx_, Named("one"), kAudit));
  Build();
  auto first = peer().ConfigInForce(ctx_);
  auto again = peer().ConfigInForce(ctx_);
  ASSERT_TRUE(first.has_value() && again.has_value());
  EXPECT_EQ(first->get(), again->get()) << "no write in between: the same kept record";
  ASSERT_TRUE(service_->lifecycle().Health(ctx_).has_value());
  ASSERT_TRUE(store_->AppendAudit(ctx_, "admin", "x.y", "unrelated write").has_value());
  store::ProtectionBlockRecord block;
  block.set_name = "protection_block_v4";
  block.element = "203.0.113.9/32";
  block.expires_at = clock_.Now().Add(seconds(600));
  ASSERT_TRUE(store_->UpsertProtectionBlocks(ctx_, {block}).has_value());
  ASSERT_TRUE(
      store_->DeleteProtectionBlocks(ctx_, {{block.set_name, {block.element}}}).has_value());
  auto kept = peer().ConfigInForce(ctx_);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->get(), first->get()) << "writes of other records leave the kept record";

  // Another process may have written anything: its commit of another table is enough.
  Sql("UPDATE audit_log SET summary = 'edited elsewhere';");
  auto foreign = peer().ConfigInForce(ctx_);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_NE(foreign->get(), first->get()) << "another process's commit";
  EXPECT_EQ(**foreign, **first);

  clock_.Advance(seconds(1));
  ASSERT_TRUE(store_->ReplaceConfig(ctx_, Named("two"), "", kAudit).has_value());
  auto after = peer().ConfigInForce(ctx_);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->get(), foreign->get()) << "a write of the record makes the kept one stale";
  ASSERT_TRUE(after->get()->has_value());
  EXPECT_EQ((**after)->config.system.hostname, "two");
}

// Each of the store's write paths, and a write by a second connection to the same file,
// is seen by the read right after it.
TEST_F(ConfigInForceReads, EveryWriteIsSeenByTheNextRead) {
  Build();
  store::OpenOptions options;
  options.clock = &clock_;
  auto other = store::OpenSQLite(ctx_, db_path_, options);
  ASSERT_TRUE(other.has_value()) << other.error().Text();

  struct Write {
    const char* name;
    std::function<bool()> run;
  };
  const std::vector<Write> writes = {
      {"initialize",
       [&] { return store_->InitializeConfig(ctx_, Named("one"), kAudit).has_value(); }},
      {"replace",
       [&] { return store_->ReplaceConfig(ctx_, Named("two"), "", kAudit).has_value(); }},
      {"begin pending",
       [&] {
         return store_
             ->BeginPendingConfig(ctx_, Named("three"), Revision(), clock_.Now().Add(seconds(120)),
                                  "before live apply", kAudit)
             .has_value();
       }},
      {"confirm pending", [&] { return store_->ConfirmPendingConfig(ctx_, kAudit).has_value(); }},
      {"runtime state",
       [&] { return store_->UpdateConfigRuntimeState(ctx_, Named("four"), kAudit).has_value(); }},
      {"mark reconciled", [&] { return store_->MarkConfigReconciled(ctx_, kAudit).has_value(); }},
      {"another connection's replace",
       [&] { return (*other)->ReplaceConfig(ctx_, Named("five"), "", kAudit).has_value(); }},
      {"another process's update",
       [&] {
         Sql("UPDATE router_config SET state = 'confirmed', reconciled_at = NULL;");
         return true;
       }},
  };
  ExpectCurrent("empty store");
  for (const Write& w : writes) {
    clock_.Advance(seconds(1));
    ExpectCurrent(std::string("before ") + w.name);
    ASSERT_TRUE(w.run()) << w.name;
    ExpectCurrent(std::string("after ") + w.name);
  }
  auto got = service_->reads().GetConfig(ctx_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first->system.hostname, "five");
}

// A row damaged behind the daemon's back after a good read: health and reads fail with the
// store's own error, as long as the row stays damaged, and recover once it is mended.
TEST_F(ConfigInForceReads, DamagedRowIsNeverServedFromMemory) {
  ASSERT_TRUE(store_->InitializeConfig(ctx_, Named("one"), kAudit));
  Build();
  ASSERT_TRUE(service_->lifecycle().Health(ctx_).has_value());
  ASSERT_TRUE(service_->reads().GetConfig(ctx_).has_value());

  Sql("UPDATE router_config SET state = 'bogus';");
  auto direct = store_->LoadConfigRecord(ctx_);
  ASSERT_FALSE(direct.has_value());
  for (int i = 0; i < 2; ++i) {
    auto health = service_->lifecycle().Health(ctx_);
    ASSERT_FALSE(health.has_value());
    EXPECT_EQ(health.error().Text(), direct.error().Text());
    auto got = service_->reads().GetConfig(ctx_);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), direct.error().Text());
  }

  Sql("UPDATE router_config SET state = 'initialized';");
  auto health = service_->lifecycle().Health(ctx_);
  ASSERT_TRUE(health.has_value()) << health.error().Text();
  EXPECT_TRUE(health->config_present);
}

// The readers that meet a new record together (the first requests after a write or at
// start) wait for one decode of it and share it, rather than each decoding the document.
TEST_F(ConfigInForceReads, ReadersOfANewRecordShareOneDecode) {
  ASSERT_TRUE(store_->InitializeConfig(ctx_, Named("one"), kAudit));
  class CountingStore final : public testing::DelegatingStore {
   public:
    using DelegatingStore::DelegatingStore;
    [[nodiscard]] store::Result<std::optional<store::ConfigRecord>> LoadConfigRecord(
        const base::Context& ctx) override {
      ++loads;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the readers overlap
      return DelegatingStore::LoadConfigRecord(ctx);
    }
    std::atomic<int> loads{0};
  };
  CountingStore counting(*store_);
  testing::FakeExecutor executor(apply::kModeDryRun);
  NoLookupsResolver resolver;
  ServiceRuntime runtime;
  runtime.executor = &executor;
  runtime.host_resolver = &resolver;
  auto service = NewWithRuntimeAndSeams(
      counting, std::move(runtime),
      ServiceSeams{.now = [this] { return clock_.Now(); }, .planner = {}, .verify_password = {}});
  std::vector<std::thread> readers;
  std::atomic<int> read{0};
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      auto got = service->reads().GetConfig(ctx_);
      if (got && got->first->system.hostname == "one") ++read;
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(read.load(), 8);
  EXPECT_EQ(counting.loads.load(), 1);
}

// The views of the kept record are built once, whichever thread asks first, and shared by
// every later caller; a new record gets new views, and a replaced record still held by a
// reader gets views of its own that nothing keeps.
TEST(ConfigViews, BuiltOncePerRecordAndReplacedWithIt) {
  struct Counted {
    int n;
  };
  struct Other {
    std::string hostname;
  };
  auto record_of = [](std::string_view hostname) {
    store::ConfigRecord record;
    record.config = Named(hostname);
    record.state = "confirmed";
    return std::make_shared<const std::optional<store::ConfigRecord>>(std::move(record));
  };
  ConfigInForce in_force;
  const auto one = record_of("one");
  in_force.Keep({.foreign = 1, .own = 1}, one);
  const auto views = in_force.ViewsOf(one);
  EXPECT_EQ(in_force.ViewsOf(one), views);
  ASSERT_TRUE(views->Stored());
  EXPECT_EQ(&views->Normal(), &(*one)->config) << "the stored record is read in place";

  std::atomic<int> builds{0};
  std::vector<const Counted*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      seen[i] = &views->Get<Counted>([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Counted{++builds};
      });
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (const Counted* c : seen) EXPECT_EQ(c, seen[0]);
  const Other& other = views->Get<Other>([&] { return Other{views->Normal().system.hostname}; });
  EXPECT_EQ(other.hostname, "one") << "each view type has its own slot";

  // Room made for large work: the views go, the record stays, and the next reader builds
  // its view again into views that are kept once more.
  in_force.DropViews();
  EXPECT_EQ(in_force.Find({.foreign = 1, .own = 1}), one);
  const auto rebuilt = in_force.ViewsOf(one);
  EXPECT_NE(rebuilt, views);
  EXPECT_EQ(in_force.ViewsOf(one), rebuilt);
  EXPECT_EQ(rebuilt->Get<Counted>([&] { return Counted{++builds}; }).n, 2);
  EXPECT_EQ(&views->Get<Counted>([&] { return Counted{++builds}; }), seen[0])
      << "a reader that holds the dropped views keeps them";

  const auto two = record_of("two");
  in_force.Keep({.foreign = 1, .own = 2}, two);
  EXPECT_NE(in_force.ViewsOf(two), views);
  EXPECT_EQ(in_force.ViewsOf(two)->Get<Other>([] { return Other{"two"}; }).hostname, "two");
  const auto stale = in_force.ViewsOf(one);
  EXPECT_NE(stale, views) << "the replaced record's views went with it";
  EXPECT_NE(in_force.ViewsOf(one), stale) << "a replaced record's views are not kept";
  EXPECT_EQ(stale->Normal().system.hostname, "one");

  const auto none = std::make_shared<const std::optional<store::ConfigRecord>>();
  in_force.Keep({.foreign = 1, .own = 3}, none);
  const auto empty = in_force.ViewsOf(none);
  EXPECT_FALSE(empty->Stored());
  EXPECT_EQ(empty->AsRead(), config::Default());
  EXPECT_EQ(empty->Normal(), config::Normalize(config::Default()));

  // A writer that replaced the record forgets it: nothing is found at any mark, the views
  // go with it, and a reader that holds them keeps its own.
  in_force.Keep({.foreign = 1, .own = 4}, two);
  const auto kept_views = in_force.ViewsOf(two);
  in_force.Forget();
  EXPECT_EQ(in_force.Find({.foreign = 1, .own = 4}), nullptr);
  EXPECT_NE(in_force.ViewsOf(two), kept_views);
  EXPECT_EQ(kept_views->Normal().system.hostname, "two");
}

}  // namespace
}  // namespace corvane::service
