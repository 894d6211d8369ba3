/*
 * Runs ValidateConfigText over one valid text and over altered copies of it. The accepting test
 * piles several harmless changes onto one copy, while each refusing case makes a single
 * replacement in a fresh copy and compares the whole error message, line number included. Those
 * numbers depend on the layout of the valid text, so a line added to or taken from it shifts the
 * expectations for the lines after it. Texts with nothing but blanks are checked apart, as they
 * are not made from the valid one.
 */
#include <gtest/gtest.h>

#include <string>

#include "dhcpdns/mdns/render.h"
#include "testing/host_program.h"

namespace corvane::mdns {
namespace {

using testing::ReplaceAll;

// A valid text; line numbers below count from its first line.
constexpr std::string_view kValid =
    "# Managed by Vantel router. Manual edits will be overwritten.\n"  // 1
    "[server]\n"                                                       // 2
    "use-ipv4=yes\n"                                                   // 3
    "use-ipv6=yes\n"                                                   // 4
    "allow-interfaces=br-lan,eth2\n"                                   // 5
    "check-response-ttl=yes\n"                                         // 6
    "use-iff-running=yes\n"                                            // 7
    "deny-interfaces=eth0\n"                                           // 8
    "\n"                                                               // 9
    "[wide-area]\n"                                                    // 10
    "enable-wide-area=no\n"                                            // 11
    "\n"                                                               // 12
    "[publish]\n"                                                      // 13
    "disable-publishing=yes\n"                                         // 14
    "disable-user-service-publishing=yes\n"                            // 15
    "\n"                                                               // 16
    "[reflector]\n"                                                    // 17
    "enable-reflector=yes\n"                                           // 18
    "reflect-ipv=no\n"                                                 // 19
    "\n"                                                               // 20
    "[rlimits]\n"                                                      // 21
    "rlimit-core=0\n"                                                  // 22
    "rlimit-data=4194304\n"                                            // 23
    "rlimit-fsize=0\n"                                                 // 24
    "rlimit-nofile=768\n"                                              // 25
    "rlimit-stack=4194304\n"                                           // 26
    "rlimit-nproc=3\n";                                                // 27

TEST(ValidateConfigText, AcceptsTheSchemaWithCommentsCaseAndSpacing) {
  std::string text(kValid);
  // Puts blanks both outside and inside the brackets, so the line must be trimmed before it is
  // taken for a header and the name once more after the brackets are cut off.
  text = ReplaceAll(text, "[server]", " [ SERVER ] ");
  // Also slips in two comment lines, one for each comment sign, the second one indented.
  text = ReplaceAll(text, "use-ipv4=yes", "USE-IPv4 = yes\n; a comment\n   # another");
  text = ReplaceAll(text, "deny-interfaces=eth0\n", "");  // optional
  // Has to be the last replacement: the one before it matches a plain "\n", and the lines inserted
  // above should get the carriage return too.
  text = ReplaceAll(text, "\n", "\r\n");
  auto ok = ValidateConfigText(text);
  EXPECT_TRUE(ok) << ok.error().Text();
}

TEST(ValidateConfigText, RefusesBrokenTexts) {
  struct Case {
    // Should occur just once in the valid text, since ReplaceAll changes every match.
    const char* from;  // replaced in the valid text
    // A std::string and not a pointer, because the overlong case builds its text at run time.
    std::string to;
    const char* want;
  };
  const Case cases[] = {
      {"use-ipv6=yes", "use-ipv6=Yes", "line 4: server.use-ipv6 must be yes or no"},
      {"use-ipv6=yes", "use-ipv6=", "line 4: server.use-ipv6 is required"},
      {"allow-interfaces=br-lan,eth2", "allow-interfaces=br-lan",
       "line 5: server.allow-interfaces requires at least 2 interface(s)"},
      {"allow-interfaces=br-lan,eth2", "allow-interfaces=br-lan,,eth2",
       "line 5: server.allow-interfaces must not contain empty interface names"},
      {"allow-interfaces=br-lan,eth2", "allow-interfaces=br-lan, br-lan",
       R"(line 5: server.allow-interfaces duplicates interface "br-lan")"},
      {"allow-interfaces=br-lan,eth2", "allow-interfaces=br-lan,lo",
       R"(line 5: server.allow-interfaces contains invalid interface "lo": must not be the loopback interface)"},
      {"deny-interfaces=eth0", "deny-interfaces=,",
       "line 8: server.deny-interfaces must not contain empty interface names"},
      {"rlimit-core=0", "rlimit-core=-1",
       "line 22: rlimits.rlimit-core must be a non-negative integer"},
      {"rlimit-core=0", "rlimit-core=lots",
       "line 22: rlimits.rlimit-core must be a non-negative integer"},
      {"[wide-area]", "[wan]", R"(line 10: unsupported Avahi section "wan")"},
      {"[publish]", "[Server]", R"(line 13: duplicate Avahi section "server")"},
      {"use-ipv4=yes", "use-ipv4=yes\nuse-ipv4=no",
       "line 4: duplicate Avahi setting server.use-ipv4"},
      {"use-ipv4=yes", "enable-dbus=no", "line 3: unsupported Avahi setting server.enable-dbus"},
      {"use-ipv4=yes", "=yes", "line 3: Avahi setting key is required"},
      {"use-ipv4=yes", "use-ipv4 yes", "line 3: Avahi setting must use key=value syntax"},
      {"[server]\n", "use-ipv4=yes\n[server]\n", "line 2: Avahi setting appears before a section"},
      {"[rlimits]\nrlimit-core=0\nrlimit-data=4194304\nrlimit-fsize=0\nrlimit-nofile=768\n"
       "rlimit-stack=4194304\nrlimit-nproc=3\n",
       "", R"(missing Avahi section "rlimits")"},
      {"reflect-ipv=no\n", "", "missing Avahi setting reflector.reflect-ipv"},
      {"# Managed by Vantel router", "# Managed by hand",
       "mDNS config is missing Vantel managed marker"},
      {"use-iff-running=yes", "use-iff-running=" + std::string(4100, 'y'),
       "read mDNS config: line 7 is longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string text(kValid);
    // Without this, a case whose pattern no longer occurs would test the unchanged valid text and
    // fail in a misleading way.
    ASSERT_NE(text.find(c.from), std::string::npos);
    text = ReplaceAll(text, c.from, c.to);
    auto ok = ValidateConfigText(text);
    // Fatal, because the next line reads the error, which a passing status does not have.
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Text(), c.want);
  }
  // Neither text has the marker, so this also pins the order of the checks: emptiness is reported
  // before the missing marker.
  for (const char* empty : {"", " \n\t\n"}) {
    auto ok = ValidateConfigText(empty);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Text(), "mDNS config is empty");
  }
}

}  // namespace
}  // namespace corvane::mdns
