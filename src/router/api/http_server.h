// The HTTP/1.1 server that carries the management API: plain or TLS, with total deadlines
// for the request headers and the whole request, a write limit, a keep-alive idle limit, a
// header size limit (a chunk's size line and a chunked body's trailer section have 16 KiB
// each: past them, as for HTTP/1.0 with a transfer coding, the request is answered 400 and
// the connection closed; trailer fields are dropped), a body limit that a route may raise
// for callers it admits, a memory budget that large work waits for before its body is read,
// and a cap on open connections. Connections are accepted and served on one I/O thread per
// core, every one of them accepting from the one listening socket; a request that an inline
// handler answers from memory is answered on the thread that read it, every other one runs
// on a bounded pool of workers in one of two lanes (quick or blocking), so a slow handler
// stalls no I/O thread and no answer from memory, and an idle keep-alive connection holds
// no worker. Its internal problems (accept errors, TLS handshake failures, handler
// failures) go to the settings' error sink as texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "router/api/http.h"

namespace corvane::memory {
class Budget;
struct Refusal;
}  // namespace corvane::memory

namespace corvane::api {

// What Serve returns after Shutdown or Close: "http: Server closed".
extern const base::Error kServerClosed;

struct HttpServerSettings {
  std::string address;  // "host:port"; port 0 picks a free one (see LocalAddress)
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(5);  // from the first byte
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);        // the whole request
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(120);      // writing the answer
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);       // between requests
  size_t max_header_bytes = size_t{1} << 20;
  // The ordinary body limit. A larger body is not read: the handler sees body_too_large and
  // the connection closes after the answer.
  size_t max_body_bytes = size_t{1} << 20;
  // The body limit of a request judged on its request line and headers alone, for the
  // routes that take larger bodies (null: max_body_bytes for every request). A body past
  // max_body_bytes is read only once `admit` has let it.
  std::function<size_t(const Request&)> body_limit;
  // Whether the request is large work (its body or its answer may take much memory), judged
  // on its I/O thread from the request line and headers alone, so it must not block. Null:
  // no request is.
  std::function<bool(const Request&)> large_work;
  // Asked on a worker with the request line and headers, before a body past max_body_bytes
  // is read and before large work goes on (see Admission). Null lets every request through.
  std::function<Admission(Request&, Response&)> admit;
  // The budget that large work waits for (null: it waits for nothing). A request that its
  // admission gives an estimate waits for it on its I/O thread, holding no worker, its
  // body unread: until the budget admits it, and it then holds it until its handler has
  // returned (not while its answer waits for a slow client, nor while the rest of a refused
  // body is drained), a chunked body's claim growing with the bytes read (Admission); until
  // the budget refuses it, and `busy` then answers it at once; until its
  // client hangs up, and the connection then just ends; or until the read timeout has
  // passed since its first byte, and `busy` then answers it. A body past max_body_bytes
  // whose estimate can never fit is not read: its handler sees body_too_large, as for a
  // body past its limit. After `busy` the connection closes. Must outlive the server.
  memory::Budget* memory = nullptr;
  // Fills the answer to large work that the budget turned away: `refusal` holds the
  // budget's figures when it refused the work, null when the wait ran out. On the I/O
  // thread, so it must not block.
  std::function<void(const memory::Refusal* refusal, Response&)> busy;
  // Sees every request first, on its I/O thread (null: every request goes to the blocking
  // lane). The admission of a large body or large work is asked before, on the blocking
  // lane.
  InlineHandler inline_handler;
  // I/O threads (0: DefaultIOThreads()).
  int io_threads = 0;
  // Handler threads at most, both lanes together (0: DefaultMaxWorkers()); one idle for
  // worker_idle_timeout ends. With an inline handler one of them is the quick lane's.
  int max_workers = 0;
  std::chrono::nanoseconds worker_idle_timeout = std::chrono::seconds(2);
  // Open connections at most (0: ConnectionCapForDescriptors of the soft descriptor limit).
  // At the cap a new connection takes the place of the one that has waited longest for a
  // request, a kept-alive one before one that has sent nothing yet; when every one is in a
  // request, the new one is closed at once.
  size_t max_connections = 0;
  // The listener hands over a connection once its client has sent something, or about a
  // second after it connected if it sends nothing: a burst of connections that have sent
  // nothing yet is held by the kernel, not accepted ahead of a request made after it, and
  // such a connection takes no place under the cap meanwhile. False: every connection is
  // accepted as it is made.
  bool defer_accept = true;
  // Internal error messages, one text per call, from any thread. May be empty.
  std::function<void(std::string_view)> error_log;
  // Called every `heartbeat_interval` while the server serves, once every I/O thread has
  // run a task posted to it since the last call, on the last of them to run it: an I/O
  // thread that stops turning (an inline handler that blocks, a deadlock) stops the calls,
  // while slow handlers on the workers do not. Must not block. Zero or null: none.
  std::chrono::nanoseconds heartbeat_interval{0};
  std::function<void()> heartbeat;
};

// Handler threads for this machine: twice its cores, at least 4.
[[nodiscard]] int DefaultMaxWorkers();
// I/O threads for this process: the cores it may run on, at least 1.
[[nodiscard]] int DefaultIOThreads();
// The connections a server may hold under a soft descriptor limit, leaving the rest of the
// process an eighth of the limit and at least 64 descriptors (at least 1 connection).
[[nodiscard]] size_t ConnectionCapForDescriptors(uint64_t limit);

class HttpServer {
 public:
  HttpServer(HttpServerSettings settings, Handler handler);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Closes every connection and waits for the running handlers to return.
  ~HttpServer();

  [[nodiscard]] const std::string& Address() const;

  // Loads the certificate chain and key (PEM files) for TLS; call before Listen. Errors
  // name the file.
  [[nodiscard]] base::Status UseTLS(const std::string& cert_path, const std::string& key_path);
  // Binds and listens. Errors: the resolver's or the socket's ("listen tcp
  // 127.0.0.1:8088: bind: address already in use"); kServerClosed after Shutdown.
  [[nodiscard]] base::Status Listen();
  // The bound address ("127.0.0.1:40123") once Listen succeeded, else "".
  [[nodiscard]] std::string LocalAddress() const;
  // Serves until Shutdown or Close, then returns kServerClosed. Listens first when Listen
  // was not called; its error is returned.
  [[nodiscard]] base::Status Serve();
  [[nodiscard]] bool UsesTLS() const;

  // Graceful end: stops accepting, closes the kept-alive connections that wait for their next
  // request, lets the requests in progress finish their answers (a connection accepted before
  // gets the answer to its first request) and waits for them until `ctx` ends (its error is
  // returned then, and the server stays as it is). Safe on a server that never listened.
  [[nodiscard]] base::Status Shutdown(const base::Context& ctx);
  // Abrupt end: closes the listener and every connection at once.
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::api
