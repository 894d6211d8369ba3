#include "router/management/certificate.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "router/management/detail/x509.h"

namespace corvane::management {
namespace {

using std::chrono::hours;

constexpr hours kDay{24};
constexpr hours kCAValidity = 3650 * kDay;
constexpr hours kLeafValidity = 397 * kDay;
constexpr hours kMinRemaining = 30 * kDay;

// mkdir -p with `mode` for what it creates; an existing non-directory fails with ENOTDIR.
base::Status MakeDirs(const std::string& path, mode_t mode) {
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = at == std::string::npos ? path : path.substr(0, at);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0) {
      const int err = errno;
      if (err != EEXIST) return std::unexpected(base::PathError("mkdir", part, err));
      struct stat st {};
      if (::stat(part.c_str(), &st) != 0) {
        return std::unexpected(base::PathError("stat", part, errno));
      }
      if (!S_ISDIR(st.st_mode)) return std::unexpected(base::PathError("mkdir", part, ENOTDIR));
    }
    if (at == std::string::npos) return {};
  }
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Removes the temporary file on every way out of WriteManagedFile; after the rename it
// finds nothing.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { ::unlink(path_.c_str()); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::PathError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

struct Authority {
  detail::CertAndKey ca;
  bool generated = false;
};

std::expected<Authority, base::Error> EnsureAuthority(const std::string& cert_path,
                                                      const std::string& key_path,
                                                      const std::string& common_name,
                                                      base::Time now, const RandomSource& random) {
  if (auto loaded = detail::LoadCertificateAndKey(cert_path, key_path); loaded) {
    X509* cert = loaded->cert.get();
    if (detail::IsCA(cert) && detail::NotAfter(cert).After(now.Add(kMinRemaining)) &&
        detail::KeysMatch(X509_get0_pubkey(cert), loaded->key.get())) {
      return Authority{std::move(*loaded), false};
    }
  }
  auto key = detail::GenerateP256Key(random);
  if (!key) return std::unexpected(base::Errorf("generate management CA key: %w", key.error()));
  auto serial = detail::RandomSerial(random);
  if (!serial) return std::unexpected(serial.error());
  detail::Profile profile{.ca = true,
                          .common_name = common_name,
                          .now = now,
                          .validity = kCAValidity,
                          .hosts = {},
                          .serial = std::move(*serial)};
  auto der = detail::CreateCertificate(profile, key->get(), nullptr);
  if (!der)
    return std::unexpected(base::Errorf("create management CA certificate: %w", der.error()));
  auto key_pem = detail::EncodeECPrivateKey(key->get());
  if (!key_pem) return std::unexpected(key_pem.error());
  if (auto written = WriteManagedFile(cert_path, detail::CertificatePEM(*der), 0644); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = WriteManagedFile(key_path, *key_pem, 0600); !written) {
    return std::unexpected(written.error());
  }
  auto cert = detail::ParseCertificate(*der);
  if (!cert) {
    return std::unexpected(
        base::Errorf("parse generated management CA certificate: %w", cert.error()));
  }
  return Authority{detail::CertAndKey{std::move(*cert), std::move(*key), std::move(*der)}, true};
}

struct Leaf {
  std::string der;
  std::string key_pem;
};

std::expected<Leaf, base::Error> GenerateLeafCertificate(const detail::CertAndKey& ca,
                                                         const std::string& name,
                                                         const RandomSource& random,
                                                         const std::vector<std::string>& hosts,
                                                         base::Time now) {
  auto key = detail::GenerateP256Key(random);
  if (!key) return std::unexpected(base::Errorf("generate management TLS key: %w", key.error()));
  auto serial = detail::RandomSerial(random);
  if (!serial) return std::unexpected(serial.error());
  detail::Profile profile{.ca = false,
                          .common_name = name,
                          .now = now,
                          .validity = kLeafValidity,
                          .hosts = hosts,
                          .serial = std::move(*serial)};
  auto der = detail::CreateCertificate(profile, key->get(), &ca);
  if (!der)
    return std::unexpected(base::Errorf("create management TLS certificate: %w", der.error()));
  auto key_pem = detail::EncodeECPrivateKey(key->get());
  if (!key_pem) return std::unexpected(key_pem.error());
  return Leaf{std::move(*der), std::move(*key_pem)};
}

}  // namespace

base::Status SystemRandom(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return std::unexpected(base::Error("system random source failed"));
  }
  return {};
}

base::Status WriteManagedFile(const std::string& path, std::string_view data, unsigned mode) {
  const std::string dir = DirOf(path);
  if (auto made = MakeDirs(dir, 0700); !made) {
    return std::unexpected(base::Errorf("create %s: %w", dir, made.error()));
  }
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = (dir == "/" ? "" : dir) + "/." + name + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        base::Errorf("create temporary %s: %w", path, base::PathError("open", tmpl, errno)));
  }
  const TempFile temp(tmpl);
  if (auto written = WriteAll(fd, data, temp.path()); !written) {
    ::close(fd);
    return std::unexpected(base::Errorf("write temporary %s: %w", path, written.error()));
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    const base::Error err = base::PathError("chmod", temp.path(), errno);
    ::close(fd);
    return std::unexpected(base::Errorf("chmod temporary %s: %w", path, err));
  }
  if (::close(fd) != 0) {
    return std::unexpected(
        base::Errorf("close temporary %s: %w", path, base::PathError("close", temp.path(), errno)));
  }
  if (::rename(temp.path().c_str(), path.c_str()) != 0) {
    const int err = errno;
    return std::unexpected(
        base::Errorf("replace %s: %w", path, base::PathError("rename " + temp.path(), path, err)));
  }
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(
        base::Errorf("chmod %s: %w", path, base::PathError("chmod", path, errno)));
  }
  return {};
}

std::expected<GatewayCertificate, base::Error> EnsureCertificate(CertificateOptions options) {
  std::string dir(base::TrimSpace(options.state_dir));
  std::string name(base::TrimSpace(options.name));
  auto hosts = NormalizeCertificateHosts(options.hosts);
  if (!hosts) return std::unexpected(hosts.error());
  if (dir.empty()) dir = kDefaultTLSStateDir;
  if (name.empty()) name = kDefaultCertificateName;
  std::function<base::Time()> clock =
      options.clock ? std::move(options.clock) : [] { return base::Time::Now(); };
  const RandomSource random = options.random ? std::move(options.random) : SystemRandom;

  if (auto made = MakeDirs(dir, 0700); !made) {
    return std::unexpected(base::Errorf("create management TLS state directory: %w", made.error()));
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(base::Errorf("chmod management TLS state directory: %w",
                                        base::PathError("chmod", dir, errno)));
  }
  GatewayCertificate out;
  out.ca_cert_path = dir + "/" + std::string(kCACertFile);
  out.ca_key_path = dir + "/" + std::string(kCAKeyFile);
  out.cert_path = dir + "/" + std::string(kCertFile);
  out.key_path = dir + "/" + std::string(kKeyFile);
  out.hosts = *hosts;

  auto authority =
      EnsureAuthority(out.ca_cert_path, out.ca_key_path, name + " CA", clock(), random);
  if (!authority) return std::unexpected(authority.error());
  out.ca_fingerprint_sha256 = detail::CertificateFingerprintSHA256(authority->ca.der);
  out.generated_ca = authority->generated;

  auto loaded = detail::LoadCertificateAndKey(out.cert_path, out.key_path);
  if (loaded && !authority->generated &&
      detail::LeafCertificateReusable(*loaded, *hosts, clock(), kMinRemaining)) {
    out.cert_fingerprint_sha256 = detail::CertificateFingerprintSHA256(loaded->der);
    out.cert_not_before = detail::NotBefore(loaded->cert.get());
    out.cert_not_after = detail::NotAfter(loaded->cert.get());
    return out;
  }

  auto leaf = GenerateLeafCertificate(authority->ca, name, random, *hosts, clock());
  if (!leaf) return std::unexpected(leaf.error());
  if (auto written = WriteManagedFile(out.cert_path, detail::CertificatePEM(leaf->der), 0644);
      !written) {
    return std::unexpected(written.error());
  }
  if (auto written = WriteManagedFile(out.key_path, leaf->key_pem, 0600); !written) {
    return std::unexpected(written.error());
  }
  auto cert = detail::ParseCertificate(leaf->der);
  if (!cert) {
    return std::unexpected(
        base::Errorf("parse generated management certificate: %w", cert.error()));
  }
  out.cert_fingerprint_sha256 = detail::CertificateFingerprintSHA256(leaf->der);
  out.cert_not_before = detail::NotBefore(cert->get());
  out.cert_not_after = detail::NotAfter(cert->get());
  out.generated_leaf = true;
  out.rotated_leaf = loaded.has_value();
  return out;
}

}  // namespace corvane::management
