// The resolver as built for the daemon (real resolv.conf path, UDP, getaddrinfo) inside the
// router lab, asking the lab's dnsmasq in the WAN namespace.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "router/service/dns/resolver.h"
#include "testing/netns_lab.h"

namespace corvane::service {
namespace {

// Four names take different paths: merged A and AAAA records, a name that needs trimming, a name
// only the hosts file knows, and one that nobody knows.
TEST(SystemDNSHostResolverLab, ResolvesThroughTheLabDNSServerWithItsTTLs) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = testing::RouterLab::Start();
  ASSERT_TRUE(lab) << lab.error().Text();
  ASSERT_TRUE((*lab)->StartWanDNSRecords({
      {.name = "nas.lab.test", .address = "192.0.2.81", .ttl = 600},
      {.name = "nas.lab.test", .address = "192.0.2.80", .ttl = 300},
      {.name = "nas.lab.test", .address = "2001:db8::80", .ttl = 120},
      {.name = "printer.lab.test", .address = "192.0.2.90"},
  }));
  const std::string server = testing::RouterLab::WanLink(0).peer_v4;
  bool up = false;
  // Gives the server up to 50 tries with 50 ms between them, about 2.5 seconds of pauses.
  for (int i = 0; i < 50 && !up; ++i) {  // dnsmasq binds its address just after it forked
    up = testing::RouterLab::QueryA((*lab)->router(), server, "printer.lab.test").has_value();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << "the lab's DNS server never answered";

  // The resolver is built with default options and reads /etc/resolv.conf, so this file is put in
  // that place for the run below.
  const std::string resolv = (*lab)->dir() + "/resolv.conf";
  std::ofstream(resolv) << "# the lab's\nnameserver " << server << "\n";
  const std::string hosts = (*lab)->dir() + "/hosts";
  // hosts-only.lab.test has no DNS record, so only the fallback through getaddrinfo can find it.
  std::ofstream(hosts) << "127.0.0.1 localhost\n192.0.2.99 hosts-only.lab.test\n";

  // The function returns all outcomes as one text, a line per host, and the comparison happens
  // outside.
  auto seen = (*lab)->RunInRouter(
      []() -> std::expected<std::string, base::Error> {
        SystemDNSHostResolver resolver;
        std::string out;
        for (const char* host :
             {"nas.lab.test", " printer.lab.test. ", "hosts-only.lab.test", "missing.lab.test"}) {
          auto answer = resolver.LookupIPAddrWithTTL(base::Context::Background(), host);
          out += base::Sprintf("%s:", base::TrimSpace(host));
          if (!answer) {
            // A failure becomes part of the text, so the remaining hosts are still tried.
            out += " error " + answer.error().Text() + "\n";
            continue;
          }
          for (const auto& addr : answer->addrs) out.append(" ").append(addr.String());
          out += base::Sprintf(" ttl=%d\n", static_cast<int64_t>(answer->ttl.count()));
        }
        return out;
      },
      {{"/etc/resolv.conf", resolv}, {"/etc/hosts", hosts}});
  ASSERT_TRUE(seen) << seen.error().Text();
  // 120 is the smallest of the TTLs 600, 300 and 120. The label "printer.lab.test." keeps its dot
  // because the label is only trimmed of spaces, while the resolver drops the dot itself. REFUSED
  // appears twice, once each for A and AAAA.
  EXPECT_EQ(*seen,
            "nas.lab.test: 192.0.2.80 192.0.2.81 2001:db8::80 ttl=120\n"
            "printer.lab.test.: 192.0.2.90 ttl=0\n"
            "hosts-only.lab.test: 192.0.2.99 ttl=0\n"
            "missing.lab.test: error REFUSED; REFUSED; fallback resolver: lookup "
            "missing.lab.test: server misbehaving\n");
}

}  // namespace
}  // namespace corvane::service
