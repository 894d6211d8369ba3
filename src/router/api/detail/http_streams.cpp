// The only units that instantiate stream operations: each kind's reads, writes and handshake
// once, for the type-erased handlers of http_connection.h.
#include "router/api/detail/http_streams.h"

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <type_traits>
#include <utility>

#include "base/format.h"

namespace corvane::api::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Serves both kinds of connection: the caller's bytes go through the top layer, stream_, while
// deadlines and shutdown act on the tcp_stream at the bottom. For a plain connection the two are
// the same object.
template <typename Stream>
class StreamConnection final : public Connection {
 public:
  template <typename... Args>
  explicit StreamConnection(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  executor_type get_executor() override { return stream_.get_executor(); }
  // When the deadline passes with an operation pending, Beast closes the socket and the operation
  // completes with beast::error::timeout.
  void ExpiresAt(SteadyClock::time_point deadline) override { Lowest().expires_at(deadline); }
  void ExpiresAfter(SteadyClock::duration limit) override { Lowest().expires_after(limit); }
  void ExpiresNever() override { Lowest().expires_never(); }
  // Ends only the sending direction, on the socket itself, so what the peer still sends can be
  // read. The error is dropped, as the peer may have disconnected already.
  void ShutdownSend() override {
    boost::system::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  void CloseSocket() override {
    // Posted so that the socket is touched on its own executor, whichever thread calls; `self`
    // keeps the connection alive until the posted work has run. Closing makes pending operations
    // complete with an error.
    asio::post(Lowest().get_executor(), [self = shared_from_this(), this] {
      boost::system::error_code ec;
      Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
      Lowest().close();
    });
  }

 private:
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  // Completions run on the stream's executor, which is also the session coroutine's: the
  // erased handler's own executor lacks the never-blocking property that the streams ask for.
  template <typename Handler>
  auto OnStream(Handler handler) {
    return asio::bind_executor(stream_.get_executor(), std::move(handler));
  }

  // May complete with fewer bytes than the buffers hold. The memory behind them must stay valid
  // until the handler runs.
  void StartRead(BufferView<asio::mutable_buffer> buffers, IOHandler handler) override {
    stream_.async_read_some(buffers, OnStream(std::move(handler)));
  }
  void StartWrite(BufferView<asio::const_buffer> buffers, IOHandler handler) override {
    stream_.async_write_some(buffers, OnStream(std::move(handler)));
  }
  void StartHandshake(HandshakeHandler handler) override {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      // A plain stream has nothing to negotiate, so success is reported through a post: the
      // handler runs later, never inside this call, just as after a real handshake.
      asio::post(OnStream(asio::append(std::move(handler), boost::system::error_code())));
    } else {
      stream_.async_handshake(asio::ssl::stream_base::server, OnStream(std::move(handler)));
    }
  }

  Stream stream_;
};

}  // namespace

std::shared_ptr<Connection> NewPlainConnection(tcp::socket socket) {
  return std::make_shared<StreamConnection<beast::tcp_stream>>(std::move(socket));
}

std::shared_ptr<Connection> NewTLSConnection(tcp::socket socket, asio::ssl::context& tls) {
  return std::make_shared<StreamConnection<beast::ssl_stream<beast::tcp_stream>>>(
      beast::tcp_stream(std::move(socket)), tls);
}

std::expected<std::shared_ptr<asio::ssl::context>, base::Error> LoadTLSContext(
    const std::string& cert_path, const std::string& key_path) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  // The tls_server method negotiates the version, so the floor has to be set apart from it.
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
  // OpenSSL holds a certificate and key per key type, so an RSA certificate and an EC key can each
  // load without an error; the mismatch then shows only here.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return std::unexpected(
        base::Errorf("load TLS key %q: private key does not match certificate", key_path));
  }
  return ctx;
}

}  // namespace corvane::api::detail
