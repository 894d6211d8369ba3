// The plain connection: the only unit that instantiates Beast's tcp_stream operations, once
// for a read and once for a write with erased handlers. A TLS connection runs on one of
// these (http_tls.cpp).
#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <utility>

#include "router/api/detail/http_streams.h"

namespace corvane::api::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

class PlainConnection final : public Connection {
 public:
  explicit PlainConnection(tcp::socket socket) : stream_(std::move(socket)) {}

  executor_type get_executor() override { return stream_.get_executor(); }
  void ExpiresAt(SteadyClock::time_point deadline) override { stream_.expires_at(deadline); }
  void ExpiresAfter(SteadyClock::duration limit) override { stream_.expires_after(limit); }
  void ExpiresNever() override { stream_.expires_never(); }
  void ShutdownSend() override {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  void CloseSocket() override {
    asio::post(stream_.get_executor(), [self = shared_from_this(), this] {
      boost::system::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream_.close();
    });
  }

 private:
  // Completions run on the stream's executor, which is also the session coroutine's: the
  // erased handler's own executor lacks the never-blocking property that the stream asks for.
  template <typename Handler>
  auto OnStream(Handler handler) {
    return asio::bind_executor(stream_.get_executor(), std::move(handler));
  }

  void StartRead(BufferView<asio::mutable_buffer> buffers, IOHandler handler) override {
    stream_.async_read_some(buffers, OnStream(std::move(handler)));
  }
  void StartWrite(BufferView<asio::const_buffer> buffers, IOHandler handler) override {
    stream_.async_write_some(buffers, OnStream(std::move(handler)));
  }
  // No handshake on a plain connection.
  void StartHandshake(HandshakeHandler handler) override {
    asio::post(OnStream(asio::append(std::move(handler), boost::system::error_code())));
  }

  beast::tcp_stream stream_;
};

}  // namespace

std::shared_ptr<Connection> NewPlainConnection(tcp::socket socket) {
  return std::make_shared<PlainConnection>(std::move(socket));
}

}  // namespace corvane::api::detail
