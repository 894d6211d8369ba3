// Process and runtime checkers for the service's tests: each answers the status it was
// given and counts the calls.
#pragma once

#include <atomic>
#include <utility>

#include "dhcpdns/ipv6pd/runtime_checker.h"
#include "host/supervise/process_checker.h"
#include "ids/intrusion/interfaces.h"

namespace corvane::testing {

// Stands for the dnsmasq, unbound, ntp and nat64 checkers alike.
class FakeProcessChecker final : public supervise::ProcessChecker {
 public:
  explicit FakeProcessChecker(supervise::ProcessStatus status = {}) : status_(std::move(status)) {}
  [[nodiscard]] supervise::ProcessStatus ManagedProcessStatus() override {
    ++calls;
    return status_;
  }
  std::atomic<int> calls = 0;

 private:
  supervise::ProcessStatus status_;
};

class FakeIntrusionProcessChecker final : public intrusion::ProcessChecker {
 public:
  explicit FakeIntrusionProcessChecker(intrusion::ProcessStatus status = {})
      : status_(std::move(status)) {}
  [[nodiscard]] intrusion::ProcessStatus ManagedProcessStatus() override {
    ++calls;
    return status_;
  }
  std::atomic<int> calls = 0;

 private:
  intrusion::ProcessStatus status_;
};

class FakeRuntimeChecker final : public ipv6pd::RuntimeChecker {
 public:
  explicit FakeRuntimeChecker(ipv6pd::RuntimeStatus status = {}) : status_(std::move(status)) {}
  [[nodiscard]] ipv6pd::ProcessStatus ManagedProcessStatus() override {
    ++calls;
    return status_.process;
  }
  [[nodiscard]] ipv6pd::RuntimeStatus ManagedRuntimeStatus() override {
    ++calls;
    return status_;
  }
  std::atomic<int> calls = 0;

 private:
  ipv6pd::RuntimeStatus status_;
};

}  // namespace corvane::testing
