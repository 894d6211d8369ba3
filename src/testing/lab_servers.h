// Servers of the router lab's WAN side: a throw-away certificate authority, an HTTP and
// HTTPS server whose handlers the test sets, a tunnelling (CONNECT) proxy, a UDP listener
// that counts datagrams, and a UDP relay that holds each answer back.
// Each server runs as processes of its own, forked from the test process into a lab
// namespace and ended when the server object goes (or with the test process), so that the
// test process keeps no thread of its own and may fork again (RouterLab::RunInRouter).
// The web server's processes take the connections and ask the test process for each
// reply: the handlers run on the test's own thread while the lab waits for code in the
// router namespace. Test-only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testing/netns.h"
#include "testing/shared_memory.h"

namespace corvane::testing {

// A CA made at set-up with its own key, and one server certificate it signed for the
// given names and addresses. The files lie in `dir` and go with it.
class LabCA {
 public:
  [[nodiscard]] static std::expected<LabCA, base::Error> Create(
      const std::string& dir, const std::vector<std::string>& dns_names,
      const std::vector<std::string>& ip_addresses);

  // The CA certificate (PEM): the bundle the code under test trusts.
  [[nodiscard]] const std::string& bundle_path() const { return bundle_path_; }
  [[nodiscard]] const std::string& cert_path() const { return cert_path_; }
  [[nodiscard]] const std::string& key_path() const { return key_path_; }

 private:
  std::string bundle_path_;
  std::string cert_path_;
  std::string key_path_;
};

struct HttpRequestRecord {
  std::string method;
  std::string target;
  std::string host;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool tls = false;
  std::string peer;  // the client's address as the server saw it ("192.0.2.1")
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t streamed_bytes = 0;  // when > 0: a chunked body of this many 'x' bytes instead

  [[nodiscard]] static HttpReply Text(int status, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
  }
  [[nodiscard]] static HttpReply Redirect(int status, std::string location) {
    HttpReply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
  }
  [[nodiscard]] static HttpReply Streamed(uint64_t bytes) {
    HttpReply reply;
    reply.streamed_bytes = bytes;
    return reply;
  }
};

using HttpHandler = std::function<HttpReply(const HttpRequestRecord&)>;

// Answers each request on its own connection ("Connection: close"); a path without a
// handler gets 404. One process per port takes the connections one after the other and
// waits up to 30 s for the test's reply (then answers 504): handlers run in the test
// process, on its thread, whenever the lab answers (RouterLab::RunInRouter does while it
// waits), never on another.
class LabWebServer {
 public:
  // Listens on `address` inside `ns`: plain HTTP on `http_port`, HTTPS with the CA's
  // server certificate on `https_port` (0 leaves either out).
  [[nodiscard]] static std::expected<std::unique_ptr<LabWebServer>, base::Error> Start(
      const Netns& ns, const std::string& address, uint16_t http_port, uint16_t https_port,
      const LabCA& ca);
  LabWebServer(const LabWebServer&) = delete;
  LabWebServer& operator=(const LabWebServer&) = delete;
  // Ends the server's processes.
  ~LabWebServer();

  // The handler of requests whose path (the target without its query) is `path`.
  void Handle(const std::string& path, HttpHandler handler);
  // Every request served so far, in order.
  [[nodiscard]] std::vector<HttpRequestRecord> Requests() const;

  // The descriptors on which the server's processes ask for replies: readable while a
  // request waits. AnswerRequest answers the one waiting on `channel` with the handlers;
  // a process found gone leaves the list.
  [[nodiscard]] std::vector<int> ReplyChannels() const;
  void AnswerRequest(int channel);

 private:
  struct Process {
    pid_t pid = -1;
    Fd channel;
  };
  LabWebServer() = default;
  HttpReply Serve(const HttpRequestRecord& request);

  std::map<std::string, HttpHandler> handlers_;
  std::vector<HttpRequestRecord> requests_;
  std::vector<Process> processes_;
};

// An HTTP proxy for CONNECT requests alone: it tunnels each to the port of the host named,
// at that host's address in `hosts` (an address as the host stands for itself), and
// answers any other request 405. One process takes the tunnels one after the other.
class LabConnectProxy {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<LabConnectProxy>, base::Error> Start(
      const Netns& ns, const std::string& address, uint16_t port,
      const std::map<std::string, std::string>& hosts);
  LabConnectProxy(const LabConnectProxy&) = delete;
  LabConnectProxy& operator=(const LabConnectProxy&) = delete;
  // Ends the proxy's process.
  ~LabConnectProxy();

  // Tunnels opened so far.
  [[nodiscard]] uint64_t Tunnels() const { return tunnels_->load(); }

 private:
  LabConnectProxy() = default;
  pid_t pid_ = -1;
  SharedMemory<std::atomic<uint64_t>> tunnels_;  // counted by the proxy's process
};

// Counts the datagrams that reach a UDP port, in a process of its own.
class UdpCounter {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<UdpCounter>, base::Error> Start(
      const Netns& ns, const std::string& address, uint16_t port);
  UdpCounter(const UdpCounter&) = delete;
  UdpCounter& operator=(const UdpCounter&) = delete;
  ~UdpCounter();

  [[nodiscard]] uint64_t Count() const { return count_->load(); }
  // Waits until at least `n` datagrams arrived; false on timeout.
  [[nodiscard]] bool WaitFor(uint64_t n, std::chrono::milliseconds timeout) const;

 private:
  UdpCounter() = default;
  pid_t pid_ = -1;
  SharedMemory<std::atomic<uint64_t>> count_;  // counted by the counting process
};

// Passes each UDP datagram that reaches `address`:`port` on to `to_port` of the same
// address, from a socket of its own, and the answer back to its sender `delay` after it
// came: a server a round trip away, with queries in flight at any time. In a process of its
// own; an answer that takes more than 5 s is dropped.
class UdpDelayRelay {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<UdpDelayRelay>, base::Error> Start(
      const Netns& ns, const std::string& address, uint16_t port, uint16_t to_port,
      std::chrono::milliseconds delay);
  UdpDelayRelay(const UdpDelayRelay&) = delete;
  UdpDelayRelay& operator=(const UdpDelayRelay&) = delete;
  // Ends the relay's process.
  ~UdpDelayRelay();

 private:
  UdpDelayRelay() = default;
  pid_t pid_ = -1;
};

}  // namespace corvane::testing
