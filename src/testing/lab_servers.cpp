#include "testing/lab_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// GCC 12's optimiser reports a potential null dereference inside Asio's scheduler and its
// io_context (-O3 only); those pointers are never null. Silenced for these headers alone,
// as in router/api/http_server.cpp.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/text.h"

namespace corvane::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

base::Error Errno(std::string_view what) {
  return base::Error(base::Sprintf("%s: %s", what, std::strerror(errno)));
}

// --- The certificate authority -------------------------------------------------------

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (itself when the
// issuer is null), valid from an hour ago for a day.
Cert MakeCert(EVP_PKEY* key, const std::string& common_name, EVP_PKEY* issuer_key, X509* issuer,
              const std::vector<std::pair<int, std::string>>& extensions) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  for (const auto& [nid, value] : extensions) {
    if (!AddExtension(cert.get(), signer, nid, value)) return nullptr;
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

// --- Sockets -------------------------------------------------------------------------

std::expected<std::pair<sockaddr_storage, socklen_t>, base::Error> Address(
    const std::string& address, uint16_t port) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return std::pair{storage, static_cast<socklen_t>(sizeof(sockaddr_in))};
  }
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return std::pair{storage, static_cast<socklen_t>(sizeof(sockaddr_in6))};
  }
  return std::unexpected(base::Errorf("not an IP address: %q", address));
}

std::expected<Fd, base::Error> Bound(const Netns& ns, const std::string& address, uint16_t port,
                                     int type) {
  auto addr = Address(address, port);
  if (!addr) return std::unexpected(addr.error());
  auto fd = ns.Socket(addr->first.ss_family, type);
  if (!fd) return std::unexpected(fd.error());
  int on = 1;
  setsockopt(fd->Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(fd->Get(), reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0) {
    return std::unexpected(
        Errno(base::Sprintf("bind %s port %d", address, static_cast<int64_t>(port))));
  }
  if (type == SOCK_STREAM && listen(fd->Get(), 16) != 0) return std::unexpected(Errno("listen"));
  return fd;
}

// Waits up to 100 ms for `fd` to be readable.
bool Readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 100) > 0;
}

}  // namespace

std::expected<LabCA, base::Error> LabCA::Create(const std::string& dir,
                                                const std::vector<std::string>& dns_names,
                                                const std::vector<std::string>& ip_addresses) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return std::unexpected(base::Error("generate lab keys"));
  Cert ca = MakeCert(ca_key.get(), "corvane lab CA", ca_key.get(), nullptr,
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  std::string sans;
  for (const std::string& name : dns_names) sans += (sans.empty() ? "DNS:" : ",DNS:") + name;
  for (const std::string& ip : ip_addresses) sans += (sans.empty() ? "IP:" : ",IP:") + ip;
  if (!ca) return std::unexpected(base::Error("make lab CA certificate"));
  Cert server = MakeCert(server_key.get(), dns_names.empty() ? "lab" : dns_names.front(),
                         ca_key.get(), ca.get(),
                         {{NID_basic_constraints, "critical,CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature"},
                          {NID_ext_key_usage, "serverAuth"},
                          {NID_subject_alt_name, sans},
                          {NID_authority_key_identifier, "keyid"}});
  if (!server) return std::unexpected(base::Error("make lab server certificate"));
  LabCA out;
  out.bundle_path_ = dir + "/lab-ca.pem";
  out.cert_path_ = dir + "/lab-server.pem";
  out.key_path_ = dir + "/lab-server.key";
  if (!WritePem(out.bundle_path_, ca.get(), nullptr) ||
      !WritePem(out.cert_path_, server.get(), nullptr) ||
      !WritePem(out.key_path_, nullptr, server_key.get())) {
    return std::unexpected(base::Errorf("write lab CA files in %s", dir));
  }
  return out;
}

struct LabWebServer::State {
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::map<std::string, HttpHandler> handlers;
  std::vector<HttpRequestRecord> requests;
  std::unique_ptr<asio::ssl::context> tls;

  HttpReply Serve(const HttpRequestRecord& request) {
    HttpHandler handler;
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
      std::string path = request.target.substr(0, request.target.find('?'));
      if (auto it = handlers.find(path); it != handlers.end()) handler = it->second;
    }
    if (!handler) return HttpReply::Text(404, "not found");
    return handler(request);
  }
};

namespace {

template <typename Stream>
void Exchange(Stream& stream, LabWebServer::State& state, bool tls) {
  boost::beast::error_code ec;
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::read(stream, buffer, request, ec);
  if (ec) return;
  HttpRequestRecord record{.method = std::string(request.method_string()),
                           .target = std::string(request.target()),
                           .host = std::string(request[http::field::host]),
                           .headers = {},
                           .body = request.body(),
                           .tls = tls};
  for (const auto& field : request) {
    record.headers[base::AsciiLower(std::string(field.name_string()))] = std::string(field.value());
  }
  HttpReply reply = state.Serve(record);
  if (reply.streamed_bytes > 0) {
    http::response<http::empty_body> head{static_cast<http::status>(reply.status), 11};
    for (const auto& [name, value] : reply.headers) head.set(name, value);
    head.chunked(true);
    head.keep_alive(false);
    http::response_serializer<http::empty_body> serializer{head};
    http::write_header(stream, serializer, ec);
    const std::string chunk(64 * 1024, 'x');
    for (uint64_t left = reply.streamed_bytes; !ec && left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      asio::write(stream, http::make_chunk(asio::buffer(chunk.data(), n)), ec);
      left -= n;
    }
    if (!ec) asio::write(stream, http::make_chunk_last(), ec);
    return;
  }
  http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.body() = reply.body;
  response.keep_alive(false);
  response.prepare_payload();
  http::write(stream, response, ec);
}

void ServeConnection(int fd, LabWebServer::State& state, bool tls) {
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  sockaddr_storage local{};
  socklen_t size = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  if (!tls) {
    Exchange(socket, state, false);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return;
  }
  asio::ssl::stream<tcp::socket&> stream(socket, *state.tls);
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  Exchange(stream, state, true);
  stream.shutdown(ec);
}

void AcceptLoop(Fd listener, std::shared_ptr<LabWebServer::State> state, bool tls) {
  while (!state->stop.load()) {
    if (!Readable(listener.Get())) continue;
    int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeConnection(fd, *state, tls);
  }
}

}  // namespace

std::expected<std::unique_ptr<LabWebServer>, base::Error> LabWebServer::Start(
    const Netns& ns, const std::string& address, uint16_t http_port, uint16_t https_port,
    const LabCA& ca) {
  std::unique_ptr<LabWebServer> server(new LabWebServer());
  server->state_ = std::make_shared<State>();
  if (https_port != 0) {
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(ca.cert_path(), ec);
    if (!ec) tls->use_private_key_file(ca.key_path(), asio::ssl::context::pem, ec);
    if (ec) return std::unexpected(base::Errorf("load lab server certificate: %s", ec.message()));
    server->state_->tls = std::move(tls);
  }
  for (auto [port, tls] : {std::pair{http_port, false}, std::pair{https_port, true}}) {
    if (port == 0) continue;
    auto listener = Bound(ns, address, port, SOCK_STREAM);
    if (!listener) return std::unexpected(listener.error());
    server->threads_.emplace_back(AcceptLoop, std::move(*listener), server->state_, tls);
  }
  return server;
}

LabWebServer::~LabWebServer() {
  if (state_) state_->stop.store(true);
  for (std::thread& t : threads_) t.join();
}

void LabWebServer::Handle(const std::string& path, HttpHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->handlers[path] = std::move(handler);
}

std::vector<HttpRequestRecord> LabWebServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::expected<std::unique_ptr<UdpCounter>, base::Error> UdpCounter::Start(
    const Netns& ns, const std::string& address, uint16_t port) {
  auto fd = Bound(ns, address, port, SOCK_DGRAM);
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<UdpCounter> counter(new UdpCounter());
  counter->fd_ = std::move(*fd);
  counter->thread_ = std::thread([c = counter.get()] {
    std::array<char, 65536> buf{};
    while (!c->stop_.load()) {
      if (!Readable(c->fd_.Get())) continue;
      if (::recv(c->fd_.Get(), buf.data(), buf.size(), MSG_DONTWAIT) >= 0) c->count_.fetch_add(1);
    }
  });
  return counter;
}

UdpCounter::~UdpCounter() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

bool UdpCounter::WaitFor(uint64_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (count_.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace corvane::testing
