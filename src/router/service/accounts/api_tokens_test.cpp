/*
 * Drives the token operations through the accounts service, with the fixture's store behind it and
 * a clock moved by hand so that times can be compared exactly. Each test stores an auth policy
 * first, since mode and max_ttl decide what the operations allow. Authentication that refuses a
 * secret returns a success holding nothing, while a refused management call returns an error. Two
 * tests end by comparing the whole audit list, which also shows that refused calls and
 * authentications add no entry.
 */
#include <gtest/gtest.h>

#include "router/service/accounts/accounts.h"
#include "router/service/accounts/accounts_fixture_test.h"
#include "router/service/accounts/api_tokens.h"
#include "router/service/errors.h"

namespace corvane::service {
namespace {

class APITokensTest : public AccountsTest {
 protected:
  // Switches tokens on, and must run before a test creates one through the service. The 720-hour
  // expiries expected below come from this default; an empty `max_ttl` removes the limit.
  void Scoped(std::string max_ttl = "720h") {
    StoreAuthPolicy([&](config::AuthSecurityConfig& auth) {
      auth.api_tokens.mode = "scoped";
      auth.api_tokens.max_ttl = max_ttl;
    });
  }
};

TEST_F(APITokensTest, NeedTheScopedModeExceptToListAndDelete) {
  ASSERT_TRUE(service->accounts().CreateAPIToken(ctx, "root", {.name = "ci"}).error().Text() ==
              "scoped API tokens are disabled in router config");
  // No token "tok_x" exists, yet the error is about the mode, so the mode is checked before the
  // token is looked up.
  EXPECT_TRUE(base::Is(service->accounts().UpdateAPIToken(ctx, "tok_x", "root", {}).error(),
                       kErrScopedAPITokensDisabled));
  EXPECT_TRUE(base::Is(service->accounts().RotateAPIToken(ctx, "tok_x", "root").error(),
                       kErrScopedAPITokensDisabled));

  Scoped();
  auto issued = service->accounts().CreateAPIToken(ctx, "root", {.name = "ci"});
  ASSERT_TRUE(issued.has_value()) << issued.error().Text();
  // Proves that the secret works while the mode is on, so that the refusal below can only come
  // from the switch.
  ASSERT_TRUE(service->accounts().AuthenticateAPIToken(ctx, issued->secret).value().has_value());

  StoreAuthPolicy([](config::AuthSecurityConfig& auth) { auth.api_tokens.mode = "disabled"; });
  auto off = service->accounts().AuthenticateAPIToken(ctx, issued->secret);
  ASSERT_TRUE(off.has_value()) << "a switched-off mode is a refusal, not an error";
  EXPECT_EQ(*off, std::nullopt);
  EXPECT_EQ(service->accounts().ListAPITokens(ctx).value().size(), 1u);
  // Getting as far as "not found" shows that deletion is not stopped by the disabled mode.
  EXPECT_TRUE(
      base::Is(service->accounts().DeleteAPIToken(ctx, "tok_none", "root").error(), kErrNotFound));
  // The id is padded on purpose: blanks around it are trimmed.
  ASSERT_TRUE(
      service->accounts().DeleteAPIToken(ctx, " " + issued->token.id + " ", "root").has_value());
  EXPECT_TRUE(service->accounts().ListAPITokens(ctx).value().empty());
  EXPECT_EQ(Audits(),
            (std::vector<std::string>{"root|auth.api_token.create|created viewer API token ci",
                                      "root|auth.api_token.delete|deleted API token ci"}));
}

TEST_F(APITokensTest, CreatesWithDefaultsAndAuthenticatesTheSecretOnly) {
  Scoped();
  auto issued = service->accounts().CreateAPIToken(ctx, "root", {.name = "  nightly backup "});
  ASSERT_TRUE(issued.has_value()) << issued.error().Text();
  const store::APITokenRecord& token = issued->token;
  EXPECT_EQ(issued->secret.size(), 47u);
  // Only a name was given. The role falls to "viewer", the scopes to that role's defaults, and the
  // expiry to the policy's limit.
  EXPECT_EQ(token.name, "nightly backup");
  EXPECT_EQ(token.role, "viewer");
  EXPECT_EQ(token.scopes, std::vector<std::string>{"read"});
  EXPECT_TRUE(token.enabled);
  EXPECT_EQ(token.prefix, issued->secret.substr(0, 18));
  EXPECT_EQ(token.token_hash, HashAPITokenSecret(issued->secret));
  EXPECT_EQ(token.expires_at, clock.Now().Add(std::chrono::hours(720)));
  EXPECT_EQ(token.last_used_at, std::nullopt);

  // Moves time on, so that the moment of use differs from the moment of creation.
  clock.Advance(std::chrono::seconds(5));
  auto ok = service->accounts().AuthenticateAPIToken(ctx, "  " + issued->secret + "\t");
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->id, token.id);
  EXPECT_EQ((*ok)->last_used_at, clock.Now());
  // The time of use must reach the store as well as the returned record.
  auto stored = db->LoadAPIToken(ctx, token.id);
  EXPECT_EQ((*stored)->last_used_at, clock.Now());

  std::string altered = issued->secret;
  // Replaces the last character with a different one whatever it was. The 18-character lookup
  // prefix stays intact, so only a comparison of the whole secret can refuse it.
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  // The other two fail earlier rules: 17 characters are too short for a lookup prefix, and "xyz_"
  // is not the fixed prefix.
  for (const std::string& refused :
       {altered, issued->secret.substr(0, 17), std::string("xyz_") + issued->secret.substr(4)}) {
    auto got = service->accounts().AuthenticateAPIToken(ctx, refused);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::nullopt) << refused;
  }

  // Every field is set. "Admin" must be stored as "administrator", and the scopes stay as
  // requested, without "admin", instead of growing to the role's defaults.
  auto admin = service->accounts().CreateAPIToken(ctx, "root",
                                                  {.name = "deploy",
                                                   .role = "Admin",
                                                   .scopes = {"write", " READ "},
                                                   .ttl = "1h",
                                                   .enabled = false});
  ASSERT_TRUE(admin.has_value()) << admin.error().Text();
  EXPECT_EQ(admin->token.role, "administrator");
  EXPECT_EQ(admin->token.scopes, (std::vector<std::string>{"write", "read"}));
  EXPECT_EQ(admin->token.expires_at, clock.Now().Add(std::chrono::hours(1)));
  // The secret is right and an hour of life remains, so `enabled` alone causes the refusal.
  EXPECT_EQ(service->accounts().AuthenticateAPIToken(ctx, admin->secret).value(), std::nullopt)
      << "disabled";

  struct Refusal {
    const char* name;
    APITokenCreateInput input;
    std::string want;
  };
  // The "viewer writes" case names no role; the default of "viewer" is what clashes with the
  // scope.
  const Refusal refusals[] = {
      {"no name", {.name = " "}, "api token name is required"},
      {"unknown role", {.name = "x", .role = "root"}, "invalid api token role \"root\""},
      {"viewer writes",
       {.name = "x", .scopes = {"write"}},
       "viewer API tokens cannot have write scope"},
      {"ttl past max",
       {.name = "x", .ttl = "721h"},
       "api token ttl must not exceed security.auth.api_tokens.max_ttl 720h"},
      {"zero ttl", {.name = "x", .ttl = "0s"}, "api token ttl must be positive"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto got = service->accounts().CreateAPIToken(ctx, "root", r.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), r.want);
  }
}

TEST_F(APITokensTest, UpdatesRotatesAndExpires) {
  Scoped();
  auto issued = service->accounts().CreateAPIToken(ctx, "root", {.name = "ci", .role = "operator"});
  ASSERT_TRUE(issued.has_value());
  const std::string id = issued->token.id;
  // Only the role changes, so the stored "read" and "write" are kept and "write" does not suit a
  // viewer. Lowering a role therefore needs new scopes in the same call, as the successful update
  // below does.
  EXPECT_EQ(service->accounts().UpdateAPIToken(ctx, id, "root", {.role = "viewer"}).error().Text(),
            "viewer API tokens cannot have write scope");
  // A role given as blank is an error, unlike a role left out, which keeps the stored one.
  EXPECT_EQ(service->accounts().UpdateAPIToken(ctx, id, "root", {.role = " "}).error().Text(),
            "api token role is required");
  // Likewise an empty list that is given is refused and not filled with defaults.
  EXPECT_EQ(service->accounts()
                .UpdateAPIToken(ctx, id, "root", {.scopes = std::vector<std::string>{}})
                .error()
                .Text(),
            "api token scopes must include at least one scope");
  EXPECT_TRUE(base::Is(service->accounts().UpdateAPIToken(ctx, "tok_none", "root", {}).error(),
                       kErrNotFound));

  // Separates the update from the creation, so that a recomputed expiry can be told from the old
  // one.
  clock.Advance(std::chrono::hours(1));
  // An empty ttl that is given restarts the life at the policy's limit, counted from now: 721
  // hours after creation, where the first expiry stood at 720.
  auto updated = service->accounts().UpdateAPIToken(
      ctx, " " + id + " ", "root",
      {.name = "ci-2", .role = "viewer", .scopes = std::vector<std::string>{"read"}, .ttl = ""});
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_EQ(updated->expires_at, clock.Now().Add(std::chrono::hours(720)));
  // An update leaves the secret alone, so its prefix must not move.
  EXPECT_EQ(updated->prefix, issued->token.prefix);

  // Sets a time of last use, without which the reset by the rotation could not be seen.
  ASSERT_TRUE(service->accounts().AuthenticateAPIToken(ctx, issued->secret).value().has_value());
  auto rotated = service->accounts().RotateAPIToken(ctx, id, "root");
  ASSERT_TRUE(rotated.has_value()) << rotated.error().Text();
  EXPECT_NE(rotated->secret, issued->secret);
  EXPECT_EQ(rotated->token.last_used_at, std::nullopt);
  EXPECT_EQ(db->LoadAPIToken(ctx, id).value()->last_used_at, std::nullopt);
  // The old secret stops working at once; rotation leaves no period in which both are accepted.
  EXPECT_EQ(service->accounts().AuthenticateAPIToken(ctx, issued->secret).value(), std::nullopt);
  ASSERT_TRUE(service->accounts().AuthenticateAPIToken(ctx, rotated->secret).value().has_value());

  // The exact boundary: the expiry instant itself already counts as expired.
  clock.Set(*updated->expires_at);
  EXPECT_EQ(service->accounts().AuthenticateAPIToken(ctx, rotated->secret).value(), std::nullopt)
      << "a token expiring now no longer authenticates";

  // The four refused updates leave no trace, and the later entries carry the new name.
  EXPECT_EQ(Audits(),
            (std::vector<std::string>{"root|auth.api_token.create|created operator API token ci",
                                      "root|auth.api_token.update|updated API token ci-2",
                                      "root|auth.api_token.rotate|rotated API token ci-2"}));
}

TEST_F(APITokensTest, StoredTokenWithoutScopesGetsItsRoleDefaults) {
  // No limit, so that the token created at the end may live without an expiry.
  Scoped("");
  const std::string secret = NewAPITokenSecret().value();
  // Written straight to the store, because creation through the service fills in scopes and could
  // not leave them empty.
  store::APITokenRecord token;
  token.id = "tok_old";
  token.name = "old";
  token.role = "operator";
  token.enabled = true;
  token.token_hash = HashAPITokenSecret(secret);
  // Hash and prefix must come from the same secret, or authentication could not match the record.
  token.prefix = *APITokenLookupPrefix(secret);
  ASSERT_TRUE(db->CreateAPIToken(ctx, token, {"test", "test.token", ""}).has_value());
  auto got = service->accounts().AuthenticateAPIToken(ctx, secret);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->scopes, (std::vector<std::string>{"read", "write"}));
  EXPECT_TRUE(db->LoadAPIToken(ctx, "tok_old").value()->scopes.empty())
      << "defaults are not stored";
  auto unlimited = service->accounts().CreateAPIToken(ctx, "root", {.name = "forever"});
  ASSERT_TRUE(unlimited.has_value());
  // No ttl and no limit together give a token without an expiry.
  EXPECT_EQ(unlimited->token.expires_at, std::nullopt);
}

}  // namespace
}  // namespace corvane::service
