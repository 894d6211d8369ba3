// Which changes of chronyd's file its command socket takes in place.
#include <gtest/gtest.h>

#include <string>

#include "dhcpdns/ntp/manager.h"
#include "testing/golden.h"
#include "testing/host_program.h"

namespace corvane::ntp {
namespace {

using testing::ReplaceAll;

// The next file of each case is made from one stored text, and the whole answer is compared, so
// the wording of a refusal is fixed here as well as the choice.
TEST(NTPReloadBlocker, TakesSourcesAndSeparateSubnetsOnly) {
  // The stored text lacks its final newline. Without the one added here, an appended "allow" would
  // run into the last line instead of standing as a directive of its own.
  const std::string text = testing::ReadTestdata(NTP_TESTDATA, "upstreams.conf") + "\n";
  const struct {
    const char* name;
    std::string next;
    std::string want;  // empty: the reload takes it
  } cases[] = {
      {"a server added", text + "server 192.0.2.124 iburst\n", ""},
      {"a pool gone, another server's options",
       ReplaceAll(ReplaceAll(text, "pool EU.Pool.example.org iburst\n", ""),
                  "server 192.0.2.123 iburst", "server 192.0.2.123 iburst prefer"),
       ""},
      {"a separate subnet allowed, another no longer",
       ReplaceAll(text, "allow 10.2.0.0/16", "allow 10.3.0.0/16"), ""},
      {"the sources in another order",
       ReplaceAll(text, "server 2001:db8::123 iburst\n", "") + "server 2001:db8::123 iburst\n", ""},
      {"a subnet inside an allowed one", text + "allow 10.1.2.0/24\n", "its access rules overlap"},
      {"an allow line for everyone", text + "allow\n", "an allow line names no single subnet"},
      {"another step threshold", ReplaceAll(text, "makestep 1.0 3", "makestep 0.1 3"),
       "its reload does not take a change of \"makestep\""},
      {"the fixed lines in another order", ReplaceAll(text, "rtcsync\n", "") + "rtcsync\n",
       "its reload does not take a change of \"local\""},
  };
  // In the last case local moves up to where rtcsync stood. ReloadBlocker names the next file's
  // line at the first difference, so the message says local, not the line that was moved.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReloadBlocker(text, c.next), c.want);
  }
}

}  // namespace
}  // namespace corvane::ntp
