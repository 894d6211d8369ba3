/*
 * Calls the token rules directly, with no service or store, and pins both their results and their
 * exact error texts. Secrets and ids are random, so their form is checked; hashes are rebuilt from
 * their parts and compared. Scopes and expiry run through tables in which an empty `error` means
 * the call must succeed and give `want`, and any other text must be the error returned.
 */
#include <gtest/gtest.h>

#include <set>

#include "host/crypto/crypto.h"
#include "router/service/accounts/api_tokens.h"

namespace corvane::service {
namespace {

TEST(APITokenSecret, HasTheFixedFormAndALookupPrefix) {
  std::set<std::string> prefixes;
  for (int i = 0; i < 4; ++i) {
    auto secret = NewAPITokenSecret();
    ASSERT_TRUE(secret.has_value());
    ASSERT_EQ(secret->size(), 47u);
    EXPECT_TRUE(secret->starts_with("vrt_"));
    // Padding or the "+" and "/" of ordinary base64 would fail here.
    for (const char c : secret->substr(4)) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << *secret;
    }
    // The added blanks show that trimming comes before the cut; otherwise the prefix would begin
    // with spaces.
    auto prefix = APITokenLookupPrefix("  " + *secret + "\n");
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(*prefix, secret->substr(0, 18));
    prefixes.insert(*prefix);
  }
  // Each prefix carries 14 random characters, so a repeat among four would point to the random
  // source rather than to chance.
  EXPECT_EQ(prefixes.size(), 4u);
  // 4 fixed and 13 further characters are one short; the next line has 14 and is returned whole.
  EXPECT_EQ(APITokenLookupPrefix("vrt_0123456789abc"), std::nullopt) << "17 characters";
  EXPECT_EQ(APITokenLookupPrefix("vrt_0123456789abcd"), "vrt_0123456789abcd");
  EXPECT_EQ(APITokenLookupPrefix("abc_0123456789abcdefgh"), std::nullopt);
}

TEST(APITokenHash, IsDomainSeparatedAndRecomputable) {
  const std::string secret = "vrt_example-secret-text";
  const std::string hash = HashAPITokenSecret(secret);
  // Written out again instead of shared with the code, so that a change of the domain text, which
  // would invalidate stored hashes, fails here.
  std::string input = "vantel-router api token v1";
  ASSERT_EQ(input.size(), 26u);
  input.push_back('\0');
  input += secret;
  EXPECT_EQ(hash, "sha256:" + crypto::HexSHA256(input));
  // A plain digest of the secret must differ, which proves that the domain text takes part.
  EXPECT_NE(hash, "sha256:" + crypto::HexSHA256(secret));
  EXPECT_TRUE(VerifyAPITokenSecret(" " + hash + " ", secret));
  EXPECT_FALSE(VerifyAPITokenSecret(hash, secret + "x"));
  // Dropping the 7 characters of "sha256:" leaves the right digest, yet it must be refused for its
  // missing prefix.
  EXPECT_FALSE(VerifyAPITokenSecret(hash.substr(7), secret)) << "no sha256: prefix";
  auto id = NewAPITokenID();
  ASSERT_TRUE(id.has_value());
  // 4 characters of "tok_" and two hex digits for each of 16 bytes.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_TRUE(id->starts_with("tok_"));
}

TEST(APITokenRole, MustBeKnownAndAllowed) {
  config::AuthAPITokenPolicyConfig policy;
  // The policy lists no roles yet, so any known role passes.
  EXPECT_TRUE(ValidateAPITokenRole(policy, "operator").has_value());
  auto unknown = ValidateAPITokenRole(policy, "root");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "invalid api token role \"root\"");
  // "admin" is a short form that has to be normalised before it matches "administrator" below.
  policy.allowed_roles = {"viewer", "admin"};
  EXPECT_TRUE(ValidateAPITokenRole(policy, "administrator").has_value());
  auto refused = ValidateAPITokenRole(policy, "operator");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "api token role \"operator\" is not allowed by security.auth.api_tokens.allowed_roles");
}

TEST(APITokenScopes, FollowTheRole) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    List requested;
    const char* role;
    bool fill;
    List want;
    std::string error;
  };
  // The "blanks only" case asks for defaults and still expects an error, since defaults replace
  // only a list without entries. The case with repeats expects request order, not the order of the
  // defaults.
  const Case cases[] = {
      {"viewer default", {}, "viewer", true, {"read"}, ""},
      {"operator default", {}, "operator", true, {"read", "write"}, ""},
      {"administrator default", {}, "administrator", true, {"read", "write", "admin"}, ""},
      {"none without defaults",
       {},
       "operator",
       false,
       {},
       "api token scopes must include at least one scope"},
      {"blanks only",
       {" ", ""},
       "operator",
       true,
       {},
       "api token scopes must include at least one scope"},
      {"normalised, repeats dropped",
       {" WRITE", "read", "write"},
       "operator",
       false,
       {"write", "read"},
       ""},
      {"unknown scope",
       {"read", "Root "},
       "administrator",
       true,
       {},
       "invalid api token scope \"root\""},
      {"viewer with write",
       {"write"},
       "viewer",
       true,
       {},
       "viewer API tokens cannot have write scope"},
      {"operator with admin",
       {"admin"},
       "operator",
       true,
       {},
       "admin API token scope requires administrator role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizeAPITokenScopesForRole(c.requested, c.role, c.fill);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  // The role check accepts an empty list; refusing one is left to the normaliser.
  EXPECT_TRUE(ValidateAPITokenScopesAllowedForRole({}, "viewer").has_value());
}

TEST(APITokenName, IsTrimmedAndBounded) {
  EXPECT_EQ(CheckAPITokenName("  ci deploy ").value(), "ci deploy");
  EXPECT_EQ(CheckAPITokenName(" ").error().Text(), "api token name is required");
  std::string longest;
  // One character in two bytes, so the name reaches 96 characters at 192 bytes and a limit on
  // bytes would reject it. The "x" added below makes 97.
  for (int i = 0; i < 96; ++i) longest += "\xc3\xa9";
  EXPECT_TRUE(CheckAPITokenName(longest).has_value());
  EXPECT_EQ(CheckAPITokenName(longest + "x").error().Text(),
            "api token name must be 96 characters or fewer");
}

TEST(APITokenExpiry, ParsesTheTTLWithinMaxTTL) {
  // A fixed instant lets the expected expiries be compared exactly.
  const base::Time now = base::Time::FromUnix(1765800000);
  config::AuthAPITokenPolicyConfig limited;
  limited.max_ttl = "720h";
  config::AuthAPITokenPolicyConfig unlimited;
  struct Case {
    const char* name;
    // Held by reference, so the policies are declared before the table and outlive it.
    const config::AuthAPITokenPolicyConfig& policy;
    std::string ttl;
    std::optional<base::Time> want;
    std::string error;
  };
  // " " and "" both count as no ttl, which under the 720h limit gives the full 720 hours and
  // without a limit gives no expiry.
  const Case cases[] = {
      {"no ttl under a limit", limited, " ", now.Add(std::chrono::hours(720)), ""},
      {"no ttl, no limit", unlimited, "", std::nullopt, ""},
      {"ttl equal to the limit", limited, "720h", now.Add(std::chrono::hours(720)), ""},
      {"ttl past the limit", limited, "721h", std::nullopt,
       "api token ttl must not exceed security.auth.api_tokens.max_ttl 720h"},
      {"compound ttl", unlimited, "1h30m", now.Add(std::chrono::minutes(90)), ""},
      {"zero ttl", limited, "0s", std::nullopt, "api token ttl must be positive"},
      {"negative ttl", unlimited, "-1h", std::nullopt, "api token ttl must be positive"},
      {"unreadable ttl", unlimited, "soon", std::nullopt,
       "invalid api token ttl: time: invalid duration \"soon\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = APITokenExpiry(now, c.ttl, c.policy);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  config::AuthAPITokenPolicyConfig broken;
  broken.max_ttl = "0s";
  // No ttl is asked for, yet the call fails: the limit is checked first, and zero is not taken to
  // mean unlimited.
  EXPECT_EQ(APITokenExpiry(now, "", broken).error().Text(),
            "invalid api token policy max_ttl: duration must be positive");
  broken.max_ttl = "forever";
  EXPECT_EQ(APITokenExpiry(now, "", broken).error().Text(),
            "invalid api token policy max_ttl: time: invalid duration \"forever\"");
}

}  // namespace
}  // namespace corvane::service
