// The plain connection: a socket whose operations end with beast::error::timeout once their
// deadline passes, as Beast's tcp_stream's do. The deadlines of a context's connections
// share one timer, armed at the earliest and moved only when a nearer one comes: a timer
// per operation cost the kernel a timer update on nearly every request. Each operation is
// tried on the descriptor at once; the descriptor joins the context's reactor only when one
// would have to wait, so that a request that has arrived whole and is answered in one write,
// as most are, costs the reactor nothing. A TLS connection runs on one of these
// (http_tls.cpp).
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

// As in http_server.cpp: GCC 12's optimiser reports a potential null dereference inside
// Asio's scheduler where the pointer is never null; silenced for Asio's headers alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "router/api/detail/http_streams.h"
#pragma GCC diagnostic pop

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

// The outcome of an operation tried at once: nothing when it would have to wait.
struct Done {
  boost::system::error_code ec;
  size_t bytes = 0;
};

// The buffers as the kernel takes them, the first kMaxPieces of them.
constexpr size_t kMaxPieces = 16;
template <typename Buffer>
size_t Pieces(BufferView<Buffer> buffers, std::array<iovec, kMaxPieces>& out, size_t& total) {
  size_t count = 0;
  total = 0;
  for (const Buffer& b : buffers) {
    if (count == kMaxPieces) break;
    out[count++] = {const_cast<void*>(static_cast<const void*>(b.data())), b.size()};
    total += b.size();
  }
  return count;
}

std::optional<Done> Attempted(ssize_t n) {
  if (n >= 0) return Done{{}, static_cast<size_t>(n)};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
  return Done{{errno, boost::system::system_category()}, 0};
}

class PlainConnection final : public Connection {
 public:
  PlainConnection(const asio::any_io_executor& executor, AcceptedSocket accepted)
      : socket_(executor),
        fd_(accepted.fd),
        protocol_(accepted.protocol),
        deadlines_(asio::use_service<Deadlines>(executor.context())) {}
  ~PlainConnection() override {
    if (!socket_.is_open() && fd_ >= 0) ::close(fd_);
  }

  executor_type get_executor() override { return socket_.get_executor(); }
  void ExpiresAt(SteadyClock::time_point deadline) override { deadline_ = deadline; }
  void ExpiresAfter(SteadyClock::duration limit) override {
    deadline_ = SteadyClock::now() + limit;
  }
  void ExpiresNever() override { deadline_ = SteadyClock::time_point::max(); }
  void ShutdownSend() override {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }
  void CloseSocket() override {
    asio::post(socket_.get_executor(), [self = shared_from_this(), this] {
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
      Close();
    });
  }
  bool PeerGone() override {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) != 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  friend class Deadlines;

  // An operation that waits ends with operation_aborted, a later one with bad_descriptor.
  void Close() {
    if (fd_ < 0) return;
    if (socket_.is_open()) {
      boost::system::error_code ec;
      socket_.close(ec);
    } else {
      ::close(fd_);
    }
    fd_ = -1;
  }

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
    Close();
  }

  void Complete(IOHandler handler, boost::system::error_code ec, size_t n) {
    asio::post(
        asio::bind_executor(socket_.get_executor(), asio::append(std::move(handler), ec, n)));
  }

  // `attempt` tries the operation on the descriptor; `operation` starts it on the reactor.
  // Completions run on the socket's executor, which is also the session coroutine's: the
  // erased handler's own executor lacks the never-blocking property that Asio asks for.
  template <typename Attempt, typename Operation>
  void Start(IOHandler handler, Attempt attempt, Operation operation) {
    if (deadline_ != SteadyClock::time_point::max() && deadline_ <= SteadyClock::now()) {
      TimeOut();
      return Complete(std::move(handler), beast::error::timeout, 0);
    }
    if (!socket_.is_open()) {
      if (fd_ < 0) return Complete(std::move(handler), asio::error::bad_descriptor, 0);
      if (std::optional<Done> done = attempt()) {
        return Complete(std::move(handler), done->ec, done->bytes);
      }
      boost::system::error_code ec;
      socket_.assign(protocol_, fd_, ec);
      if (ec) return Complete(std::move(handler), ec, 0);
    }
    if (deadline_ != SteadyClock::time_point::max()) deadlines_.Watch(*this, deadline_);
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
    auto attempt = [this, buffers]() -> std::optional<Done> {
      std::array<iovec, kMaxPieces> pieces;
      size_t total = 0;
      const size_t count = Pieces(buffers, pieces, total);
      if (total == 0) return Done{};
      ssize_t n = 0;
      do {
        n = ::readv(fd_, pieces.data(), static_cast<int>(count));
      } while (n < 0 && errno == EINTR);
      if (n == 0) return Done{asio::error::eof, 0};
      return Attempted(n);
    };
    Start(std::move(handler), attempt,
          [&](auto done) { socket_.async_read_some(buffers, std::move(done)); });
  }
  void StartWrite(BufferView<asio::const_buffer> buffers, IOHandler handler) override {
    auto attempt = [this, buffers]() -> std::optional<Done> {
      std::array<iovec, kMaxPieces> pieces;
      size_t total = 0;
      msghdr message{};
      message.msg_iov = pieces.data();
      message.msg_iovlen = Pieces(buffers, pieces, total);
      if (total == 0) return Done{};
      ssize_t n = 0;
      do {
        n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      return Attempted(n);
    };
    Start(std::move(handler), attempt,
          [&](auto done) { socket_.async_write_some(buffers, std::move(done)); });
  }
  // No handshake on a plain connection.
  void StartHandshake(HandshakeHandler handler) override {
    asio::post(asio::bind_executor(socket_.get_executor(),
                                   asio::append(std::move(handler), boost::system::error_code())));
  }

  tcp::socket socket_;  // open once the descriptor has joined the reactor
  int fd_;              // -1 once closed
  tcp protocol_;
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

std::shared_ptr<Connection> NewPlainConnection(const asio::any_io_executor& executor,
                                               AcceptedSocket accepted) {
  return std::make_shared<PlainConnection>(executor, accepted);
}

}  // namespace corvane::api::detail
