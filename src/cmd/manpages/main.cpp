// Writes corvane.8 and corvanectl.8 into a directory, at build time:
//   corvane-manpages OUT_DIR VERSION
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "cmd/manpages/manpages.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: corvane-manpages OUT_DIR VERSION\n";
    return 2;
  }
  const std::string dir = argv[1];
  // Both pages are built in full before the first file is opened.
  const struct {
    const char* file;
    std::string page;
  } pages[] = {{"corvane.8", corvane::manpages::DaemonPage(argv[2])},
               {"corvanectl.8", corvane::manpages::ControlToolPage(argv[2])}};
  for (const auto& p : pages) {
    const std::string path = dir + "/" + p.file;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << p.page;
    // Closing flushes what is still buffered, so the test below also catches a write that fails
    // only then, such as on a full disk.
    out.close();
    if (!out) {
      std::cerr << "corvane-manpages: write " << path << " failed\n";
      // Stops at the first failure; a page already written stays.
      return 1;
    }
  }
  return 0;
}
