/*
 * Pins PublicKeyFromPrivate from both sides: known key pairs must come out exactly, and near
 * misses of a valid key text must all fail with the same message.
 */
#include "vpn/wireguard/keys.h"

#include <gtest/gtest.h>

namespace corvane::wireguard {
namespace {

// RFC 7748: the key pairs of section 6.1 and X25519(9, 9) of section 5.2, in base64.
TEST(PublicKeyFromPrivate, MatchesRFC7748Vectors) {
  // The last pair fits because X25519 public keys are computed from the base point 9, so X25519(9,
  // 9) is the public key of the private key 9.
  const struct {
    const char* name;
    const char* private_key;
    const char* public_key;
  } cases[] = {
      {"alice", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=",
       "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="},
      {"bob", "XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=",
       "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08="},
      {"one iteration", "CQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       "QiyOemIn17yhNQs+K7cnn3iXuHu2hUt4PGDoAxGuMHk="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PublicKeyFromPrivate(c.private_key);
    // Stops the test before *got is read from a result that holds an error.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.public_key);
  }
}

TEST(PublicKeyFromPrivate, RefusesAnythingButCanonicalStandardBase64Of32Bytes) {
  // The missing padding, line feed, surrounding space and empty rows fail on length alone. The
  // others have 44 characters and get as far as decoding; the 31-byte, 33-byte, misplaced padding
  // and leftover bits rows are caught only by encoding the result again.
  const struct {
    const char* name;
    std::string key;
  } cases[] = {
      {"31 bytes", "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYQ=="},
      {"33 bytes", "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh"},
      {"url-safe alphabet", "XasIfmJKikt54X-Lg4AO5m87sSkmGLb9HC-LJ_-I4Os="},
      {"no padding", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo"},
      {"padding in place of data", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC=="},
      {"trailing line feed", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC\n"},
      {"surrounding space", " dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo= "},
      {"leftover bits set", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCp="},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PublicKeyFromPrivate(c.key);
    ASSERT_FALSE(got);
    // Comparing the whole text also shows that the error does not quote the key.
    EXPECT_EQ(got.error().Text(), "must be a base64-encoded 32-byte WireGuard key");
  }
}

}  // namespace
}  // namespace corvane::wireguard
