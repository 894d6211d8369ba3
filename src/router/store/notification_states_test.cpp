/*
 * Exercises the notification states through the store's public calls: syncs raise, keep, resolve
 * and revive fingerprints, and marks and dismissals fall in between. A sync's returned map is also
 * how most tests read a state back, so each such sync has to name the fingerprints it wants kept
 * active. Tests that plant or inspect rows with Sql start with Open, the others with OpenMemory.
 * Times are passed in explicitly, which lets the expected states be compared exactly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/codec.h"
#include "router/store/store_fixture_test.h"

namespace corvane::store {
namespace {

using NotificationStates = StoreTest;
using std::chrono::minutes;
using std::chrono::seconds;

// The map is ordered, so the keys come out sorted whatever order the sync was given.
std::vector<std::string> Keys(const std::map<std::string, NotificationState>& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

TEST_F(NotificationStates, LifeOfAFingerprint) {
  OpenMemory();
  const base::Time t1 = TestTime("2024-05-01T12:00:00Z");
  auto first = store().SyncNotificationStates(ctx_, {"a", "b"}, t1);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_EQ(Keys(*first), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first->at("a"), (NotificationState{"a", t1, t1, {}, {}, {}, true, 1}));
  // Times that are unset are left out of the JSON altogether, not written as null.
  EXPECT_EQ(json::Encode(first->at("a")),
            R"({"fingerprint":"a","first_seen":"2024-05-01T12:00:00Z",)"
            R"("last_seen":"2024-05-01T12:00:00Z","active":true,"occurrence":1})");

  const base::Time t2 = t1.Add(minutes(1));
  ASSERT_TRUE(store().MarkNotificationsRead(ctx_, {"a"}, t2).has_value());
  auto second = store().SyncNotificationStates(ctx_, {"a"}, t2);
  ASSERT_TRUE(second.has_value());
  // The second sync moves last_seen to t2 but leaves first_seen and the read time set just before
  // it.
  EXPECT_EQ(second->at("a"), (NotificationState{"a", t1, t2, t2, {}, {}, true, 1}));

  // "b" was resolved by the second sync; marking or dismissing it now changes nothing.
  const base::Time t3 = t2.Add(minutes(1));
  // Both calls succeed although no active row matches.
  ASSERT_TRUE(store().DismissNotifications(ctx_, {"b"}, t3).has_value());
  ASSERT_TRUE(store().MarkNotificationsRead(ctx_, {"b"}, t3).has_value());
  auto back = store().SyncNotificationStates(ctx_, {"b", "a"}, t3.Add(minutes(1)));
  ASSERT_TRUE(back.has_value());
  const base::Time t4 = t3.Add(minutes(1));
  // "b" was away for one sync, so it begins anew at t4 with occurrence 2. Null read and dismissal
  // times also show that the two calls at t3 left no trace.
  EXPECT_EQ(back->at("b"), (NotificationState{"b", t4, t4, {}, {}, {}, true, 2}));
  // "a" was never resolved in between, so its read time from t2 survives.
  EXPECT_EQ(back->at("a").read_at, t2);

  // An empty list is a valid sync: it returns nothing and resolves what was active, here "a" and
  // "b".
  auto none = store().SyncNotificationStates(ctx_, {}, t4.Add(minutes(1)));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Resolved: marking it read is ignored, and it comes back with occurrence 2 and no times.
  ASSERT_TRUE(store().MarkNotificationsRead(ctx_, {"a"}, t4.Add(minutes(2))).has_value());
  auto again = store().SyncNotificationStates(ctx_, {"a"}, t4.Add(minutes(3)));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->at("a"),
            (NotificationState{"a", t4.Add(minutes(3)), t4.Add(minutes(3)), {}, {}, {}, true, 2}));
}

TEST_F(NotificationStates, DismissSetsReadOnlyWhenUnset) {
  OpenMemory();
  const base::Time t1 = TestTime("2024-05-01T12:00:00Z");
  ASSERT_TRUE(store().SyncNotificationStates(ctx_, {"read", "unread"}, t1).has_value());
  const base::Time t2 = t1.Add(minutes(1));
  const base::Time t3 = t2.Add(minutes(1));
  ASSERT_TRUE(store().MarkNotificationsRead(ctx_, {"read"}, t2).has_value());
  // "unknown" has no row; it is skipped without failing the dismissal of the other two.
  ASSERT_TRUE(store().DismissNotifications(ctx_, {"read", "unread", "unknown"}, t3).has_value());
  auto states = store().SyncNotificationStates(ctx_, {"read", "unread"}, t3);
  ASSERT_TRUE(states.has_value());
  // "read" keeps its earlier t2, while "unread" gets the dismissal time t3 as its read time as
  // well.
  EXPECT_EQ(states->at("read").read_at, t2);
  EXPECT_EQ(states->at("read").dismissed_at, t3);
  EXPECT_EQ(states->at("unread").read_at, t3);
  EXPECT_EQ(states->at("unread").dismissed_at, t3);
  const base::Time t4 = t3.Add(minutes(1));
  ASSERT_TRUE(store().MarkNotificationsRead(ctx_, {"read"}, t4).has_value());
  states = store().SyncNotificationStates(ctx_, {"read"}, t4);
  // Marking read again does overwrite, unlike the dismissal above: t2 gives way to t4.
  EXPECT_EQ(states->at("read").read_at, t4);
}

TEST_F(NotificationStates, FingerprintsAreCleanedDeduplicatedAndBounded) {
  OpenMemory();
  // Of these six only two are accepted: "spaced out", given in two spellings, and the 256 y's,
  // exactly at the limit. The 300 x's are too long and the last two are blank after cleaning.
  std::vector<std::string> list = {"  spaced\n\tout ",    "spaced out", std::string(300, 'x'),
                                   std::string(256, 'y'), "",           " \n "};
  for (int i = 0; i < 600; ++i) list.push_back(base::Sprintf("fp-%d", static_cast<int64_t>(i)));
  auto states = store().SyncNotificationStates(ctx_, list, clock_.Now());
  ASSERT_TRUE(states.has_value()) << states.error().Text();
  // The two accepted above leave 498 places, filled by fp-0 to fp-497, so fp-498 is the first to
  // be left out.
  EXPECT_EQ(states->size(), 500u);
  EXPECT_TRUE(states->contains("spaced out"));
  EXPECT_TRUE(states->contains(std::string(256, 'y')));
  EXPECT_FALSE(states->contains(std::string(300, 'x')));
  EXPECT_TRUE(states->contains("fp-497"));
  EXPECT_FALSE(states->contains("fp-498"));
  // Marking read goes through the same cleaning.
  ASSERT_TRUE(store().MarkNotificationsRead(ctx_, {" spaced  out "}, clock_.Now()).has_value());
  states = store().SyncNotificationStates(ctx_, {"spaced out"}, clock_.Now());
  EXPECT_EQ(states->at("spaced out").read_at, clock_.Now());
}

TEST_F(NotificationStates, KeepsThe2000NewestResolvedByInstantAndEveryActive) {
  Open();
  // 1998 resolved states seen later than anything else, three within one second whose
  // texts sort unlike their instants, and "w", active but not raised again: by text it is
  // the newest, by instant the oldest.
  Sql("INSERT INTO notification_states (fingerprint, first_seen, last_seen, active) VALUES "
      "('z', '2024-04-01T00:00:00Z', '2024-04-02T00:00:00.7Z', 0),"
      "('y', '2024-04-01T00:00:00Z', '2024-04-02T00:00:00.50Z', 0),"
      "('x', '2024-04-01T00:00:00Z', '2024-04-02T00:00:00.5Z', 0),"
      "('w', '2024-04-01T00:00:00Z', '2024-04-02T00:00:00Z', 1);"
      "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 1997) "
      "INSERT INTO notification_states (fingerprint, first_seen, last_seen, active) "
      "SELECT 'n' || i, '2030-01-01T00:00:00Z', '2030-01-01T00:00:00Z', 0 FROM c;");
  // "a" stays active although 2000 resolved states are newer than it; "w" resolves and
  // leaves 2002 resolved: "w" goes, then of x and y (one instant) the smaller fingerprint.
  auto states = store().SyncNotificationStates(ctx_, {"a"}, clock_.Now());
  ASSERT_TRUE(states.has_value()) << states.error().Text();
  // The survivors besides the n rows are the active "a" and the resolved "y" and "z".
  EXPECT_EQ(Sql("SELECT fingerprint FROM notification_states WHERE fingerprint NOT LIKE 'n%' "
                "ORDER BY fingerprint"),
            "a\ny\nz\n");
  // 1998 n rows plus "y" and "z" make exactly 2000.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM notification_states WHERE active = 0"), "2000\n");
}

TEST_F(NotificationStates, StoredOccurrenceBelowOneReadsAsOne) {
  Open();
  Sql("INSERT INTO notification_states (fingerprint, first_seen, last_seen, active, occurrence) "
      "VALUES ('z', '2024-04-01T00:00:00Z', '2024-04-02T00:00:00Z', 0, 0)");
  auto states = store().SyncNotificationStates(ctx_, {"z"}, clock_.Now());
  ASSERT_TRUE(states.has_value()) << states.error().Text();
  // The stored 0 is read as 1, and the return of the resolved state adds one.
  EXPECT_EQ(states->at("z").occurrence, 2);
}

TEST_F(NotificationStates, AFailingSyncChangesNothing) {
  Open();
  ASSERT_TRUE(store().SyncNotificationStates(ctx_, {"ok", "bad"}, clock_.Now()).has_value());
  // Plants a time that cannot be parsed in a row that is still active, so the next sighting of
  // "bad" fails.
  Sql("UPDATE notification_states SET first_seen = 'never' WHERE fingerprint = 'bad'");
  // "new" comes first on purpose: its row is already inserted when "bad" fails, so its absence
  // below shows the rollback. "ok" is missing from the list, yet stays active.
  auto states = store().SyncNotificationStates(ctx_, {"new", "bad"}, clock_.Now().Add(seconds(1)));
  ASSERT_FALSE(states.has_value());
  EXPECT_TRUE(states.error().Text().starts_with("parse notification first_seen: "))
      << states.error().Text();
  EXPECT_EQ(Sql("SELECT fingerprint, active FROM notification_states ORDER BY fingerprint"),
            "bad|1\nok|1\n");
}

}  // namespace
}  // namespace corvane::store
