// The gateway's certificates as the openssl program sees them: the fingerprints recomputed,
// the leaf verified against the CA for a TLS server, and the keys checked.
#include <gtest/gtest.h>

#include "base/context.h"
#include "host/executil/process_runner.h"
#include "router/management/certificate.h"
#include "testing/host_program.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace corvane::management {
namespace {

std::expected<std::string, base::Error> OpenSSL(const std::vector<std::string>& args) {
  executil::ProcessRunner runner;
  auto out = runner.Run(base::Context::Background(),
                        {.name = "openssl", .args = args, .timeout = std::chrono::seconds(20)});
  if (!out) return std::unexpected(out.error());
  return out->output;
}

// The value after '=' of `openssl x509 -fingerprint`, without the line feed.
std::string Fingerprint(const std::string& path) {
  auto out = OpenSSL({"x509", "-noout", "-fingerprint", "-sha256", "-in", path});
  if (!out) return out.error().Text();
  std::string value = out->substr(out->find('=') + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

TEST(CertificateWithOpenSSL, FingerprintsAndChainAsTheProgramSeesThem) {
  if (testing::FindHostProgram("openssl").empty()) {
    CORVANE_SKIP_HOST_TEST("openssl is not installed (scripts/install-deps installs it)");
  }
  testing::TempDir tmp;
  auto got = EnsureCertificate({.state_dir = tmp.File("tls"),
                                .hosts = {"192.0.2.10", "router.lan", "fd00::1"},
                                .name = "Edge",
                                .clock = {},
                                .random = {}});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Fingerprint(got->ca_cert_path), got->ca_fingerprint_sha256);
  EXPECT_EQ(Fingerprint(got->cert_path), got->cert_fingerprint_sha256);

  auto verified = OpenSSL({"verify", "-x509_strict", "-purpose", "sslserver", "-CAfile",
                           got->ca_cert_path, got->cert_path});
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(*verified, got->cert_path + ": OK\n");
  for (const char* host : {"router.lan", "ROUTER.LAN"}) {
    auto named =
        OpenSSL({"verify", "-verify_hostname", host, "-CAfile", got->ca_cert_path, got->cert_path});
    EXPECT_TRUE(named) << host << ": " << (named ? "" : named.error().Text());
  }
  for (const char* ip : {"192.0.2.10", "fd00::1"}) {
    auto addressed =
        OpenSSL({"verify", "-verify_ip", ip, "-CAfile", got->ca_cert_path, got->cert_path});
    EXPECT_TRUE(addressed) << ip << ": " << (addressed ? "" : addressed.error().Text());
  }
  EXPECT_FALSE(OpenSSL(
      {"verify", "-verify_hostname", "other.lan", "-CAfile", got->ca_cert_path, got->cert_path}));

  for (const std::string& key : {got->ca_key_path, got->key_path}) {
    auto checked = OpenSSL({"ec", "-check", "-noout", "-in", key});
    EXPECT_TRUE(checked) << key << ": " << (checked ? "" : checked.error().Text());
  }
  auto subject = OpenSSL({"x509", "-noout", "-subject", "-issuer", "-in", got->cert_path});
  ASSERT_TRUE(subject) << subject.error().Text();
  EXPECT_EQ(*subject, "subject=O = Vantel, CN = Edge\nissuer=O = Vantel, CN = Edge CA\n");
}

}  // namespace
}  // namespace corvane::management
