// Configurations of the renderer's golden tests, shared by the unit and the host tests.
// Each is the built-in default with one area filled in; every one passes validation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace corvane::nft::testing {

struct Fixture {
  std::string name;  // the golden file is testdata/<name>.nft
  config::Config config;
};

[[nodiscard]] std::vector<Fixture> GoldenFixtures();

// A network with a static interface address.
[[nodiscard]] config::NetworkConfig Network(std::string id, std::string name, std::string role,
                                            std::string address, std::string cidr);

// An address alias with static and resolved values.
[[nodiscard]] config::AddressAlias Alias(std::string id, std::vector<std::string> values,
                                         std::vector<std::string> resolved = {});

// Turns on the mesh site gateway on "mesh0" (router gateway "gw-1") with one resource,
// "nas" on the network "lan": TCP port 445 of `host`, reached from `sources`.
void MeshGatewayToNas(config::Config& c, std::string host, std::vector<std::string> sources);

// All areas of the golden fixtures in one configuration.
[[nodiscard]] config::Config CombinedFixture();

// The rule lines of chain `chain` in `text`, without their indentation and without the
// chain's type line; empty when the chain is absent.
[[nodiscard]] std::vector<std::string> ChainLines(std::string_view text, std::string_view chain);

// The lines of `lines` that contain `needle`, in order.
[[nodiscard]] std::vector<std::string> LinesWith(const std::vector<std::string>& lines,
                                                 std::string_view needle);

// The rule lines of the input and forward chains that a test looks at.
struct Chains {
  std::vector<std::string> input;
  std::vector<std::string> forward;
};

// The text rendered from `c`; a render failure fails the test and gives the empty text.
[[nodiscard]] std::string RenderedText(const config::Config& c);

}  // namespace corvane::nft::testing
