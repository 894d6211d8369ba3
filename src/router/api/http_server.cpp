// The server's listener and I/O threads: connections run as coroutines on single-threaded
// I/O contexts, one per core (one context per thread, so a connection needs no strand).
// Their sessions are in detail/http_session.cpp and http_read.cpp, their streams in
// detail/http_plain.cpp and http_tls.cpp.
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
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/netaddr/hostport.h"
#include "router/api/detail/http_connection.h"
#include "router/api/detail/http_session.h"
#include "router/api/detail/http_streams.h"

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
  const std::string host = addr.is_v6() ? addr.to_v6().to_v4().to_string() : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// A connection that fails with an exception (allocation, say) just ends.
void EndQuietly(const std::exception_ptr&) {}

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

// The registered connection that has waited longest for a request, a kept-alive one
// before a fresh one; null when every one is in a request.
std::shared_ptr<Connection> Longest(const std::list<std::weak_ptr<Connection>>& connections) {
  std::shared_ptr<Connection> best;
  auto rank = [](const Connection& c) {
    return c.phase.load() == Connection::Phase::kIdle ? 0 : 1;
  };
  for (const auto& w : connections) {
    std::shared_ptr<Connection> c = w.lock();
    if (c == nullptr || c->evicted.load() || c->phase.load() == Connection::Phase::kBusy) continue;
    if (best == nullptr || rank(*c) < rank(*best) ||
        (rank(*c) == rank(*best) && c->phase_since.load() < best->phase_since.load())) {
      best = std::move(c);
    }
  }
  return best;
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

bool ServerCore::Register(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu);
  if (open >= max_connections) {
    std::shared_ptr<Connection> victim = Longest(connections);
    if (victim == nullptr) return false;
    victim->evicted.store(true);
    --open;
    victim->CloseSocket();
  }
  connections.push_back(conn);
  ++open;
  return true;
}

void ServerCore::Unregister(const Connection* conn) {
  std::lock_guard lock(mu);
  connections.remove_if([conn](const std::weak_ptr<Connection>& w) {
    auto p = w.lock();
    return p == nullptr || p.get() == conn;
  });
  if (!conn->evicted.load()) --open;
  cv.notify_all();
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
    }
    acceptor.emplace(*contexts[0]);
  }

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> HeartbeatLoop();
  void StopAccepting() {
    asio::post(*contexts[0], [this] {
      boost::system::error_code ec;
      acceptor->close(ec);
      if (heartbeat_timer) heartbeat_timer->cancel();
    });
  }
  void EndServe() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  void CloseConnections(bool idle_only) {
    std::vector<std::shared_ptr<detail::Connection>> conns;
    {
      std::lock_guard lock(mu);
      for (auto& w : connections) {
        if (auto p = w.lock()) conns.push_back(std::move(p));
      }
    }
    for (auto& c : conns) {
      if (!idle_only || c->phase.load() == detail::Connection::Phase::kIdle) c->CloseSocket();
    }
  }

  std::shared_ptr<asio::ssl::context> tls_context;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> io_threads;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> heartbeat_timer;  // on contexts[0], made by Serve
  std::string local_address;
  size_t next_context = 0;
};

asio::awaitable<void> HttpServer::Impl::AcceptLoop() {
  // A failing accept (out of descriptors, say) is retried after a pause that doubles up to
  // a second, and reported once per interval with the number of failures since.
  constexpr auto kMaxRetryDelay = std::chrono::seconds(1);
  constexpr auto kReportInterval = std::chrono::seconds(5);
  std::chrono::milliseconds delay(0);
  std::optional<SteadyClock::time_point> last_report;
  int failures = 0;
  for (;;) {
    asio::io_context& target = *contexts[next_context++ % contexts.size()];
    auto [ec, socket] = co_await acceptor->async_accept(target, kNoThrow);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      delay = std::min<std::chrono::milliseconds>(
          delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2, kMaxRetryDelay);
      ++failures;
      const auto now = SteadyClock::now();
      if (!last_report || now - *last_report >= kReportInterval) {
        ErrorLog(base::Sprintf(
            "http: Accept error: %s; retrying in %v (failed accepts since the last report: %d)",
            ec.message(), delay, failures));
        last_report = now;
        failures = 0;
      }
      asio::steady_timer timer(*contexts[0], delay);
      co_await timer.async_wait(kNoThrow);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    if (shutting_down.load()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const auto accepted = SteadyClock::now();
    boost::system::error_code ep_ec;
    const std::string remote = EndpointText(socket.remote_endpoint(ep_ec));
    std::shared_ptr<detail::Connection> conn =
        tls ? detail::NewTLSConnection(std::move(socket), *tls_context)
            : detail::NewPlainConnection(std::move(socket));
    // At the cap with every connection in a request: the newest is closed unserved.
    if (!Register(conn)) continue;
    asio::co_spawn(target, detail::ServeConnection(*this, conn, remote, accepted), EndQuietly);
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
  impl_->acceptor.reset();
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

base::Status HttpServer::Listen() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.closed) return std::unexpected(kServerClosed);
    if (impl.listening) return {};
  }
  const std::string& address = impl.settings.address;
  auto listen_error = [&address](std::string_view op, const boost::system::error_code& ec) {
    return std::unexpected(
        base::Errorf("listen tcp %s: %s: %s", address, op, LowerFirst(ec.message())));
  };
  auto hp = netaddr::SplitHostPort(address);
  if (!hp) return std::unexpected(base::Errorf("listen tcp %s: %w", address, hp.error()));
  boost::system::error_code ec;
  tcp::resolver resolver(*impl.contexts[0]);
  const std::string host(hp->host);
  auto results = resolver.resolve(host.empty() ? "::" : host, std::string(hp->port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return listen_error("lookup", ec);
  const tcp::endpoint endpoint = results.begin()->endpoint();
  tcp::acceptor& acceptor = *impl.acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return listen_error("socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (host.empty() && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return listen_error("bind", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return listen_error("listen", ec);
  }
  std::lock_guard lock(impl.mu);
  impl.local_address = EndpointText(acceptor.local_endpoint(ec));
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
    asio::co_spawn(*impl.contexts[0], impl.AcceptLoop(), EndQuietly);
    if (impl.settings.heartbeat && impl.settings.heartbeat_interval.count() > 0) {
      impl.heartbeat_timer.emplace(*impl.contexts[0]);
      asio::co_spawn(*impl.contexts[0], impl.HeartbeatLoop(), EndQuietly);
    }
    for (auto& ctx : impl.contexts) {
      impl.io_threads.emplace_back([c = ctx.get()] { c->run(); });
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
    impl.CloseConnections(true);
    std::unique_lock lock(impl.mu);
    impl.connections.remove_if(
        [](const std::weak_ptr<detail::Connection>& w) { return w.expired(); });
    if (impl.connections.empty()) return {};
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
