// The gateway's CA and leaf over temporary directories with real OpenSSL: what a call finds,
// reuses, renews and writes, and how it fails.
#include "router/management/certificate.h"

#include <dirent.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "testing/temp_dir.h"

namespace corvane::management {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

constexpr hours kDay{24};
const base::Time kStart = base::Time::FromUnix(1'780'000'000);

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
  return out;
}

struct State {
  testing::TempDir tmp;
  std::string dir = tmp.File("tls");
  std::string ca = dir + "/vantel-management-ca.crt";
  std::string ca_key = dir + "/vantel-management-ca.key";
  std::string cert = dir + "/vantel-management.crt";
  std::string key = dir + "/vantel-management.key";

  std::expected<GatewayCertificate, base::Error> Ensure(std::vector<std::string> hosts,
                                                        base::Time now,
                                                        RandomSource random = {}) const {
    return EnsureCertificate({.state_dir = "  " + dir + " ",
                              .hosts = std::move(hosts),
                              .name = "",
                              .clock = [now] { return now; },
                              .random = std::move(random)});
  }
};

// What the leaf or CA file holds, parsed.
struct Parsed {
  X509* cert = nullptr;
  explicit Parsed(const std::string& path) {
    const std::string pem = Read(path);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  ~Parsed() { X509_free(cert); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  std::string Field(int nid, bool issuer = false) const {
    X509_NAME* name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
    char buf[256] = {};
    X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
    return buf;
  }
  // "IP:192.0.2.10", "DNS:router.lan", in order.
  std::vector<std::string> AltNames() const {
    std::vector<std::string> out;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type == GEN_DNS) {
        out.push_back(
            "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                 ASN1_STRING_length(n->d.dNSName)));
      } else if (n->type == GEN_IPADD) {
        out.push_back("IP" + std::to_string(ASN1_STRING_length(n->d.iPAddress)));
      }
    }
    GENERAL_NAMES_free(names);
    return out;
  }
  int SerialBits() const {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    const int bits = BN_num_bits(bn);
    BN_free(bn);
    return bits;
  }
};

// A fresh P-256 key as PEM: SEC 1 ("EC PRIVATE KEY") or PKCS #8 ("PRIVATE KEY").
std::string NewKeyPEM(bool sec1) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  if (sec1) {
    unsigned char* der = nullptr;
    const int len = i2d_PrivateKey(key, &der);
    PEM_write_bio(bio, "EC PRIVATE KEY", "", der, len);
    OPENSSL_free(der);
  } else {
    PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

// The key file's key again, as PKCS #8.
std::string AsPKCS8(const std::string& sec1_pem) {
  BIO* in = BIO_new_mem_buf(sec1_pem.data(), static_cast<int>(sec1_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(out);
  EVP_PKEY_free(key);
  return pem;
}

TEST(EnsureCertificate, MakesAPrivateCAAndALeafInAnEmptyDirectory) {
  State s;
  fs::create_directories(s.dir);
  ::chmod(s.dir.c_str(), 0755);  // an existing directory is made private too
  auto got = s.Ensure({" router.lan ", "[fd00::1]", "192.0.2.10", "Router.LAN"}, kStart);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->generated_ca);
  EXPECT_TRUE(got->generated_leaf);
  EXPECT_FALSE(got->rotated_leaf);
  EXPECT_EQ(got->hosts, (std::vector<std::string>{"192.0.2.10", "fd00::1", "router.lan"}));
  EXPECT_EQ(got->ca_cert_path, s.ca);
  EXPECT_EQ(got->ca_key_path, s.ca_key);
  EXPECT_EQ(got->cert_path, s.cert);
  EXPECT_EQ(got->key_path, s.key);
  EXPECT_EQ(ModeOf(s.dir), 0700u);
  EXPECT_EQ(ModeOf(s.ca), 0644u);
  EXPECT_EQ(ModeOf(s.ca_key), 0600u);
  EXPECT_EQ(ModeOf(s.cert), 0644u);
  EXPECT_EQ(ModeOf(s.key), 0600u);
  EXPECT_EQ(Names(s.dir),
            (std::set<std::string>{"vantel-management-ca.crt", "vantel-management-ca.key",
                                   "vantel-management.crt", "vantel-management.key"}));
  EXPECT_TRUE(Read(s.ca_key).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(Read(s.key).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(Read(s.cert).starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(got->cert_not_before, kStart.Add(-std::chrono::minutes(5)));
  EXPECT_EQ(got->cert_not_after, kStart.Add(397 * kDay));
  for (const std::string* fp : {&got->ca_fingerprint_sha256, &got->cert_fingerprint_sha256}) {
    ASSERT_EQ(fp->size(), 95u) << *fp;
    EXPECT_EQ(fp->find_first_not_of("0123456789ABCDEF:"), std::string::npos) << *fp;
  }

  Parsed ca(s.ca);
  ASSERT_NE(ca.cert, nullptr);
  EXPECT_EQ(ca.Field(NID_commonName), "Vantel Management Gateway CA");
  EXPECT_EQ(ca.Field(NID_organizationName), "Vantel");
  EXPECT_EQ(ca.Field(NID_commonName, true), "Vantel Management Gateway CA");
  EXPECT_EQ(X509_check_ca(ca.cert), 1);
  EXPECT_EQ(X509_get_extension_flags(ca.cert) & EXFLAG_CA, static_cast<uint32_t>(EXFLAG_CA));
  EXPECT_EQ(X509_get_pathlen(ca.cert), 0);
  EXPECT_EQ(X509_get_key_usage(ca.cert), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_LE(ca.SerialBits(), 128);
  EXPECT_TRUE(ca.AltNames().empty());

  Parsed leaf(s.cert);
  ASSERT_NE(leaf.cert, nullptr);
  EXPECT_EQ(leaf.Field(NID_commonName), "Vantel Management Gateway");
  EXPECT_EQ(leaf.Field(NID_organizationName), "Vantel");
  EXPECT_EQ(leaf.Field(NID_commonName, true), "Vantel Management Gateway CA");
  EXPECT_EQ(X509_get_extension_flags(leaf.cert) & EXFLAG_CA, 0u);
  EXPECT_EQ(X509_get_ext_by_NID(leaf.cert, NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_get_key_usage(leaf.cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(leaf.cert), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(leaf.AltNames(), (std::vector<std::string>{"IP4", "IP16", "DNS:router.lan"}));
  EXPECT_LE(leaf.SerialBits(), 128);
}

// What a second call does with the state the first left, changed as each case says.
TEST(EnsureCertificate, ReusesOrRenewsByWhatItFinds) {
  const std::vector<std::string> two = {"192.0.2.1", "router.lan"};
  struct Case {
    const char* name;
    std::vector<std::string> hosts;  // of the second call
    std::chrono::seconds later;      // of the second call after the first
    std::function<void(const State&)> change;
    bool generated_ca, generated_leaf, rotated_leaf;
  };
  const auto none = [](const State&) {};
  const Case cases[] = {
      {"all reusable", two, seconds(3600), none, false, false, false},
      {"a host removed", {"ROUTER.lan"}, seconds(60), none, false, false, false},
      {"a host added",
       {"192.0.2.1", "router.lan", "fd00::1"},
       seconds(60),
       none,
       false,
       true,
       true},
      {"leaf ends in exactly 30 days", two, 367 * kDay, none, false, true, true},
      {"leaf ends in 30 days and a second", two, 367 * kDay - seconds(1), none, false, false,
       false},
      {"leaf starts in the future", two, -seconds(3600), none, false, true, true},
      {"leaf key of another pair", two, seconds(60),
       [](const State& s) { Write(s.key, NewKeyPEM(true)); }, false, true, true},
      {"leaf key in another format", two, seconds(60),
       [](const State& s) { Write(s.key, AsPKCS8(Read(s.key))); }, false, true, false},
      {"leaf files missing", two, seconds(60),
       [](const State& s) {
         fs::remove(s.cert);
         fs::remove(s.key);
       },
       false, true, false},
      {"leaf certificate broken", two, seconds(60),
       [](const State& s) {
         Write(s.cert, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
       },
       false, true, false},
      {"CA ends in exactly 30 days", two, 3620 * kDay, none, true, true, true},
      {"CA key of another pair, leaf still sound", two, seconds(60),
       [](const State& s) { Write(s.ca_key, NewKeyPEM(true)); }, true, true, true},
      {"CA file holds the leaf", two, seconds(60),
       [](const State& s) {
         Write(s.ca, Read(s.cert));
         Write(s.ca_key, Read(s.key));
       },
       true, true, true},
      {"CA missing", two, seconds(60), [](const State& s) { fs::remove(s.ca); }, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    auto first = s.Ensure(two, kStart);
    ASSERT_TRUE(first) << first.error().Text();
    c.change(s);
    const std::string ca_before = Read(s.ca);
    const std::string leaf_before = Read(s.cert);
    const std::string key_before = Read(s.key);
    const base::Time now = kStart.Add(c.later);
    auto got = s.Ensure(c.hosts, now);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->generated_ca, c.generated_ca);
    EXPECT_EQ(got->generated_leaf, c.generated_leaf);
    EXPECT_EQ(got->rotated_leaf, c.rotated_leaf);
    EXPECT_EQ(Read(s.ca) == ca_before, !c.generated_ca);
    EXPECT_EQ(Read(s.cert) == leaf_before, !c.generated_leaf);
    EXPECT_EQ(Read(s.key) == key_before, !c.generated_leaf);
    if (c.generated_leaf) {
      EXPECT_EQ(got->cert_not_after, now.Add(397 * kDay));
      EXPECT_NE(got->cert_fingerprint_sha256, first->cert_fingerprint_sha256);
    } else {
      EXPECT_EQ(got->cert_fingerprint_sha256, first->cert_fingerprint_sha256);
      EXPECT_EQ(got->cert_not_before, first->cert_not_before);
      EXPECT_EQ(got->cert_not_after, first->cert_not_after);
    }
    EXPECT_EQ(got->ca_fingerprint_sha256 == first->ca_fingerprint_sha256, !c.generated_ca);
    EXPECT_EQ(Names(s.dir).size(), 4u);
    // What the call left is sound: a third call at the same time reuses everything.
    auto again = s.Ensure(c.hosts, now);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_FALSE(again->generated_ca || again->generated_leaf || again->rotated_leaf);
  }
}

TEST(EnsureCertificate, AnIPv4HostIsCoveredByItsMappedForm) {
  State s;
  auto first = s.Ensure({"::ffff:192.0.2.10"}, kStart);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Parsed(s.cert).AltNames(), (std::vector<std::string>{"IP16"}));
  auto got = s.Ensure({"192.0.2.10"}, kStart.Add(seconds(60)));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->generated_leaf);
}

TEST(EnsureCertificate, FailsWithItsMessageAndLeavesNoTemporaryFile) {
  const base::Error entropy("entropy exhausted");
  auto random_failing_after = [&entropy](int draws) {
    auto left = std::make_shared<int>(draws);
    return [left, entropy](std::span<unsigned char> out) -> base::Status {
      if ((*left)-- <= 0) return std::unexpected(entropy);
      return SystemRandom(out);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const State&)> before;
    std::vector<std::string> hosts;
    RandomSource random;
    std::string want;  // the error text, with "$" for the state directory
    bool ca_kept;      // the CA written before the failure stays and is reused next
  };
  const Case cases[] = {
      {"a file where the directory should be",
       [](const State& s) { Write(s.dir, "x"); },
       {"192.0.2.1"},
       {},
       "create management TLS state directory: mkdir $: Not a directory",
       false},
      {"a host with a port",
       {},
       {"router.lan:443"},
       {},
       "management certificate host \"router.lan:443\" must not include a port",
       false},
      {"no host",
       {},
       {" ", "[]"},
       {},
       "at least one management certificate host is required",
       false},
      {"no random bytes for the CA key",
       {},
       {"192.0.2.1"},
       random_failing_after(0),
       "generate management CA key: entropy exhausted",
       false},
      {"no random bytes for the CA serial",
       {},
       {"192.0.2.1"},
       random_failing_after(1),
       "generate certificate serial: entropy exhausted",
       false},
      {"no random bytes for the leaf key",
       {},
       {"192.0.2.1"},
       random_failing_after(2),
       "generate management TLS key: entropy exhausted",
       true},
      {"a directory where the leaf key goes",
       [](const State& s) { fs::create_directories(s.key + "/x"); },
       {"192.0.2.1"},
       {},
       "replace $/vantel-management.key: rename $/.vantel-management.key.tmp-",
       true},
      {"a directory where the CA certificate goes",
       [](const State& s) { fs::create_directories(s.ca + "/x"); },
       {"192.0.2.1"},
       {},
       "replace $/vantel-management-ca.crt: rename $/.vantel-management-ca.crt.tmp-",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    if (c.before) c.before(s);
    auto got = s.Ensure(c.hosts, kStart, c.random);
    ASSERT_FALSE(got);
    std::string want = c.want;
    for (size_t at = want.find('$'); at != std::string::npos; at = want.find('$')) {
      want.replace(at, 1, s.dir);
    }
    EXPECT_TRUE(got.error().Text().starts_with(want)) << got.error().Text();
    if (fs::is_directory(s.dir)) {
      for (const std::string& name : Names(s.dir)) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
      }
    }
    if (c.ca_kept) {
      const std::string ca_before = Read(s.ca);
      fs::remove_all(s.key);
      auto next = s.Ensure(c.hosts, kStart);
      ASSERT_TRUE(next) << next.error().Text();
      EXPECT_FALSE(next->generated_ca);
      EXPECT_EQ(Read(s.ca), ca_before);
    }
  }
  // Bad hosts are refused before anything is touched.
  State untouched;
  ASSERT_FALSE(untouched.Ensure({"https://router.lan"}, kStart));
  EXPECT_FALSE(fs::exists(untouched.dir));
}

TEST(WriteManagedFile, ReplacesAtomicallyWithTheModeAndCleansUp) {
  testing::TempDir tmp;
  const std::string path = tmp.File("a/b/file");
  ASSERT_TRUE(WriteManagedFile(path, "one", 0600));
  EXPECT_EQ(ModeOf(tmp.File("a")), 0700u);
  EXPECT_EQ(ModeOf(tmp.File("a/b")), 0700u);
  ::chmod(path.c_str(), 0666);
  ASSERT_TRUE(WriteManagedFile(path, "two", 0644));
  EXPECT_EQ(Read(path), "two");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(Names(tmp.File("a/b")), (std::set<std::string>{"file"}));
}

}  // namespace
}  // namespace corvane::management
