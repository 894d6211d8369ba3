// The manager with the real unbound in the router lab: the resolver on 127.0.0.1:5335 of
// the router namespace, forwarding in plain mode to the lab's DNS server on the WAN side.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/config.h"
#include "dhcpdns/unbound/manager.h"
#include "dhcpdns/unbound/render.h"
#include "host/executil/process_runner.h"
#include "host/supervise/files.h"
#include "testing/host_program.h"
#include "testing/lab_logged.h"
#include "testing/netns_lab.h"
#include "testing/recording_log.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace corvane::unbound {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::ReplaceAll;

// Plain forwarding to the WAN DNS server; DNS64 is what turns the resolver on.
constexpr std::string_view kConfig = R"({
  "version": "router-config/v0.1",
  "networks": [
    {"id": "wan", "interface": {"name": "wan0", "role": "wan", "mode": "static", "address": "192.0.2.1/24"}},
    {"id": "lan", "interface": {"name": "lan0", "role": "lan", "mode": "static", "address": "10.77.0.1/24"},
     "cidr": "10.77.0.0/24"}
  ],
  "dns": {"upstream_servers": ["192.0.2.2"], "privacy": {"provider": "custom", "transport": "plain"}},
  "nat": {"nat64": {"enabled": true, "dns64": true}}
})";

// The manager's files: the run directory in the lab's, the configuration, the trust anchor,
// its seed and the CA bundle in a directory that unbound's own user may search, as it reads
// them (the file again at a reload) after dropping root.
struct Files {
  Files() {
    ::chmod(shared.path().c_str(), 0755);
    fs::create_directory(shared.File("seed"));
    fs::copy_file(kTrustAnchorSeed, shared.File("seed/root.key"));
    fs::copy_file(kTLSCertBundle, shared.File("ca.pem"));
  }
  [[nodiscard]] ManagerSettings Settings(const std::string& run_dir) const {
    return ManagerSettings{.run_dir = run_dir,
                           .config_path = shared.File("conf/vantel-unbound.conf"),
                           .pid_path = run_dir + "/vantel-unbound.pid",
                           .trust_anchor = shared.File("state/root.key"),
                           .trust_anchor_seed = shared.File("seed/root.key"),
                           .tls_cert_bundles = {shared.File("ca.pem")},
                           .command_timeout = std::chrono::seconds(3),
                           .stop_timeout = std::chrono::seconds(3),
                           .poll_interval = milliseconds(20)};
  }
  testing::TempDir shared;
};

// The rendered text on the test's paths, with a CA bundle that is missing (so the manager
// picks the test's) and the test zone exempt from validation, which cannot reach the root,
// and from unbound's built-in answer for "test." (no such domain).
std::string LabText(const std::string& rendered, const ManagerSettings& settings,
                    const std::string& extra) {
  std::string text = ReplaceAll(rendered, "/run/vantel-router/unbound", settings.run_dir);
  text = ReplaceAll(text, kConfigPath, settings.config_path);
  text = ReplaceAll(text, kTrustAnchor, settings.trust_anchor);
  text = ReplaceAll(text, kTLSCertBundle, settings.run_dir + "/missing-ca.pem");
  return ReplaceAll(
      text, "server:\n",
      "server:\n    domain-insecure: \"test\"\n    local-zone: \"test.\" nodefault\n" + extra);
}

// unbound-control on the active file, in the router namespace: its output.
std::string Control(const testing::RouterLab& lab, const ManagerSettings& settings,
                    const std::string& command) {
  auto out = lab.router().Run({"unbound-control", "-c", settings.config_path, command});
  return out ? out->output : "error: " + out.error().Text();
}

std::expected<std::string, base::Error> Dig(const testing::RouterLab& lab,
                                            const std::string& name) {
  auto out = lab.router().Run(
      {"dig", "@127.0.0.1", "-p", "5335", "+short", "+time=2", "+tries=3", name, "A"});
  if (!out) return std::unexpected(out.error());
  return out->output;
}

TEST(UnboundManagerLab, ResolvesThroughTheForwarderReplacesAndStops) {
  CORVANE_SKIP_WITHOUT_LAB();
  for (const char* program : {"unbound", "unbound-checkconf", "dig"}) {
    if (testing::FindHostProgram(program).empty())
      GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";
  }
  if (!fs::exists(kTrustAnchorSeed))
    GTEST_SKIP() << kTrustAnchorSeed << " is missing (scripts/install-deps installs dns-root-data)";
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::RouterLab& lab = **started;
  // An hour long, so that the cache holds it.
  ASSERT_TRUE(lab.StartWanDNSRecords(
      {{.name = "www.example.test", .address = "198.51.100.10", .ttl = 3600}}));

  Files files;
  const ManagerSettings settings = files.Settings(lab.dir() + "/run");
  auto config = config::DecodeStrict(kConfig);
  ASSERT_TRUE(config) << config.error().Text();
  auto rendered = Render(*config);
  ASSERT_TRUE(rendered) << rendered.error().Text();
  ASSERT_TRUE(rendered->enabled);

  testing::RecordingLog log(base::LogLevel::kInfo);
  const base::Logger& logger = log.logger();
  auto apply = [&](bool enabled, const std::string& text) {
    return testing::RunInRouterLogged(lab, log, [&](const base::Logger& apply_logger) {
      executil::ProcessRunner runner;
      supervise::HostProcessProbe probe(runner);
      Manager manager(settings, runner, probe, apply_logger);
      return manager.ApplyUnbound(base::Context::Background(), enabled, text);
    });
  };
  executil::ProcessRunner runner;
  supervise::HostProcessProbe probe(runner);
  Manager status(settings, runner, probe, logger);

  ASSERT_TRUE(apply(true, LabText(rendered->config, settings, "")));
  ProcessStatus first = status.ManagedProcessStatus();
  ASSERT_TRUE(first.running && first.managed) << first.message;
  lab.Own(first.pid);
  auto anchor = supervise::ReadRegularFile(settings.trust_anchor, "anchor");
  ASSERT_TRUE(anchor && anchor->exists);
  auto active = supervise::ReadRegularFile(settings.config_path, "config");
  ASSERT_TRUE(active && active->exists);
  EXPECT_NE(active->bytes.find("    tls-cert-bundle: \"" + files.shared.File("ca.pem") + "\"\n"),
            std::string::npos);

  auto www = Dig(lab, "www.example.test");
  ASSERT_TRUE(www) << www.error().Text();
  EXPECT_EQ(*www, "198.51.100.10\n");

  // The same text again (its CA bundle line rewritten as before) leaves the resolver, and
  // its cache, running.
  ASSERT_TRUE(apply(true, LabText(rendered->config, settings, "")));
  EXPECT_EQ(status.ManagedProcessStatus(), first);

  // A second upstream goes in place: the same process, its cache kept, the upstreams its
  // control socket lists.
  const std::string two =
      ReplaceAll(LabText(rendered->config, settings, ""), "    forward-addr: 192.0.2.2\n",
                 "    forward-addr: 192.0.2.2\n    forward-addr: 192.0.2.3\n");
  ASSERT_TRUE(apply(true, two));
  EXPECT_EQ(status.ManagedProcessStatus(), first);
  EXPECT_FALSE(log.Matching("msg=\"managed daemon reloaded in place\" program=unbound").empty())
      << ::testing::PrintToString(log.Lines());
  const std::string forwards = Control(lab, settings, "list_forwards");
  EXPECT_TRUE(forwards == ". IN forward 192.0.2.2 192.0.2.3\n" ||
              forwards == ". IN forward 192.0.2.3 192.0.2.2\n")
      << forwards;
  EXPECT_NE(Control(lab, settings, "dump_cache").find("www.example.test."), std::string::npos)
      << "the cache is gone";

  // A trust anchor that unbound's own user may not read, unused while the validator is
  // off (a restart, as any new anchor is); then the validator on, which the reload takes
  // but unbound refuses: it ends in its reload, its start on the new file fails too, and the
  // previous file and a resolver on it are back, the error saying so.
  const std::string private_anchor = files.shared.File("private-root.key");
  fs::copy_file(kTrustAnchorSeed, private_anchor);
  ::chmod(private_anchor.c_str(), 0600);
  const std::string unused = ReplaceAll(ReplaceAll(two, settings.trust_anchor, private_anchor),
                                        "\"dns64 validator iterator\"", "\"dns64 iterator\"");
  ASSERT_TRUE(apply(true, unused));
  const ProcessStatus before = status.ManagedProcessStatus();
  ASSERT_TRUE(before.managed) << before.message;
  lab.Own(before.pid);
  const std::string refused =
      ReplaceAll(unused, "\"dns64 iterator\"", "\"dns64 validator iterator\"");
  auto failed = apply(true, refused);
  ASSERT_FALSE(failed) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(failed.error().Text().starts_with(
      base::Sprintf("reload managed unbound: unbound pid %d ended in its reload: ", before.pid)))
      << failed.error().Text();
  EXPECT_TRUE(failed.error().Text().ends_with("; previous unbound state restored"))
      << failed.error().Text();
  auto restored = supervise::ReadRegularFile(settings.config_path, "config");
  ASSERT_TRUE(restored && restored->exists);
  EXPECT_NE(restored->bytes.find("    module-config: \"dns64 iterator\"\n"), std::string::npos);
  ProcessStatus back = status.ManagedProcessStatus();
  ASSERT_TRUE(back.managed) << back.message;
  lab.Own(back.pid);
  // Through either upstream, the second of which does not answer.
  www = Dig(lab, "www.example.test");
  ASSERT_TRUE(www) << www.error().Text();
  EXPECT_TRUE(www->ends_with("198.51.100.10\n")) << *www;

  // A change its reload does not take (local data) replaces the process and is in force.
  ASSERT_TRUE(apply(true, LabText(rendered->config, settings,
                                  "    local-data: \"printer.lab.test. A 10.77.0.6\"\n")));
  ProcessStatus second = status.ManagedProcessStatus();
  ASSERT_TRUE(second.managed) << second.message;
  lab.Own(second.pid);
  EXPECT_NE(second.pid, back.pid);
  EXPECT_FALSE(testing::ProcessRunning(back.pid));
  auto printer = Dig(lab, "printer.lab.test");
  ASSERT_TRUE(printer) << printer.error().Text();
  EXPECT_EQ(*printer, "10.77.0.6\n");

  // Disabled: the resolver stops and its file goes; the trust anchor stays.
  ASSERT_TRUE(apply(false, ""));
  EXPECT_FALSE(testing::ProcessRunning(second.pid));
  EXPECT_FALSE(fs::exists(settings.config_path));
  EXPECT_TRUE(fs::exists(settings.trust_anchor));
  EXPECT_EQ(status.ManagedProcessStatus().message, supervise::kPIDFileMissing);
}

}  // namespace
}  // namespace corvane::unbound
