// The TLS connection: Beast's ssl_stream over a plain connection, so that the TLS layer's
// reads and writes reach the socket through the plain connection's erased operations and
// Beast's tcp_stream operations are not compiled again for it.
#include <openssl/ssl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <utility>

#include "base/format.h"
#include "router/api/detail/http_streams.h"

namespace corvane::api::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A plain connection as the next layer of Asio's TLS stream.
class PlainLayer {
 public:
  using executor_type = Connection::executor_type;
  using lowest_layer_type = PlainLayer;

  // Keeps a bare pointer and owns nothing: the connection must outlive the layer, which
  // TLSConnection sees to by holding it in plain_.
  explicit PlainLayer(Connection& conn) : conn_(&conn) {}

  executor_type get_executor() { return conn_->get_executor(); }
  // The chain of layers ends here. Asio's TLS stream asks its next layer for a lowest layer, and
  // gets this object instead of a socket.
  PlainLayer& lowest_layer() { return *this; }
  [[nodiscard]] const PlainLayer& lowest_layer() const { return *this; }

  // Called by the TLS stream for encrypted bytes, during the handshake as well as for reads and
  // writes, since any of these may need input from the peer.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return conn_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return conn_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Connection* conn_;
};

// Data passes from StartRead or StartWrite into stream_, which encrypts or decrypts, and through
// PlainLayer to plain_, which owns the socket. Deadlines set on plain_ therefore bound the TLS
// operations too, and everything about the socket is forwarded there.
class TLSConnection final : public Connection {
 public:
  // The layer is built from the member plain_, as the parameter is empty after the move. This
  // relies on plain_ being declared, and so initialized, before stream_.
  TLSConnection(std::shared_ptr<Connection> plain, asio::ssl::context& tls)
      : plain_(std::move(plain)), stream_(PlainLayer(*plain_), tls) {}

  executor_type get_executor() override { return plain_->get_executor(); }
  void ExpiresAt(SteadyClock::time_point deadline) override { plain_->ExpiresAt(deadline); }
  void ExpiresAfter(SteadyClock::duration limit) override { plain_->ExpiresAfter(limit); }
  void ExpiresNever() override { plain_->ExpiresNever(); }
  void ShutdownSend() override { plain_->ShutdownSend(); }
  void CloseSocket() override { plain_->CloseSocket(); }
  bool PeerGone() override { return plain_->PeerGone(); }

 private:
  // As in the plain connection: completions run on the connection's own executor.
  template <typename Handler>
  auto OnStream(Handler handler) {
    return asio::bind_executor(plain_->get_executor(), std::move(handler));
  }

  // One read here may need several socket reads or none: when a 16 KB record is read through a 4
  // KB buffer, the last three of the four reads are served from bytes already received.
  void StartRead(BufferView<asio::mutable_buffer> buffers, IOHandler handler) override {
    stream_.async_read_some(buffers, OnStream(std::move(handler)));
  }
  // Beast's ssl_stream gathers small buffers into one before encrypting; Asio's own stream would
  // take only the first buffer of the sequence in each call.
  void StartWrite(BufferView<asio::const_buffer> buffers, IOHandler handler) override {
    stream_.async_write_some(buffers, OnStream(std::move(handler)));
  }
  // Takes the server's role, waiting for the client to speak first. It must complete before
  // application data is read or written.
  void StartHandshake(HandshakeHandler handler) override {
    stream_.async_handshake(asio::ssl::stream_base::server, OnStream(std::move(handler)));
  }

  // Must stay declared before stream_: members are destroyed in reverse order, so the stream goes
  // while the connection its layer points to still exists.
  std::shared_ptr<Connection> plain_;
  beast::ssl_stream<PlainLayer> stream_;
};

}  // namespace

std::shared_ptr<Connection> NewTLSConnection(const asio::any_io_executor& executor,
                                             AcceptedSocket accepted, asio::ssl::context& tls) {
  return std::make_shared<TLSConnection>(NewPlainConnection(executor, accepted), tls);
}

// Loads the certificate, then the key, then compares the two. The first failure returns its error,
// and the half-filled context is freed with its shared_ptr.
std::expected<std::shared_ptr<asio::ssl::context>, base::Error> LoadTLSContext(
    const std::string& cert_path, const std::string& key_path) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(cert_path, ec);
  if (ec) {
    return std::unexpected(base::Errorf("load TLS certificate %q: %s", cert_path, ec.message()));
  }
  ctx->use_private_key_file(key_path, asio::ssl::context::pem, ec);
  if (ec) return std::unexpected(base::Errorf("load TLS key %q: %s", key_path, ec.message()));
  // Covers a pair whose files are each readable but do not belong together, so that it is reported
  // here and not as failing handshakes later.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return std::unexpected(
        base::Errorf("load TLS key %q: private key does not match certificate", key_path));
  }
  return ctx;
}

}  // namespace corvane::api::detail
