// Test program: runs one diagnostic in the network namespace it was started in and prints
// the result as JSON.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json/codec.h"
#include "diagnostics/diagnostics.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  corvane::diagnostics::Request request{.tool = argv[1]};
  if (request.tool == "packet_capture") {
    request.interface = argv[2];
  } else {
    request.target = argv[2];
  }
  if (argc > 3) request.count = std::atoi(argv[3]);
  if (argc > 4) request.resolver = argv[4];
  auto result = corvane::diagnostics::Run(corvane::base::Context::Background(), nullptr, nullptr, request);
  if (!result) {
    std::printf("refused: %s\n", result.error().Text().c_str());
    return 1;
  }
  std::puts(corvane::json::Encode(*result).c_str());
  return 0;
}
