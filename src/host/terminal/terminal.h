// The host terminal: interactive shells on the router host in pseudo-terminals, their
// output kept in a bounded buffer of numbered chunks that clients poll, keyboard input and
// window sizes passed on, and sessions stopped on request, when their owner's access ends,
// after an idle period or at the end of their lifetime. Ownership checks and auditing are
// left to the callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::terminal {

// "host terminal is disabled"
extern const base::Error kDisabled;
// "host terminal is supported on Linux only"
extern const base::Error kUnsupported;
// "terminal session not found": unknown, or forgotten after its exit.
extern const base::Error kSessionNotFound;
// "terminal session has exited": Write and Resize of an ended session.
extern const base::Error kSessionExited;

inline constexpr size_t kMaxBufferedBytes = 512 * 1024;
inline constexpr size_t kMaxInputBytes = 64 * 1024;
inline constexpr size_t kReadPieceBytes = 4096;

struct Policy {
  int64_t max_running_sessions = 0;
  std::chrono::nanoseconds idle_timeout{0};  // JSON: integer nanoseconds
  std::chrono::nanoseconds max_lifetime{0};
  // Absent stands for "/" alone; a present list must keep at least one entry.
  std::optional<std::vector<std::string>> allowed_cwds{};

  bool operator==(const Policy&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("max_running_sessions", &Policy::max_running_sessions),
                      F("idle_timeout", &Policy::idle_timeout),
                      F("max_lifetime", &Policy::max_lifetime),
                      F("allowed_cwds", &Policy::allowed_cwds)};
  }
};

// 4 sessions, 30 minutes idle, 2 hours of lifetime, "/".
[[nodiscard]] Policy DefaultPolicy();
// The policy with its defaults filled and its directories cleaned, sorted and unique, or
// its first problem ("terminal idle timeout must be zero or greater", ...).
[[nodiscard]] std::expected<Policy, base::Error> NormalizePolicy(const Policy& policy);

struct StartRequest {
  std::string cwd{};
  int64_t rows = 0;
  int64_t columns = 0;
  std::string owner{};  // set by the caller to the acting user; never in JSON

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("cwd", &StartRequest::cwd, kOmitEmpty),
                      F("rows", &StartRequest::rows, kOmitEmpty),
                      F("columns", &StartRequest::columns, kOmitEmpty)};
  }
};

struct ResizeRequest {
  int64_t rows = 0;
  int64_t columns = 0;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("rows", &ResizeRequest::rows), F("columns", &ResizeRequest::columns)};
  }
};

struct SessionInfo {
  std::string id{};
  std::string owner{};
  std::string shell{};
  std::string cwd{};
  base::Time started_at{};
  base::Time last_activity_at{};
  std::optional<base::Time> exited_at{};
  bool running = false;
  bool pty = false;
  int64_t rows = 0;
  int64_t columns = 0;
  std::string stop_reason{};
  std::string exit_error{};

  bool operator==(const SessionInfo&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("id", &SessionInfo::id),
                      F("owner", &SessionInfo::owner, kOmitEmpty),
                      F("shell", &SessionInfo::shell),
                      F("cwd", &SessionInfo::cwd),
                      F("started_at", &SessionInfo::started_at),
                      F("last_activity_at", &SessionInfo::last_activity_at),
                      F("exited_at", &SessionInfo::exited_at, kOmitEmpty),
                      F("running", &SessionInfo::running),
                      F("pty", &SessionInfo::pty),
                      F("rows", &SessionInfo::rows, kOmitEmpty),
                      F("columns", &SessionInfo::columns, kOmitEmpty),
                      F("stop_reason", &SessionInfo::stop_reason, kOmitEmpty),
                      F("exit_error", &SessionInfo::exit_error, kOmitEmpty)};
  }
};

struct OutputChunk {
  int64_t seq = 0;
  base::Time at{};
  std::string stream{};  // always "pty"
  std::string data{};    // the bytes as read; the JSON writer shows invalid ones as U+FFFD

  bool operator==(const OutputChunk&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("seq", &OutputChunk::seq), F("at", &OutputChunk::at),
                      F("stream", &OutputChunk::stream), F("data", &OutputChunk::data)};
  }
};

struct OutputResult {
  SessionInfo session{};
  std::vector<OutputChunk> chunks{};
  int64_t next_seq = 0;  // the number of the last chunk ever appended; 0 before any

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("session", &OutputResult::session), F("chunks", &OutputResult::chunks),
                      F("next_seq", &OutputResult::next_seq)};
  }
};

// What the manager reads the time, waits and draws ids from; tests replace them.
struct Settings {
  std::function<base::Time()> now{};  // empty: the system clock in UTC
  // The real wait between two timeout checks for a given check interval; empty: the
  // interval itself.
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> tick{};
  std::chrono::nanoseconds kill_delay = std::chrono::seconds(2);
  std::function<base::Status(std::span<uint8_t>)> random{};  // empty: the system's source
};

class Session;
struct TaskGroup;

// The sessions of the daemon's one host terminal. Safe to call from any number of tasks
// at once. Destroying the manager kills every shell it started and waits for its tasks.
class Manager {
 public:
  Manager(bool enabled, std::string_view shell, const terminal::Policy& policy,
          Settings settings = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  [[nodiscard]] bool Enabled() const { return enabled_; }
  [[nodiscard]] std::optional<base::Error> PolicyError() const { return policy_error_; }
  // A copy of the policy in force (DefaultPolicy without directories after a policy error).
  [[nodiscard]] terminal::Policy Policy() const { return policy_; }

  [[nodiscard]] std::expected<SessionInfo, base::Error> Start(const base::Context& ctx,
                                                              const StartRequest& request);
  [[nodiscard]] base::Status Write(const base::Context& ctx, std::string_view id,
                                   std::string_view data);
  // The buffered chunks numbered above `after`; polling counts as activity.
  [[nodiscard]] std::expected<OutputResult, base::Error> Output(const base::Context& ctx,
                                                                std::string_view id, int64_t after);
  [[nodiscard]] std::expected<SessionInfo, base::Error> Info(const base::Context& ctx,
                                                             std::string_view id);
  // Asks the shell to stop ("requested by operator"): SIGINT, then SIGKILL after the kill
  // delay. The returned info usually still shows it running.
  [[nodiscard]] std::expected<SessionInfo, base::Error> Stop(const base::Context& ctx,
                                                             std::string_view id);
  // Stops every running session of `owner` (case-insensitive); a blank owner stops none.
  [[nodiscard]] std::vector<SessionInfo> StopByOwner(const base::Context& ctx,
                                                     std::string_view owner,
                                                     std::string_view reason);
  [[nodiscard]] int RunningSessions();
  [[nodiscard]] base::Status Resize(const base::Context& ctx, std::string_view id,
                                    const ResizeRequest& request);

 private:
  [[nodiscard]] std::expected<std::shared_ptr<Session>, base::Error> Find(std::string_view id);
  void PruneLocked(base::Time now);
  [[nodiscard]] int ActiveLocked() const;
  [[nodiscard]] base::Time Now() const;

  const bool enabled_;
  const std::string shell_;
  terminal::Policy policy_;
  std::optional<base::Error> policy_error_;
  Settings settings_;
  std::shared_ptr<TaskGroup> tasks_;

  std::mutex mu_;  // before any session's own lock
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  int starting_ = 0;
};

// The manager, its policy checked by NormalizePolicy: a policy error is kept (see
// PolicyError) and refuses every start.
[[nodiscard]] std::unique_ptr<Manager> NewManagerWithPolicy(bool enabled, std::string_view shell,
                                                            const Policy& policy,
                                                            Settings settings = {});

// Rows 8-200 (else 24 or 200) and columns 24-500 (else 80 or 500).
[[nodiscard]] std::pair<int64_t, int64_t> NormalizeWindowSize(int64_t rows, int64_t columns);
// The lexical clean form of a path: repeated '/', "." and ".." resolved, no trailing '/'.
[[nodiscard]] std::string CleanTerminalPath(std::string_view path);
[[nodiscard]] bool CWDIsAllowed(std::string_view cleaned, const std::vector<std::string>& allowed);
[[nodiscard]] std::expected<std::string, base::Error> ResolveShell(std::string_view configured);
[[nodiscard]] std::expected<std::string, base::Error> ResolveCWD(
    std::string_view requested, const std::vector<std::string>& allowed);

}  // namespace corvane::terminal
