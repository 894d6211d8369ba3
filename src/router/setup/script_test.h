// Setup options over scripted answers, for the prompt and choice tests.
#pragma once

#include <sstream>
#include <string>

#include "router/setup/setup.h"

namespace corvane::setup {

// Answers read from `answers`, prompts written to `out`; `yes` accepts every default.
struct Script {
  explicit Script(std::string answers, bool yes = false) : in(std::move(answers)) {
    options.in = &in;
    options.out = &out;
    options.yes = yes;
  }
  std::istringstream in;
  std::ostringstream out;
  Options options;
};

}  // namespace corvane::setup
