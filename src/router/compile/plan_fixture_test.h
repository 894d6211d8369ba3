// What the planner's tests build documents from and read plans and payloads with.
// Header-only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json/codec.h"
#include "config/config.h"
#include "router/compile/plan.h"

namespace corvane::compile {

// A network on interface `name` with the given role and addressing mode.
inline config::NetworkConfig Net(std::string id, std::string name, std::string role,
                                 std::string mode) {
  config::NetworkConfig n;
  n.id = std::move(id);
  n.interface.name = std::move(name);
  n.interface.role = std::move(role);
  n.interface.mode = std::move(mode);
  return n;
}

// A document of these networks and nothing else.
inline config::Config With(std::vector<config::NetworkConfig> networks) {
  config::Config c;
  c.networks = std::move(networks);
  return c;
}

// Each step of `plan` as "<action>: <description>".
inline std::vector<std::string> StepLines(const ApplyPlan& plan) {
  std::vector<std::string> out;
  for (const ApplyStep& s : plan.steps) out.push_back(s.action + ": " + s.description);
  return out;
}

struct PayloadCase {
  const char* name;
  Payload payload;
  const char* want;
};

// Each case's payload encodes to its JSON text.
inline void ExpectJSON(const std::vector<PayloadCase>& cases) {
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::Encode(c.payload), c.want);
  }
}

}  // namespace corvane::compile
