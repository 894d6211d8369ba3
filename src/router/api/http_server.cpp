// The server's listener and I/O threads: connections run as coroutines on single-threaded
// I/O contexts, one per core (one context per thread, so a connection needs no strand).
// Every context accepts from the one listening socket, through a descriptor of its own, and
// serves what it accepted: a burst of connections is taken by the threads in turn, one
// accepting while the others serve, and a thread that is busy or not given the CPU leaves
// the new connections to the others. Their sessions are in detail/http_session.cpp and
// http_read.cpp, their streams in detail/http_plain.cpp and http_tls.cpp.
#include "router/api/http_server.h"

// GCC 12's optimiser reports a potential null dereference inside Asio's scheduler and its
// io_context executor comparison (-Wnull-dereference, optimised builds only) where the
// pointers are never null; the warning is silenced for Asio's headers alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#pragma GCC diagnostic pop
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/netaddr/hostport.h"
#include "router/api/detail/http_connection.h"
#include "router/api/detail/http_session.h"
#include "router/api/detail/http_streams.h"
#include "router/api/detail/waiting_connections.h"

namespace corvane::api {

const base::Error kServerClosed("http: Server closed");

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::kNoThrow;
using detail::SteadyClock;

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) {
    return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  }
  // Written digit by digit, as it is for every connection accepted.
  const auto bytes = (addr.is_v6() ? addr.to_v6().to_v4() : addr.to_v4()).to_bytes();
  std::string text;
  char digits[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text.push_back('.');
    text.append(digits, std::to_chars(digits, digits + sizeof digits, bytes[i]).ptr);
  }
  text.push_back(':');
  text.append(digits, std::to_chars(digits, digits + sizeof digits, ep.port()).ptr);
  return text;
}

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// A connection that fails with an exception (allocation, say) just ends.
void EndQuietly(const std::exception_ptr&) {}

// Runs an I/O context until it is stopped, looking for more to do for a moment after its
// last handler before it sleeps: a request that follows within it is taken at once, where
// waking a sleeping thread costs more than answering it. An idle server sleeps.
void RunTurning(asio::io_context& context) {
  constexpr auto kSpin = std::chrono::microseconds(50);
  std::optional<SteadyClock::time_point> idle_since;  // the clock is read only when idle
  while (!context.stopped()) {
    if (context.poll() > 0) {
      idle_since.reset();
      continue;
    }
    const auto now = SteadyClock::now();
    if (!idle_since) {
      idle_since = now;
    } else if (now - *idle_since >= kSpin) {
      context.run_one();
      idle_since.reset();
    }
  }
}

}  // namespace

namespace detail {
namespace {

size_t MaxConnections(const HttpServerSettings& s) {
  if (s.max_connections > 0) return s.max_connections;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return ConnectionCapForDescriptors(1024);
  return ConnectionCapForDescriptors(limit.rlim_cur);
}

// The quick lane has one thread of the handler threads when an inline handler may send
// requests there; it never waits behind the blocking lane's work.
size_t QuickWorkers(const HttpServerSettings& s) { return s.inline_handler ? 1 : 0; }

size_t BlockingWorkers(const HttpServerSettings& s) {
  const auto total = static_cast<size_t>(s.max_workers > 0 ? s.max_workers : DefaultMaxWorkers());
  const size_t quick = QuickWorkers(s);
  return total > quick ? total - quick : 1;
}

// Whether `a` has waited longer for a request than `b`, a kept-alive one before a fresh one.
bool WaitedLonger(const Connection& a, const Connection& b) {
  auto rank = [](const Connection& c) {
    return c.phase.load() == Connection::Phase::kIdle ? 0 : 1;
  };
  return rank(a) < rank(b) || (rank(a) == rank(b) && a.phase_since.load() < b.phase_since.load());
}

}  // namespace

ServerCore::ServerCore(HttpServerSettings s, Handler h)
    : settings(std::move(s)),
      handler(std::move(h)),
      pool(BlockingWorkers(settings), settings.worker_idle_timeout),
      quick(std::max<size_t>(1, QuickWorkers(settings)), settings.worker_idle_timeout),
      max_connections(MaxConnections(settings)) {}

void ServerCore::ErrorLog(std::string_view text) const {
  if (settings.error_log) settings.error_log(text);
}

bool ServerCore::Admit() {
  size_t n = open.load();
  while (n < max_connections && !open.compare_exchange_weak(n, n + 1)) {
  }
  // At the cap the place of the connection made to give room goes to this one.
  return n < max_connections || Evict();
}

void ServerCore::Register(const std::shared_ptr<Connection>& conn, Registry& registry) {
  std::lock_guard lock(registry.mu);
  conn->registry = &registry;
  conn->entry = registry.connections.insert(registry.connections.end(), conn);
  conn->registered = true;
}

bool ServerCore::Evict() {
  std::lock_guard one_at_a_time(evicting);
  // A connection found may end, or start a request, before it is taken: then once more.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::shared_ptr<Connection> longest;
    for (Registry& registry : registries) {
      std::lock_guard lock(registry.mu);
      for (const auto& w : registry.connections) {
        std::shared_ptr<Connection> c = w.lock();
        if (c == nullptr || c->evicted.load() || c->phase.load() == Connection::Phase::kBusy) {
          continue;
        }
        if (longest == nullptr || WaitedLonger(*c, *longest)) longest = std::move(c);
      }
    }
    if (longest == nullptr) return false;
    {
      std::lock_guard lock(longest->registry->mu);
      if (!longest->registered || longest->phase.load() == Connection::Phase::kBusy) continue;
      longest->evicted.store(true);
    }
    longest->CloseSocket();
    return true;
  }
  return false;
}

void ServerCore::Unregister(Connection* conn) {
  if (conn->registry == nullptr) return;
  {
    std::lock_guard lock(conn->registry->mu);
    if (!conn->registered) return;
    // The connection is alive, so its entry is still there: only expired ones are pruned.
    conn->registry->connections.erase(conn->entry);
    conn->registered = false;
    if (!conn->evicted.load()) open.fetch_sub(1);
  }
  // Only a shutdown waits for connections to end: waking the thread that waits in Serve at
  // every close cost a wake-up and a switch of threads per connection.
  if (shutting_down.load()) cv.notify_all();
}

std::vector<std::shared_ptr<Connection>> ServerCore::Registered() {
  std::vector<std::shared_ptr<Connection>> all;
  for (Registry& registry : registries) {
    std::lock_guard lock(registry.mu);
    std::erase_if(registry.connections, [&all](const std::weak_ptr<Connection>& w) {
      auto p = w.lock();
      if (p == nullptr) return true;
      all.push_back(std::move(p));
      return false;
    });
  }
  return all;
}

}  // namespace detail

int DefaultMaxWorkers() {
  const auto cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(4, 2 * cores);
}

int DefaultIOThreads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

size_t ConnectionCapForDescriptors(uint64_t limit) {
  const uint64_t reserve = std::max<uint64_t>(64, limit / 8);
  return limit > reserve ? static_cast<size_t>(limit - reserve) : 1;
}

struct HttpServer::Impl : detail::ServerCore {
  Impl(HttpServerSettings s, Handler h) : ServerCore(std::move(s), std::move(h)) {
    const int n = settings.io_threads > 0 ? settings.io_threads : DefaultIOThreads();
    for (int i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.emplace_back(contexts.back()->get_executor());
      // A context makes its reactor (descriptors of its own) when a timer or socket first
      // needs it: made here, so that a connection accepted when descriptors run out does not
      // fail to make it.
      asio::steady_timer ready(*contexts.back());
      acceptors.emplace_back(*contexts.back());
      registries.emplace_back();
      idle.emplace_back(false);
      begin_scratch.emplace_back();
    }
  }

  [[nodiscard]] base::Status Bind(const tcp::endpoint& endpoint, bool dual_stack);
  asio::awaitable<void> AcceptLoop(size_t index);
  void TakeFromListener(int listener, size_t most, std::vector<detail::WaitingConnection>& batch,
                        boost::system::error_code& ec);
  void TakeOneAtATime(int listener, size_t most, std::vector<detail::WaitingConnection>& batch,
                      boost::system::error_code& ec);
  size_t BeginWaiting(size_t index, size_t most);
  size_t ShareOf(size_t most) const;
  void WakeIdle(size_t index);
  void ReportAcceptError(const boost::system::error_code& ec, std::chrono::milliseconds delay);
  asio::awaitable<void> HeartbeatLoop();
  void StopAccepting() {
    for (size_t i = 0; i < contexts.size(); ++i) {
      asio::post(*contexts[i], [this, i] {
        boost::system::error_code ec;
        acceptors[i].close(ec);
        if (i == 0 && heartbeat_timer) heartbeat_timer->cancel();
      });
    }
  }
  void EndServe() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  // Closes the registered connections (only the kept-alive ones waiting for a request when
  // `idle_only`, else the ones not begun too); false when none was left. A connection taken
  // off the listener and not yet begun is not idle: it is begun once the listener closes.
  bool CloseConnections(bool idle_only) {
    if (!idle_only) open.fetch_sub(waiting.Close());
    const std::vector<std::shared_ptr<detail::Connection>> conns = Registered();
    for (auto& c : conns) {
      if (!idle_only || c->phase.load() == detail::Connection::Phase::kIdle) c->CloseSocket();
    }
    return !conns.empty() || waiting.Size() > 0;
  }

  std::shared_ptr<asio::ssl::context> tls_context;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> io_threads;
  std::vector<tcp::acceptor> acceptors;               // one a context, on the one socket
  detail::WaitingConnections waiting;                  // taken off the listener, not begun
  std::atomic_flag accepting;                          // a context takes off the listener
  std::deque<std::atomic<bool>> idle;                  // a context waits for the listener
  std::vector<std::vector<detail::WaitingConnection>> begin_scratch;  // one a context
  std::optional<asio::steady_timer> heartbeat_timer;  // on contexts[0], made by Serve
  std::string local_address;
  // The accept failures of every listener, reported together.
  std::mutex accept_errors_mu;
  std::optional<SteadyClock::time_point> last_accept_report;
  int accept_failures = 0;
};

// A failing accept (out of descriptors, say) is reported once per interval, whichever
// listener it was on, with the number of failures since.
void HttpServer::Impl::ReportAcceptError(const boost::system::error_code& ec,
                                         std::chrono::milliseconds delay) {
  constexpr auto kReportInterval = std::chrono::seconds(5);
  std::lock_guard lock(accept_errors_mu);
  ++accept_failures;
  const auto now = SteadyClock::now();
  if (last_accept_report && now - *last_accept_report < kReportInterval) return;
  ErrorLog(base::Sprintf(
      "http: Accept error: %s; retrying in %v (failed accepts since the last report: %d)",
      ec.message(), delay, accept_failures));
  last_accept_report = now;
  accept_failures = 0;
}

// Takes the connections waiting on `listener` into `batch`, at most `most`, each
// admitted against the cap (else closed unserved) and each non-blocking; `ec` is set when an
// accept failed.
void HttpServer::Impl::TakeFromListener(int listener, size_t most,
                                        std::vector<detail::WaitingConnection>& batch,
                                        boost::system::error_code& ec) {
  while (batch.size() < most) {
    detail::WaitingConnection w;
    socklen_t size = sizeof w.peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&w.peer), &size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // A connection reset before it was taken is passed over, as Asio's accept does.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
      }
      return;
    }
    // Past the start of a shutdown, and at the cap with every connection in a request, the
    // newest is closed unserved.
    if (shutting_down.load() || !Admit()) {
      ::close(fd);
      continue;
    }
    w.fd = fd;
    w.peer_size = size;
    w.at = SteadyClock::now();
    batch.push_back(w);
  }
}

// TakeFromListener by one context at a time. The kernel takes the listener's lock for each
// accept, and works off there the segments that came for it meanwhile: contexts accepting
// at once only waited for each other, where the others could serve. A context that finds
// another taking leaves the listener to it: that one takes until none waits (or takes again
// at its next turn), and a connection that comes after is seen by every context's own wait.
void HttpServer::Impl::TakeOneAtATime(int listener, size_t most,
                                      std::vector<detail::WaitingConnection>& batch,
                                      boost::system::error_code& ec) {
  if (accepting.test_and_set()) return;
  TakeFromListener(listener, most, batch, ec);
  accepting.clear();
}

// Begins at most `most` of the waiting connections on context `index`; how many.
size_t HttpServer::Impl::BeginWaiting(size_t index, size_t most) {
  std::vector<detail::WaitingConnection>& begun = begin_scratch[index];
  begun.clear();
  waiting.Take(most, begun);
  const auto executor = contexts[index]->get_executor();
  for (const detail::WaitingConnection& w : begun) {
    tcp::endpoint peer;
    std::memcpy(peer.data(), &w.peer, w.peer_size);
    peer.resize(w.peer_size);
    const detail::AcceptedSocket accepted{w.fd, peer.protocol()};
    std::shared_ptr<detail::Connection> conn =
        tls ? detail::NewTLSConnection(executor, accepted, *tls_context)
            : detail::NewPlainConnection(executor, accepted);
    Register(conn, registries[index]);
    asio::co_spawn(executor, detail::ServeConnection(*this, conn, EndpointText(peer), w.at),
                   EndQuietly);
  }
  return begun.size();
}

// The connections a context begins at a turn, at most `most`: its part of what waits, the
// rest left to the others at their turns (the idle ones are woken for it). Connections that
// wait together, as a client's keep-alive pool opened at once does, are then served by every
// thread rather than for their whole life by the one that took them.
size_t HttpServer::Impl::ShareOf(size_t most) const {
  const size_t parts = contexts.size();
  return std::clamp<size_t>((waiting.Size() + parts - 1) / parts, 1, most);
}

// Wakes the contexts waiting for new connections, other than `index`, to take their part of
// the waiting ones.
void HttpServer::Impl::WakeIdle(size_t index) {
  for (size_t i = 0; i < contexts.size(); ++i) {
    if (i == index || !idle[i].exchange(false)) continue;
    asio::post(*contexts[i], [this, i] {
      boost::system::error_code ec;
      acceptors[i].cancel(ec);
    });
  }
}

asio::awaitable<void> HttpServer::Impl::AcceptLoop(size_t index) {
  tcp::acceptor& acceptor = acceptors[index];
  // A failing accept is retried after a pause that doubles up to a second.
  constexpr auto kMaxRetryDelay = std::chrono::seconds(1);
  std::chrono::milliseconds delay(0);
  // At a turn a context takes what waits on the listener, up to a bound, and begins a few of
  // the waiting connections, then lets its other work run: the kernel's queue empties into
  // the server's within a few turns, where each host gets its turn.
  constexpr size_t kTakenAtATurn = 64;
  constexpr size_t kBegunAtATurn = 8;
  std::vector<detail::WaitingConnection> batch;
  batch.reserve(kTakenAtATurn);
  for (;;) {
    // Closed for a shutdown: the connections accepted before it are still served.
    if (!acceptor.is_open()) {
      while (BeginWaiting(index, kTakenAtATurn) > 0) {
      }
      co_return;
    }
    boost::system::error_code ec;
    batch.clear();
    TakeOneAtATime(acceptor.native_handle(), kTakenAtATurn, batch, ec);
    waiting.Add(batch);
    const size_t begun = BeginWaiting(index, ShareOf(kBegunAtATurn));
    if (waiting.Size() > 0) WakeIdle(index);
    if (ec) {
      delay = std::min<std::chrono::milliseconds>(
          delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2, kMaxRetryDelay);
      ReportAcceptError(ec, delay);
      asio::steady_timer timer(acceptor.get_executor(), delay);
      co_await timer.async_wait(kNoThrow);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    if (batch.empty() && begun == 0) {
      // Nothing to take: wait for the listener, or for another context to hand over part of
      // what it took. Only this context's thread runs its reactor, between its handlers: a
      // connection that came after the accept above is seen by this wait.
      idle[index].store(true);
      if (waiting.Size() > 0) {
        idle[index].store(false);
        continue;
      }
      co_await acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
      idle[index].store(false);
      continue;
    }
    co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
  }
}

asio::awaitable<void> HttpServer::Impl::HeartbeatLoop() {
  for (;;) {
    heartbeat_timer->expires_after(settings.heartbeat_interval);
    auto [ec] = co_await heartbeat_timer->async_wait(kNoThrow);
    if (ec || shutting_down.load()) co_return;
    // A round is done when every context ran its part; a context that never does leaves
    // this round and every later one undone.
    auto left = std::make_shared<std::atomic<size_t>>(contexts.size());
    for (auto& ctx : contexts) {
      asio::post(*ctx, [this, left] {
        if (left->fetch_sub(1) == 1 && !shutting_down.load()) settings.heartbeat();
      });
    }
  }
}

HttpServer::HttpServer(HttpServerSettings settings, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(handler))) {}

HttpServer::~HttpServer() {
  Close();
  for (auto& g : impl_->guards) g.reset();
  for (auto& c : impl_->contexts) c->stop();
  for (auto& t : impl_->io_threads) t.join();
  impl_->pool.Stop();
  impl_->quick.Stop();
  // Coroutines still suspended are destroyed with their contexts and unregister their
  // connections: the registry must outlive the contexts.
  impl_->acceptors.clear();
  impl_->heartbeat_timer.reset();
  impl_->guards.clear();
  impl_->contexts.clear();
}

const std::string& HttpServer::Address() const { return impl_->settings.address; }

bool HttpServer::UsesTLS() const { return impl_->tls; }

base::Status HttpServer::UseTLS(const std::string& cert_path, const std::string& key_path) {
  auto loaded = detail::LoadTLSContext(cert_path, key_path);
  if (!loaded) return std::unexpected(loaded.error());
  impl_->tls_context = std::move(*loaded);
  impl_->tls = true;
  return {};
}

namespace {

// The step of opening a listener that failed, and its error.
struct ListenFailure {
  std::string_view op;
  boost::system::error_code ec;
};

// Opens `acceptor` on `endpoint` and listens; on failure it is closed again.
std::optional<ListenFailure> OpenListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                          bool dual_stack, bool defer_accept) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ListenFailure{"socket", ec};
  auto fail = [&acceptor](std::string_view op, boost::system::error_code cause) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return ListenFailure{op, cause};
  };
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  // A second: the kernel hands over a connection that sent nothing after one retransmission
  // of its handshake's answer.
  const int defer_seconds = 1;
  if (defer_accept && ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT,
                                   &defer_seconds, sizeof defer_seconds) != 0) {
    return fail("setsockopt", boost::system::error_code(errno, boost::system::system_category()));
  }
  // Accepts never block, on the descriptors of every context, which share this mode.
  acceptor.non_blocking(true, ec);
  if (ec) return fail("listen", ec);
  return std::nullopt;
}

}  // namespace

base::Status HttpServer::Listen() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.closed) return std::unexpected(kServerClosed);
    if (impl.listening) return {};
  }
  const std::string& address = impl.settings.address;
  auto listen_error = [&address](const ListenFailure& f) {
    return std::unexpected(
        base::Errorf("listen tcp %s: %s: %s", address, f.op, LowerFirst(f.ec.message())));
  };
  auto hp = netaddr::SplitHostPort(address);
  if (!hp) return std::unexpected(base::Errorf("listen tcp %s: %w", address, hp.error()));
  boost::system::error_code ec;
  tcp::resolver resolver(*impl.contexts[0]);
  const std::string host(hp->host);
  auto results = resolver.resolve(host.empty() ? "::" : host, std::string(hp->port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return listen_error({"lookup", ec});
  tcp::endpoint endpoint = results.begin()->endpoint();
  const bool dual_stack = host.empty() && endpoint.address().is_v6();
  tcp::acceptor& first = impl.acceptors.front();
  if (auto failed = OpenListener(first, endpoint, dual_stack, impl.settings.defer_accept)) {
    return listen_error(*failed);
  }
  // The other contexts accept on the same socket, each through a descriptor of its own.
  for (size_t i = 1; i < impl.acceptors.size(); ++i) {
    const int fd = ::fcntl(first.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) ec.assign(errno, boost::system::system_category());
    if (!ec) impl.acceptors[i].assign(endpoint.protocol(), fd, ec);
    if (ec) {
      if (fd >= 0 && !impl.acceptors[i].is_open()) ::close(fd);
      for (tcp::acceptor& opened : impl.acceptors) opened.close(ec);
      return listen_error({"dup", ec});
    }
  }
  std::lock_guard lock(impl.mu);
  impl.local_address = EndpointText(impl.acceptors.front().local_endpoint(ec));
  impl.listening = true;
  return {};
}

std::string HttpServer::LocalAddress() const {
  std::lock_guard lock(impl_->mu);
  return impl_->local_address;
}

base::Status HttpServer::Serve() {
  if (auto listened = Listen(); !listened) return listened;
  Impl& impl = *impl_;
  std::unique_lock lock(impl.mu);
  if (impl.closed) return std::unexpected(kServerClosed);
  if (!impl.serving) {
    impl.serving = true;
    for (size_t i = 0; i < impl.acceptors.size(); ++i) {
      asio::co_spawn(*impl.contexts[i], impl.AcceptLoop(i), EndQuietly);
    }
    if (impl.settings.heartbeat && impl.settings.heartbeat_interval.count() > 0) {
      impl.heartbeat_timer.emplace(*impl.contexts[0]);
      asio::co_spawn(*impl.contexts[0], impl.HeartbeatLoop(), EndQuietly);
    }
    for (auto& ctx : impl.contexts) {
      impl.io_threads.emplace_back([c = ctx.get()] { RunTurning(*c); });
    }
  }
  impl.cv.wait(lock, [&impl] { return impl.closed; });
  return std::unexpected(kServerClosed);
}

base::Status HttpServer::Shutdown(const base::Context& ctx) {
  Impl& impl = *impl_;
  impl.shutting_down.store(true);
  impl.EndServe();
  impl.StopAccepting();
  for (;;) {
    if (!impl.CloseConnections(true)) return {};
    std::unique_lock lock(impl.mu);
    impl.cv.wait_for(lock, std::chrono::milliseconds(20));
    lock.unlock();
    if (auto err = ctx.Err()) return std::unexpected(*err);
  }
}

void HttpServer::Close() {
  Impl& impl = *impl_;
  impl.shutting_down.store(true);
  impl.EndServe();
  impl.StopAccepting();
  impl.CloseConnections(false);
}

}  // namespace corvane::api
