/*
 * Runs the store's API token calls against a real store and checks what comes back as records,
 * JSON, error texts and raw SQL. Each test opens its own store through the shared fixture before
 * the first call, and the fixture's clock reads 2024-05-01T12:00:00Z until a test advances it,
 * which is why stamped times can be compared exactly. Lookups return a result around an optional:
 * a failed result means the read went wrong, while an empty optional means that no token matched.
 * Changes carry an audit entry, so the length of the audit log shows whether a change was
 * committed or left no trace.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "router/store/store_fixture_test.h"

namespace corvane::store {
namespace {

using APITokens = StoreTest;

const AuditInput kCreate{"admin", "auth.api_token.create", ""};

// Id and prefix go in exactly as given, so a test can pass padded ones. Scopes and all times stay
// unset; the store then stamps created_at from its clock.
APITokenRecord Token(std::string id, std::string prefix) {
  APITokenRecord t;
  t.id = std::move(id);
  t.name = "backup script";
  t.role = "operator";
  t.enabled = true;
  t.token_hash = "sha256:secret-hash";
  t.prefix = std::move(prefix);
  return t;
}

// A list that fails counts as 0. The limit of 1000 lies within the range ListAudit accepts, so it
// is not replaced by the default of 100.
size_t AuditCount(SQLiteStore& store, const base::Context& ctx) {
  auto audit = store.ListAudit(ctx, 1000);
  return audit ? audit->size() : 0;
}

TEST_F(APITokens, CreateFindAndTheirJSON) {
  Open();
  // The blanks around id and prefix must be gone once stored: the checks below expect "t1" and
  // "vt_abc".
  APITokenRecord t = Token(" t1 ", " vt_abc ");
  t.scopes = {"config:read", "logs:\"read\""};
  t.expires_at = TestTime("2025-01-01T00:00:00Z");
  ASSERT_TRUE(store().CreateAPIToken(ctx_, t, kCreate).has_value());
  ASSERT_TRUE(store().CreateAPIToken(ctx_, Token("t2", "vt_def"), kCreate).has_value());
  // A token without scopes is stored as an empty array, not as null or empty text.
  EXPECT_EQ(Sql("SELECT scopes_json FROM router_api_tokens ORDER BY id"),
            "[\"config:read\",\"logs:\\\"read\\\"\"]\n[]\n");

  // The prefix to look up is trimmed as well, so the trailing blank still finds the token.
  auto found = store().FindAPITokenByPrefix(ctx_, "vt_abc ");
  ASSERT_TRUE(found.has_value() && found->has_value()) << found.error().Text();
  EXPECT_EQ((*found)->id, "t1");
  EXPECT_EQ((*found)->scopes, t.scopes);
  EXPECT_EQ((*found)->token_hash, "sha256:secret-hash");
  // The encoding leaves out token_hash although the record holds it, and drops last_used_at
  // because it is unset.
  EXPECT_EQ(json::Encode(**found),
            R"({"id":"t1","name":"backup script","role":"operator","enabled":true,)"
            R"("prefix":"vt_abc","scopes":["config:read","logs:\"read\""],)"
            R"("created_at":"2024-05-01T12:00:00Z","updated_at":"2024-05-01T12:00:00Z",)"
            R"("expires_at":"2025-01-01T00:00:00Z"})");
  auto plain = store().LoadAPIToken(ctx_, "t2");
  ASSERT_TRUE(plain.has_value() && plain->has_value());
  EXPECT_TRUE((*plain)->scopes.empty());
  EXPECT_EQ(json::Encode(**plain).find("scopes"), std::string::npos);
  // Ids are case-sensitive, and an unknown id is a successful load of nothing.
  auto none = store().LoadAPIToken(ctx_, "T2");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(APITokens, HeldPrefixFailsTheInsertWithoutAudit) {
  OpenMemory();
  ASSERT_TRUE(store().CreateAPIToken(ctx_, Token("t1", "vt_abc"), kCreate).has_value());
  // The ids differ, so the prefix alone collides. The audit count stays at 1, from the first
  // create.
  auto dup = store().CreateAPIToken(ctx_, Token("t2", "vt_abc"), kCreate);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Text().starts_with("insert api token: UNIQUE constraint failed"))
      << dup.error().Text();
  EXPECT_EQ(AuditCount(store(), ctx_), 1u);
}

TEST_F(APITokens, ListsNewestCreationInstantFirstThenIdDescending) {
  OpenMemory();
  // In UTC d is 10:00:00.25, the same instant as c, so the larger id puts d first. Comparing the
  // texts as written would put d on top and a before b, since "Z" sorts after ".".
  struct Row {
    const char* id;
    const char* created;
  } rows[] = {{"a", "2024-05-01T10:00:00Z"},
              {"b", "2024-05-01T10:00:00.5Z"},
              {"c", "2024-05-01T10:00:00.25Z"},
              {"d", "2024-05-01T12:00:00.25+02:00"}};
  for (const Row& r : rows) {
    APITokenRecord t = Token(r.id, std::string("p-") + r.id);
    t.created_at = TestTime(r.created);
    ASSERT_TRUE(store().CreateAPIToken(ctx_, t, kCreate).has_value());
  }
  auto tokens = store().ListAPITokens(ctx_);
  ASSERT_TRUE(tokens.has_value()) << tokens.error().Text();
  std::vector<std::string> ids;
  for (const auto& t : *tokens) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "d", "c", "a"}));
}

TEST_F(APITokens, UpdateRotatesAndClearsAbsentTimes) {
  OpenMemory();
  APITokenRecord t = Token("t1", "vt_old");
  t.expires_at = TestTime("2025-01-01T00:00:00Z");
  t.last_used_at = TestTime("2024-04-01T00:00:00Z");
  ASSERT_TRUE(store().CreateAPIToken(ctx_, t, kCreate).has_value());
  clock_.Advance(std::chrono::minutes(5));
  APITokenRecord rotated = t;
  rotated.prefix = "vt_new";
  rotated.token_hash = "sha256:new";
  rotated.last_used_at.reset();
  rotated.expires_at.reset();
  // An update ignores the caller's created_at; the loaded token still has the time of its
  // creation.
  rotated.created_at = TestTime("2000-01-01T00:00:00Z");
  ASSERT_TRUE(
      store().UpdateAPIToken(ctx_, rotated, {"admin", "auth.api_token.rotate", ""}).has_value());
  auto old = store().FindAPITokenByPrefix(ctx_, "vt_old");
  ASSERT_TRUE(old.has_value());
  EXPECT_FALSE(old->has_value());
  auto loaded = store().LoadAPIToken(ctx_, "t1");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->prefix, "vt_new");
  EXPECT_EQ((*loaded)->token_hash, "sha256:new");
  // An absent time in the update clears the stored one instead of keeping it.
  EXPECT_FALSE((*loaded)->expires_at.has_value());
  EXPECT_FALSE((*loaded)->last_used_at.has_value());
  EXPECT_EQ((*loaded)->created_at, TestTime("2024-05-01T12:00:00Z"));
  EXPECT_EQ((*loaded)->updated_at, clock_.Now());

  // One minute ahead of the advanced clock (12:05), so the checks show that updated_at is taken
  // from this argument. Recording the use of an unknown id succeeds and changes nothing.
  const base::Time used = TestTime("2024-05-01T12:06:00Z");
  ASSERT_TRUE(store().RecordAPITokenUsed(ctx_, " t1 ", used).has_value());
  ASSERT_TRUE(store().RecordAPITokenUsed(ctx_, "nope", used).has_value());
  loaded = store().LoadAPIToken(ctx_, "t1");
  EXPECT_EQ((*loaded)->last_used_at, used);
  EXPECT_EQ((*loaded)->updated_at, used);
}

TEST_F(APITokens, MissingTokensAreNamedAndNotAudited) {
  OpenMemory();
  // The update error quotes the id as given, blanks included, while the delete error quotes the
  // trimmed id.
  auto update = store().UpdateAPIToken(ctx_, Token(" t9 ", "p"), kCreate);
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error().Text(), R"(api token " t9 " not found)");
  auto del = store().DeleteAPIToken(ctx_, " t9 ", kCreate);
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().Text(), R"(api token "t9" not found)");
  EXPECT_EQ(AuditCount(store(), ctx_), 0u);
  ASSERT_TRUE(store().CreateAPIToken(ctx_, Token("t9", "p"), kCreate).has_value());
  EXPECT_TRUE(
      store().DeleteAPIToken(ctx_, "t9 ", {"admin", "auth.api_token.delete", ""}).has_value());
  EXPECT_EQ(AuditCount(store(), ctx_), 2u);
}

TEST_F(APITokens, StoredScopesAreReadStrictly) {
  Open();
  ASSERT_TRUE(store().CreateAPIToken(ctx_, Token("t1", "p1"), kCreate).has_value());
  // Empty text and a padded null read as no scopes. An object, an array holding a number and a
  // cut-off array are errors. The values carry their own SQL quotes because they are pasted into
  // the statement.
  struct Case {
    const char* stored;
    bool ok;
  } cases[] = {{"''", true},           {"'  null '", true}, {"'[\"a\"]'", true},
               {"'{\"a\":1}'", false}, {"'[1]'", false},    {"'[\"a\"'", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Sql(std::string("UPDATE router_api_tokens SET scopes_json = ") + c.stored);
    auto listed = store().ListAPITokens(ctx_);
    auto loaded = store().LoadAPIToken(ctx_, "t1");
    auto found = store().FindAPITokenByPrefix(ctx_, "p1");
    ASSERT_EQ(listed.has_value(), c.ok);
    ASSERT_EQ(loaded.has_value(), c.ok);
    ASSERT_EQ(found.has_value(), c.ok);
    if (!c.ok) {
      // All three reads fail on the same decoding error, each under its own leading words; one bad
      // row fails the whole list.
      EXPECT_TRUE(
          listed.error().Text().starts_with("scan api token: decode api token scopes: json: "))
          << listed.error().Text();
      EXPECT_TRUE(loaded.error().Text().starts_with("load api token: decode api token scopes: "));
      EXPECT_TRUE(
          found.error().Text().starts_with("find api token by prefix: decode api token scopes: "));
    }
  }
}

}  // namespace
}  // namespace corvane::store
