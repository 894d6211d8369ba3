/*
 * Table tests for the listen address and gateway checks, which compare exact message texts. The
 * tables also fix which message wins when several tests could fail, and which inputs must stay
 * silent.
 */
#include "router/validate/endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::validate {
namespace {

TEST(ValidateListenAddress, HostAndPort) {
  struct Case {
    std::string_view address, error;
  };
  // An empty error text means the address is accepted. The input ":" lacks both host and port and
  // expects the host message, as that test runs first. "::1:8088" fails at the split because an
  // IPv6 host needs brackets.
  const Case cases[] = {
      {"127.0.0.1:8088", ""},
      {"[::1]:8088", ""},
      {"localhost:8088", ""},
      {"router.example:443", ""},
      {"127.0.0.1:+8088", ""},
      {":8088", "host is required"},
      {":", "host is required"},
      {"127.0.0.1", "must use host:port format"},
      {"::1:8088", "must use host:port format"},
      {"localhost:0", "port must be between 1 and 65535"},
      {"localhost:70000", "port must be between 1 and 65535"},
      {"localhost:", "port must be between 1 and 65535"},
      {"localhost:http", "port must be between 1 and 65535"},
      {"[fe80::1%eth0]:80", "host may contain only ASCII letters, digits, '-' and '.'"},
      {"LocalHost:80", ""},
      {"bad_host:80", "host may contain only ASCII letters, digits, '-' and '.'"},
      {"-bad:80", "host labels must not start or end with '-'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address));
    auto got = ValidateListenAddress(c.address);
    EXPECT_EQ(got ? "" : got.error().Text(), c.error);
  }
}

TEST(ValidateGatewayReachable, OneMessageAtMost) {
  struct Case {
    std::string_view gateway, interface;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.5/24", {}},
      {"10.0.0.5", "10.0.0.5/24", {"gw must not be the interface address"}},
      {"10.0.0.0", "10.0.0.5/24", {"gw must not be the network or broadcast address"}},
      {"10.0.0.255", "10.0.0.5/24", {"gw must not be the network or broadcast address"}},
      {"10.0.1.1", "10.0.0.5/24", {"gw must be inside the selected interface prefix"}},
      {"10.0.0.4", "10.0.0.5/31", {}},
      {"10.0.0.6", "10.0.0.5/31", {"gw must be inside the selected interface prefix"}},
      {"10.0.0.6", "10.0.0.5/32", {"gw must be inside the selected interface prefix"}},
      {"2001:db8::1", "10.0.0.5/24", {}},
      {"2001:db8::1", "2001:db8::5/64", {}},
      {"2001:db8:1::1", "2001:db8::5/64", {"gw must be inside the selected interface prefix"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gateway) + " on " + std::string(c.interface));
    Result result;
    ValidateGatewayReachable(netaddr::ParseAddr(c.gateway).value(),
                             netaddr::ParsePrefix(c.interface).value(), "gw", result);
    // Comparing the whole list also catches a second, unwanted message.
    EXPECT_EQ(result.errors, c.errors);
  }
  // One Result serves both calls, an invalid gateway and then an invalid prefix, since neither may
  // add anything.
  Result result;
  ValidateGatewayReachable(netaddr::Addr{}, netaddr::ParsePrefix("10.0.0.5/24").value(), "gw",
                           result);
  ValidateGatewayReachable(netaddr::ParseAddr("10.0.0.9").value(), netaddr::Prefix{}, "gw", result);
  EXPECT_TRUE(result.errors.empty());
}

}  // namespace
}  // namespace corvane::validate
