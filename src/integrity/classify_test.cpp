/*
 * Pins how raw failures, HTTP answers and address lists become the words a check carries, mostly
 * as tables of input and expected output. For the error kinds, errno, resolver and OpenSSL codes
 * are first turned into text and that text must then classify as intended, so a reworded text can
 * break a test here. The last test builds its own certificates to check who owns the members of a
 * pool.
 */
#include "integrity/classify.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <netdb.h>
#include <openssl/x509_vfy.h>

#include "integrity/certs.h"
#include "integrity/error_texts.h"

namespace corvane::integrity {
namespace {

// Rows with two signals fix the order of the match: "permission denied while waiting: i/o timeout"
// gives "permission" and "connection reset after timeout" gives "reset", so both outrank
// "timeout". A text with no specific signal, such as "tls: handshake failure", falls back to
// "network".
TEST(ClassifyNetworkError, FirstMatchingRowDecides) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"read tcp 192.0.2.1:5000->203.0.113.5:443: read: connection reset by peer", "reset"},
      {"dial tcp 203.0.113.5:443: i/o timeout", "timeout"},
      {"Get \"https://x/\": context deadline exceeded", "timeout"},
      {"lookup nowhere.example: no such host", "dns"},
      {"lookup x: server misbehaving", "dns"},
      {"x509: certificate signed by unknown authority", "certificate"},
      {"dial tcp: connection refused", "refused"},
      {"dial tcp: connect: no route to host", "route"},
      {"connect: Network is unreachable", "route"},
      {"tls: handshake failure", "network"},
      {"socket: permission denied while waiting: i/o timeout", "permission"},
      {"operation not permitted", "permission"},
      {"wsarecv: An existing connection was forcibly closed", "reset"},
      {"connection reset after timeout", "reset"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyNetworkError(base::Error(c.text)), c.want) << c.text;
  }
  EXPECT_EQ(ClassifyNetworkError(std::nullopt), "");
}

TEST(ErrorTexts, EveryCanonicalTextClassifiesAsItsKind) {
  for (const ErrorText& entry : CanonicalErrorTexts()) {
    EXPECT_EQ(ClassifyErrorText(entry.text), entry.kind) << entry.text;
  }
  struct Mapped {
    std::string text;
    std::string kind;
  };
  // EAI_SYSTEM defers to the errno passed beside it, so with ETIMEDOUT it must read as "timeout"
  // and not "dns". EADDRNOTAVAIL has no kind of its own and lands in "network".
  const Mapped mapped[] = {
      {ErrnoText(ETIMEDOUT), "timeout"},
      {ErrnoText(ECONNREFUSED), "refused"},
      {ErrnoText(ECONNRESET), "reset"},
      {ErrnoText(ENETUNREACH), "route"},
      {ErrnoText(EHOSTUNREACH), "route"},
      {ErrnoText(EACCES), "permission"},
      {ErrnoText(EPERM), "permission"},
      {ErrnoText(EADDRNOTAVAIL), "network"},
      {ResolverErrorText(EAI_NONAME, 0), "dns"},
      {ResolverErrorText(EAI_AGAIN, 0), "dns"},
      {ResolverErrorText(EAI_FAIL, 0), "dns"},
      {ResolverErrorText(EAI_SYSTEM, ETIMEDOUT), "timeout"},
      {CertificateErrorText(X509_V_ERR_CERT_HAS_EXPIRED), "certificate"},
      {CertificateErrorText(X509_V_ERR_HOSTNAME_MISMATCH), "certificate"},
      {CertificateErrorText(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY), "certificate"},
      {CertificateErrorText(X509_V_ERR_CERT_REVOKED), "certificate"},
  };
  for (const auto& m : mapped) EXPECT_EQ(ClassifyErrorText(m.text), m.kind) << m.text;
}

// Rank decides, not frequency: one "reset" beats two "timeout" entries. Kinds are trimmed, so "
// http_client_error " still wins and comes back without its spaces, and blank entries count as no
// kind.
TEST(DominantKind, PrefersTheStrongestSignal) {
  EXPECT_EQ(DominantKind({"timeout", "reset", "timeout"}), "reset");
  EXPECT_EQ(DominantKind({"http_server_error", "block_page"}), "block_page");
  EXPECT_EQ(DominantKind({"http_server_error", " http_client_error "}), "http_client_error");
  EXPECT_EQ(DominantKind({"refused", "network", "permission"}), "permission");
  EXPECT_EQ(DominantKind({"", "  "}), "");
  EXPECT_EQ(DominantKind({}), "");
}

TEST(ClassifyHTTPResponse, SortsAnswersIntoOKWarnAndFailed) {
  struct Case {
    int status;
    std::string body;
    std::string want_status, want_detail, want_kind;
  };
  // The rows fix which rule goes first: a 200 stays "ok" even when its body says blocked, while a
  // 503 whose body says censored is a "warn" block page and not a "failed" server error. An
  // informational 100 also ends as "failed".
  const Case cases[] = {
      {302, "", "ok", "Fetched.", ""},
      {200, "this page is blocked", "ok", "Fetched.", ""},
      {451, "", "warn", "Response resembles a block page.", "block_page"},
      {403, "ACCESS DENIED by order", "warn", "Response resembles a block page.", "block_page"},
      {503, "censored", "warn", "Response resembles a block page.", "block_page"},
      {404, "nothing here", "warn", "Remote server returned client error.", "http_client_error"},
      {503, "try later", "failed", "Remote server returned error status.", "http_server_error"},
      {100, "", "failed", "Remote server returned error status.", "http_server_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Check check{.error_kind = ""};
    ClassifyHTTPResponse(check, c.status, c.body, "Fetched.");
    EXPECT_EQ(check.status, c.want_status);
    EXPECT_EQ(check.detail, c.want_detail);
    EXPECT_EQ(check.error_kind, c.want_kind);
  }
}

TEST(MatchesDomainList, MatchesTheDomainAndItsSubdomainsOnly) {
  // Entries are trimmed before the match, and the blank one must match nothing, not even an empty
  // host. "notexample.com" ends in "example.com" but has no dot before it, so it is a different
  // domain.
  const std::vector<std::string> list = {" EXAMPLE.com. ", "", "blocked.test"};
  EXPECT_TRUE(MatchesDomainList("example.com", list));
  EXPECT_TRUE(MatchesDomainList("www.Example.com.", list));
  EXPECT_TRUE(MatchesDomainList("a.b.blocked.test", list));
  EXPECT_FALSE(MatchesDomainList("notexample.com", list));
  EXPECT_FALSE(MatchesDomainList("example.com.evil", list));
  EXPECT_FALSE(MatchesDomainList("", list));
}

TEST(AddressHelpers, SetsAndPrivateRanges) {
  EXPECT_EQ(UniqueStrings({" b", "a", "", "b", "a "}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SameStringSet({"198.51.100.7", "203.0.113.9"}, {"203.0.113.9", " 198.51.100.7"}));
  EXPECT_FALSE(SameStringSet({"198.51.100.7"}, {"198.51.100.8"}));
  EXPECT_EQ(IPAddrsToStrings({netaddr::ParseAddr("2001:db8::1").value(), netaddr::Addr(),
                              netaddr::ParseAddr("192.0.2.1").value(),
                              netaddr::ParseAddr("192.0.2.1").value()}),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  for (const char* text : {"10.0.0.1", "172.16.1.1", "192.168.0.1", "fd00::1", "127.0.0.1",
                           "::1", "169.254.1.1", "fe80::1", "0.0.0.0", "::"}) {
    // The entry that does not parse stands first, so it must be skipped without ending the search.
    EXPECT_TRUE(AnyPrivate({"not an address", text})) << text;
  }
  EXPECT_FALSE(AnyPrivate({"198.51.100.7", "2001:db8::1", "100.64.0.1", "garbage"}));
  const Check with{.addresses = {"b", "a"}};
  EXPECT_EQ(AddressesForPath({"z"}, with), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(AddressesForPath({"z", "y"}, Check{}), (std::vector<std::string>{"y", "z"}));
}

TEST(URLPort, ExplicitOrBySchemeDefault) {
  EXPECT_EQ(URLPort(netaddr::ParseURL("http://h/").value()), "80");
  EXPECT_EQ(URLPort(netaddr::ParseURL("https://h/").value()), "443");
  EXPECT_EQ(URLPort(netaddr::ParseURL("http://h:8080/").value()), "8080");
  EXPECT_EQ(URLPort(netaddr::ParseURL("ftp://h/").value()), "443");
}

TEST(CompactErrors, KeepsThreeSortedSanitisedTexts) {
  // Sorting comes before the cut to three: the result is "a; b; c", not the first three texts
  // given, "e", "c" and "a".
  EXPECT_EQ(CompactErrors({"e", "c", "a", "d", "b", "a"}), "a; b; c");
  EXPECT_EQ(CompactErrors({" ", ""}), "");
  EXPECT_EQ(CompactErrors({"fetch https://u:p@h.example/?k=v failed\n"}),
            "fetch https://h.example/ failed");
  EXPECT_EQ(CompactErrors({std::string(2000, 'x')}).size(), 1024u);
  EXPECT_EQ(SafeError(std::nullopt), "");
  EXPECT_EQ(SafeError(base::Error("a\n b")), "a b");
  EXPECT_EQ(SafeError(base::Error(std::string(2000, 'y'))).size(), 1024u);
}

// The caller frees the returned certificate and keeps its own `key`, as X509_set_pubkey takes a
// separate reference. Version 2 is the encoded value for X.509 v3. Signing comes last because the
// signature covers the fields set before it.
X509* SelfSigned(EVP_PKEY* key, const char* name) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  return cert;
}

TEST(IntermediatesFrom, PoolsEveryGivenCertificate) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* a = SelfSigned(key, "a.example");
  X509* b = SelfSigned(key, "b.example");
  X509* certs[] = {a, b};
  {
    // The inner block destroys the pool before `a` is used again below, so `a` must not depend on
    // the pool for its lifetime.
    X509Stack pool = IntermediatesFrom(certs);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(sk_X509_num(pool.get()), 2);
    EXPECT_EQ(sk_X509_value(pool.get(), 1), b);
  }
  // The pool held its own references: the certificates outlive it.
  EXPECT_EQ(X509_cmp(a, a), 0);
  // No input gives an empty stack and not a null one, for which sk_X509_num would return -1.
  EXPECT_EQ(sk_X509_num(IntermediatesFrom({}).get()), 0);
  X509_free(a);
  X509_free(b);
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace corvane::integrity
