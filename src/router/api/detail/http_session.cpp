// A connection's session: each request (read by http_read.cpp) is answered where it was read
// when the inline handler can, else handed to a worker of the lane it names, and answered.
// One coroutine per connection, on its I/O thread.
#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/spliced_text.h"
#include "base/json/thread_caches.h"
#include "base/text.h"
#include "base/time.h"
#include "host/memory/budget.h"
#include "router/api/detail/http_date.h"
#include "router/api/detail/http_session.h"
#include "router/api/detail/tls_errors.h"

namespace corvane::api::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct HandlerOutcome {
  Response response;
  bool aborted = false;  // the handler failed: the connection closes without an answer
  bool large = false;    // the request or its answer was large: the worker gives memory back
};

// The same of a request's admission.
struct AdmissionOutcome {
  Response response;
  bool aborted = false;
  Admission admission;
  bool large = false;
};

// The memory that a request's work holds from its admission until the work ends: the
// admission's claim, and one more for each step by which a chunked body grew past it. It
// goes once the handler has returned and its worker has given back what the work took,
// before the answer is written: a client that reads slowly, or goes on sending what is no
// longer read, holds none of it. The answer's own buffer is memory the daemon holds while
// it is written, not work's: the budget counts it in what the daemon holds at rest.
using HeldMemory = std::vector<std::unique_ptr<memory::Budget::Claim>>;

// Runs `fn` on the pool and resumes the awaiting coroutine on its own executor; `held`
// goes once the worker has given the work's memory back.
template <typename Outcome, typename Token>
auto RunOnWorker(WorkerPool& pool, std::move_only_function<Outcome()> fn, HeldMemory held,
                 Token&& token) {
  return asio::async_initiate<Token, void(Outcome)>(
      [&pool](auto handler, std::move_only_function<Outcome()> work_fn, HeldMemory claims) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        pool.Submit([work_fn = std::move(work_fn), handler = std::move(handler),
                     work = std::move(work), claims = std::move(claims)]() mutable {
          Outcome out = work_fn();
          const bool large = out.large || !claims.empty();
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
            std::move(handler)(std::move(out));
          });
          work.reset();
          // After the answer has gone to its I/O thread, so that it waits for none of this.
          if (large) json::ReleaseThreadMemory();
          claims.clear();
        });
      },
      token, std::move(fn), std::move(held));
}

// Every write of an answer goes through this one buffer form, so that the write compiles
// once.
asio::awaitable<bool> WriteBuffers(Connection& conn, std::span<const asio::const_buffer> buffers) {
  auto [ec, n] = co_await asio::async_write(conn, buffers, kNoThrow);
  (void)n;
  co_return !ec;
}

// Writes `header`, then the body of `res` in pieces. The kept texts go out from where they
// lie, in one write with the rest; a quoted piece is escaped part by part into one buffer
// for the answer, and each part is written before the next is escaped, so that its escaped
// form is never held whole.
asio::awaitable<bool> WritePieces(Connection& conn, std::string_view header, const Response& res) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(res.shared_body.size() + 2);
  buffers.emplace_back(header.data(), header.size());
  std::string scratch;
  bool scratch_queued = false;  // a part in `scratch` waits among the buffers
  for (const json::Piece& piece : res.shared_body) {
    if (!piece.quoted()) {
      const std::string& text = piece.text();
      buffers.emplace_back(text.data(), text.size());
      continue;
    }
    json::QuotedParts parts(piece.shared());
    do {
      if (scratch_queued) {
        if (!co_await WriteBuffers(conn, buffers)) co_return false;
        buffers.clear();
      }
      const std::string_view part = parts.Next(scratch);
      buffers.emplace_back(part.data(), part.size());
      scratch_queued = true;
    } while (!parts.Done());
  }
  buffers.emplace_back(res.body.data(), res.body.size());
  co_return co_await WriteBuffers(conn, buffers);
}

bool BodylessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The Date of an answer: the text of the current second, made once a second per thread.
std::string_view AnswerDate() {
  thread_local int64_t second = -1;
  thread_local std::string text;
  const base::Time now = base::Time::Now();
  if (now.UnixSeconds() != second) {
    second = now.UnixSeconds();
    text = FormatHTTPDate(now);
  }
  return text;
}

// A field name the writer sets itself; compared by length first, as most names differ.
bool NameIs(std::string_view name, std::string_view own) {
  return name.size() == own.size() && base::AsciiEqualFold(name, own);
}

// Writes one header field at `p`, returning the end.
char* PutField(char* p, std::string_view name, std::string_view value) {
  p = std::copy(name.begin(), name.end(), p);
  *p++ = ':';
  *p++ = ' ';
  p = std::copy(value.begin(), value.end(), p);
  *p++ = '\r';
  *p++ = '\n';
  return p;
}

constexpr size_t kFieldFraming = 4;  // ": " and CRLF

// The status line and header fields of an answer: the handler's fields in their order, then
// Date (unless the handler set one), Connection and Content-Length; measured first, then
// written in one pass.
void AnswerHeader(std::string& out, const Response& res, bool keep_alive, unsigned request_version,
                  bool bodyless, size_t body_size) {
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(res.status));
  char code[8];
  const std::string_view code_text(code, std::to_chars(code, code + sizeof code, res.status).ptr);
  char digits[24];
  const std::string_view length(digits,
                                std::to_chars(digits, digits + sizeof digits, body_size).ptr);
  size_t size = 9 + code_text.size() + 1 + reason.size() + 2;
  bool has_date = false;
  for (const auto& [name, value] : res.headers.Fields()) {
    if (NameIs(name, "Content-Length") || NameIs(name, "Connection")) continue;
    has_date = has_date || NameIs(name, "Date");
    size += name.size() + value.size() + kFieldFraming;
  }
  const std::string_view date = has_date ? std::string_view() : AnswerDate();
  const std::string_view connection = !keep_alive            ? "close"
                                      : request_version < 11 ? "keep-alive"
                                                             : "";
  if (!has_date) size += 4 + date.size() + kFieldFraming;
  if (!connection.empty()) size += 10 + connection.size() + kFieldFraming;
  if (!bodyless) size += 14 + length.size() + kFieldFraming;
  size += 2;
  out.resize_and_overwrite(out.size() + size, [&](char* first, size_t n) {
    char* p = first + n - size;
    p = std::copy_n("HTTP/1.1 ", 9, p);
    p = std::copy(code_text.begin(), code_text.end(), p);
    *p++ = ' ';
    p = std::copy(reason.begin(), reason.end(), p);
    *p++ = '\r';
    *p++ = '\n';
    for (const auto& [name, value] : res.headers.Fields()) {
      if (NameIs(name, "Content-Length") || NameIs(name, "Connection")) continue;
      p = PutField(p, name, value);
    }
    if (!has_date) p = PutField(p, "Date", date);
    if (!connection.empty()) p = PutField(p, "Connection", connection);
    if (!bodyless) p = PutField(p, "Content-Length", length);
    *p++ = '\r';
    *p++ = '\n';
    return n;
  });
}

// Writes the answer, in HTTP/1.1, with "Connection: close" when the connection is to end
// and "Connection: keep-alive" when an HTTP/1.0 client's is kept; false when the write
// failed.
asio::awaitable<bool> WriteResponse(ServerCore& server, Connection& conn, const Request& req,
                                    Response& res, bool keep_alive, unsigned request_version) {
  const bool head = req.method == "HEAD";
  const bool bodyless = BodylessStatus(res.status);
  const size_t body_size = BodySize(res);
  if (!bodyless && body_size > 0 && !res.headers.Has("Content-Type")) {
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  }
  // A short body goes out in one piece with its header.
  constexpr size_t kJoinedBody = 4096;
  const std::string_view body =
      head || bodyless || !res.shared_body.empty() ? std::string_view() : res.body;
  std::string header_text;
  header_text.reserve(512 + (body.size() <= kJoinedBody ? body.size() : 0));
  AnswerHeader(header_text, res, keep_alive, request_version, bodyless, body_size);
  conn.ExpiresAfter(server.settings.write_timeout);
  if (head || bodyless || res.shared_body.empty()) {
    if (body.size() > kJoinedBody) co_return co_await Write(conn, header_text, body);
    header_text.append(body);
    co_return co_await Write(conn, header_text);
  }
  co_return co_await WritePieces(conn, header_text, res);
}

// The bounds of the drain below. A client that sends on and on, or slowly, holds its
// connection no longer than this:
constexpr auto kDrainTotal = std::chrono::seconds(30);
// A client that has stopped sending (it reads, or it sent Expect: 100-continue and sends no
// body) is let go after this much silence; one still sending pauses far less.
constexpr auto kDrainIdle = std::chrono::seconds(3);
// What is dropped goes through one buffer of this size, however large the body.
constexpr size_t kDrainBuffer = 16384;

// The lingering close of a connection that ends with part of its request unread. A client
// that sends its whole body before it reads (most simple clients do) would meet a reset,
// and lose the answer, if the socket closed with its bytes unread: so the answer is
// followed by the end of the sending direction, and what the client still sends is read and
// dropped for as long as it keeps sending, up to its declared length.
asio::awaitable<void> CloseUnread(Connection& conn, const RequestReader& reader) {
  conn.ShutdownSend();
  // Answered: a shutdown or a newer connection at the cap may end the drain, as an idle
  // connection's wait.
  conn.SetPhase(Connection::Phase::kIdle);
  const SteadyClock::time_point end = SteadyClock::now() + kDrainTotal;
  // Unknown for a chunked body: read until a bound ends it.
  const std::optional<uint64_t> to_come = reader.BodyToArrive();
  uint64_t left = to_come.value_or(std::numeric_limits<uint64_t>::max());
  auto sink = std::make_unique_for_overwrite<char[]>(kDrainBuffer);
  while (left > 0) {
    conn.ExpiresAt(std::min(SteadyClock::now() + kDrainIdle, end));
    const size_t room = static_cast<size_t>(std::min<uint64_t>(left, kDrainBuffer));
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(sink.get(), room), kNoThrow);
    if (ec) break;
    if (to_come) left -= n;
  }
}

std::string HandshakeErrorText(const beast::error_code& ec) {
  return TLSHandshakeErrorText(ec.category() == asio::error::get_ssl_category(),
                               ec == asio::ssl::error::stream_truncated || ec == asio::error::eof,
                               static_cast<unsigned long>(ec.value()), ec.message());
}

}  // namespace

asio::awaitable<bool> Write(Connection& conn, std::string_view first, std::string_view second) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                                  asio::buffer(second.data(), second.size())};
  co_return co_await WriteBuffers(conn, buffers);
}

namespace {

// A request whose body or answer is this large or more (past what the JSON caches keep)
// leaves its worker's heap holding what the documents decoded and built from it took: small
// blocks, several times the body's size, that glibc keeps for the thread until trimmed.
constexpr size_t kLargeRequestBytes = size_t{1} << 20;

// The handler's run on a worker, its exceptions turned into an aborted outcome.
HandlerOutcome RunHandler(ServerCore& server, Request& req) {
  HandlerOutcome out;
  // Taken first: a handler may let go of a large body once it has decoded it.
  const size_t body_bytes = req.body.size();
  try {
    server.handler(req, out.response);
    out.large = body_bytes >= kLargeRequestBytes || BodySize(out.response) >= kLargeRequestBytes;
  } catch (const std::exception& e) {
    server.ErrorLog(base::Sprintf("http: panic serving %s: %s", req.remote_addr, e.what()));
    out.aborted = true;
  } catch (...) {
    server.ErrorLog(base::Sprintf("http: panic serving %s: unknown exception", req.remote_addr));
    out.aborted = true;
  }
  return out;
}

// The inline handler's look at the request, on the I/O thread; its exceptions end the
// connection as a handler's do.
Dispatch RunInline(ServerCore& server, Request& req, HandlerOutcome& out) {
  try {
    return server.settings.inline_handler(req, out.response);
  } catch (const std::exception& e) {
    server.ErrorLog(base::Sprintf("http: panic serving %s: %s", req.remote_addr, e.what()));
  } catch (...) {
    server.ErrorLog(base::Sprintf("http: panic serving %s: unknown exception", req.remote_addr));
  }
  out.aborted = true;
  return Dispatch::kAnswered;
}

// The same for the admission of a body past the ordinary limit or of large work.
AdmissionOutcome RunAdmission(ServerCore& server, Request& req) {
  AdmissionOutcome out;
  try {
    out.admission = server.settings.admit(req, out.response);
  } catch (const std::exception& e) {
    server.ErrorLog(base::Sprintf("http: panic serving %s: %s", req.remote_addr, e.what()));
    out.aborted = true;
  } catch (...) {
    server.ErrorLog(base::Sprintf("http: panic serving %s: unknown exception", req.remote_addr));
    out.aborted = true;
  }
  return out;
}

}  // namespace

// How the wait of large work for its memory ended.
enum class MemoryWait {
  kGranted,     // the claim holds its bytes
  kRefused,     // the budget refused it (the refusal says why)
  kTurnedAway,  // the request's time ran out first, or the server began to shut down
  kGone,        // the client hung up
};

// Waits on the connection's thread for `bytes` of the budget, until `deadline`. Woken when
// settled; in between it looks at the client and at the memory at rest every tenth of a
// second, so that a client that hangs up loses its place at once. A request that already
// holds `own_held` bytes is turned away once they are all that the budget holds: nothing
// else would give memory back.
asio::awaitable<MemoryWait> WaitForMemory(ServerCore& server, Connection& conn, uint64_t bytes,
                                          bool must_run_work, SteadyClock::time_point deadline,
                                          HeldMemory& held, memory::Refusal& refusal,
                                          uint64_t own_held = 0) {
  struct Wake {
    asio::steady_timer* timer = nullptr;  // while the wait lasts; touched on its thread only
  };
  auto wake = std::make_shared<Wake>();
  memory::Budget& budget = *server.settings.memory;
  // A request that must run is still refused when it could never fit: its client hears
  // why, where running it would only get the daemon killed.
  const bool must_run = must_run_work && bytes <= budget.Capacity();
  std::unique_ptr<memory::Budget::Claim> claim = budget.Queue(
      bytes,
      [wake, ex = conn.get_executor()] {
        asio::post(ex, [wake] {
          if (wake->timer != nullptr) wake->timer->cancel();
        });
      },
      must_run ? memory::Urgency::kMustRun : memory::Urgency::kMayRefuse);
  asio::steady_timer timer(conn.get_executor());
  wake->timer = &timer;
  constexpr auto kLook = std::chrono::milliseconds(100);
  MemoryWait end = MemoryWait::kGranted;
  while (!claim->Granted()) {
    if (claim->Refused()) {
      refusal = claim->Why();
      end = MemoryWait::kRefused;
      break;
    }
    const SteadyClock::time_point now = SteadyClock::now();
    if (now >= deadline || server.shutting_down.load()) {
      end = MemoryWait::kTurnedAway;
      break;
    }
    if (conn.PeerGone()) {
      end = MemoryWait::kGone;
      break;
    }
    if (own_held > 0 && budget.Held() <= own_held) {
      end = MemoryWait::kTurnedAway;
      break;
    }
    timer.expires_after(std::min<SteadyClock::duration>(kLook, deadline - now));
    co_await timer.async_wait(kNoThrow);
    budget.Reconsider();
  }
  wake->timer = nullptr;
  if (end == MemoryWait::kGranted) held.push_back(std::move(claim));
  co_return end;
}

// Answers large work that the budget turned away (`refusal`: its figures, when it refused
// it) and ends the connection.
asio::awaitable<void> AnswerBusy(ServerCore& server, Connection& conn, const Request& req,
                                 const RequestReader& reader, const memory::Refusal* refusal) {
  Response busy;
  if (server.settings.busy) {
    server.settings.busy(refusal, busy);
  } else {
    busy.status = 503;
  }
  if (co_await WriteResponse(server, conn, req, busy, false, reader.Version())) {
    if (reader.Complete()) {
      conn.ShutdownSend();
    } else {
      co_await CloseUnread(conn, reader);
    }
  }
}

// The admission of a request that ReadHead left at kAdmit: the gate's checks and, for large
// work, its wait for memory. kAdmit when its body is to be read now (`admitted` holds what
// the admission said of it), kReady when it is to be left unread, kEnd once the connection
// is to end (answered or not).
asio::awaitable<RequestReader::Step> AdmitRequest(ServerCore& server, Connection& conn,
                                                  Request& req, RequestReader& reader,
                                                  SteadyClock::time_point start, HeldMemory& held,
                                                  Admission& admitted) {
  using Step = RequestReader::Step;
  conn.ExpiresNever();
  AdmissionOutcome admission = co_await RunOnWorker<AdmissionOutcome>(
      server.pool, [&server, &req] { return RunAdmission(server, req); }, {}, asio::use_awaitable);
  if (admission.aborted) co_return Step::kEnd;
  admitted = std::move(admission.admission);
  if (!admitted.pass && reader.BeyondOrdinary()) {
    if (co_await WriteResponse(server, conn, req, admission.response, false, reader.Version())) {
      co_await CloseUnread(conn, reader);
    }
    co_return Step::kEnd;
  }
  if (!admitted.pass || admitted.memory == 0 || server.settings.memory == nullptr) {
    co_return Step::kAdmit;
  }
  memory::Refusal refusal;
  const MemoryWait waited =
      co_await WaitForMemory(server, conn, admitted.memory, admitted.must_run,
                             start + server.settings.read_timeout, held, refusal);
  if (waited == MemoryWait::kGranted) co_return Step::kAdmit;
  if (waited == MemoryWait::kGone) co_return Step::kEnd;
  // What can never fit for the size of its body is answered as a body too large is; what
  // else the budget refused, or what waited too long, is turned away.
  if (waited == MemoryWait::kRefused && refusal.never_fits && reader.BeyondOrdinary()) {
    reader.LeaveBody();
    co_return Step::kReady;
  }
  co_await AnswerBusy(server, conn, req, reader,
                      waited == MemoryWait::kRefused ? &refusal : nullptr);
  co_return Step::kEnd;
}

// The body a chunked one is next taken to grow to, once it has passed `assumed` with `read`
// bytes: half as large again, within the route's limit, and no larger than the budget could
// ever give work for; nothing when even what is read could never fit.
std::optional<uint64_t> NextBodyAssumed(const Admission& admitted, uint64_t assumed, uint64_t read,
                                        uint64_t limit, uint64_t capacity) {
  const auto& estimate = admitted.memory_for_body;
  if (estimate(read) > capacity) return std::nullopt;
  uint64_t next = std::max(read, std::min(limit, assumed + assumed / 2 + 1));
  if (estimate(next) <= capacity) return next;
  uint64_t fits = read;  // the largest body known to fit
  while (next - fits > 1) {
    const uint64_t mid = fits + (next - fits) / 2;
    (estimate(mid) <= capacity ? fits : next) = mid;
  }
  return fits;
}

// How long a chunked body's claim waits to grow. It waits holding memory, as other growing
// bodies may: a claim that is not given its bytes soon is turned away rather than wait for
// theirs, which would wait for its own.
constexpr auto kGrowthWait = std::chrono::milliseconds(250);

// Reads an admitted body. A chunked body of large work is paused each time it passes the
// body its claim assumed, and read on once the claim has grown to what a body half as large
// again takes; when the budget cannot give that at once, its work never runs on a guess:
// what could never fit is answered as a body too large, anything else is turned away.
asio::awaitable<RequestReader::Step> ReadAdmittedBody(ServerCore& server, Connection& conn,
                                                      Request& req, RequestReader& reader,
                                                      SteadyClock::time_point start,
                                                      const Admission& admitted, HeldMemory& held) {
  using Step = RequestReader::Step;
  if (held.empty() || !admitted.memory_for_body || !reader.Chunked()) {
    co_return co_await reader.ReadBody();
  }
  memory::Budget& budget = *server.settings.memory;
  uint64_t assumed = admitted.body_assumed;
  uint64_t claimed = admitted.memory;
  for (;;) {
    const Step step = co_await reader.ReadBody(assumed);
    if (step != Step::kMore) co_return step;
    // A body read to its end needs what it is, no more.
    const uint64_t read = req.body.size();
    const std::optional<uint64_t> next = NextBodyAssumed(
        admitted, assumed, read, reader.Complete() ? read : reader.BodyLimit(), budget.Capacity());
    if (!next) {
      held.clear();
      reader.LeaveBody();
      co_return Step::kReady;
    }
    const uint64_t need = admitted.memory_for_body(*next);
    if (need > claimed) {
      memory::Refusal refusal;
      conn.ExpiresNever();
      const SteadyClock::time_point deadline =
          std::min(start + server.settings.read_timeout, SteadyClock::now() + kGrowthWait);
      const MemoryWait waited = co_await WaitForMemory(server, conn, need - claimed, false,
                                                       deadline, held, refusal, claimed);
      if (waited == MemoryWait::kGone) co_return Step::kEnd;
      if (waited != MemoryWait::kGranted) {
        held.clear();
        refusal.need = need;  // the figures are the whole work's
        co_await AnswerBusy(server, conn, req, reader,
                            waited == MemoryWait::kRefused ? &refusal : nullptr);
        co_return Step::kEnd;
      }
      claimed = need;
    }
    assumed = *next;
  }
}

// Serves one request that `buffer` has begun; false when the connection is to end.
asio::awaitable<bool> ServeRequest(ServerCore& server, Connection& conn, beast::flat_buffer& buffer,
                                   SteadyClock::time_point start, const std::string& remote) {
  Request req;
  RequestReader reader(server, conn, buffer, req, start, remote);
  RequestReader::Step step = co_await reader.ReadHead();
  HeldMemory held;
  if (step == RequestReader::Step::kAdmit) {
    Admission admitted;
    step = co_await AdmitRequest(server, conn, req, reader, start, held, admitted);
    if (step == RequestReader::Step::kAdmit) {
      step = co_await ReadAdmittedBody(server, conn, req, reader, start, admitted, held);
    }
  }
  // A body past its limit is not worked on: its refusal holds nothing.
  if (req.body_too_large) held.clear();
  if (step == RequestReader::Step::kEnd) co_return false;
  conn.ExpiresNever();
  HandlerOutcome outcome;
  const Dispatch where =
      server.settings.inline_handler ? RunInline(server, req, outcome) : Dispatch::kBlocking;
  if (where != Dispatch::kAnswered) {
    outcome = co_await RunOnWorker<HandlerOutcome>(
        where == Dispatch::kQuick ? server.quick : server.pool,
        [&server, &req] { return RunHandler(server, req); }, std::move(held), asio::use_awaitable);
  }
  held.clear();  // the work has ended: its answer waits for its client holding none of it
  if (outcome.aborted) co_return false;
  const bool close_after = outcome.response.close_connection || !reader.Complete() ||
                           !reader.KeepAlive() || server.shutting_down.load();
  if (!co_await WriteResponse(server, conn, req, outcome.response, !close_after,
                              reader.Version())) {
    co_return false;
  }
  if (!close_after) co_return true;
  // With the request read whole the connection's close, which follows at once, ends it.
  if (!reader.Complete()) co_await CloseUnread(conn, reader);
  co_return false;
}

asio::awaitable<void> ServeConnection(ServerCore& server, std::shared_ptr<Connection> conn,
                                      std::string remote, SteadyClock::time_point accepted) {
  struct Unregistering {
    ServerCore& server;
    Connection* conn;
    ~Unregistering() { server.Unregister(conn); }
  } unregister{server, conn.get()};

  const HttpServerSettings& settings = server.settings;
  if (server.tls) {
    conn->ExpiresAt(accepted + settings.read_header_timeout);
    auto [ec] = co_await conn->async_handshake(kNoThrow);
    if (ec) {
      server.ErrorLog(
          base::Sprintf("http: TLS handshake error from %s: %s", remote, HandshakeErrorText(ec)));
      co_return;
    }
  }
  // What a request's framing may hold back (http_read.cpp) fits in it, and nothing more.
  beast::flat_buffer buffer(std::max(settings.max_header_bytes, kReadSize));
  for (bool first = true;; first = false) {
    if (buffer.size() == 0) {
      // A connection that waits between requests holds no more than a small request needs.
      if (buffer.capacity() > kReadSize) buffer.shrink_to_fit();
      if (first) {
        // A new connection is busy for a shutdown until its first request is answered, so
        // that a shutdown answers the request its client may be sending; the header
        // deadline bounds the wait.
        conn->ExpiresAt(accepted + settings.read_header_timeout);
      } else {
        conn->SetPhase(Connection::Phase::kIdle);
        if (server.shutting_down.load()) co_return;
        conn->ExpiresAfter(settings.idle_timeout);
      }
      // A first read that most requests fit in, small enough for the allocator's
      // thread cache.
      auto [ec, n] = co_await conn->async_read_some(buffer.prepare(1024), kNoThrow);
      if (ec) co_return;
      buffer.commit(n);
    }
    conn->SetPhase(Connection::Phase::kBusy);
    if (!co_await ServeRequest(server, *conn, buffer, first ? accepted : SteadyClock::now(),
                               remote)) {
      co_return;
    }
  }
}

}  // namespace corvane::api::detail
