// A main for engines that run the target once per process (AFL++'s fork server without
// its persistent-mode runtime): the input is the file named by the argument, or stdin.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "check.h"

int main(int argc, char** argv) {
  std::FILE* in = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
  if (in == nullptr) {
    std::perror("open input");
    return 1;
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[1 << 16];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}
