// The plain connection: a socket whose operations end with beast::error::timeout once their
// deadline passes, as Beast's tcp_stream's do. The deadlines of a context's connections
// share one timer, armed at the earliest and moved only when a nearer one comes: a timer
// per operation cost the kernel a timer update on nearly every request. A TLS connection
// runs on one of these (http_tls.cpp).
#include <poll.h>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "router/api/detail/http_streams.h"

namespace corvane::api::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

class PlainConnection;

// The deadlines of one context's connections, touched only on its thread. A connection is
// watched while it has an operation outstanding under a deadline; the timer's sweep closes
// the ones past theirs and forgets the ones that no longer wait.
class Deadlines final : public asio::execution_context::service {
 public:
  using key_type = Deadlines;
  static inline asio::execution_context::id id;

  explicit Deadlines(asio::execution_context& context) : service(context) {}

  // `conn` has an operation outstanding until `deadline`.
  void Watch(PlainConnection& conn, SteadyClock::time_point deadline);

 private:
  void shutdown() override {
    timer_.reset();
    watched_.clear();
  }
  void Arm(const asio::any_io_executor& executor, SteadyClock::time_point at);
  void Sweep();

  std::vector<std::weak_ptr<Connection>> watched_;
  std::optional<asio::steady_timer> timer_;
  SteadyClock::time_point armed_ = SteadyClock::time_point::max();
};

class PlainConnection final : public Connection {
 public:
  explicit PlainConnection(tcp::socket socket)
      : socket_(std::move(socket)),
        deadlines_(asio::use_service<Deadlines>(socket_.get_executor().context())) {}

  executor_type get_executor() override { return socket_.get_executor(); }
  void ExpiresAt(SteadyClock::time_point deadline) override { deadline_ = deadline; }
  void ExpiresAfter(SteadyClock::duration limit) override {
    deadline_ = SteadyClock::now() + limit;
  }
  void ExpiresNever() override { deadline_ = SteadyClock::time_point::max(); }
  void ShutdownSend() override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }
  void CloseSocket() override {
    asio::post(socket_.get_executor(), [self = shared_from_this(), this] {
      boost::system::error_code ec;
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    });
  }
  bool PeerGone() override {
    if (!socket_.is_open()) return true;
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) != 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  friend class Deadlines;

  // The sweep's verdict: true while the connection is still to be watched.
  bool StillWaiting(SteadyClock::time_point now, SteadyClock::time_point& next) {
    if (pending_ == 0 || deadline_ == SteadyClock::time_point::max()) return false;
    if (deadline_ <= now) {
      TimeOut();
      return false;
    }
    next = std::min(next, deadline_);
    return true;
  }
  void TimeOut() {
    timed_out_ = true;
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // Completions run on the socket's executor, which is also the session coroutine's: the
  // erased handler's own executor lacks the never-blocking property that Asio asks for.
  template <typename Operation>
  void Start(IOHandler handler, Operation operation) {
    if (deadline_ != SteadyClock::time_point::max()) {
      if (deadline_ <= SteadyClock::now()) {
        TimeOut();
        asio::post(asio::bind_executor(
            socket_.get_executor(),
            asio::append(std::move(handler), beast::error_code(beast::error::timeout), 0)));
        return;
      }
      deadlines_.Watch(*this, deadline_);
    }
    ++pending_;
    operation(asio::bind_executor(
        socket_.get_executor(),
        [this, handler = std::move(handler)](boost::system::error_code ec, size_t n) mutable {
          --pending_;
          if (timed_out_) ec = beast::error::timeout;
          std::move(handler)(ec, n);
        }));
  }

  void StartRead(BufferView<asio::mutable_buffer> buffers, IOHandler handler) override {
    Start(std::move(handler),
          [&](auto done) { socket_.async_read_some(buffers, std::move(done)); });
  }
  void StartWrite(BufferView<asio::const_buffer> buffers, IOHandler handler) override {
    Start(std::move(handler),
          [&](auto done) { socket_.async_write_some(buffers, std::move(done)); });
  }
  // No handshake on a plain connection.
  void StartHandshake(HandshakeHandler handler) override {
    asio::post(asio::bind_executor(socket_.get_executor(),
                                   asio::append(std::move(handler), boost::system::error_code())));
  }

  tcp::socket socket_;
  Deadlines& deadlines_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  int pending_ = 0;
  bool watched_ = false;
  bool timed_out_ = false;
};

void Deadlines::Watch(PlainConnection& conn, SteadyClock::time_point deadline) {
  if (!conn.watched_) {
    conn.watched_ = true;
    watched_.push_back(conn.weak_from_this());
  }
  if (deadline < armed_) Arm(conn.get_executor(), deadline);
}

void Deadlines::Arm(const asio::any_io_executor& executor, SteadyClock::time_point at) {
  if (!timer_) timer_.emplace(executor);
  armed_ = at;
  timer_->expires_at(at);
  timer_->async_wait([this](boost::system::error_code ec) {
    if (!ec) Sweep();
  });
}

void Deadlines::Sweep() {
  armed_ = SteadyClock::time_point::max();
  const SteadyClock::time_point now = SteadyClock::now();
  SteadyClock::time_point next = SteadyClock::time_point::max();
  std::erase_if(watched_, [&](const std::weak_ptr<Connection>& weak) {
    const std::shared_ptr<Connection> locked = weak.lock();
    if (!locked) return true;
    auto& conn = static_cast<PlainConnection&>(*locked);
    if (conn.StillWaiting(now, next)) return false;
    conn.watched_ = false;
    return true;
  });
  if (next != SteadyClock::time_point::max()) Arm(timer_->get_executor(), next);
}

}  // namespace

std::shared_ptr<Connection> NewPlainConnection(tcp::socket socket) {
  return std::make_shared<PlainConnection>(std::move(socket));
}

}  // namespace corvane::api::detail
