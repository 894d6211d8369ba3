/*
 * Makes the certificate files for TLS client tests and runs the server that presents them.
 * LabTLSCerts::Create writes the PEM files first; Start then loads one of its Served pairs, binds
 * the socket and starts the server process. There an accept loop hands connections one at a time
 * to ServeHandshake, which resets or completes them and closes the socket itself. The results go
 * into Counts, in memory shared with the test process, where completed() and resets() read them.
 */
#include "testing/lab_tls.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "testing/detail/lab_certs.h"
#include "testing/detail/lab_process.h"

namespace corvane::testing {

std::expected<LabTLSCerts, base::Error> LabTLSCerts::Create(const std::string& dir,
                                                            const std::string& host,
                                                            const std::vector<std::string>& ips) {
  detail::Key root_key = detail::NewKey();
  detail::Key mid_key = detail::NewKey();
  detail::Key leaf_key = detail::NewKey();
  if (!root_key || !mid_key || !leaf_key) return std::unexpected(base::Error("generate TLS keys"));
  std::string sans = "DNS:" + host;
  for (const std::string& ip : ips) sans += ",IP:" + ip;
  using detail::IssueCert;
  detail::Cert root = IssueCert(root_key.get(), "corvane TLS lab root", nullptr, nullptr, true, "");
  detail::Cert mid = IssueCert(mid_key.get(), "corvane TLS lab intermediate", root_key.get(),
                               root.get(), true, "");
  detail::Cert good = IssueCert(leaf_key.get(), host, root_key.get(), root.get(), false, sans);
  // The three leaves share leaf_key, so a single key file fits all four chains.
  detail::Cert wrong = IssueCert(leaf_key.get(), kOtherName, root_key.get(), root.get(), false,
                                 std::string("DNS:") + kOtherName);
  // Same host and names as `good`, but signed by the intermediate: a client that knows just the
  // root can verify it only when the server sends `mid` along.
  detail::Cert below = IssueCert(leaf_key.get(), host, mid_key.get(), mid.get(), false, sans);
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
  // The leaf has to come first in a chain file, because the server takes the first certificate as
  // its own. A failed write ends the sequence and leaves the files already written in place.
  if (!detail::WriteCertsPem(out.bundle_path_, {root.get()}) ||
      !detail::WriteKeyPem(key, leaf_key.get()) ||
      !detail::WriteCertsPem(out.good_.chain_path, {good.get()}) ||
      !detail::WriteCertsPem(out.wrong_.chain_path, {wrong.get()}) ||
      !detail::WriteCertsPem(out.incomplete_.chain_path, {below.get()}) ||
      !detail::WriteCertsPem(out.chained_.chain_path, {below.get(), mid.get()})) {
    return std::unexpected(base::Errorf("write TLS lab files in %s", dir));
  }
  return out;
}

namespace {

// True when the first bytes of the connection (the ClientHello) hold `name`.
bool CarriesName(int fd, const std::string& name) {
  // Every text contains the empty string, so without this check an empty name would reset all
  // connections that send something.
  if (name.empty()) return false;
  std::vector<char> buf(4096);
  // Twenty tries of at most 100 ms each: a client that stays silent is given up after about 2
  // seconds and goes on to the handshake.
  for (int i = 0; i < 20; ++i) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // MSG_PEEK leaves the bytes in the socket, where SSL_accept needs to read them again from the
    // start.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK);
    if (n <= 0) return false;
    if (std::string_view(buf.data(), static_cast<size_t>(n)).find(name) != std::string_view::npos) {
      return true;
    }
    if (n > 5) return false;  // a whole record header and more, without the name
  }
  return false;
}

void ServeHandshake(int fd, SSL_CTX* tls, const std::string& reset_name,
                    LabTLSServer::Counts& counts) {
  if (CarriesName(fd, reset_name)) {
    // Lingering for 0 seconds makes close drop the connection with a RST instead of the usual FIN.
    linger hard{.l_onoff = 1, .l_linger = 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    counts.resets.fetch_add(1);
    return;
  }
  // Connections are served in turn, so a client that stalls would hold up all later ones; a
  // blocked read or write fails after 10 seconds instead.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(tls);
  if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
    counts.completed.fetch_add(1);
    // Wait for the client's close so that it reads the whole handshake first.
    char byte = 0;
    (void)SSL_read(ssl, &byte, 1);
    (void)SSL_shutdown(ssl);
  }
  // SSL_free accepts null, and SSL_set_fd does not hand over ownership of the descriptor, so it
  // needs a close of its own.
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace

std::expected<std::unique_ptr<LabTLSServer>, base::Error> LabTLSServer::Start(
    const Netns& ns, const std::string& address, uint16_t port, const LabTLSCerts::Served& served,
    const std::string& reset_name) {
  static_assert(std::atomic<int64_t>::is_always_lock_free, "shared between processes");
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_server_method()),
                                                        &SSL_CTX_free);
  // The certificate is loaded before the key, which lets OpenSSL refuse a key that does not belong
  // to it.
  if (!tls || SSL_CTX_use_certificate_chain_file(tls.get(), served.chain_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls.get(), served.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::unexpected(base::Errorf("load TLS lab chain %s", served.chain_path));
  }
  auto listener = detail::BoundSocket(ns, address, port, SOCK_STREAM);
  if (!listener) return std::unexpected(listener.error());
  auto counts = SharedMemory<Counts>::Map("the TLS counts");
  if (!counts) return std::unexpected(counts.error());
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<LabTLSServer> server(new LabTLSServer());
  // Must be in place before the process starts, since the accept loop reaches the counts through
  // `server`.
  server->counts_ = std::move(*counts);
  auto pid = detail::StartLabServer("start lab TLS server", ns, [&] {
    // A client that resets mid-handshake must not end the server.
    (void)std::signal(SIGPIPE, SIG_IGN);
    while (true) {
      const int fd = ::accept4(listener->Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ServeHandshake(fd, tls.get(), reset_name, *server->counts_);
      } else if (errno != EINTR && errno != ECONNABORTED) {
        return;
      }
    }
  });
  if (!pid) return std::unexpected(pid.error());
  server->pid_ = *pid;
  return server;
}

LabTLSServer::~LabTLSServer() { detail::EndLabProcess(pid_); }

}  // namespace corvane::testing
