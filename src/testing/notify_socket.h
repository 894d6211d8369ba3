// The service manager's end of systemd's notification protocol, for tests: a datagram
// socket that a program under test gets as NOTIFY_SOCKET, and the messages it sends there
// with the sender's pid. Header-only.
//
//   testing::NotifySocket notify(dir.File("notify"));
//   env.push_back("NOTIFY_SOCKET=" + notify.Name());
//   auto message = notify.Receive(std::chrono::seconds(10));
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::testing {

struct NotifyMessage {
  std::string text;  // "READY=1\nSTATUS=..."
  pid_t pid = 0;     // the sender's, from its credentials
  // The value of `key` in the message ("STATUS"), or nothing.
  [[nodiscard]] std::optional<std::string> Value(std::string_view key) const {
    size_t line = 0;
    while (line <= text.size()) {
      size_t end = text.find('\n', line);
      if (end == std::string::npos) end = text.size();
      const std::string_view assignment = std::string_view(text).substr(line, end - line);
      if (assignment.size() > key.size() && assignment.substr(0, key.size()) == key &&
          assignment[key.size()] == '=') {
        return std::string(assignment.substr(key.size() + 1));
      }
      line = end + 1;
    }
    return std::nullopt;
  }
};

class NotifySocket {
 public:
  // Binds `name`: a path, or "@" and an abstract name.
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    const bool abstract = name_.front() == '@';
    if (abstract) address.sun_path[0] = '\0';
    const auto size =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
    const int on = 1;
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
             ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    if (bound_ && name_.front() == '/') ::unlink(name_.c_str());
  }

  [[nodiscard]] bool Bound() const { return bound_; }
  [[nodiscard]] const std::string& Name() const { return name_; }

  // The next message, or nothing when none came within `timeout`.
  [[nodiscard]] std::optional<NotifyMessage> Receive(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buffer[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec io{buffer, sizeof buffer};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &header, 0);
    if (n < 0) return std::nullopt;
    NotifyMessage message{.text = std::string(buffer, static_cast<size_t>(n))};
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        message.pid = cred.pid;
      }
    }
    return message;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace corvane::testing
