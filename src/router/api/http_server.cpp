// The only unit that includes Boost.Beast and Asio: connections run as coroutines on a few
// single-threaded I/O contexts (one context per thread, so a connection needs no strand),
// and each complete request is handed to the worker pool.
#include "router/api/http_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/netaddr/hostport.h"
#include "base/netaddr/url.h"
#include "base/text.h"
#include "base/time.h"
#include "router/api/detail/http_date.h"
#include "router/api/detail/tls_errors.h"

namespace corvane::api {

const base::Error kServerClosed("http: Server closed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Runs tasks on threads made on demand up to a maximum; a thread stays for later tasks.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Stop(); }

  void Submit(std::move_only_function<void()> task) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { Run(); });
    } else {
      cv_.notify_one();
    }
  }

  // Lets the running tasks finish, drops the queued ones and joins every thread.
  void Stop() {
    std::list<std::thread> threads;
    std::deque<std::move_only_function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      threads.swap(threads_);
      dropped.swap(queue_);
    }
    cv_.notify_all();
    for (std::thread& t : threads) t.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      --idle_;
      if (stopped_) return;
      std::move_only_function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::list<std::thread> threads_;
  size_t idle_ = 0;
  bool stopped_ = false;
};

// Parses straight into a Request: no Beast message, so a header field of any size up to
// the header limit is kept (Beast's own fields refuse values past 64 KiB by throwing).
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(Request& req, size_t body_limit) : req_(req), limit_(body_limit) {
    this->body_limit(body_limit);
  }

  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    req_.headers.Add(std::string_view(name.data(), name.size()),
                     base::TrimSpace(std::string_view(value.data(), value.size())));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) req_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, limit_)));
  }
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& req_;
  size_t limit_;
  std::string target_;
  unsigned version_ = 11;
};

struct HandlerOutcome {
  Response response;
  bool aborted = false;  // the handler failed: the connection closes without an answer
};

// Runs `fn` on the pool and resumes the awaiting coroutine on its own executor.
template <typename Token>
auto RunOnWorker(WorkerPool& pool, std::move_only_function<HandlerOutcome()> fn, Token&& token) {
  return asio::async_initiate<Token, void(HandlerOutcome)>(
      [&pool](auto handler, std::move_only_function<HandlerOutcome()> work_fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        pool.Submit([work_fn = std::move(work_fn), handler = std::move(handler),
                     work = std::move(work)]() mutable {
          HandlerOutcome out = work_fn();
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
            std::move(handler)(std::move(out));
          });
          work.reset();
        });
      },
      token, std::move(fn));
}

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

// What a handler sees of the request target; false for one that is no URL path.
bool FillTarget(std::string_view target, Request& req) {
  req.target = std::string(target);
  if (target == "*") {
    req.path = req.raw_path = "*";
    return true;
  }
  const bool origin_form = target.starts_with("/");
  auto url =
      netaddr::ParseURL(origin_form ? "http://h" + std::string(target) : std::string(target));
  if (!url || (!origin_form && !url->IsAbs())) return false;
  if (!origin_form) req.scheme = url->scheme;
  req.path = url->path;
  req.raw_query = url->raw_query;
  if (origin_form) {
    req.raw_path = std::string(target.substr(0, target.find('?')));
  } else {
    req.raw_path = url->EscapedPath();
  }
  return true;
}

// A connection that fails with an exception (allocation, say) just ends.
void EndQuietly(const std::exception_ptr&) {}

bool BodylessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

// A connection as the server's registry sees it, for Shutdown and Close.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  virtual void CloseSocket() = 0;
  std::atomic<bool> idle{true};
};

struct HttpServer::Impl {
  Impl(HttpServerSettings s, Handler h)
      : settings(std::move(s)),
        handler(std::move(h)),
        pool(static_cast<size_t>(settings.max_workers)),
        ssl_ctx(asio::ssl::context::tls_server) {
    const int n = settings.io_threads < 1 ? 1 : settings.io_threads;
    for (int i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.emplace_back(contexts.back()->get_executor());
    }
    acceptor.emplace(*contexts[0]);
  }

  void ErrorLog(std::string_view text) const {
    if (settings.error_log) settings.error_log(text);
  }

  asio::awaitable<void> AcceptLoop();
  template <typename Stream>
  asio::awaitable<void> ServeConnection(std::shared_ptr<ConnectionBase> self, Stream& stream,
                                        std::string remote, SteadyClock::time_point accepted);
  template <typename Stream>
  asio::awaitable<bool> ReadRequest(Stream& stream, beast::flat_buffer& buffer, Request& req,
                                    SteadyClock::time_point start, const std::string& remote);
  template <typename Stream>
  asio::awaitable<bool> WriteResponse(Stream& stream, const Request& req, Response& res,
                                      bool keep_alive, unsigned version);
  void Register(const std::shared_ptr<ConnectionBase>& conn) {
    std::lock_guard lock(mu);
    connections.push_back(conn);
  }
  void Unregister(const ConnectionBase* conn) {
    std::lock_guard lock(mu);
    connections.remove_if([conn](const std::weak_ptr<ConnectionBase>& w) {
      auto p = w.lock();
      return p == nullptr || p.get() == conn;
    });
    cv.notify_all();
  }
  void StopAccepting() {
    asio::post(*contexts[0], [this] {
      boost::system::error_code ec;
      acceptor->close(ec);
    });
  }
  void EndServe() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  void CloseConnections(bool idle_only) {
    std::vector<std::shared_ptr<ConnectionBase>> conns;
    {
      std::lock_guard lock(mu);
      for (auto& w : connections) {
        if (auto p = w.lock()) conns.push_back(std::move(p));
      }
    }
    for (auto& c : conns) {
      if (!idle_only || c->idle.load()) c->CloseSocket();
    }
  }

  HttpServerSettings settings;
  Handler handler;
  WorkerPool pool;
  asio::ssl::context ssl_ctx;
  bool tls = false;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> io_threads;
  std::optional<tcp::acceptor> acceptor;
  std::string local_address;
  size_t next_context = 0;

  std::atomic<bool> shutting_down{false};
  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  bool serving = false;
  bool closed = false;
  std::list<std::weak_ptr<ConnectionBase>> connections;
};

namespace {

template <typename Stream>
class Connection final : public ConnectionBase,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <typename... Args>
  explicit Connection(Args&&... args) : stream(std::forward<Args>(args)...) {}

  void CloseSocket() override {
    auto& lowest = beast::get_lowest_layer(stream);
    asio::post(lowest.get_executor(), [self = this->shared_from_this()] {
      boost::system::error_code ec;
      beast::get_lowest_layer(self->stream).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->stream).close();
    });
  }

  Stream stream;
};

using PlainConnection = Connection<beast::tcp_stream>;
using TLSConnection = Connection<beast::ssl_stream<beast::tcp_stream>>;

template <typename Stream>
auto& Lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

asio::awaitable<void> WriteRaw(auto& stream, std::string_view text) {
  co_await asio::async_write(stream, asio::buffer(text.data(), text.size()), kNoThrow);
}

}  // namespace

template <typename Stream>
asio::awaitable<bool> HttpServer::Impl::ReadRequest(Stream& stream, beast::flat_buffer& buffer,
                                                    Request& req, SteadyClock::time_point start,
                                                    const std::string& remote) {
  RequestParser parser(req, settings.max_body_bytes);
  parser.header_limit(static_cast<std::uint32_t>(settings.max_header_bytes));
  const auto header_deadline =
      start + std::min(settings.read_header_timeout, settings.read_timeout);
  Lowest(stream).expires_at(header_deadline);
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
  (void)n;
  if (ec == http::error::header_limit) {
    Lowest(stream).expires_after(std::chrono::seconds(1));
    co_await WriteRaw(
        stream,
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
    co_return false;
  }
  // A declared length over the body limit fails the header read after the whole header.
  const bool declared_too_large = ec == http::error::body_limit;
  if (ec && !declared_too_large) {
    if (ec != beast::error::timeout && ec != http::error::end_of_stream && ec != asio::error::eof &&
        ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
        ec != asio::ssl::error::stream_truncated && ec != asio::error::bad_descriptor) {
      Lowest(stream).expires_after(std::chrono::seconds(1));
      co_await WriteRaw(stream,
                        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request");
    }
    co_return false;
  }
  if (!FillTarget(parser.target(), req)) {
    co_await WriteRaw(stream,
                      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                      "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request");
    co_return false;
  }
  req.host = std::string(req.headers.Get("Host"));
  req.remote_addr = remote;
  req.tls = tls;
  const auto length =
      declared_too_large ? boost::optional<std::uint64_t>() : parser.content_length();
  req.has_body = declared_too_large || parser.chunked() || (length && *length > 0);
  if (declared_too_large || (length && *length > settings.max_body_bytes)) {
    req.body_too_large = true;
    req.body.clear();
    co_return true;
  }
  if (!parser.is_done()) {
    if (base::AsciiEqualFold(req.headers.Get("Expect"), "100-continue") && parser.version() == 11) {
      co_await WriteRaw(stream, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    Lowest(stream).expires_at(start + settings.read_timeout);
    auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    (void)body_n;
    if (body_ec == http::error::body_limit) {
      req.body_too_large = true;
      req.body.clear();
      co_return true;
    }
    if (body_ec) co_return false;
  }
  co_return true;
}

template <typename Stream>
asio::awaitable<bool> HttpServer::Impl::WriteResponse(Stream& stream, const Request& req,
                                                      Response& res, bool keep_alive,
                                                      unsigned version) {
  const bool head = req.method == "HEAD";
  const bool bodyless = BodylessStatus(res.status);
  if (!bodyless && !res.body.empty() && !res.headers.Has("Content-Type")) {
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  }
  auto fill = [&](auto& out) {
    for (const auto& [name, value] : res.headers.Fields()) {
      if (base::AsciiEqualFold(name, "Content-Length") ||
          base::AsciiEqualFold(name, "Connection")) {
        continue;
      }
      out.insert(name, value);
    }
    if (!res.headers.Has("Date"))
      out.set(http::field::date, detail::FormatHTTPDate(base::Time::Now()));
    out.keep_alive(keep_alive);
    if (!bodyless) out.set(http::field::content_length, std::to_string(res.body.size()));
  };
  Lowest(stream).expires_after(settings.write_timeout);
  if (head || bodyless) {
    http::response<http::empty_body> out(static_cast<http::status>(res.status), version);
    fill(out);
    auto [ec, n] = co_await http::async_write(stream, out, kNoThrow);
    (void)n;
    co_return !ec;
  }
  http::response<http::string_body> out(static_cast<http::status>(res.status), version);
  fill(out);
  out.body() = std::move(res.body);
  auto [ec, n] = co_await http::async_write(stream, out, kNoThrow);
  (void)n;
  co_return !ec;
}

template <typename Stream>
asio::awaitable<void> HttpServer::Impl::ServeConnection(std::shared_ptr<ConnectionBase> self,
                                                        Stream& stream, std::string remote,
                                                        SteadyClock::time_point accepted) {
  struct Unregistering {
    Impl* impl;
    ConnectionBase* conn;
    ~Unregistering() { impl->Unregister(conn); }
  } unregister{this, self.get()};

  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    Lowest(stream).expires_at(accepted + settings.read_header_timeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (ec) {
      ErrorLog(base::Sprintf("http: TLS handshake error from %s: %s", remote,
                             detail::TLSHandshakeErrorText(
                                 ec.category() == asio::error::get_ssl_category(),
                                 ec == asio::ssl::error::stream_truncated || ec == asio::error::eof,
                                 static_cast<unsigned long>(ec.value()), ec.message())));
      co_return;
    }
  }
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (buffer.size() == 0) {
      self->idle.store(true);
      if (shutting_down.load()) co_return;
      if (first) {
        Lowest(stream).expires_at(accepted + settings.read_header_timeout);
      } else {
        Lowest(stream).expires_after(settings.idle_timeout);
      }
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kNoThrow);
      if (ec) co_return;
      buffer.commit(n);
    }
    self->idle.store(false);
    const auto start = first ? accepted : SteadyClock::now();
    first = false;
    Request req;
    if (!co_await ReadRequest(stream, buffer, req, start, remote)) co_return;
    const bool keep_alive = [&] {
      std::string_view conn = req.headers.Get("Connection");
      if (base::AsciiEqualFold(conn, "close")) return false;
      return true;
    }();
    Lowest(stream).expires_never();
    HandlerOutcome outcome = co_await RunOnWorker(
        pool,
        [this, &req]() -> HandlerOutcome {
          HandlerOutcome out;
          try {
            handler(req, out.response);
          } catch (const std::exception& e) {
            ErrorLog(base::Sprintf("http: panic serving %s: %s", req.remote_addr, e.what()));
            out.aborted = true;
          } catch (...) {
            ErrorLog(base::Sprintf("http: panic serving %s: unknown exception", req.remote_addr));
            out.aborted = true;
          }
          return out;
        },
        asio::use_awaitable);
    if (outcome.aborted) co_return;
    const bool close_after = outcome.response.close_connection || req.body_too_large ||
                             !keep_alive || shutting_down.load();
    if (!co_await WriteResponse(stream, req, outcome.response, !close_after, 11)) co_return;
    if (close_after) {
      boost::system::error_code ec;
      Lowest(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

asio::awaitable<void> HttpServer::Impl::AcceptLoop() {
  for (;;) {
    asio::io_context& target = *contexts[next_context++ % contexts.size()];
    auto [ec, socket] = co_await acceptor->async_accept(target, kNoThrow);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      ErrorLog(base::Sprintf("http: Accept error: %s; retrying in 5ms", ec.message()));
      asio::steady_timer timer(*contexts[0], std::chrono::milliseconds(5));
      co_await timer.async_wait(kNoThrow);
      continue;
    }
    if (shutting_down.load()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const auto accepted = SteadyClock::now();
    boost::system::error_code ep_ec;
    const std::string remote = EndpointText(socket.remote_endpoint(ep_ec));
    if (tls) {
      auto conn = std::make_shared<TLSConnection>(beast::tcp_stream(std::move(socket)), ssl_ctx);
      Register(conn);
      asio::co_spawn(target, ServeConnection(conn, conn->stream, remote, accepted), EndQuietly);
    } else {
      auto conn = std::make_shared<PlainConnection>(std::move(socket));
      Register(conn);
      asio::co_spawn(target, ServeConnection(conn, conn->stream, remote, accepted), EndQuietly);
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
  // Coroutines still suspended are destroyed with their contexts and unregister their
  // connections: the registry must outlive the contexts.
  impl_->acceptor.reset();
  impl_->guards.clear();
  impl_->contexts.clear();
}

const std::string& HttpServer::Address() const { return impl_->settings.address; }

bool HttpServer::UsesTLS() const { return impl_->tls; }

base::Status HttpServer::UseTLS(const std::string& cert_path, const std::string& key_path) {
  auto& ctx = impl_->ssl_ctx;
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
  boost::system::error_code ec;
  ctx.use_certificate_chain_file(cert_path, ec);
  if (ec) {
    return std::unexpected(base::Errorf("load TLS certificate %q: %s", cert_path, ec.message()));
  }
  ctx.use_private_key_file(key_path, asio::ssl::context::pem, ec);
  if (ec) return std::unexpected(base::Errorf("load TLS key %q: %s", key_path, ec.message()));
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return std::unexpected(
        base::Errorf("load TLS key %q: private key does not match certificate", key_path));
  }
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
    impl.connections.remove_if([](const std::weak_ptr<ConnectionBase>& w) { return w.expired(); });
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
