// The HTTP server's connections as its session code sees them. A connection's byte stream,
// plain or TLS, sits behind virtual calls that take type-erased completion handlers, so that
// Beast's HTTP reading and writing and the session's coroutines are compiled once for both
// kinds (http_read.cpp, http_session.cpp) and each kind's stream operations once
// (http_streams.cpp): nesting Beast's operations inside each stream's made the server's one unit
// take minutes to build.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "router/api/detail/worker_pool.h"
#include "router/api/http_server.h"

namespace corvane::api::detail {

using SteadyClock = std::chrono::steady_clock;
using IOHandler = boost::asio::any_completion_handler<void(boost::system::error_code, size_t)>;
// The TLS handshake's completion.
using HandshakeHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// A buffer sequence over buffers that the connection keeps, cheap to copy into an operation.
template <typename Buffer>
struct BufferView {
  using value_type = Buffer;
  using const_iterator = const Buffer*;
  const Buffer* first = nullptr;
  const Buffer* last = nullptr;
  [[nodiscard]] const Buffer* begin() const { return first; }
  [[nodiscard]] const Buffer* end() const { return last; }
};

// One accepted connection. Its I/O runs on the connection's own single-threaded context
// (one operation of each direction at a time, as Beast does); CloseSocket may come from any
// thread. It meets Beast's AsyncReadStream and AsyncWriteStream.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using executor_type = boost::asio::any_io_executor;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection() = default;

  virtual executor_type get_executor() = 0;

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](IOHandler handler, const MutableBuffers& b) {
          read_buffers_.assign(boost::asio::buffer_sequence_begin(b),
                               boost::asio::buffer_sequence_end(b));
          StartRead({read_buffers_.data(), read_buffers_.data() + read_buffers_.size()},
                    std::move(handler));
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](IOHandler handler, const ConstBuffers& b) {
          write_buffers_.assign(boost::asio::buffer_sequence_begin(b),
                                boost::asio::buffer_sequence_end(b));
          StartWrite({write_buffers_.data(), write_buffers_.data() + write_buffers_.size()},
                     std::move(handler));
        },
        token, buffers);
  }

  // The TLS handshake as the server; a plain connection completes it at once.
  template <typename Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](HandshakeHandler handler) { StartHandshake(std::move(handler)); }, token);
  }

  // Deadlines of the operations that follow (Beast's tcp_stream timeouts).
  virtual void ExpiresAt(SteadyClock::time_point deadline) = 0;
  virtual void ExpiresAfter(SteadyClock::duration limit) = 0;
  virtual void ExpiresNever() = 0;
  // Ends the sending direction, once the last answer is written.
  virtual void ShutdownSend() = 0;
  // Shuts the socket down and closes it, on the connection's own thread.
  virtual void CloseSocket() = 0;
  // The peer has hung up or ended its sending direction, or the socket failed; whatever it
  // sent before and is still unread does not hide that. On the connection's thread.
  [[nodiscard]] virtual bool PeerGone() = 0;

  // Where the connection is between requests. A graceful shutdown closes the kept-alive
  // ones waiting for their next request; at the connection cap the one waiting longest
  // makes room for a new connection, a kept-alive one first.
  enum class Phase {
    kFresh,  // accepted, no byte of its first request yet
    kBusy,   // reading a request or answering it
    kIdle,   // kept alive, no byte of its next request yet
  };
  void SetPhase(Phase to) {
    phase_since.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    phase.store(to);
  }
  std::atomic<Phase> phase{Phase::kFresh};
  std::atomic<SteadyClock::rep> phase_since{SteadyClock::now().time_since_epoch().count()};
  // Closed to make room for a newer connection; no longer counted against the cap.
  std::atomic<bool> evicted{false};
  // Its place among the server's connections, under its registry's lock.
  struct Registry* registry = nullptr;
  std::list<std::weak_ptr<Connection>>::iterator entry;
  bool registered = false;

 private:
  virtual void StartRead(BufferView<boost::asio::mutable_buffer> buffers, IOHandler handler) = 0;
  virtual void StartWrite(BufferView<boost::asio::const_buffer> buffers, IOHandler handler) = 0;
  virtual void StartHandshake(HandshakeHandler handler) = 0;

  std::vector<boost::asio::mutable_buffer> read_buffers_;
  std::vector<boost::asio::const_buffer> write_buffers_;
};

// The connections that one I/O context accepted, under a lock of their own: a context
// registers and unregisters its own, so that accepting on one thread waits for no other.
struct Registry {
  std::mutex mu;
  std::list<std::weak_ptr<Connection>> connections;
};

// What the connections share with their server, which outlives them.
struct ServerCore {
  ServerCore(HttpServerSettings s, Handler h);

  void ErrorLog(std::string_view text) const;
  // Counts a connection just accepted against the cap while fewer than the cap are open, or
  // in the place of the connection that has waited longest for a request (a kept-alive one
  // first), which is closed; false when every open connection is busy, and the new one is
  // then to be closed unserved.
  [[nodiscard]] bool Admit();
  // Registers `conn`, admitted, in its context's `registry` as it begins.
  void Register(const std::shared_ptr<Connection>& conn, Registry& registry);
  void Unregister(Connection* conn);
  // Every registered connection, the ones that have ended pruned.
  [[nodiscard]] std::vector<std::shared_ptr<Connection>> Registered();

  HttpServerSettings settings;
  Handler handler;
  WorkerPool pool;   // the blocking lane
  WorkerPool quick;  // the quick lane, for the requests that the inline handler sends there
  size_t max_connections;
  bool tls = false;
  std::atomic<bool> shutting_down{false};

  std::mutex mu;
  std::condition_variable cv;  // under `mu`: the server closed, a connection ended in a shutdown
  bool listening = false;
  bool serving = false;
  bool closed = false;
  std::deque<Registry> registries;  // one a context
  std::atomic<size_t> open{0};      // admitted, not ended and not evicted

 private:
  // Closes the connection that has waited longest for a request, whose place a new one
  // takes; false when every one is in a request.
  bool Evict();
  std::mutex evicting;  // one eviction at a time
};

}  // namespace corvane::api::detail
