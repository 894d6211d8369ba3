/*
 * Tests how protection blocks are cleaned, stored, listed, pruned and deleted, through the public
 * store calls on the StoreTest fixture. Most tests upsert blocks made by Block and read them back
 * with ListActiveProtectionBlocks, so a listing is the usual evidence of what was kept. Times come
 * from the fixture's clock or from fixed instants, which makes expiry and ordering exact.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/format.h"
#include "router/store/store_fixture_test.h"

namespace corvane::store {
namespace {

using ProtectionBlocks = StoreTest;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Leaves the source, the reason and both record times unset, so the store fills the times from its
// clock.
ProtectionBlockRecord Block(std::string set, std::string element, base::Time expires) {
  ProtectionBlockRecord r;
  r.set_name = std::move(set);
  r.element = std::move(element);
  r.expires_at = expires;
  return r;
}

// Gives a context that has already ended, for calls that should return before they need the
// database.
base::Context Cancelled() {
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  return ctx;
}

TEST_F(ProtectionBlocks, CleansDropsAndDeduplicatesBeforeWriting) {
  OpenMemory();
  const base::Time now = clock_.Now();
  const base::Time later = TestTime("2024-05-02T00:00:00Z");
  // Nothing usable: no transaction, so even an ended context succeeds.
  const std::vector<ProtectionBlockRecord> unusable = {
      Block(" \t", "192.0.2.1", later), Block("protection_block_v4", "\n", later),
      Block("protection_block_v4", "192.0.2.1", base::Time())};
  // Each record lacks one required part: the set name, the element or the expiry.
  ASSERT_TRUE(store().UpsertProtectionBlocks(Cancelled(), unusable).has_value());

  // Covers each kind of cleaning at once: outer whitespace is trimmed, the inner tab becomes a
  // space, and the reason of 600 characters is cut to 512.
  ProtectionBlockRecord first = Block(" protection_block_v4 ", "  192.0.2.1\n", later);
  first.source_ref = "ids:\talert 1";
  first.reason = std::string(600, 'r');
  // Has the same pair once the first is cleaned, but another expiry and reason, so the result
  // shows which of the two was kept.
  ProtectionBlockRecord repeat = Block("protection_block_v4", "192.0.2.1", later.Add(seconds(5)));
  repeat.reason = "second";
  ASSERT_TRUE(store().UpsertProtectionBlocks(ctx_, {first, repeat}).has_value());

  auto active = store().ListActiveProtectionBlocks(ctx_, now);
  ASSERT_TRUE(active.has_value()) << active.error().Text();
  ASSERT_EQ(active->size(), 1u);
  const ProtectionBlockRecord& r = active->front();
  EXPECT_EQ(r.set_name, "protection_block_v4");
  EXPECT_EQ(r.element, "192.0.2.1");
  EXPECT_EQ(r.source_ref, "ids: alert 1");
  EXPECT_EQ(r.reason, std::string(512, 'r'));
  EXPECT_EQ(r.expires_at, later);
  EXPECT_EQ(r.created_at, now);
  EXPECT_EQ(r.updated_at, now);
}

TEST_F(ProtectionBlocks, RefreshKeepsCreationTimeAndReplacesTheRest) {
  OpenMemory();
  ProtectionBlockRecord b =
      Block("protection_block_v6", "2001:db8::1", TestTime("2024-05-01T13:00:00Z"));
  b.source_ref = "ids:1";
  b.reason = "scan";
  ASSERT_TRUE(store().UpsertProtectionBlocks(ctx_, {b}).has_value());
  const base::Time created = clock_.Now();
  // Moves the clock so that the creation and refresh times differ. The refresh carries no creation
  // time and is given the later one, which the stored row must ignore.
  clock_.Advance(std::chrono::minutes(10));
  ProtectionBlockRecord refresh =
      Block("protection_block_v6", "2001:db8::1", TestTime("2024-05-01T14:00:00Z"));
  ASSERT_TRUE(store().UpsertProtectionBlocks(ctx_, {refresh}).has_value());

  auto active = store().ListActiveProtectionBlocks(ctx_, clock_.Now());
  ASSERT_TRUE(active.has_value()) << active.error().Text();
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(active->front().created_at, created);
  EXPECT_EQ(active->front().updated_at, clock_.Now());
  EXPECT_EQ(active->front().expires_at, TestTime("2024-05-01T14:00:00Z"));
  // Empty values in a refresh overwrite the earlier source and reason; they do not mean
  // "unchanged".
  EXPECT_EQ(active->front().source_ref, "");
  EXPECT_EQ(active->front().reason, "");
}

TEST_F(ProtectionBlocks, ListsByExpiryInstantStrictlyAfterTheTime) {
  OpenMemory();
  const base::Time t = TestTime("2024-05-01T12:30:00Z");
  // Fractions of different widths within one second order by instant, not by text.
  ASSERT_TRUE(store()
                  .UpsertProtectionBlocks(
                      ctx_, {Block("s", "at", t), Block("s", "a-ns-later", t.Add(nanoseconds(1))),
                             Block("s", "half", TestTime("2024-05-01T12:30:00.5+00:00")),
                             Block("s", "tenth", TestTime("2024-05-01T12:30:00.12Z")),
                             Block("s", "b-tie", TestTime("2024-05-01T12:30:00.1Z")),
                             Block("s", "a-tie", TestTime("2024-05-01T14:30:00.1+02:00"))})
                  .has_value());
  // The same instant in another zone, to show that the offset has no effect. The block "at"
  // expires exactly then and is left out.
  auto active = store().ListActiveProtectionBlocks(ctx_, t.In(3600));
  ASSERT_TRUE(active.has_value()) << active.error().Text();
  std::vector<std::string> order;
  for (const auto& r : *active) order.push_back(r.element);
  // 14:30:00.1+02:00 is the same instant as 12:30:00.1Z, so those two are ordered by element.
  // After them come .12 and then .5.
  EXPECT_EQ(order, (std::vector<std::string>{"a-ns-later", "a-tie", "b-tie", "tenth", "half"}));
}

TEST_F(ProtectionBlocks, KeepsThe4096LatestExpiries) {
  OpenMemory();
  const base::Time base_time = TestTime("2024-06-01T00:00:00Z");
  std::vector<ProtectionBlockRecord> blocks;
  // One block per second fills the table exactly to its limit, so this first upsert prunes
  // nothing.
  for (int i = 0; i < 4096; ++i) {
    blocks.push_back(
        Block("s", base::Sprintf("e%d", static_cast<int64_t>(i)), base_time.Add(seconds(i))));
  }
  ASSERT_TRUE(store().UpsertProtectionBlocks(ctx_, blocks).has_value());
  // 4100 rows: an expired one goes first, then "t"/"x", which ties with "s"/"e0" and has
  // the larger set name, then "e0" and "e1".
  ASSERT_TRUE(
      store()
          .UpsertProtectionBlocks(
              ctx_, {Block("s", "old", TestTime("2024-05-01T11:00:00Z")),
                     Block("t", "x", base_time), Block("s", "late1", base_time.Add(seconds(9000))),
                     Block("s", "late2", base_time.Add(seconds(9001)))})
          .has_value());
  // Lies before every expiry used here, so the expired block would be listed if it had survived.
  auto active = store().ListActiveProtectionBlocks(ctx_, TestTime("2000-01-01T00:00:00Z"));
  ASSERT_TRUE(active.has_value()) << active.error().Text();
  ASSERT_EQ(active->size(), 4096u);
  // Four of the 4100 rows go. The 4094 blocks from e2 to e4095 remain, and the two late ones bring
  // the count back to 4096.
  EXPECT_EQ(active->front().element, "e2");
  EXPECT_EQ(active->back().element, "late2");
}

TEST_F(ProtectionBlocks, DeleteMapIsCleanedAndMissingPairsAreFine) {
  OpenMemory();
  const base::Time later = TestTime("2024-05-02T00:00:00Z");
  ASSERT_TRUE(store()
                  .UpsertProtectionBlocks(
                      ctx_, {Block("v4", "192.0.2.1", later), Block("v4", "192.0.2.2", later),
                             Block("v6", "2001:db8::1", later)})
                  .has_value());
  // Neither entry survives cleaning, one for its name and the other for its element, so the ended
  // context is not consulted.
  ASSERT_TRUE(store()
                  .DeleteProtectionBlocks(Cancelled(), {{" ", {"192.0.2.1"}}, {"v4", {"\t"}}})
                  .has_value());
  ASSERT_TRUE(store()
                  .DeleteProtectionBlocks(ctx_, {{"v4 ", {" 192.0.2.1", "192.0.2.1"}},
                                                 {"v4", {"198.51.100.9"}},
                                                 {"v6", {"2001:db8::1"}}})
                  .has_value());
  auto active = store().ListActiveProtectionBlocks(ctx_, clock_.Now());
  ASSERT_TRUE(active.has_value()) << active.error().Text();
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(active->front().element, "192.0.2.2");
}

// One bad row fails the whole listing; it is not skipped. The query does not filter on created_at,
// so the row is still selected and the error arises while it is scanned.
TEST_F(ProtectionBlocks, UnparsableStoredTimeFailsTheList) {
  Open();
  ASSERT_TRUE(store()
                  .UpsertProtectionBlocks(
                      ctx_, {Block("v4", "192.0.2.1", TestTime("2024-05-02T00:00:00Z"))})
                  .has_value());
  Sql("UPDATE intrusion_protection_blocks SET created_at = 'yesterday'");
  auto active = store().ListActiveProtectionBlocks(ctx_, clock_.Now());
  ASSERT_FALSE(active.has_value());
  // Only the start is compared, since the rest is the time parser's own wording.
  EXPECT_TRUE(active.error().Text().starts_with(
      "scan protection block: parse protection block created_at: "))
      << active.error().Text();
}

}  // namespace
}  // namespace corvane::store
