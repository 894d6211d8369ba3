/*
 * Makes the lab's certificates and runs its web servers and its datagram counter in forked
 * processes. A web process accepts a connection, reads one HTTP request and sends it as a numbered
 * frame over a socket pair to the test process. There AnswerRequest decodes it, Serve records it
 * and picks the handler, and the reply returns under the same number to be written to the client.
 * Sockets, TLS context and shared memory have to exist before the fork, since the child reaches
 * them through what it inherits. Handlers and recorded requests live in the test process alone.
 */
#include "testing/lab_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// GCC 12's optimiser reports a potential null dereference inside Asio's scheduler and its
// io_context (-O3 only); those pointers are never null. Silenced for these headers alone,
// as in router/api/http_server.cpp.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "testing/detail/errno_error.h"
#include "testing/detail/lab_certs.h"
#include "testing/detail/lab_process.h"

namespace corvane::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

using detail::Errno;

}  // namespace

// Makes two keys, a CA certificate with the first, and a server certificate for the second, signed
// by the CA. The CA's key is not written out, so nothing more can be signed by this CA once the
// function returns.
std::expected<LabCA, base::Error> LabCA::Create(const std::string& dir,
                                                const std::vector<std::string>& dns_names,
                                                const std::vector<std::string>& ip_addresses) {
  detail::Key ca_key = detail::NewKey();
  detail::Key server_key = detail::NewKey();
  if (!ca_key || !server_key) return std::unexpected(base::Error("generate lab keys"));
  detail::Cert ca = detail::IssueCert(ca_key.get(), "corvane lab CA", nullptr, nullptr, true, "");
  if (!ca) return std::unexpected(base::Error("make lab CA certificate"));
  std::string sans;
  for (const std::string& name : dns_names) sans += (sans.empty() ? "DNS:" : ",DNS:") + name;
  for (const std::string& ip : ip_addresses) sans += (sans.empty() ? "IP:" : ",IP:") + ip;
  detail::Cert server =
      detail::IssueCert(server_key.get(), dns_names.empty() ? "lab" : dns_names.front(),
                        ca_key.get(), ca.get(), false, sans);
  if (!server) return std::unexpected(base::Error("make lab server certificate"));
  LabCA out;
  // The file names are fixed, so two CAs made in one `dir` would share the same three paths.
  out.bundle_path_ = dir + "/lab-ca.pem";
  out.cert_path_ = dir + "/lab-server.pem";
  out.key_path_ = dir + "/lab-server.key";
  if (!detail::WriteCertsPem(out.bundle_path_, {ca.get()}) ||
      !detail::WriteCertsPem(out.cert_path_, {server.get()}) ||
      !detail::WriteKeyPem(out.key_path_, server_key.get())) {
    return std::unexpected(base::Errorf("write lab CA files in %s", dir));
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// --- Frames between a web server process and the test process ------------------------
// A frame is its length (8 bytes) and its fields; a number is 8 bytes, a text its length
// and its bytes. Both ends are this same program on this machine, so host byte order.

constexpr uint64_t kMaxFrame = uint64_t{256} << 20;

// Builds one frame. Take ends its use: it moves the buffer out, so each frame needs a new
// FrameOut.
class FrameOut {
 public:
  // Leaves room for the length in front, which is known only once all fields are in.
  FrameOut() : out_(sizeof(uint64_t), '\0') {}
  void Number(uint64_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void Text(std::string_view text) {
    Number(text.size());
    out_.append(text);
  }
  // A count, then each name and value.
  template <typename Pairs>
  void Headers(const Pairs& headers) {
    Number(headers.size());
    for (const auto& [name, value] : headers) {
      Text(name);
      Text(value);
    }
  }
  std::string Take() {
    // The length counts the fields without itself: Number(7) and Text("ab") make 8 + 8 + 8 + 2 =
    // 26 bytes, and 18 is stored.
    const uint64_t size = out_.size() - sizeof(uint64_t);
    std::memcpy(out_.data(), &size, sizeof size);
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Reads the fields back in the order they were put in. A field that doesn't fit in the remaining
// bytes sets ok_ to false for good and yields 0 or an empty text, so a decoder may read on and
// check ok() once at the end. It only views the frame, which must outlive it; Text returns copies.
class FrameIn {
 public:
  explicit FrameIn(std::string_view in) : in_(in) {}
  uint64_t Number() {
    uint64_t v = 0;
    if (in_.size() < sizeof v) {
      ok_ = false;
      return 0;
    }
    std::memcpy(&v, in_.data(), sizeof v);
    in_.remove_prefix(sizeof v);
    return v;
  }
  std::string Text() {
    const uint64_t size = Number();
    // The length is compared with what is left before any bytes are taken, so a wrong one can
    // neither read past the frame nor cause a large allocation.
    if (!ok_ || size > in_.size()) {
      ok_ = false;
      return {};
    }
    std::string text(in_.substr(0, size));
    in_.remove_prefix(size);
    return text;
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::string_view in_;
  bool ok_ = true;
};

// The order of the fields here must match DecodeRequest exactly: frames carry no field names or
// types, so a field added to one has to be added at the same place in the other.
std::string EncodeRequest(uint64_t seq, const HttpRequestRecord& r) {
  FrameOut out;
  out.Number(seq);
  for (const std::string* text : {&r.method, &r.target, &r.host, &r.body, &r.peer}) {
    out.Text(*text);
  }
  out.Number(r.tls ? 1 : 0);
  out.Headers(r.headers);
  return out.Take();
}

std::optional<std::pair<uint64_t, HttpRequestRecord>> DecodeRequest(std::string_view frame) {
  FrameIn in(frame);
  const uint64_t seq = in.Number();
  HttpRequestRecord r;
  for (std::string* text : {&r.method, &r.target, &r.host, &r.body, &r.peer}) *text = in.Text();
  r.tls = in.Number() != 0;
  // The count comes from the frame, so the loop also stops at the first failed read instead of
  // running through a wrong count.
  for (uint64_t n = in.Number(); in.ok() && n > 0; --n) {
    std::string name = in.Text();
    r.headers[name] = in.Text();
  }
  if (!in.ok()) return std::nullopt;
  return std::pair{seq, std::move(r)};
}

// Pairs with DecodeReply in the same way. Headers stay a list here, so their order and repeated
// names survive the trip.
std::string EncodeReply(uint64_t seq, const HttpReply& r) {
  FrameOut out;
  out.Number(seq);
  out.Number(static_cast<uint64_t>(r.status));
  out.Text(r.body);
  out.Number(r.streamed_bytes);
  out.Headers(r.headers);
  return out.Take();
}

std::optional<std::pair<uint64_t, HttpReply>> DecodeReply(std::string_view frame) {
  FrameIn in(frame);
  const uint64_t seq = in.Number();
  HttpReply r;
  r.status = static_cast<int>(in.Number());
  r.body = in.Text();
  r.streamed_bytes = in.Number();
  for (uint64_t n = in.Number(); in.ok() && n > 0; --n) {
    // Read in a statement of its own: as two arguments of one call, name and value could be read
    // in either order.
    std::string name = in.Text();
    r.headers.emplace_back(std::move(name), in.Text());
  }
  if (!in.ok()) return std::nullopt;
  return std::pair{seq, std::move(r)};
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed other end
    // into an error return; without it SIGPIPE would by default end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// kClosed covers the end of the stream, a read error and an oversized frame alike: in each case
// the channel is given up, whereas kTimedOut lets AskTest answer 504 and carry on.
enum class ReadStatus { kOk, kTimedOut, kClosed };

// Reads exactly `size` bytes, however many pieces they come in. The deadline holds for the whole
// read, not for each piece, and is measured anew after each piece or interruption. A size of 0
// succeeds at once, even past the deadline.
ReadStatus ReadExact(int fd, char* out, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ReadStatus::kTimedOut;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ReadStatus::kClosed;
    if (ready == 0) return ReadStatus::kTimedOut;
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadStatus::kClosed;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return ReadStatus::kOk;
}

ReadStatus ReadFrame(int fd, Clock::time_point deadline, std::string& frame) {
  uint64_t size = 0;
  if (auto s = ReadExact(fd, reinterpret_cast<char*>(&size), sizeof size, deadline);
      s != ReadStatus::kOk) {
    return s;
  }
  // Checked before the buffer is allocated. A length above 256 MiB counts as a closed channel,
  // because the start of the next frame could no longer be found.
  if (size > kMaxFrame) return ReadStatus::kClosed;
  frame.assign(size, '\0');
  return ReadExact(fd, frame.data(), size, deadline);
}

// --- The web server's process --------------------------------------------------------

constexpr auto kReplyWait = std::chrono::seconds(30);

// The test's reply to `request`, a 504 when it gave none in time, or nothing once the test
// process is gone. Late replies to requests given up on are passed over by their number.
std::optional<HttpReply> AskTest(int channel, uint64_t seq, const HttpRequestRecord& request) {
  if (!WriteAll(channel, EncodeRequest(seq, request))) return std::nullopt;
  // Set once for the whole wait, so skipped replies don't extend it. If request 7 got a 504 after
  // 30 s, its reply may arrive while request 8 waits; it is read, found to carry 7 and dropped,
  // and the loop reads on for 8.
  const auto deadline = Clock::now() + kReplyWait;
  for (std::string frame;;) {
    const ReadStatus read = ReadFrame(channel, deadline, frame);
    if (read == ReadStatus::kTimedOut) {
      return HttpReply::Text(504, "the test process gave no reply in time");
    }
    if (read == ReadStatus::kClosed) return std::nullopt;
    auto reply = DecodeReply(frame);
    if (!reply) return std::nullopt;
    if (reply->first == seq) return std::move(reply->second);
  }
}

// Writes the reply as HTTP/1.1 (the 11) and asks for the connection to be closed. A write error
// ends the writing and isn't reported, as a client that leaves early is no reason to stop the
// server.
template <typename Stream>
void WriteReply(Stream& stream, const HttpReply& reply) {
  boost::beast::error_code ec;
  if (reply.streamed_bytes > 0) {
    http::response<http::empty_body> head{static_cast<http::status>(reply.status), 11};
    for (const auto& [name, value] : reply.headers) head.set(name, value);
    head.chunked(true);
    head.keep_alive(false);
    // The serializer lets the header go out alone; the chunks are then written by hand from one 64
    // KiB buffer, so a huge body needs no more memory than a small one.
    http::response_serializer<http::empty_body> serializer{head};
    http::write_header(stream, serializer, ec);
    const std::string chunk(64 * 1024, 'x');
    // 150000 bytes go out as chunks of 65536, 65536 and 18928.
    for (uint64_t left = reply.streamed_bytes; !ec && left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      asio::write(stream, http::make_chunk(asio::buffer(chunk.data(), n)), ec);
      left -= n;
    }
    // The empty last chunk tells the client that the body is complete, so it is left out after a
    // failed write.
    if (!ec) asio::write(stream, http::make_chunk_last(), ec);
    return;
  }
  http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.body() = reply.body;
  response.keep_alive(false);
  // Derives Content-Length from the body, so it has to come after the body is set.
  response.prepare_payload();
  http::write(stream, response, ec);
}

// One request and its reply; false once the test process is gone.
template <typename Stream>
bool Exchange(Stream& stream, int channel, uint64_t seq, bool tls, const std::string& peer) {
  boost::beast::error_code ec;
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::read(stream, buffer, request, ec);
  // A client that hung up or sent something unreadable says nothing about the test process, so the
  // result is true and the server goes on. Such a request is never recorded.
  if (ec) return true;
  HttpRequestRecord record{.method = std::string(request.method_string()),
                           .target = std::string(request.target()),
                           .host = std::string(request[http::field::host]),
                           .headers = {},
                           .body = request.body(),
                           .tls = tls,
                           .peer = peer};
  for (const auto& field : request) {
    // Names are lowered so that handlers can look them up in one spelling. If a field is repeated,
    // its last value stays.
    record.headers[base::AsciiLower(std::string(field.name_string()))] = std::string(field.value());
  }
  std::optional<HttpReply> reply = AskTest(channel, seq, record);
  WriteReply(stream, reply ? *reply : HttpReply::Text(502, "the test process is gone"));
  return reply.has_value();
}

// The connected client's address as text; empty when it cannot be read.
std::string PeerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return {};
  std::array<char, INET6_ADDRSTRLEN> text{};
  // Any family but IPv4 is read as IPv6; inet_ntop refuses a family it doesn't know, which gives
  // the empty text.
  const void* bytes =
      peer.ss_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr);
  if (inet_ntop(peer.ss_family, bytes, text.data(), text.size()) == nullptr) return {};
  return text.data();
}

// Serves one accepted connection, in plain HTTP when `tls` is null. Like Exchange, it returns
// false only when the test process is gone; trouble with the client gives true.
bool ServeConnection(int fd, int channel, uint64_t seq, asio::ssl::context* tls) {
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  sockaddr_storage local{};
  socklen_t size = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  const std::string peer = PeerAddress(fd);
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  // Asio has to be told whether the descriptor is IPv4 or IPv6, hence the getsockname above. From
  // a successful assign on, the socket owns `fd` and closes it on return; before that, closing it
  // is up to this function.
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return true;
  }
  if (tls == nullptr) {
    const bool test_alive = Exchange(socket, channel, seq, false, peer);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return test_alive;
  }
  asio::ssl::stream<tcp::socket&> stream(socket, *tls);
  stream.handshake(asio::ssl::stream_base::server, ec);
  // A client that rejects the lab's certificate typically ends here: no request reaches the test,
  // and the next connection is still served.
  if (ec) return true;
  const bool test_alive = Exchange(stream, channel, seq, true, peer);
  stream.shutdown(ec);
  return test_alive;
}

// Takes the connections one after the other until the test process is gone or closes its
// end of `channel`.
[[noreturn]] void RunWebProcess(int listener, int channel, asio::ssl::context* tls) {
  // Numbers the connections from 1. Each web process has a channel of its own, so equal numbers in
  // two processes don't clash.
  uint64_t seq = 0;
  while (true) {
    std::array<pollfd, 2> p{{{.fd = listener, .events = POLLIN, .revents = 0},
                             {.fd = channel, .events = POLLIN, .revents = 0}}};
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    // The channel is looked at before the listener, so a leftover reply is cleared, or the end
    // noticed, before another client is taken.
    if (p[1].revents != 0) {
      // A late reply to a request given up on, or the test's end closed.
      std::string frame;
      if (ReadFrame(channel, Clock::now() + std::chrono::seconds(1), frame) != ReadStatus::kOk) {
        ::_exit(0);
      }
      continue;
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!ServeConnection(fd, channel, ++seq, tls)) ::_exit(0);
  }
}

}  // namespace

std::expected<std::unique_ptr<LabWebServer>, base::Error> LabWebServer::Start(
    const Netns& ns, const std::string& address, uint16_t http_port, uint16_t https_port,
    const LabCA& ca) {
  std::unique_ptr<LabWebServer> server(new LabWebServer());
  // Loaded once, before the fork; the HTTPS process works on its inherited copy, and the test
  // process drops its own when Start returns.
  std::unique_ptr<asio::ssl::context> tls;
  if (https_port != 0) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(ca.cert_path(), ec);
    if (!ec) tls->use_private_key_file(ca.key_path(), asio::ssl::context::pem, ec);
    if (ec) return std::unexpected(base::Errorf("load lab server certificate: %s", ec.message()));
  }
  for (auto [port, with_tls] : {std::pair{http_port, false}, std::pair{https_port, true}}) {
    if (port == 0) continue;
    auto listener = detail::BoundSocket(ns, address, port, SOCK_STREAM);
    if (!listener) return std::unexpected(listener.error());
    std::array<int, 2> pair{-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) {
      return std::unexpected(Errno("socketpair"));
    }
    Fd ours(pair[0]);
    Fd theirs(pair[1]);
    auto pid = detail::StartLabServer("start lab web server", ns, [&] {
      ours = Fd();  // so that the test's end closing reads as the end here
      RunWebProcess(listener->Get(), theirs.Get(), with_tls ? tls.get() : nullptr);
    });
    // If the second port fails after the first was started, returning destroys `server`, whose
    // destructor ends the process already running.
    if (!pid) return std::unexpected(pid.error());
    server->processes_.push_back(Process{.pid = *pid, .channel = std::move(ours)});
  }
  return server;
}

LabWebServer::~LabWebServer() {
  for (Process& p : processes_) {
    p.channel = Fd();
    detail::EndLabProcess(p.pid);
  }
}

// A second handler for the same path replaces the first. Handlers may be set after Start, as they
// are looked up here when a request is answered.
void LabWebServer::Handle(const std::string& path, HttpHandler handler) {
  handlers_[path] = std::move(handler);
}

std::vector<HttpRequestRecord> LabWebServer::Requests() const { return requests_; }

std::vector<int> LabWebServer::ReplyChannels() const {
  std::vector<int> out;
  // A process whose channel AnswerRequest closed is skipped here but stays in processes_, so the
  // destructor still ends it.
  for (const Process& p : processes_) {
    if (p.channel.Get() >= 0) out.push_back(p.channel.Get());
  }
  return out;
}

HttpReply LabWebServer::Serve(const HttpRequestRecord& request) {
  // Recorded before the handler is looked up, so requests answered 404 are in Requests() too.
  requests_.push_back(request);
  // "/a?x=1" gives "/a". Without a '?', find returns npos and substr keeps the whole target.
  const std::string path = request.target.substr(0, request.target.find('?'));
  auto it = handlers_.find(path);
  if (it == handlers_.end()) return HttpReply::Text(404, "not found");
  return it->second(request);
}

void LabWebServer::AnswerRequest(int channel) {
  auto process = std::find_if(processes_.begin(), processes_.end(),
                              [channel](const Process& p) { return p.channel.Get() == channel; });
  if (process == processes_.end()) return;
  std::string frame;
  std::optional<std::pair<uint64_t, HttpRequestRecord>> request;
  if (ReadFrame(channel, Clock::now() + std::chrono::seconds(5), frame) == ReadStatus::kOk) {
    request = DecodeRequest(frame);
  }
  // The handler runs inside this condition, and only for a request that was decoded; the reply
  // carries the request's number, by which AskTest knows it.
  if (!request || !WriteAll(channel, EncodeReply(request->first, Serve(request->second)))) {
    process->channel = Fd();  // the process is gone, or talks nonsense: ask it no more
  }
}

std::expected<std::unique_ptr<UdpCounter>, base::Error> UdpCounter::Start(
    const Netns& ns, const std::string& address, uint16_t port) {
  // An atomic that fell back on a lock could keep that lock in one process's own memory, where the
  // other wouldn't see it.
  static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");
  auto fd = detail::BoundSocket(ns, address, port, SOCK_DGRAM);
  if (!fd) return std::unexpected(fd.error());
  auto count = SharedMemory<std::atomic<uint64_t>>::Map("the datagram count");
  if (!count) return std::unexpected(count.error());
  std::unique_ptr<UdpCounter> counter(new UdpCounter());
  // Has to be in place before the fork, so that parent and child count in the same mapping.
  counter->count_ = std::move(*count);
  auto pid = detail::StartLabServer("start lab UDP counter", ns, [&] {
    std::array<char, 65536> buf{};
    while (true) {
      // The buffer is large enough for any UDP datagram, and the contents are ignored. An empty
      // datagram returns 0 and counts as well.
      if (::recv(fd->Get(), buf.data(), buf.size(), 0) >= 0) {
        counter->count_->fetch_add(1);
      } else if (errno != EINTR) {
        return;
      }
    }
  });
  if (!pid) return std::unexpected(pid.error());
  counter->pid_ = *pid;
  return counter;
}

UdpCounter::~UdpCounter() { detail::EndLabProcess(pid_); }

bool UdpCounter::WaitFor(uint64_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is checked before the time, so a count already reached gives true even with a
  // timeout of 0. With the 10 ms sleep, a false may come slightly after the timeout.
  while (count_->load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace corvane::testing
