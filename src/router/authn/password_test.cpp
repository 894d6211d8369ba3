/*
 * Tests the password policy, the two makers of hash texts and VerifyPassword. Hashes with other
 * than the current parameters come from HashWith, which calls OpenSSL directly, so VerifyPassword
 * is also measured against keys that HashPassword did not make. The limits are tested from both
 * sides: one test accepts the outermost allowed values, another refuses those one step beyond.
 * Error texts are compared in full, so a change of wording in password.cpp has to be made here as
 * well.
 */
#include "router/authn/password.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "base/format.h"
#include "host/crypto/crypto.h"
#include "router/authn/errors.h"

namespace corvane::authn {
namespace {

// Repeats a whole piece, which the string constructor can do only for a single char: 15 times the
// two bytes of "\xc3\xa9" gives 30 bytes but 15 characters.
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A hash text of the given parameters for `password`, salt and key of repeated bytes.
std::string HashWith(std::string_view password, int64_t iterations, size_t salt_bytes,
                     size_t key_bytes) {
  // The fixed salt makes the result repeatable, unlike that of HashPassword with its random salt.
  const std::string salt(salt_bytes, 's');
  std::string key(key_bytes, '\0');
  // PKCS5_PBKDF2_HMAC returns 1 on success. ASSERT_EQ cannot be used here, as it needs a function
  // that returns void.
  EXPECT_EQ(
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(key.size()), reinterpret_cast<unsigned char*>(key.data())),
      1);
  return base::Sprintf("pbkdf2-sha256$%d$%s$%s", iterations,
                       crypto::Base64Encode(salt, crypto::Base64Form::kStandardRaw),
                       crypto::Base64Encode(key, crypto::Base64Form::kStandardRaw));
}

// Each row has one expected reason, also where several rules are broken: " short" has a leading
// blank and too few characters, and only the blank is reported.
TEST(ValidatePassword, AppliesThePolicyInOrder) {
  struct Case {
    const char* name;
    std::string username;
    std::string password;
    std::string reason;  // empty: accepted
  };
  // Lengths count code points: 14 four-byte characters are 56 bytes and still too short. The name
  // is trimmed and lowered before comparing, so " Administrator-Account " equals
  // "administrator-ACCOUNT", and a name of blanks only switches both name rules off.
  const Case cases[] = {
      {"14 characters", "alice", std::string(14, 'x'), "use at least 15 characters"},
      {"15 characters", "alice", std::string(15, 'x'), ""},
      {"256 characters", "alice", std::string(256, 'x'), ""},
      {"257 characters", "alice", std::string(257, 'x'), "use 256 characters or fewer"},
      {"15 two-byte characters", "alice", Repeat("\xc3\xa9", 15), ""},
      {"14 four-byte characters", "alice", Repeat("\xf0\x9f\x94\x91", 14),
       "use at least 15 characters"},
      {"invalid bytes count one each", "alice", std::string(15, '\xff'), ""},
      {"leading blank before the length", "alice", " short",
       "leading and trailing spaces are not allowed"},
      {"trailing no-break space", "alice", std::string(20, 'x') + "\xc2\xa0",
       "leading and trailing spaces are not allowed"},
      {"blank inside", "alice", "correct horse battery", ""},
      {"contains the name in another case", "Admin", "my-AdMiN-password-123",
       "password must not contain the username"},
      {"equals the name ignoring case", " Administrator-Account ", "administrator-ACCOUNT",
       "password must not match the username"},
      {"no user name", "  ", "administrator-account", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ValidatePassword(c.username, c.password);
    if (c.reason.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(got.has_value()) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // Callers branch on the wrapped value, the text is what people read; both must hold.
    EXPECT_TRUE(base::Is(got.error(), kPasswordPolicy));
    EXPECT_EQ(got.error().Text(), "password does not meet router policy: " + c.reason);
  }
}

TEST(HashPassword, WritesTheCurrentParametersAndVerifies) {
  // The outer blanks would fail ValidatePassword, yet the password is hashed as it is. The
  // two-byte "ä" covers text outside ASCII.
  auto hash = HashPassword(" Pässword with blanks ");
  ASSERT_TRUE(hash.has_value()) << hash.error().Text();
  // 13 characters of algorithm, 6 of iterations, 22 of salt, 43 of key and three '$' make 87.
  EXPECT_EQ(hash->size(), 87u);
  EXPECT_TRUE(hash->starts_with("pbkdf2-sha256$310000$"));
  auto again = HashPassword(" Pässword with blanks ");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*hash, *again) << "every hash has a salt of its own";

  auto right = VerifyPassword(" Pässword with blanks ", *hash);
  ASSERT_TRUE(right.has_value()) << right.error().Text();
  EXPECT_TRUE(right->matches);
  EXPECT_FALSE(right->needs_rehash);
  // The bytes count as given: no trimming.
  auto untrimmed = VerifyPassword("Pässword with blanks", *hash);
  // A wrong password is a result with matches false; an error is kept for hash texts that cannot
  // be used.
  ASSERT_TRUE(untrimmed.has_value());
  EXPECT_FALSE(untrimmed->matches);
  EXPECT_FALSE(untrimmed->needs_rehash);
}

// A hash of the same form and parameters as HashPassword's, so checking against it costs
// the same, that matches nothing tried, not even the empty password.
TEST(UnmatchableHash, HasTheCurrentParametersAndMatchesNothing) {
  auto hash = UnmatchableHash();
  ASSERT_TRUE(hash.has_value()) << hash.error().Text();
  // Length and prefix are the same as for HashPassword, so the text alone does not show which
  // function made it.
  EXPECT_EQ(hash->size(), 87u);
  EXPECT_TRUE(hash->starts_with("pbkdf2-sha256$310000$"));
  auto again = UnmatchableHash();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*hash, *again);
  // The last entry is the hash's own first field, tried as a password. Each round costs a full
  // derivation of 310000 iterations.
  for (const char* password : {"", "a password of fifteen+", "pbkdf2-sha256"}) {
    auto check = VerifyPassword(password, *hash);
    ASSERT_TRUE(check.has_value()) << check.error().Text();
    EXPECT_FALSE(check->matches) << password;
    // True here would mean that the parameters had drifted away from those of HashPassword.
    EXPECT_FALSE(check->needs_rehash);
  }
}

TEST(VerifyPassword, AcceptsEveryBoundJustInside) {
  struct Case {
    const char* name;
    int64_t iterations;
    size_t salt, key;
    bool needs_rehash;
    bool try_wrong;  // also check a wrong password (each check costs a full derivation)
  };
  // The rows sit on the limits of VerifyPassword: 100000 and 1000000 iterations, 8 and 64 salt
  // bytes, 16 and 64 key bytes. The length rows use 100000 iterations, which sets needs_rehash by
  // itself; only the row with all current parameters expects false.
  const Case cases[] = {
      {"fewest iterations", 100000, 16, 32, true, true},
      {"most iterations", 1000000, 16, 32, true, false},
      {"shortest salt", 100000, 8, 32, true, false},
      {"longest salt and key", 100000, 64, 64, true, false},
      {"shortest key", 100000, 16, 16, true, false},
      {"current parameters", 310000, 16, 32, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same password goes into HashWith and VerifyPassword, so a match proves that the
    // iterations, salt and key length were read back from the text correctly.
    const std::string hash = HashWith("the right password", c.iterations, c.salt, c.key);
    auto right = VerifyPassword("the right password", hash);
    ASSERT_TRUE(right.has_value()) << right.error().Text();
    EXPECT_TRUE(right->matches);
    EXPECT_EQ(right->needs_rehash, c.needs_rehash);
    if (!c.try_wrong) continue;
    auto wrong = VerifyPassword("the wrong password", hash);
    ASSERT_TRUE(wrong.has_value());
    EXPECT_FALSE(wrong->matches);
    EXPECT_EQ(wrong->needs_rehash, c.needs_rehash) << "the signal comes with every comparison";
  }
}

// Each text is refused before a key is derived, so these rows are cheap even where they name
// 310000 iterations.
TEST(VerifyPassword, RefusesUnusableHashTexts) {
  const std::string salt16 =
      crypto::Base64Encode(std::string(16, 's'), crypto::Base64Form::kStandardRaw);
  const std::string key32 =
      crypto::Base64Encode(std::string(32, 'k'), crypto::Base64Form::kStandardRaw);
  // Builds a well-formed text whose key is just repeated bytes, not derived from a password. That
  // is enough, because the rows using it fail on a count or a length before any comparison.
  auto text = [](int64_t iterations, size_t salt, size_t key) {
    return base::Sprintf(
        "pbkdf2-sha256$%d$%s$%s", iterations,
        crypto::Base64Encode(std::string(salt, 's'), crypto::Base64Form::kStandardRaw),
        crypto::Base64Encode(std::string(key, 'k'), crypto::Base64Form::kStandardRaw));
  };
  struct Case {
    const char* name;
    std::string hash;
    std::string want;
  };
  // Every row breaks one rule and keeps the other fields valid, so the message can come from that
  // check alone. The padding rows name the offset of the first '=': 16 salt bytes take 22
  // characters, so it stands at byte 22, and 32 key bytes take 43, so it stands at byte 43.
  const Case cases[] = {
      {"three fields", "pbkdf2-sha256$310000$" + salt16, "invalid password hash format"},
      {"five fields", "pbkdf2-sha256$310000$" + salt16 + "$" + key32 + "$",
       "invalid password hash format"},
      {"empty algorithm", "$310000$" + salt16 + "$" + key32,
       "unsupported password hash algorithm \"\""},
      {"other algorithm", "bcrypt$310000$" + salt16 + "$" + key32,
       "unsupported password hash algorithm \"bcrypt\""},
      {"iterations not a number", "pbkdf2-sha256$lots$" + salt16 + "$" + key32,
       "invalid password hash iterations"},
      {"too few iterations", text(99999, 16, 32), "invalid password hash iterations"},
      {"too many iterations", text(1000001, 16, 32), "invalid password hash iterations"},
      {"padded salt", "pbkdf2-sha256$310000$" + salt16 + "==$" + key32,
       "decode password salt: illegal base64 data at input byte 22"},
      {"padded key", "pbkdf2-sha256$310000$" + salt16 + "$" + key32 + "=",
       "decode password hash: illegal base64 data at input byte 43"},
      {"salt too short", text(310000, 7, 32), "invalid password hash salt length"},
      {"salt too long", text(310000, 65, 32), "invalid password hash salt length"},
      {"key too short", text(310000, 16, 15), "invalid password hash key length"},
      {"key too long", text(310000, 16, 65), "invalid password hash key length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = VerifyPassword("any password at all", c.hash);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    // A broken stored hash must not look like a policy refusal, or a caller would blame the
    // password the user typed.
    EXPECT_FALSE(base::Is(got.error(), kPasswordPolicy));
  }
}

}  // namespace
}  // namespace corvane::authn
