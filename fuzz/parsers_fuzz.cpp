// The field parsers: address, CIDR prefix, port range, MAC address, duration and time.
// The first byte picks the parser, the rest is the text. Whatever parses is formatted;
// the formatted text parses to the same value and formats to the same text.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/netaddr/ip.h"
#include "base/netaddr/mac.h"
#include "base/time.h"
#include "check.h"
#include "router/validate/ports.h"

namespace {

using corvane::fuzz::Require;
using corvane::fuzz::WantGot;
namespace base = corvane::base;
namespace netaddr = corvane::netaddr;

// Parses `text`, formats it, and checks that the formatted text is a fixed point.
template <typename Parse, typename Format>
void CheckStable(std::string_view what, std::string_view text, Parse parse, Format format) {
  auto parsed = parse(text);
  if (!parsed) {
    Require(!parsed.error().Text().empty(), "a parse error has a message", what);
    return;
  }
  const std::string once = format(*parsed);
  auto again = parse(once);
  Require(again.has_value(), "the formatted text parses", WantGot(what, once));
  Require(*again == *parsed, "the formatted text parses to the same value", WantGot(what, once));
  const std::string twice = format(*again);
  Require(twice == once, "formatting again gives the same text", WantGot(once, twice));
}

std::string FormatPorts(const corvane::validate::PortRange& r) {
  Require(r.start >= 1 && r.start <= r.end && r.end <= 65535, "a port range is in order");
  if (r.start == r.end) return std::to_string(r.start);
  return std::to_string(r.start) + "-" + std::to_string(r.end);
}

std::string FormatMAC(const std::vector<uint8_t>& bytes) {
  Require(bytes.size() == 6 || bytes.size() == 8 || bytes.size() == 20,
          "a MAC address has 6, 8 or 20 octets");
  return netaddr::FormatMAC(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text = corvane::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      CheckStable("address", text, netaddr::ParseAddr,
                  [](const netaddr::Addr& a) { return a.String(); });
      break;
    case 1:
      CheckStable("prefix", text, netaddr::ParsePrefix,
                  [](const netaddr::Prefix& p) { return p.String(); });
      break;
    case 2:
      CheckStable("port range", text, corvane::validate::ParsePortSpec, FormatPorts);
      break;
    case 3:
      CheckStable("MAC", text, netaddr::ParseMAC, FormatMAC);
      break;
    case 4:
      CheckStable("duration", text, base::ParseDuration,
                  [](std::chrono::nanoseconds d) { return base::FormatDuration(d); });
      break;
    default:
      CheckStable("time", text, base::ParseRFC3339,
                  [](const base::Time& t) { return base::FormatRFC3339Nano(t); });
      break;
  }
  return 0;
}
