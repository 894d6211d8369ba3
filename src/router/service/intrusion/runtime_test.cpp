/*
 * Checks which interface and route texts become router or gateway addresses, in what order, and
 * what a failing reader does. The fixture's fake readers are handed to a dry-run service, and the
 * tests fill them before asking for the addresses.
 */
#include "router/service/intrusion/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/service/core/service_fixture_test.h"
#include "router/service/intrusion/intrusion.h"
#include "router/service/intrusion/intrusion_fixture_test.h"
#include "testing/fake_interface_reader.h"

namespace corvane::service {
namespace {

std::vector<std::string> Texts(const std::vector<netaddr::Addr>& addrs) {
  std::vector<std::string> out;
  for (const netaddr::Addr& a : addrs) out.push_back(a.String());
  return out;
}

class IntrusionRuntimeTest : public ServiceTest {
 protected:
  Service& BuildWithReaders() {
    ServiceRuntime runtime;
    // The service gets pointers to the fixture's readers, so a test can still change them after
    // the build.
    runtime.interfaces = &interfaces_;
    runtime.routes = &routes_;
    return Build(apply::kModeDryRun, {}, runtime);
  }

  testing::FakeInterfaceReader interfaces_;
  FakeRouteReader routes_;
};

TEST_F(IntrusionRuntimeTest, RouterAddressesAndGatewaysOnceEachInTheOrderMet) {
  // Only the first two are usable: the others are unspecified, multicast and blank.
  interfaces_.Add("eth0", {"192.0.2.1/24", "fe80::1/64", "0.0.0.0/0", "224.0.0.5/32", " "});
  interfaces_.Add("eth1", {"192.0.2.1/24", "::ffff:198.51.100.9/120", "203.0.113.4", "fe80::1%eth1",
                           "bogus/24"});
  // The source is already listed from eth0, so only the gateway is new.
  routes_.AddGateway("192.0.2.254", "192.0.2.1");
  routes_.AddGateway("", "198.51.100.2");
  routes_.AddGateway("192.0.2.254");
  // The mapped gateway is listed as IPv4; the unspecified source is dropped.
  routes_.AddGateway("::ffff:192.0.2.253", "::");
  routes_.AddGateway("ff02::1", "0.0.0.0");
  auto got = BuildWithReaders().intrusion().IntrusionProtectionRuntime(ctx_);
  ASSERT_TRUE(got) << got.error().Text();
  // A zone makes another address: the kernel's interfaces list them bare.
  EXPECT_EQ(Texts(got->router_addresses),
            (std::vector<std::string>{"192.0.2.1", "fe80::1", "198.51.100.9", "203.0.113.4",
                                      "fe80::1%eth1", "198.51.100.2"}));
  EXPECT_EQ(Texts(got->gateway_addresses),
            (std::vector<std::string>{"192.0.2.254", "192.0.2.253"}));
}

TEST_F(IntrusionRuntimeTest, AReaderFailureEndsTheRead) {
  interfaces_.Add("eth0", {"192.0.2.1/24"});
  // The interfaces read well here, yet their addresses are not returned once the routes fail.
  routes_.error = base::Error("netlink busy");
  Service& service = BuildWithReaders();
  auto routes_failed = service.intrusion().IntrusionProtectionRuntime(ctx_);
  ASSERT_FALSE(routes_failed);
  EXPECT_EQ(routes_failed.error().Text(),
            "load runtime routes for intrusion protection: netlink busy");
  // The route error is still set; the interface error is reported because interfaces are read
  // first.
  interfaces_.error = base::Error("no sysfs");
  auto interfaces_failed = service.intrusion().IntrusionProtectionRuntime(ctx_);
  ASSERT_FALSE(interfaces_failed);
  EXPECT_EQ(interfaces_failed.error().Text(),
            "load runtime interfaces for intrusion protection: no sysfs");
  EXPECT_TRUE(base::Is(interfaces_failed.error(), *interfaces_.error));
}

}  // namespace
}  // namespace corvane::service
