// The interactive questions of a setup run.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>

#include "base/format.h"
#include "base/text.h"
#include "router/setup/steps.h"

namespace corvane::setup {

// Password returns this when the input is over and there is nothing to take as a password.
const base::Error kEndOfInput("end of input");

namespace {

constexpr size_t kReadBuffer = 4096;

// An output that drops everything, for a run without one.
class NullBuffer final : public std::streambuf {
 protected:
  // A stream takes EOF from overflow as a failure and sets badbit, so a call with EOF is answered
  // with 0 instead.
  int overflow(int c) override { return c == EOF ? 0 : c; }
  std::streamsize xsputn(const char* /*s*/, std::streamsize n) override { return n; }
};

// Echo off on the terminal `fd` until destroyed.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops typed input not yet read, so keys hit before the prompt do not end up
    // in the password. active_ stays false when either call fails, for instance off a terminal,
    // and the destructor then leaves the settings alone.
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

std::ostream& DiscardingOutput() {
  static NullBuffer buffer;
  static std::ostream stream(&buffer);
  return stream;
}

Prompter::Prompter(const Options& options)
    : in_(options.in),
      in_fd_(options.in_fd),
      out_(options.out != nullptr ? options.out : &DiscardingOutput()),
      yes_(options.yes) {}

// Takes a line from in_ if there is one, else from the descriptor, without its newline. Text cut
// off by the end of input is still returned, with eof set; the callers decide what that means.
std::expected<Prompter::Line, base::Error> Prompter::ReadLine() {
  Line line;
  if (in_ != nullptr) {
    char c = 0;
    while (in_->get(c)) {
      if (c == '\n') return line;
      line.text.push_back(c);
    }
    if (in_->bad()) return std::unexpected(base::Error("read input: stream error"));
    line.eof = true;
    return line;
  }
  for (;;) {
    // One read may bring several lines; what follows the first newline stays in buffer_ for the
    // next call, so this search must come before another read.
    if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      line.text = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (fd_eof_) {
      line.text = std::move(buffer_);
      buffer_.clear();
      line.eof = true;
      return line;
    }
    char chunk[kReadBuffer];
    const ssize_t n = ::read(in_fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Errorf("read input: %s", std::strerror(errno)));
    }
    // The next round hands out what is left as the last line. fd_eof_ stays set, so later calls
    // return an empty line with eof and do not read again.
    if (n == 0) fd_eof_ = true;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// eof is not looked at here: ended input gives an empty line and so the fallback, without an
// error.
std::expected<std::string, base::Error> Prompter::Ask(std::string_view question,
                                                      std::string_view fallback) {
  if (yes_) return std::string(fallback);
  if (fallback.empty()) {
    *out_ << question << ": ";
  } else {
    *out_ << question << " [" << fallback << "]: ";
  }
  out_->flush();
  auto line = ReadLine();
  if (!line) return std::unexpected(line.error());
  std::string answer(base::TrimSpace(line->text));
  if (answer.empty()) return std::string(fallback);
  return answer;
}

std::expected<bool, base::Error> Prompter::YesNo(std::string_view question, bool fallback) {
  if (yes_) return fallback;
  const std::string full = std::string(question) + (fallback ? " Y/n" : " y/N");
  // The empty fallback keeps Ask from adding brackets and lets Enter alone be told apart from a
  // typed answer.
  auto answer = Ask(full, "");
  if (!answer) return std::unexpected(answer.error());
  if (answer->empty()) return fallback;
  const std::string lower = base::AsciiLower(*answer);
  if (lower == "y" || lower == "yes") return true;
  if (lower == "n" || lower == "no") return false;
  return std::unexpected(base::Errorf("expected yes or no, got %q", *answer));
}

std::expected<std::string, base::Error> Prompter::Password(std::string_view label) {
  if (in_ == nullptr && ::isatty(in_fd_) == 1) {
    *out_ << label << ": ";
    out_->flush();
    std::expected<Line, base::Error> line;
    {
      // The block ends the guard right after the read, so echo is back on before the newline is
      // printed, on a failed read too.
      EchoOff quiet(in_fd_);
      line = ReadLine();
    }
    *out_ << "\n";
    out_->flush();
    if (!line) return std::unexpected(line.error());
    // Stricter than the pipe branch below: on a terminal eof refuses even a partly typed line.
    // Blanks are kept here, while the pipe branch trims them.
    if (line->eof) return std::unexpected(kEndOfInput);
    std::string text = std::move(line->text);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
  }
  *out_ << label << ": ";
  out_->flush();
  auto line = ReadLine();
  if (!line) return std::unexpected(line.error());
  if (line->eof && line->text.empty()) return std::unexpected(kEndOfInput);
  return std::string(base::TrimSpace(line->text));
}

}  // namespace corvane::setup
