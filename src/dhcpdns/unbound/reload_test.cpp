// Which changes of the rendered file unbound's reload takes in place.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dhcpdns/unbound/manager.h"
#include "testing/golden.h"
#include "testing/host_program.h"

namespace corvane::unbound {
namespace {

using testing::ReplaceAll;

// The comparison in render_test.cpp leaves out the final line feed of the rendered text; adding it
// here gives these tests the text in the form Render returns it.
std::string Golden(const char* name) {
  return testing::ReadTestdata(UNBOUND_TESTDATA, std::string(name) + ".conf") + "\n";
}

// ReloadBlocker compares the two texts without their forward zones and module-config and names the
// first line that differs. With "num-threads: 2" inserted after prefetch, the next text holds that
// line where the previous one holds another, and the cut after its colon gives "num-threads:".
TEST(UnboundReloadBlocker, TakesUpstreamsAndModulesOnly) {
  const std::string plain = Golden("dns64_plain");
  const std::string dot = Golden("dot_preset");
  // Drops the remote-control clause alone, which needs it to stand directly before the forward
  // zone. ReloadBlocker looks for the socket in the previous text only, and before it compares
  // anything, so the row using this gets the socket message and not one about a changed line.
  const std::string no_control =
      plain.substr(0, plain.find("remote-control:")) + plain.substr(plain.find("forward-zone:"));
  const struct {
    const char* name;
    std::string previous;
    std::string next;
    std::string want;  // empty: the reload takes it
  } cases[] = {
      {"an upstream added", plain,
       ReplaceAll(plain, "    forward-addr: 192.0.2.53\n",
                  "    forward-addr: 192.0.2.53\n    forward-addr: 192.0.2.54\n"),
       ""},
      {"the forward zone gone", plain, plain.substr(0, plain.find("\nforward-zone:") + 1), ""},
      {"plain upstreams to DNS over TLS",
       ReplaceAll(plain, "    dns64-prefix: 2001:db8:64::/96\n", ""),
       ReplaceAll(dot, "\"validator iterator\"", "\"dns64 validator iterator\""), ""},
      {"DNS64 on, with its modules", dot,
       ReplaceAll(dot, "\"validator iterator\"", "\"dns64 validator iterator\""), ""},
      {"another DNS64 prefix", plain, ReplaceAll(plain, "2001:db8:64::/96", "64:ff9b::/96"),
       "its reload does not take a change of \"dns64-prefix:\""},
      {"a blank line and a comment", plain, ReplaceAll(plain, "server:\n", "\n# x\nserver:\n"), ""},
      {"another CA bundle", dot, ReplaceAll(dot, "/etc/ssl/certs/", "/etc/pki/"),
       "its reload does not take a change of \"tls-cert-bundle:\""},
      {"another listener", plain, ReplaceAll(plain, "@5335", "@5336"),
       "its reload does not take a change of \"interface:\""},
      {"a server option added", plain,
       ReplaceAll(plain, "    prefetch: yes\n", "    prefetch: yes\n    num-threads: 2\n"),
       "its reload does not take a change of \"num-threads:\""},
      {"another control socket", plain, ReplaceAll(plain, "vantel-unbound.ctl", "other.ctl"),
       "its reload does not take a change of \"control-interface:\""},
      {"a running unbound without a control socket", no_control, plain,
       "the running unbound has no control socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReloadBlocker(c.previous, c.next), c.want);
  }
}

// The refusals come from three different checks: ReloadBlocker for the listener, the comparison of
// module-config for the modules, and the lines of the forward zone for upstreams over TLS, whose
// zone holds more than its name and addresses.
TEST(UnboundPlainForwardChange, SetsPlainUpstreamsWithoutAReload) {
  const std::string plain = Golden("dns64_plain");
  const std::string dot = Golden("dot_preset");
  // The + 1 keeps the line feed before the header, so the text still ends in one; everything from
  // the forward zone on is gone.
  const std::string none = plain.substr(0, plain.find("\nforward-zone:") + 1);
  const struct {
    const char* name;
    std::string previous, next;
    // The arguments for unbound-control, or nullopt when setting the forwards is not enough. Since
    // forward_add replaces the zone, one added upstream still lists all three, in file order and
    // as written, port included.
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"an upstream added", plain,
       ReplaceAll(plain, "    forward-addr: 192.0.2.53\n",
                  "    forward-addr: 192.0.2.53\n    forward-addr: 192.0.2.54\n"),
       std::vector<std::string>{"forward_add", ".", "192.0.2.53", "192.0.2.54",
                                "2001:db8::53@5353"}},
      {"the last one gone", plain, none, std::vector<std::string>{"forward_remove", "."}},
      {"upstreams for a resolver that had none", none, plain,
       std::vector<std::string>{"forward_add", ".", "192.0.2.53", "2001:db8::53@5353"}},
      {"over TLS", dot, ReplaceAll(dot, "192.0.2.53@853", "192.0.2.54@853"), std::nullopt},
      {"plain to TLS", ReplaceAll(plain, "    dns64-prefix: 2001:db8:64::/96\n", ""), dot,
       std::nullopt},
      {"the modules too", plain,
       ReplaceAll(ReplaceAll(plain, "dns64 validator", "validator"), "192.0.2.53", "192.0.2.54"),
       std::nullopt},
      {"what no reload takes", plain, ReplaceAll(plain, "@5335", "@5336"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlainForwardChange(c.previous, c.next), c.want);
  }
}

}  // namespace
}  // namespace corvane::unbound
