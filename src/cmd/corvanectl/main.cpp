// The control tool.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/corvanectl/cli.h"

// Run gets the arguments without the program name; its result becomes the exit status.
int main(int argc, char** argv) {
  return corvane::corvanectl::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                  std::cerr);
}
