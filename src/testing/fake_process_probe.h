// FakeProcessProbe: a scripted supervise::ProcessProbe. Processes are what the test says:
// live pids with their command lines, and pids whose command line cannot be read.
// Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "host/supervise/supervise.h"

namespace corvane::testing {

class FakeProcessProbe final : public supervise::ProcessProbe {
 public:
  // `pid` is alive with `cmdline` (as /proc holds it: NUL bytes allowed); nothing for a pid
  // that is alive but whose command line cannot be read.
  void Add(int64_t pid, std::optional<std::string> cmdline) {
    std::lock_guard lock(mu_);
    processes_.insert_or_assign(pid, std::move(cmdline));
  }
  void Remove(int64_t pid) {
    std::lock_guard lock(mu_);
    processes_.erase(pid);
  }

  [[nodiscard]] bool Alive(int64_t pid) override {
    std::lock_guard lock(mu_);
    return processes_.contains(pid);
  }
  [[nodiscard]] std::expected<std::string, base::Error> Cmdline(int64_t pid) override {
    std::lock_guard lock(mu_);
    auto it = processes_.find(pid);
    if (it == processes_.end() || !it->second) {
      return std::unexpected(base::Errorf("open /proc/%d/cmdline: permission denied", pid));
    }
    return *it->second;
  }

 private:
  std::mutex mu_;
  std::map<int64_t, std::optional<std::string>> processes_;
};

}  // namespace corvane::testing
