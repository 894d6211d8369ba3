// Test program: validates a WAN and an alternate interface name against the interfaces of
// the network namespace it runs in, and prints "ok" or the refusal.
#include <cstdio>

#include "integrity/request.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  corvane::integrity::Request request{.interface = argv[1], .alternate_interface = argv[2]};
  corvane::integrity::HostInterfaceLookup lookup;
  auto ok = corvane::integrity::ValidateRequestedInterfaces(request, lookup);
  std::puts(ok ? "ok" : ok.error().Text().c_str());
  return 0;
}
