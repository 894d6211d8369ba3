// The NetworkManager scripts of the takeover run for real by sh, against a stand-in nmcli
// that records its arguments, in a private mount namespace whose /etc is a test directory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/executil/process_runner.h"
#include "network/linuxcmd/network_manager.h"
#include "router/setup/steps.h"
#include "testing/netns_lab.h"
#include "testing/path_scripts.h"
#include "testing/temp_dir.h"

namespace corvane::setup {
namespace {

// Names no interface may have, so that any splicing into the script text would show.
const std::string kWAN = "w $(touch MARK)'\"`x`";
const std::string kLAN = "l;touch MARK2 \"";

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// nmcli: every call is logged as one line of bracketed arguments. Listings come from
// $FAKE_NM_PROFILES; "connection show <name>" finds only $FAKE_NM_EXISTING; a modify or add
// is refused when $FAKE_NM_REFUSE is set.
constexpr std::string_view kFakeNmcli =
    R"(for a in "$@"; do printf '[%s]' "$a"; done >>"$FAKE_NM_LOG"
echo >>"$FAKE_NM_LOG"
case "$1 $2 $3 $4 $5" in
  "-t -f NAME,DEVICE,TYPE connection show"*) cat "$FAKE_NM_PROFILES"; exit 0 ;;
esac
if [ "$1" = connection ] && [ "$2" = show ]; then
  [ "$3" = "${FAKE_NM_EXISTING:-}" ] && exit 0
  exit 10
fi
if [ "$1" = connection ] && { [ "$2" = modify ] || [ "$2" = add ]; } && [ -n "${FAKE_NM_REFUSE:-}" ]; then
  echo "Error: refused" >&2
  exit 1
fi
exit 0
)";

struct Rig {
  Rig() {
    scripts.Install("nmcli", std::string(kFakeNmcli));
    scripts.Install("ip", "{ printf '[ip]'; printf '[%s]' \"$@\"; echo; } >>\"$FAKE_NM_LOG\"\n");
    std::filesystem::create_directories(dir.File("etc"));
    ::setenv("FAKE_NM_LOG", dir.File("nmcli.log").c_str(), 1);
    ::setenv("FAKE_NM_PROFILES", dir.File("profiles").c_str(), 1);
    ::unsetenv("FAKE_NM_EXISTING");
    ::unsetenv("FAKE_NM_REFUSE");
  }
  ~Rig() {
    ::unsetenv("FAKE_NM_LOG");
    ::unsetenv("FAKE_NM_PROFILES");
    ::unsetenv("FAKE_NM_EXISTING");
    ::unsetenv("FAKE_NM_REFUSE");
  }
  void Profiles(const std::string& lines) const { std::ofstream(dir.File("profiles")) << lines; }

  // Runs `script` as `sh -c script name args...` inside the lab's router namespace with /etc
  // replaced; its error, if any. The working directory is the test directory, so a spliced
  // "touch MARK" would leave a file there.
  base::Status Run(testing::RouterLab& lab, std::string_view script, std::string_view name,
                   const std::vector<std::string>& args) const {
    auto ran = lab.RunInRouter(
        [&]() -> std::expected<std::string, base::Error> {
          if (::chdir(dir.path().c_str()) != 0) return std::unexpected(base::Error("chdir"));
          std::vector<std::string> argv{"-c", std::string(script), std::string(name)};
          argv.insert(argv.end(), args.begin(), args.end());
          executil::ProcessRunner runner;
          auto out = runner.Run(base::Context::Background(), {.name = "sh", .args = argv});
          if (!out) return std::unexpected(out.error());
          return std::string("ok");
        },
        {{"/etc", dir.File("etc")}});
    if (!ran) return std::unexpected(ran.error());
    return {};
  }

  testing::TempDir dir;
  testing::PathScripts scripts;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(NetworkManagerScripts, PassNamesOnlyAsArgumentsAndWriteTheirFiles) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = testing::RouterLab::Start({});
  ASSERT_TRUE(started) << started.error().Text();
  testing::RouterLab& lab = **started;
  const std::string conf = "etc/NetworkManager/conf.d/";

  {
    SCOPED_TRACE("auto defaults");
    Rig rig;
    rig.Profiles("Wired connection 1:eth7:802-3-ethernet\nWired connection 2:" + kWAN +
                 ":802-3-ethernet\nmine:eth8:802-3-ethernet\nWired connection 3::802-3-ethernet\n");
    ASSERT_TRUE(rig.Run(lab, kNetworkManagerAutoDefaultsScript, "vantel-router-nm-auto-defaults",
                        {kWAN, kLAN}));
    EXPECT_EQ(Slurp(rig.dir.File(conf + "90-vantel-router-no-auto-default.conf")),
              "[main]\nno-auto-default=*\n");
    EXPECT_EQ(ModeOf(rig.dir.File(conf + "90-vantel-router-no-auto-default.conf")), 0644u);
    const std::string log = Slurp(rig.dir.File("nmcli.log"));
    // Only the automatic profile of another wired port goes.
    EXPECT_NE(log.find("[connection][down][Wired connection 1]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[connection][delete][Wired connection 1]\n"), std::string::npos);
    EXPECT_EQ(log.find("Wired connection 2]"), std::string::npos);
    EXPECT_EQ(log.find("[mine]"), std::string::npos);
    EXPECT_EQ(log.find("Wired connection 3]"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(rig.dir.File("MARK")));
    EXPECT_FALSE(std::filesystem::exists(rig.dir.File("MARK2")));
  }
  {
    SCOPED_TRACE("wan hand-off, refused everywhere");
    Rig rig;
    rig.Profiles("Wired connection 1:" + kWAN + ":802-3-ethernet\n");
    ::setenv("FAKE_NM_REFUSE", "1", 1);
    // NetworkManager's refusals never fail the hand-off; only its files could.
    ASSERT_TRUE(rig.Run(lab, linuxcmd::kNetworkManagerWANScript,
                        linuxcmd::kNetworkManagerWANScriptName,
                        {kWAN, "vantel-router-wan-" + kWAN}));
    const std::string device_conf = conf + "99-vantel-router-wan-" + kWAN + ".conf";
    EXPECT_EQ(Slurp(rig.dir.File(device_conf)), "[device-vantel-router-wan-" + kWAN +
                                                    "]\nmatch-device=interface-name:" + kWAN +
                                                    "\nmanaged=false\n");
    EXPECT_EQ(ModeOf(rig.dir.File(device_conf)), 0644u);
    const std::string log = Slurp(rig.dir.File("nmcli.log"));
    EXPECT_NE(log.find("[connection][down][Wired connection 1]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[connection][add][type][ethernet][ifname][" + kWAN +
                       "][con-name][vantel-router-wan-" + kWAN + "]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[device][set][" + kWAN + "][managed][no]\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(rig.dir.File("MARK")));
  }
  {
    SCOPED_TRACE("lan profile");
    Rig rig;
    rig.Profiles("old:" + kLAN + ":802-3-ethernet\n");
    ASSERT_TRUE(rig.Run(lab, kNetworkManagerLANScript, "vantel-router-nm-lan",
                        {kLAN, "vantel-router-lan-" + kLAN, "192.168.1.1/24"}));
    const std::string log = Slurp(rig.dir.File("nmcli.log"));
    EXPECT_NE(log.find("[connection][down][old]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[connection][modify][old][connection.autoconnect][no]\n"),
              std::string::npos);
    EXPECT_NE(
        log.find(
            "[connection][add][type][ethernet][ifname][" + kLAN + "][con-name][vantel-router-lan-" +
            kLAN +
            "][connection.autoconnect][yes][ipv4.method][manual][ipv4.addresses][192.168.1.1/24]"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("[connection][up][vantel-router-lan-" + kLAN + "]\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(rig.dir.File("MARK2")));

    // A refused profile fails the LAN script.
    ::setenv("FAKE_NM_REFUSE", "1", 1);
    auto refused = rig.Run(lab, kNetworkManagerLANScript, "vantel-router-nm-lan",
                           {kLAN, "vantel-router-lan-" + kLAN, "192.168.1.1/24"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Text().find("Error: refused"), std::string::npos)
        << refused.error().Text();
  }
}

}  // namespace
}  // namespace corvane::setup
