// Writes the large document (testing/large_document.h) as compact JSON on standard output,
// for the scripts that store it in a running daemon.
#include <cstdio>
#include <string>

#include "config/codec.h"
#include "testing/large_document.h"

int main() {
  const std::string text = corvane::config::EncodeCompact(corvane::testing::LargeDocument());
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
