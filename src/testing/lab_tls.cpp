#include "testing/lab_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/format.h"

namespace corvane::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A certificate for `key` named `cn`, signed by `issuer` (itself when null), valid from an
// hour ago for a day, with `sans` ("DNS:a,IP:b") for a leaf or CA constraints.
Cert Issue(EVP_PKEY* key, const std::string& cn, EVP_PKEY* issuer_key, X509* issuer, bool ca,
           const std::string& sans) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  std::vector<std::pair<int, std::string>> extensions;
  if (ca) {
    extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                  {NID_subject_key_identifier, "hash"}};
  } else {
    extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                  {NID_key_usage, "critical,digitalSignature"},
                  {NID_ext_key_usage, "serverAuth"},
                  {NID_subject_alt_name, sans}};
  }
  if (issuer != nullptr) extensions.emplace_back(NID_authority_key_identifier, "keyid");
  for (const auto& [nid, value] : extensions) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return nullptr;
    const bool ok = X509_add_ext(cert.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!ok) return nullptr;
  }
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) {
    return nullptr;
  }
  return cert;
}

bool WriteCerts(const std::string& path, const std::vector<X509*>& certs) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = true;
  for (X509* cert : certs) ok = ok && PEM_write_X509(f, cert) == 1;
  return std::fclose(f) == 0 && ok;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

std::expected<LabTLSCerts, base::Error> LabTLSCerts::Create(const std::string& dir,
                                                            const std::string& host,
                                                            const std::vector<std::string>& ips) {
  Key root_key(EVP_EC_gen("P-256"));
  Key mid_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  if (!root_key || !mid_key || !leaf_key) return std::unexpected(base::Error("generate TLS keys"));
  std::string sans = "DNS:" + host;
  for (const std::string& ip : ips) sans += ",IP:" + ip;
  Cert root = Issue(root_key.get(), "corvane TLS lab root", nullptr, nullptr, true, "");
  Cert mid =
      Issue(mid_key.get(), "corvane TLS lab intermediate", root_key.get(), root.get(), true, "");
  Cert good = Issue(leaf_key.get(), host, root_key.get(), root.get(), false, sans);
  Cert wrong = Issue(leaf_key.get(), kOtherName, root_key.get(), root.get(), false,
                     std::string("DNS:") + kOtherName);
  Cert below = Issue(leaf_key.get(), host, mid_key.get(), mid.get(), false, sans);
  if (!root || !mid || !good || !wrong || !below) {
    return std::unexpected(base::Error("make TLS lab certificates"));
  }
  LabTLSCerts out;
  out.bundle_path_ = dir + "/tls-root.pem";
  const std::string key = dir + "/tls-leaf.key";
  out.good_ = {dir + "/tls-good.pem", key};
  out.wrong_ = {dir + "/tls-wrong.pem", key};
  out.incomplete_ = {dir + "/tls-incomplete.pem", key};
  out.chained_ = {dir + "/tls-chained.pem", key};
  if (!WriteCerts(out.bundle_path_, {root.get()}) || !WriteKey(key, leaf_key.get()) ||
      !WriteCerts(out.good_.chain_path, {good.get()}) ||
      !WriteCerts(out.wrong_.chain_path, {wrong.get()}) ||
      !WriteCerts(out.incomplete_.chain_path, {below.get()}) ||
      !WriteCerts(out.chained_.chain_path, {below.get(), mid.get()})) {
    return std::unexpected(base::Errorf("write TLS lab files in %s", dir));
  }
  return out;
}

struct LabTLSServer::Impl {
  Fd listener;
  SSL_CTX* tls = nullptr;
  std::string reset_name;
  std::atomic<bool> stop{false};
  std::atomic<int> completed{0};
  std::atomic<int> resets{0};

  ~Impl() { SSL_CTX_free(tls); }

  // True when the first bytes of the connection (the ClientHello) hold the reset name.
  [[nodiscard]] bool CarriesResetName(int fd) const {
    if (reset_name.empty()) return false;
    std::vector<char> buf(4096);
    for (int i = 0; i < 20; ++i) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK);
      if (n <= 0) return false;
      if (std::string_view(buf.data(), static_cast<size_t>(n)).find(reset_name) !=
          std::string_view::npos) {
        return true;
      }
      if (n > 5) return false;  // a whole record header and more, without the name
    }
    return false;
  }

  void Serve(int fd) {
    if (CarriesResetName(fd)) {
      linger hard{.l_onoff = 1, .l_linger = 0};
      (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(fd);
      resets.fetch_add(1);
      return;
    }
    timeval limit{.tv_sec = 2, .tv_usec = 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(tls);
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
      completed.fetch_add(1);
      // Wait for the client's close so that it reads the whole handshake first.
      char byte = 0;
      (void)SSL_read(ssl, &byte, 1);
      (void)SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  void Loop() {
    // A client that resets mid-handshake must not end the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop.load()) {
      pollfd p{.fd = listener.Get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) Serve(fd);
    }
  }
};

std::expected<std::unique_ptr<LabTLSServer>, base::Error> LabTLSServer::Start(
    const Netns* ns, const std::string& address, uint16_t port, const LabTLSCerts::Served& served,
    const std::string& reset_name) {
  std::unique_ptr<LabTLSServer> server(new LabTLSServer());
  auto impl = std::make_shared<Impl>();
  impl->reset_name = reset_name;
  impl->tls = SSL_CTX_new(TLS_server_method());
  if (impl->tls == nullptr ||
      SSL_CTX_use_certificate_chain_file(impl->tls, served.chain_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl->tls, served.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::unexpected(base::Errorf("load TLS lab chain %s", served.chain_path));
  }
  sockaddr_storage storage{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return std::unexpected(base::Errorf("not an IP address: %q", address));
  }
  if (ns != nullptr) {
    auto fd = ns->Socket(storage.ss_family, SOCK_STREAM);
    if (!fd) return std::unexpected(fd.error());
    impl->listener = std::move(*fd);
  } else {
    impl->listener = Fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  int on = 1;
  (void)::setsockopt(impl->listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(impl->listener.Get(), reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
      ::listen(impl->listener.Get(), 16) != 0 ||
      ::getsockname(impl->listener.Get(), reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    return std::unexpected(base::Errorf("listen on %s: %s", address, std::strerror(errno)));
  }
  server->port_ = ntohs(storage.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
  server->impl_ = impl;
  server->thread_ = std::thread([impl] { impl->Loop(); });
  return server;
}

LabTLSServer::~LabTLSServer() {
  if (impl_) impl_->stop = true;
  if (thread_.joinable()) thread_.join();
}

int LabTLSServer::completed() const { return impl_->completed.load(); }
int LabTLSServer::resets() const { return impl_->resets.load(); }

}  // namespace corvane::testing
