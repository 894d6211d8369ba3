/*
 * Performs TLS client handshakes with OpenSSL and reports which certificate was presented and
 * whether it holds for the host. Handshake is the shared worker: it dials, limits the socket to
 * the time left, connects and keeps the presented chain in a Peer that outlives the connection.
 * ProbeTLS lets the handshake itself verify when a server name is sent, while
 * InspectTLSCertificate connects without verification and calls VerifyLeaf afterwards, so that a
 * bad certificate can still be described. In both, detail::WalkAddresses calls Handshake for the
 * addresses until one succeeds.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <vector>

#include "base/netaddr/ip.h"
#include "base/text.h"
#include "integrity/certs.h"
#include "integrity/classify.h"
#include "integrity/detail/walk.h"
#include "integrity/error_texts.h"
#include "integrity/probes.h"

namespace corvane::integrity {
namespace {

// This and the next three are stateless deleters, so that unique_ptr releases the OpenSSL objects
// on every early return.
struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};

// What a completed handshake leaves: the presented certificates, leaf first.
struct Peer {
  // Read after Handshake has freed its SSL, so it must hold its own references to the
  // certificates. It can be null or empty when none was presented; Leaf covers both cases.
  X509Stack chain;
};

// OpenSSL writes to the socket with write(), so a peer that already closed would raise
// SIGPIPE; it is held blocked on this thread for the handshake and a pending one dropped.
class SigpipeBlock {
 public:
  // Notes whether a SIGPIPE was already pending before blocking, so that the destructor can tell a
  // signal raised during the handshake from one that belongs to other code.
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeBlock() {
    // If the mask could not be changed, there is nothing to undo and old_ holds no saved mask.
    if (!blocked_) return;
    if (!was_pending_) {
      // A zero timeout makes this a poll: it consumes pending signals and stops at the first call
      // that finds none. It must run before the mask is restored, or a pending SIGPIPE would be
      // delivered then, and its default action ends the process.
      const timespec none{.tv_sec = 0, .tv_nsec = 0};
      while (sigtimedwait(&pipe_, nullptr, &none) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  // A copy would drain the signal and restore the mask a second time.
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool blocked_ = false;
};

bool IsIP(const std::string& host) { return netaddr::ParseAddr(host).has_value(); }

// Loads the configured trust anchors, else the system's.
bool LoadRoots(X509_STORE* store, const Settings& settings) {
  // The system's store is used only when neither setting is given; a single one of them replaces
  // it.
  if (settings.ca_file.empty() && settings.ca_path.empty()) {
    return X509_STORE_set_default_paths(store) == 1;
  }
  // OpenSSL takes null for a location that is not given; an empty string would be tried as a path.
  return X509_STORE_load_locations(
             store, settings.ca_file.empty() ? nullptr : settings.ca_file.c_str(),
             settings.ca_path.empty() ? nullptr : settings.ca_path.c_str()) == 1;
}

// Reads the newest entry of this thread's error queue and then empties it, so that a leftover
// entry is not taken for the cause of a later failure.
std::string OpenSSLReason() {
  const unsigned long code = ERR_peek_last_error();  // NOLINT(google-runtime-int)
  ERR_clear_error();
  if (code == 0) return "EOF";
  // For system errors OpenSSL stores the errno value as the reason code, so it is worded like any
  // other errno.
  if (ERR_GET_LIB(code) == ERR_LIB_SYS) return ErrnoText(ERR_GET_REASON(code));
  const char* reason = ERR_reason_error_string(code);
  // OpenSSL 3 queues this reason when the peer drops the connection without a closing alert; it
  // gets the same word as a plain end of stream.
  if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return "EOF";
  return std::string(kTextTlsHandshake) + ": " + base::AsciiLower(reason ? reason : "unknown");
}

// The reason a handshake failed, in the words of error_texts.h.
std::string HandshakeFailure(SSL* ssl, int ret, int saved_errno) {
  // Must come before anything clears the error queue, because SSL_get_error looks at the queue as
  // well as at ret.
  const int kind = SSL_get_error(ssl, ret);
  // With a system call failure and an empty queue, errno is the only source left, which is why the
  // caller passes the value it saved right after SSL_connect. Zero there means the stream ended
  // without an error.
  if (kind == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
    ERR_clear_error();
    if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) return std::string(kTextTimeout);
    return saved_errno == 0 ? "EOF" : ErrnoText(saved_errno);
  }
  // Asked before the queue, which would only say that verification failed, while this code tells
  // an expired certificate from a wrong name. It stays X509_V_OK when the handshake broke off
  // before a certificate was checked.
  const long verify = SSL_get_verify_result(ssl);  // NOLINT(google-runtime-int)
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return CertificateErrorText(verify);
  }
  return OpenSSLReason();
}

void SetTimeouts(int fd, std::chrono::milliseconds left) {
  // At least 1 ms, because a zero timeval means no timeout at all to the socket. 1500 ms becomes 1
  // s and 500000 µs.
  const auto ms = std::max<int64_t>(left.count(), 1);
  timeval tv{.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One TLS handshake with `address` on 443: `server_name` as SNI (none when empty or an IP
// address) and, with `verify`, the configured roots checking the certificate for it.
std::expected<Peer, base::Error> Handshake(const base::Context& ctx, const Dialer& dialer,
                                           const std::string& address,
                                           const std::string& server_name, bool verify,
                                           const Settings& settings) {
  const std::string target = JoinHostPort(address, "443");
  auto fail = [&](const std::string& reason) {
    return std::unexpected(base::Error("tls handshake with " + target + ": " + reason));
  };
  std::unique_ptr<SSL_CTX, CtxFree> tls(SSL_CTX_new(TLS_client_method()));
  if (!tls || SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION) != 1) {
    return fail(OpenSSLReason());
  }
  // The roots are loaded before dialing, so an unusable store fails without opening a connection.
  if (verify) {
    SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);
    if (!LoadRoots(SSL_CTX_get_cert_store(tls.get()), settings)) return fail(OpenSSLReason());
  } else {
    SSL_CTX_set_verify(tls.get(), SSL_VERIFY_NONE, nullptr);
  }
  auto fd = dialer.Dial(ctx, "tcp", target);
  // Passed on without the handshake prefix, so a failed connect stays distinct from a failed
  // handshake.
  if (!fd) return std::unexpected(fd.error());
  // SSL_connect knows nothing of ctx, so what the dial left of the budget is turned into socket
  // timeouts here.
  const auto left = Remaining(ctx, settings.probe_timeout);
  if (left <= std::chrono::milliseconds::zero()) return fail(std::string(kTextTimeout));
  SetTimeouts(fd->Get(), left);
  // Declared before ssl and therefore destroyed after it, so the signal stays blocked through
  // SSL_shutdown and SSL_free as well.
  const SigpipeBlock no_sigpipe;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd->Get()) != 1) return fail(OpenSSLReason());
  if (!server_name.empty()) {
    // SNI carries DNS names only, so an IP address is not sent; when verifying, it is matched
    // against the certificate's IP entries instead.
    if (IsIP(server_name)) {
      if (verify) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), server_name.c_str());
    } else {
      // SSL_set_tlsext_host_name, without the macro's C cast.
      SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(server_name.c_str()));
      // SNI only helps the server pick a certificate. Without this call, any certificate with a
      // trusted chain would pass, whatever name it was issued for.
      if (verify) SSL_set1_host(ssl.get(), server_name.c_str());
    }
  }
  // Cleared because SSL_connect can fail without setting errno, and an old value would then be
  // reported as the cause. It is saved right after the call, before other library calls can
  // overwrite it.
  errno = 0;
  const int ret = SSL_connect(ssl.get());
  const int saved_errno = errno;
  if (ret != 1) return fail(HandshakeFailure(ssl.get(), ret, saved_errno));
  Peer peer;
  // The stack belongs to ssl and is null when no certificate came. On the client side it includes
  // the leaf at index 0, so despite the helper's name the whole chain is passed to
  // IntermediatesFrom.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
  std::vector<X509*> certs;
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i)
    certs.push_back(sk_X509_value(chain, i));
  peer.chain = IntermediatesFrom(certs);
  (void)SSL_shutdown(ssl.get());
  return peer;
}

// The pointer is borrowed and valid only while the Peer keeps its chain.
X509* Leaf(const Peer& peer) {
  if (!peer.chain || sk_X509_num(peer.chain.get()) == 0) return nullptr;
  return sk_X509_value(peer.chain.get(), 0);
}

// Takes the first common name and converts it to UTF-8, since certificates may store it in other
// encodings. The length is passed explicitly because the value can contain a zero byte; a missing
// or unconvertible name gives "".
std::string CommonName(const X509_NAME* name) {
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return "";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// A null leaf leaves the check untouched. Without an alternative name extension, names is null,
// the loop does not run and the final free accepts null.
void FillCertificate(Check& check, X509* leaf) {
  if (leaf == nullptr) return;
  check.subject = CommonName(X509_get_subject_name(leaf));
  check.issuer = CommonName(X509_get_issuer_name(leaf));
  check.dns_names.clear();
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // Other entry types, such as IP addresses and e-mail names, are skipped; the union member read
    // below is valid only for GEN_DNS.
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    check.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                 static_cast<size_t>(ASN1_STRING_length(dns)));
  }
  GENERAL_NAMES_free(names);
}

// The leaf verified for `host` against the roots, the other presented certificates as
// intermediates; "" when it verifies.
std::expected<std::string, base::Error> VerifyLeaf(const Peer& peer, const std::string& host,
                                                   const Settings& settings) {
  // The peer must have a leaf, which InspectTLSCertificate checks first. The store and the
  // intermediates are declared before vctx so that they outlive it, as the context only borrows
  // them.
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store || !LoadRoots(store.get(), settings)) {
    return std::unexpected(base::Error("load root certificates: " + OpenSSLReason()));
  }
  std::vector<X509*> rest;
  // Starts at 1 to leave out the leaf: a chain of three passes on certificates 1 and 2. They only
  // help to build the path, which must still end at a root from the store.
  for (int i = 1; i < sk_X509_num(peer.chain.get()); ++i)
    rest.push_back(sk_X509_value(peer.chain.get(), i));
  X509Stack intermediates = IntermediatesFrom(rest);
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> vctx(X509_STORE_CTX_new());
  if (!vctx || !intermediates ||
      X509_STORE_CTX_init(vctx.get(), store.get(), Leaf(peer), intermediates.get()) != 1) {
    return std::unexpected(base::Error("verify certificate: " + OpenSSLReason()));
  }
  // A handshake applies the server purpose by itself, but a bare store context does not, so it is
  // set here along with the name to match.
  X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
  if (IsIP(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  if (X509_verify_cert(vctx.get()) == 1) return "";
  // A non-empty text is a verdict on the certificate, while the unexpected results above mean that
  // the check could not be carried out.
  return CertificateErrorText(X509_STORE_CTX_get_error(vctx.get()));
}

}  // namespace

Check ProbeTLS(const base::Context& ctx, const std::vector<std::string>& addresses,
               const std::string& host, bool with_sni, const ProbePath& path, const ProbeEnv& env) {
  Check check =
      with_sni ? detail::PathCheck("tls_sni", "TLS with SNI", "tls", path.id, path.interface)
               : detail::PathCheck("tls_no_sni", "TLS without SNI", "tls", path.id, path.interface);
  if (addresses.empty()) {
    check.status = kStatusSkipped;
    check.detail = detail::kNoAddresses;
    return check;
  }
  // ProbeTLS with SNI already sends no name for an IP target, so this variant would have nothing
  // to compare.
  if (!with_sni && IsIP(host)) {
    check.status = kStatusSkipped;
    check.detail = "No-SNI comparison is only useful for hostnames.";
    return check;
  }
  const auto start = std::chrono::steady_clock::now();
  const base::Context probe_ctx = ctx.WithTimeout(env.settings.probe_timeout);
  const Dialer dialer = DialerFor(path.interface, env);
  Peer peer;
  // When no address succeeds, the check is returned as WalkAddresses left it, so the failure
  // fields have to come from there.
  auto won = detail::WalkAddresses(addresses, start, check, [&](const std::string& address) {
    if (with_sni) check.sni = host;
    // Verification follows with_sni, so with a name a bad certificate counts as a failed address
    // and the walk goes on to the next.
    auto done = Handshake(probe_ctx, dialer, address, with_sni ? host : "", with_sni, env.settings);
    if (!done) return base::Status(std::unexpected(done.error()));
    peer = std::move(*done);
    return base::Status();
  });
  probe_ctx.Cancel();
  if (won) {
    check.status = kStatusOK;
    check.detail = "TLS handshake completed with " + *won + ".";
    check.addresses = {*won};
    check.duration_ms = ElapsedMs(start);
    FillCertificate(check, Leaf(peer));
  }
  return check;
}

Check InspectTLSCertificate(const base::Context& ctx, const std::vector<std::string>& addresses,
                            const std::string& host, const ProbePath& path, const ProbeEnv& env) {
  Check check =
      detail::PathCheck("tls_cert_inspect", "TLS Certificate", "tls", path.id, path.interface);
  // Set before the skip tests, so skipped checks show the name too, unlike in ProbeTLS.
  check.sni = host;
  if (addresses.empty()) {
    check.status = kStatusSkipped;
    check.detail = detail::kNoAddresses;
    return check;
  }
  if (IsIP(host)) {
    check.status = kStatusSkipped;
    check.detail = "Certificate hostname inspection is only useful for hostnames.";
    return check;
  }
  const auto start = std::chrono::steady_clock::now();
  const base::Context probe_ctx = ctx.WithTimeout(env.settings.probe_timeout);
  const Dialer dialer = DialerFor(path.interface, env);
  Peer peer;
  auto won = detail::WalkAddresses(addresses, start, check, [&](const std::string& address) {
    // Verification is off, so an expired or mismatched certificate does not abort the handshake
    // and can be captured.
    auto done = Handshake(probe_ctx, dialer, address, host, false, env.settings);
    if (!done) return base::Status(std::unexpected(done.error()));
    peer = std::move(*done);
    return base::Status();
  });
  probe_ctx.Cancel();
  if (!won) return check;
  check.addresses = {*won};
  check.duration_ms = ElapsedMs(start);
  X509* leaf = Leaf(peer);
  if (leaf == nullptr) {
    check.status = kStatusWarn;
    check.detail = "TLS handshake completed but no peer certificate was presented.";
    return check;
  }
  FillCertificate(check, leaf);
  auto verified = VerifyLeaf(peer, host, env.settings);
  // The connection worked but no verdict was reached, so this is a warn without an error kind;
  // only a real mismatch below is marked as a certificate problem.
  if (!verified) {
    check.status = kStatusWarn;
    check.detail = "Certificate captured, but local root store could not be loaded.";
    check.error = SafeError(verified.error());
  } else if (!verified->empty()) {
    check.status = kStatusWarn;
    check.detail = "Certificate does not verify for the requested host.";
    check.error = SafeError(base::Error(*verified));
    check.error_kind = kKindCertificate;
  } else {
    check.status = kStatusOK;
    check.detail = "Certificate verified for the requested host.";
  }
  return check;
}

}  // namespace corvane::integrity
