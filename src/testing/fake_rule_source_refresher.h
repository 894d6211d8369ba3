// A rule-source refresher for tests: answers the statuses and the flag it was given, and
// keeps the intrusion sections it was called with.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "ids/intrusion/interfaces.h"

namespace corvane::testing {

class FakeRuleSourceRefresher final : public intrusion::RuleSourceRefresher {
 public:
  void Answer(std::vector<config::IntrusionRuleStatus> statuses, bool all_succeeded) {
    std::lock_guard lock(mu_);
    answer_ = {std::move(statuses), all_succeeded};
  }

  [[nodiscard]] std::vector<config::IntrusionConfig> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  [[nodiscard]] intrusion::RuleSourceRefresh RefreshRuleSources(
      const base::Context&, const config::IntrusionConfig& intrusion) override {
    std::lock_guard lock(mu_);
    calls_.push_back(intrusion);
    return answer_;
  }

 private:
  mutable std::mutex mu_;
  intrusion::RuleSourceRefresh answer_{{}, true};
  std::vector<config::IntrusionConfig> calls_;
};

}  // namespace corvane::testing
