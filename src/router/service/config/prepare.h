// The entry of every configuration change: the wanted configuration prepared (the daemon's
// listen address imposed, DNS device policies and dynamic firewall aliases turned into
// concrete values) and validated. The records here are what Configuration::PrepareAndValidate
// and Configuration::PrepareConfigForValidation return; both take no lock and never fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "router/validate/result.h"

namespace corvane::service {

// What a caller hands the preparation: a document as it came, or one config::Normalize
// has just given (changed since only where that keeps it normal), which is then not
// normalised again.
enum class InputForm : std::uint8_t { kAsGiven, kNormal };

// A prepared configuration and the warnings of its preparation, in order.
struct ConfigPreparation {
  config::Config config;
  std::vector<std::string> warnings;
};

// A prepared configuration and its validation, the preparation's warnings appended after
// validation's own. Validation, planning and the commit all use `config`, never the input.
struct PreparedConfig {
  config::Config config;
  validate::Result validation;
};

}  // namespace corvane::service
