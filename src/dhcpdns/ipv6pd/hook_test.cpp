// The hook script run directly by /bin/sh with dhcpcd's event variables, and the status
// file read back and written as JSON.
#include "dhcpdns/ipv6pd/hook.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "host/executil/process_runner.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace corvane::ipv6pd {
namespace {

namespace fs = std::filesystem;

using corvane::testing::ReadAll;

// The script in a directory of its own, handing over to a recording stand-in of the
// host's hook runner.
struct Hook {
  // The first runner path is never created, so each run also has the script pass over a runner
  // that is not there. The second runner appends the reason and its arguments to a file, one line
  // for each call.
  Hook() {
    std::ofstream(runner) << "#!/bin/sh\necho \"$reason $*\" >> " << tmp.File("handed-over")
                          << "\n";
    // The temporary stream above is closed at the end of its statement, so the runner is complete
    // here. Without the execute bit the script's -x test would skip it.
    fs::permissions(runner, fs::perms::owner_all);
    std::ofstream(script) << HookScript(status, {tmp.File("missing-runner"), runner});
  }

  // Runs the script as dhcpcd would, with only `env` in its environment.
  void Run(const std::vector<std::string>& env) const {
    // -i empties the environment, so variables of the test process cannot pass for event data;
    // PATH must then be given for sed, tr, date and mv. env reads assignments up to the first word
    // without '=', hence the order of the arguments.
    std::vector<std::string> args = {"-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), {"/bin/sh", script, "wan0"});
    executil::ProcessRunner process_runner;
    auto ran = process_runner.Run(
        base::Context::Background(),
        executil::Command{.name = "env", .args = args, .timeout = std::chrono::seconds(10)});
    // A fatal assertion here leaves Run only; the test that called it goes on.
    ASSERT_TRUE(ran) << ran.error().Text();
  }

  [[nodiscard]] std::vector<std::string> Lines() const {
    const std::string text = ReadAll(status);
    std::vector<std::string> lines;
    // Each line is copied because `text` ends with this call. The break after the last line gives
    // one more, empty element, so seven lines count as eight.
    for (std::string_view line : base::Split(text, '\n')) lines.emplace_back(line);
    return lines;
  }

  // Declared first because members are initialised in order and the three paths below call
  // tmp.File.
  testing::TempDir tmp;
  std::string script = tmp.File("hook.sh");
  std::string runner = tmp.File("dhcpcd-run-hooks");
  std::string status = tmp.File("status.env");
};

// The script meets the prefix variables in the order of `env`, which the test does not rely on.
std::vector<std::string> Sorted(std::vector<std::string> values) {
  std::ranges::sort(values);
  return values;
}

// Three events run in a row against one status file, so the later ones depend on what the earlier
// ones left there.
TEST(HookScript, RecordsEventsKeepsPreviousValuesAndHandsOver) {
  Hook hook;
  // The /48 in the bare variable must lose to the numbered prefixes. Of those, the name pattern
  // also matches the _length, _pltime and _vltime variables, which must not appear as prefixes;
  // the length comes back only as the part after '/'.
  hook.Run({"reason=BOUND6", "interface=wan0", "new_delegated_dhcp6_prefix=2001:db8:ff::/48",
            "new_dhcp6_ia_pd1_prefix1=2001:db8:1::", "new_dhcp6_ia_pd1_prefix1_length=56",
            "new_dhcp6_ia_pd1_prefix1_pltime=3600", "new_dhcp6_ia_pd1_prefix1_vltime=7200",
            "new_dhcp6_ia_pd1_prefix2=2001:db8:2::", "new_dhcp6_ia_pd1_prefix2_length=60",
            "new_dhcp6_name_servers=2001:db8::53 2001:db8::54",
            "new_dhcp6_domain_search=lab.test"});
  std::vector<std::string> lines = hook.Lines();
  ASSERT_EQ(lines.size(), 8U) << ReadAll(hook.status);  // seven lines and the final break
  const std::vector<std::string> keys = {
      "UPDATED_AT",  "REASON",        "INTERFACE", "DELEGATED_PREFIXES", "OLD_DELEGATED_PREFIXES",
      "DNS_SERVERS", "SEARCH_DOMAINS"};
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE(lines[i].starts_with(keys[i] + "="));
  struct stat st {};
  ASSERT_EQ(::stat(hook.status.c_str(), &st), 0);
  // The mode comes from the script's umask; nothing in the script calls chmod.
  EXPECT_EQ(st.st_mode & 0777U, 0600U);

  HookStatus first = ReadHookStatus(hook.status);
  EXPECT_TRUE(first.present);
  EXPECT_EQ(first.message, "");
  ASSERT_TRUE(first.updated_at.has_value());
  EXPECT_EQ(first.updated_at->OffsetSeconds(), 0);
  EXPECT_EQ(first.reason, "BOUND6");
  EXPECT_EQ(first.interface, "wan0");
  EXPECT_EQ(Sorted(first.delegated_prefixes),
            (std::vector<std::string>{"2001:db8:1::/56", "2001:db8:2::/60"}));
  EXPECT_EQ(first.dns_servers, (std::vector<std::string>{"2001:db8::53", "2001:db8::54"}));
  EXPECT_EQ(first.search_domains, (std::vector<std::string>{"lab.test"}));
  EXPECT_EQ(ReadAll(hook.tmp.File("handed-over")), "BOUND6 wan0\n");

  // An expiry carries no prefixes: the last ones stay, the old ones are the event's.
  hook.Run({"reason=EXPIRE6", "interface=wan0", "old_delegated_dhcp6_prefix=2001:db8:1::/56"});
  HookStatus second = ReadHookStatus(hook.status);
  EXPECT_EQ(second.reason, "EXPIRE6");
  // No sorting is needed here: the kept value is copied from the file as text, so its order stays
  // as it was.
  EXPECT_EQ(second.delegated_prefixes, first.delegated_prefixes);
  EXPECT_EQ(second.old_delegated_prefixes, (std::vector<std::string>{"2001:db8:1::/56"}));
  EXPECT_EQ(second.dns_servers, first.dns_servers);
  EXPECT_EQ(second.search_domains, first.search_domains);
  EXPECT_EQ(ReadAll(hook.tmp.File("handed-over")), "BOUND6 wan0\nEXPIRE6 wan0\n");

  // Only the bare prefix variable: taken as it is.
  hook.Run({"reason=REBIND6", "new_delegated_dhcp6_prefix=2001:db8:3::/56"});
  EXPECT_EQ(ReadHookStatus(hook.status).delegated_prefixes,
            (std::vector<std::string>{"2001:db8:3::/56"}));
}

TEST(HookScript, KeepsEveryValueOnOneLine) {
  Hook hook;
  hook.Run({"reason=BOUND6\nREASON=forged", "interface=wan0",
            "new_dhcp6_domain_search=lab.test\nDNS_SERVERS=192.0.2.66\r\nSEARCH_DOMAINS=evil"});
  std::vector<std::string> lines = hook.Lines();
  ASSERT_EQ(lines.size(), 8U) << ReadAll(hook.status);
  std::map<std::string, std::string> values = ParseHookStatus(ReadAll(hook.status));
  EXPECT_EQ(values.size(), 7U);
  EXPECT_EQ(values["REASON"], "BOUND6 REASON=forged");
  // Nothing came in the proper variable and there is no earlier file to take a value from, so this
  // one is empty.
  EXPECT_EQ(values["DNS_SERVERS"], "");
  // The carriage return and the line feed each become one space, hence the two spaces before
  // SEARCH_DOMAINS.
  EXPECT_EQ(values["SEARCH_DOMAINS"], "lab.test DNS_SERVERS=192.0.2.66  SEARCH_DOMAINS=evil");
}

TEST(HookScript, ExitsCleanlyWithoutAHostRunner) {
  testing::TempDir tmp;
  const std::string script = tmp.File("hook.sh");
  std::ofstream(script) << HookScript(tmp.File("status.env"), {tmp.File("none")});
  executil::ProcessRunner runner;
  auto ran = runner.Run(
      base::Context::Background(),
      executil::Command{.name = "env",
                        .args = {"-i", "PATH=/usr/bin:/bin", "reason=PREINIT", "/bin/sh", script},
                        .timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(ran) << ran.error().Text();
  // The status file is written before the runners are tried, so it exists even though none was
  // found.
  EXPECT_TRUE(fs::exists(tmp.File("status.env")));
}

TEST(HookStatus, ReadsTheStatusFile) {
  testing::TempDir tmp;
  const std::string path = tmp.File("status.env");
  // In `json` an '@' stands for the path of the status file, which differs from run to run.
  const struct {
    const char* name;
    const char* text;  // nullptr: no file; "<dir>": a directory
    const char* json;
  } cases[] = {
      {"not reported yet", nullptr,
       R"({"present":false,"path":"@","message":"DHCPv6-PD status hook has not reported yet"})"},
      {"unreadable", "<dir>",
       R"({"present":false,"path":"@","message":"read DHCPv6-PD status hook: read @: Is a directory"})"},
      {"whole report",
       "UPDATED_AT=2026-12-16T10:00:00.5+01:00\r\nREASON=BOUND6\n\n junk line\n"
       "INTERFACE = wan0 \nDELEGATED_PREFIXES=2001:db8:1::/56  2001:db8:2::/60\n"
       "DNS_SERVERS=2001:db8::1\nDNS_SERVERS=2001:db8::53\nSEARCH_DOMAINS=a.test b.test\n"
       "OLD_DELEGATED_PREFIXES=\n",
       R"({"present":true,"path":"@","updated_at":"2026-12-16T10:00:00.5+01:00","reason":"BOUND6",)"
       R"("interface":"wan0","delegated_prefixes":["2001:db8:1::/56","2001:db8:2::/60"],)"
       R"("dns_servers":["2001:db8::53"],"search_domains":["a.test","b.test"]})"},
      {"unparsable time stamp, empty prefix list",
       "UPDATED_AT=Wed Dec 16 10:00:00 UTC 2026\nREASON=EXPIRE6\nDELEGATED_PREFIXES=\n",
       R"({"present":true,"path":"@","reason":"EXPIRE6","message":"status hook timestamp is not RFC3339"})"},
  };
  // The third case mixes a CRLF line, an empty line, a line without '=', blanks around a key and
  // its value, and a repeated DNS_SERVERS, of which the last counts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a file or a directory at this path.
    fs::remove_all(path);
    if (c.text != nullptr && std::string_view(c.text) == "<dir>") {
      fs::create_directory(path);
    } else if (c.text != nullptr) {
      std::ofstream(path) << c.text;
    }
    std::string want = c.json;
    // The search restarts from the front after each replacement, so it ends only if the path
    // itself holds no '@'.
    for (size_t at = want.find('@'); at != std::string::npos; at = want.find('@')) {
      want.replace(at, 1, path);
    }
    HookStatus status = ReadHookStatus(path);
    EXPECT_EQ(status.path, path);
    EXPECT_EQ(HookStatusJSON(status), want);
  }
}

TEST(HookStatus, RuntimeStatusJSONLeavesEmptyFieldsOut) {
  RuntimeStatus status{.process = {.message = "managed DHCPv6-PD pid file is missing or invalid"},
                       .hook = {.path = "/run/s.env"}};
  EXPECT_EQ(RuntimeStatusJSON(status),
            R"({"process":{"running":false,"managed":false,"message":"managed DHCPv6-PD pid )"
            R"(file is missing or invalid"},"hook":{"present":false,"path":"/run/s.env"}})");
  EXPECT_EQ(ProcessStatusJSON({.pid = 7, .running = true, .managed = true, .message = ""}),
            R"({"pid":7,"running":true,"managed":true})");
}

}  // namespace
}  // namespace corvane::ipv6pd
