// Configurations of the renderer's golden tests, shared by the unit and the host tests.
// Each is the built-in default with one area filled in; every one passes validation.
#pragma once

#include <string>
#include <vector>

#include "router/config/config.h"

namespace corvane::nft::testing {

struct Fixture {
  std::string name;  // the golden file is testdata/<name>.nft
  config::Config config;
};

[[nodiscard]] std::vector<Fixture> GoldenFixtures();

// An address alias with static and resolved values.
[[nodiscard]] config::AddressAlias Alias(std::string id, std::vector<std::string> values,
                                         std::vector<std::string> resolved = {});

// All areas of the golden fixtures in one configuration.
[[nodiscard]] config::Config CombinedFixture();

}  // namespace corvane::nft::testing
