/*
 * Pins the start-up checks by comparing refusal messages word for word, which also fixes the order
 * in which rules are tried. Address, recovery and pairing rules run on plain values, while the
 * credential rules use real files with chosen modes in a temporary directory. The last test feeds
 * a fake environment into flag declaration and looks at the resulting defaults and usage text. The
 * tests share no state, so each can run alone.
 */
#include "cmd/corvane/checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cmd/corvane/options.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

// Maps success to an empty string, so one comparison covers both accepted and refused input.
std::string ErrorOf(const base::Status& s) { return s ? "" : s.error().Text(); }

TEST(StartupChecks, ListenAddresses) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  // Near misses matter here: upper-case LOCALHOST, an empty host and a loopback address without a
  // port must all be refused.
  const Case loopback[] = {
      {"127.0.0.1:8088", true},       {"[::1]:9000", true}, {"localhost:9000", true},
      {"LOCALHOST:9000", false},      {":8088", false},     {"0.0.0.0:8088", false},
      {"[::ffff:127.0.0.2]:1", true}, {"router:1", false},  {"127.0.0.1", false}};
  for (const Case& c : loopback) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(IsLoopbackListenAddress(c.addr), c.loopback);
  }
  struct Gateway {
    const char* https;
    const char* redirect;
    const char* want;
  };
  // An empty `want` means the pair is accepted. Most refusals leave the redirect empty, so the
  // message can come from the HTTPS address alone.
  const Gateway gateway[] = {
      {"", "", ""},
      {"", "192.168.50.1:80", "-management-http-redirect-listen requires -management-https-listen"},
      {"0.0.0.0:443", "", "management HTTPS listen must not bind an unspecified address"},
      {":443", "", "management HTTPS listen must bind an explicit host, not all interfaces"},
      {"192.168.50.1:0", "",
       R"(management HTTPS listen port "0" is outside the valid TCP port range)"},
      {"192.168.50.1:65536", "",
       R"(management HTTPS listen port "65536" is outside the valid TCP port range)"},
      {"192.168.50.1:https", "", R"(management HTTPS listen port "https" is invalid)"},
      {"192.168.50.1", "", "management HTTPS listen must be host:port: missing port in address"},
      {"gw.lan:443", "", ""},
      {"192.168.50.2:443", "192.168.50.1:80",
       R"(management HTTP redirect host "192.168.50.1" must match HTTPS host "192.168.50.2")"},
      {"gw.lan:443", "GW.LAN:80", ""},
  };
  for (const Gateway& c : gateway) {
    // Puts both addresses into the failure output, since the rows share a single expectation line.
    SCOPED_TRACE(std::string(c.https) + " " + c.redirect);
    EXPECT_EQ(ErrorOf(ValidateNativeManagementGatewayConfig(c.https, c.redirect)), c.want);
  }
}

TEST(StartupChecks, RecoveryModeCombinations) {
  // Starts with each conflicting flag on, then clears the one just reported in each following
  // call, so the sequence proves the order of the rules as well as their texts.
  EXPECT_EQ(ErrorOf(ValidateRecoveryModeConfig(true, true, true, true, "127.0.0.1:1")),
            "-recovery-mode requires local-only management; remove -allow-remote-api");
  EXPECT_EQ(ErrorOf(ValidateRecoveryModeConfig(true, false, true, true, "127.0.0.1:1")),
            "-recovery-mode cannot be combined with -network-apply");
  EXPECT_EQ(ErrorOf(ValidateRecoveryModeConfig(true, false, false, true, "127.0.0.1:1")),
            "-recovery-mode cannot be combined with -host-terminal");
  EXPECT_EQ(ErrorOf(ValidateRecoveryModeConfig(true, false, false, false, "10.0.0.1:1")),
            "-recovery-mode requires a loopback -listen address");
  // The same conflicts and a non-loopback address pass once recovery mode is off.
  EXPECT_EQ(ErrorOf(ValidateRecoveryModeConfig(false, true, true, true, "10.0.0.1:1")), "");
}

TEST(StartupChecks, PasswordFiles) {
  testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir.File(name);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode is set. The explicit chmod makes the mode independent of the umask.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  };
  // These two files sit on either side of the limit: 4096 bytes is accepted, 4097 is not.
  const std::string exact = write("exact", std::string(4096, 'p'), 0600);
  const std::string over = write("over", std::string(4097, 'p'), 0600);
  const std::string endings = write("endings", "pass word \r\n\r\n", 0600);
  // Its content is the word searched for in the error texts below, and its mode is what gets it
  // refused.
  const std::string open = write("open", "secret", 0644);
  const std::string empty = write("empty", "\n", 0600);
  // The target is itself an acceptable password file, so a refusal can only be due to the link.
  std::filesystem::create_symlink(exact, dir.File("link"));

  // value_or turns an unexpected refusal into a failed comparison instead of access to a missing
  // value.
  EXPECT_EQ(ResolveHTTPAuthPassword("", exact).value_or("x"), std::string(4096, 'p'));
  // Line endings go, but the space before them is part of the password and stays.
  EXPECT_EQ(ResolveHTTPAuthPassword("", endings).value_or("x"), "pass word ");
  EXPECT_EQ(ResolveHTTPAuthPassword(" pw ", "").value_or("x"), " pw ");
  struct Case {
    std::string password;
    std::string file;
    std::string want;
  };
  // Every row must be refused. The row with both a password and a file uses a file that is valid
  // by itself, so the conflict is the sole cause.
  const Case cases[] = {
      {"", over, "auth password file exceeds 4096 bytes"},
      {"", open,
       "auth password file \"" + open + "\" must be private; mode 644 grants group/other access"},
      {"", dir.File("link"),
       "auth password file \"" + dir.File("link") + "\" must not be a symlink"},
      {"", dir.path(), "auth password file \"" + dir.path() + "\" is a directory"},
      {"", "/dev/null", "auth password file \"/dev/null\" is not a regular file"},
      {"", empty, "auth password file is empty"},
      {"pw", exact, "set either -auth-password or -auth-password-file, not both"},
      {"", dir.File("missing"),
       "inspect auth password file: lstat " + dir.File("missing") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = ResolveHTTPAuthPassword(c.password, c.file);
    // Has to stop the test here, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    // A refusal may name the path and mode but must not quote the file's content.
    EXPECT_EQ(got.error().Text().find("secret"), std::string::npos);
  }
  EXPECT_EQ(ErrorOf(ValidateTLSCredentialFiles(open, exact)), "");  // a certificate may be public
  // Swaps the two files of the previous check: mode 0644 was fine for the certificate but is
  // refused for the key.
  EXPECT_EQ(
      ErrorOf(ValidateTLSCredentialFiles(exact, open)),
      "TLS private key file \"" + open + "\" must be private; mode 644 grants group/other access");
  EXPECT_EQ(ErrorOf(ValidateTLSCredentialFiles(exact, "")),
            "tls-cert and tls-key must be set together");
}

TEST(StartupChecks, AuthPairingApplyAndTerminal) {
  const std::string creds =
      "-allow-remote-api requires -auth-user and -auth-password/-auth-password-file or "
      "VANTEL_ROUTER_AUTH_USER/VANTEL_ROUTER_AUTH_PASSWORD/VANTEL_ROUTER_AUTH_PASSWORD_FILE";
  const std::string tls =
      "-allow-remote-api requires -tls-cert and -tls-key or "
      "VANTEL_ROUTER_TLS_CERT/VANTEL_ROUTER_TLS_KEY";
  // Complete credentials get past the first remote rule, so the missing TLS pair is what gets
  // reported; the next call reverses the situation.
  EXPECT_EQ(ValidateHTTPAuthConfig(true, "u", "p", "", "").error().Text(), tls);
  EXPECT_EQ(ValidateHTTPAuthConfig(true, "", "", "c", "k").error().Text(), creds);
  EXPECT_EQ(ValidateHTTPAuthConfig(false, "u", "", "", "").error().Text(),
            "auth-user and auth-password/auth-password-file must be set together");
  // A key path of one space is trimmed to nothing and counts as absent, leaving the certificate
  // unpaired.
  EXPECT_EQ(ValidateHTTPAuthConfig(false, "", "", "c", " ").error().Text(),
            "tls-cert and tls-key must be set together");
  // The surrounding spaces are removed from the user but kept in the password, where they are
  // significant.
  auto ok = ValidateHTTPAuthConfig(false, "  admin ", " p ", "", "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->user, "admin");
  EXPECT_EQ(ok->password, " p ");

  EXPECT_EQ(ErrorOf(ValidateNetworkApplyRuntime("linux", 1000)), "-network-apply must run as root");
  // Uid 0 rules out the root requirement, leaving the platform as the reason.
  EXPECT_EQ(ErrorOf(ValidateNetworkApplyRuntime("darwin", 0)),
            "-network-apply is only supported on Linux, not darwin");
  EXPECT_EQ(ErrorOf(ValidateNetworkApplyRuntime("linux", 0)), "");

  using std::chrono::minutes;
  EXPECT_EQ(ResolveHostTerminalPolicy(" , ,", 4, minutes(1), minutes(1)).error().Text(),
            "host terminal allowed cwd list must not be empty");
  // This refusal and the next originate in NormalizePolicy and must come through with their text
  // unchanged.
  EXPECT_EQ(ResolveHostTerminalPolicy("tmp", 4, minutes(1), minutes(1)).error().Text(),
            "terminal allowed cwd \"tmp\" must be an absolute path");
  EXPECT_EQ(ResolveHostTerminalPolicy("/", -1, minutes(1), minutes(1)).error().Text(),
            "terminal max running sessions must be zero or greater");
  // Zero limits are accepted rather than refused, and a zero session count comes back as 4. The
  // directories also come back changed: "/tmp/" loses its trailing slash and "/" moves to the
  // front.
  auto policy = ResolveHostTerminalPolicy("/tmp/, /", 0, minutes(0), minutes(0));
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->max_running_sessions, 4);
  EXPECT_EQ(policy->allowed_cwds, (std::vector<std::string>{"/", "/tmp"}));
}

TEST(StartupOptions, EnvironmentDefaults) {
  // The listen entry is set but blank, which is a different case from a variable that is absent
  // from the map.
  std::map<std::string, std::string> env = {{"VANTEL_ROUTER_LISTEN", "   "},
                                            {"VANTEL_ROUTER_DATA", " /var/lib/r.db "},
                                            {"VANTEL_ROUTER_AUTH_USER", " admin "},
                                            {"VANTEL_ROUTER_MANAGEMENT_TLS_HOSTS", " a, b "}};
  // Captures the map by reference, so `env` has to outlive each lookup. Absent names give nullopt,
  // while blank values are returned as they are.
  Getenv getenv = [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  Options o;
  flags::FlagSet set("corvane");
  // No command line is parsed afterwards: declaring the flags already writes the defaults into
  // `o`.
  DeclareFlags(set, o, getenv);
  // A blank variable falls back to the built-in address instead of clearing it.
  EXPECT_EQ(o.listen, "127.0.0.1:8088");
  EXPECT_EQ(o.data, "/var/lib/r.db");
  // Unlike the data path, the user name keeps its spaces at this stage; ValidateHTTPAuthConfig
  // trims it later.
  EXPECT_EQ(o.auth_user, " admin ");
  EXPECT_EQ(o.management_tls_hosts, " a, b ");
  EXPECT_EQ(o.management_tls_state, "/var/lib/vantel-router/management-tls");
  EXPECT_EQ(o.host_terminal_allowed_cwd, "/");
  EXPECT_EQ(o.host_terminal_max_sessions, 4);
  // The host list is stored raw as well, and its entries are trimmed when SplitCSV takes it apart.
  EXPECT_EQ(SplitCSV(o.management_tls_hosts), (std::vector<std::string>{"a", "b"}));
  const std::string usage = set.Usage();
  // Usage lists -listen ahead of -data, so the output is not in alphabetical order.
  EXPECT_LT(usage.find("  -listen string"), usage.find("  -data string"));
  // The default shown is the trimmed value from the environment, so the help text reflects the
  // current settings.
  EXPECT_NE(usage.find("(default \"/var/lib/r.db\")"), std::string::npos);
}

}  // namespace
}  // namespace corvane::corvane
