// A raw HTTP/1.1 client over loopback TCP for server tests: it sends exactly the bytes a
// test gives (slow or oversized headers included) and reads one answer at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  [[nodiscard]] std::string Header(std::string_view name) const {
    std::string lower_head;
    for (char c : head)
      lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n";
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += ":";
    const size_t at = lower_head.find(key);
    if (at == std::string::npos) return {};
    size_t start = at + key.size();
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

class RawClient {
 public:
  // `address` is "127.0.0.1:port". A refused connection is tried again until `retry_refused`
  // has passed, for a server that announces itself before it binds. `from`, when given, is
  // the local IPv4 address the connection comes from (127.0.0.2: another host to the server).
  explicit RawClient(std::string_view address,
                     std::chrono::milliseconds retry_refused = std::chrono::milliseconds(0),
                     std::string_view from = {}) {
    const size_t colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port =
        htons(static_cast<uint16_t>(std::atoi(std::string(address.substr(colon + 1)).c_str())));
    inet_pton(AF_INET, std::string(address.substr(0, colon)).c_str(), &sa.sin_addr);
    const auto deadline = std::chrono::steady_clock::now() + retry_refused;
    for (;;) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, std::string(from).c_str(), &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
          ::close(fd_);
          fd_ = -1;
          return;
        }
      }
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return;
      const bool refused = errno == ECONNREFUSED;
      ::close(fd_);
      fd_ = -1;
      if (!refused || std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] bool Connected() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }

  // False when the peer has closed the connection.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One answer (Content-Length bodies; no body for HEAD when `head` is set), or nothing
  // when the connection closes or `timeout` passes first.
  std::optional<RawResponse> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                  bool head = false) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        RawResponse r;
        r.head = buf_.substr(0, end);
        r.status = std::atoi(r.head.substr(9, 3).c_str());
        const std::string length = r.Header("Content-Length");
        const size_t n = head || length.empty() ? 0 : std::stoul(length);
        if (buf_.size() >= end + 4 + n) {
          r.body = buf_.substr(end + 4, n);
          buf_.erase(0, end + 4 + n);
          return r;
        }
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // Whether the server closes the connection before `timeout` (reading past any data).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Fill(deadline)) {
    }
    return std::chrono::steady_clock::now() < deadline;
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace corvane::testing
