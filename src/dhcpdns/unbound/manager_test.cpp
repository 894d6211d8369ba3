// What the unbound manager does before the temporary file: the trust anchor and the
// CA-bundle line. The check always fails here, so nothing is ever started; the text it
// was given is what would have become active.
#include "dhcpdns/unbound/manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "host/executil/command_error.h"
#include "testing/golden.h"
#include "testing/host_program.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::unbound {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  if (!fs::exists(fs::symlink_status(path))) return "<none>";
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat gives the mode of a link itself, not of its target. A path that cannot be looked at gives
// 0, which no expected mode equals.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777U : 0U;
}

// The exit status goes in twice, as text and as the error's code. Status 2 with "no network" gives
// the "failed: exit status 2: no network" that the anchor test expects.
base::Error Failed(const executil::Command& cmd, int status, std::string_view output) {
  return executil::CommandError(
      cmd.name, cmd.args, base::Error::WithCode(base::Sprintf("exit status %d", status), status),
      output);
}

// unbound-anchor does what the test says; unbound-checkconf keeps the text it was given
// and fails.
class CheckingRunner final : public executil::Runner {
 public:
  // While this is unset, unbound-anchor fails with status 1 like any other command.
  std::function<std::expected<executil::Output, base::Error>(const executil::Command&)> anchor;

  std::expected<executil::Output, base::Error> Run(const base::Context& /*ctx*/,
                                                   const executil::Command& cmd) override {
    // Recorded before the outcome is chosen, so failed commands count too and an empty list proves
    // that no command was tried.
    calls.push_back(executil::CommandLine(cmd.name, cmd.args));
    if (cmd.name == "unbound-anchor" && anchor) return anchor(cmd);
    // The text is read during the call, so the copy does not depend on the file outlasting the
    // failed check.
    if (cmd.name == "unbound-checkconf" && cmd.args.size() == 1)
      checked.push_back(Read(cmd.args[0]));
    // Failing here, the check included, is what keeps an apply from going on to start a process on
    // the test host.
    return std::unexpected(Failed(cmd, 1, "stop here"));
  }

  std::vector<std::string> calls;
  std::vector<std::string> checked;
};

// No pid counts as alive and no command line can be read, so a process of the test host cannot
// pass for the managed unbound.
class NothingRuns final : public supervise::ProcessProbe {
 public:
  bool Alive(int64_t /*pid*/) override { return false; }
  std::expected<std::string, base::Error> Cmdline(int64_t /*pid*/) override {
    return std::unexpected(base::Error("no such process"));
  }
};

// One case's world: the files, settings, fakes and log of a single apply. The paths lie below the
// temporary directory, and the empty bundle list replaces the host's default candidates, so a test
// names its own.
struct Rig {
  Rig()
      : settings{.run_dir = tmp.File("run"),
                 .config_path = tmp.File("run/vantel-unbound.conf"),
                 .pid_path = tmp.File("run/vantel-unbound.pid"),
                 .trust_anchor = tmp.File("state/root.key"),
                 .trust_anchor_seed = tmp.File("seed/root.key"),
                 .tls_cert_bundles = {}} {}

  // Applies `text` and expects it to end at the failing check, or earlier with an error.
  [[nodiscard]] base::Status Apply(const std::string& text) {
    // Built anew for each call, so changes that a test makes to the settings after the rig is
    // constructed still take effect.
    Manager manager(settings, runner, probe, log.logger());
    return manager.ApplyUnbound(base::Context::Background(), true, text);
  }
  void Put(const std::string& path, const std::string& bytes) const {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << bytes;
  }
  // Files only: the control socket's directory is made with the run directory.
  [[nodiscard]] size_t FilesInRunDir() const {
    // With the error code a run directory that was never made counts as 0 files; without it the
    // iterator would throw.
    std::error_code ec;
    return static_cast<size_t>(std::ranges::count_if(
        fs::directory_iterator(settings.run_dir, ec),
        [](const fs::directory_entry& entry) { return !entry.is_directory(); }));
  }

  // Must stay declared before the settings: members are initialised in this order, and the
  // settings' paths are made from it.
  testing::TempDir tmp;
  ManagerSettings settings;
  CheckingRunner runner;
  NothingRuns probe;
  testing::RecordingLog log;
};

// The golden DNS-over-TLS text with its paths in the test's directory.
std::string Text(const Rig& rig) {
  // Only the trust anchor's path is replaced below; the CA-bundle line keeps kTLSCertBundle, which
  // the CA-bundle test looks for to put its own line in.
  std::string text = testing::ReadTestdata(UNBOUND_TESTDATA, "dot_preset.conf") + "\n";
  return testing::ReplaceAll(text, kTrustAnchor, rig.settings.trust_anchor);
}

// The prefix shows that the apply got past the anchor and CA-bundle steps. A failed ASSERT here
// leaves only this helper, so the calling test goes on.
void ExpectStoppedAtTheCheck(const base::Status& applied) {
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().Text().starts_with("check unbound config: unbound-checkconf "))
      << applied.error().Text();
}

TEST(UnboundManager, MakesTheTrustAnchorOnlyWhenItIsMissing) {
  struct Case {
    const char* name;
    std::string anchor;  // content before the apply, "<none>" for none
    std::string seed;
    // unbound-anchor's run: the anchor it writes ("" none) and its exit status.
    std::string written;
    // Any status but 0 comes back as an error, after the anchor is written.
    int status = 0;
    std::string want_anchor;
    std::vector<std::string> want_anchor_calls;
    std::string want_error;  // empty: the apply goes on to the check; "{anchor}" the path
  };
  // Differs from "junk\n" and "builtin\n", so the anchor's final content tells which source it
  // came from.
  const std::string seed = ". IN DS 20326 8 2 E06D44B8\n";
  const Case cases[] = {
      {"an existing anchor of any content is kept", "junk\n", seed, "", 0, "junk\n", {}, ""},
      {"the seed is copied", "<none>", seed, "", 0, seed, {}, ""},
      // Exit status 1 is unbound-anchor's own "anchor written".
      {"unbound-anchor without a seed",
       "<none>",
       "<none>",
       "builtin\n",
       1,
       "builtin\n",
       {"unbound-anchor -a {anchor}"},
       ""},
      {"unbound-anchor writes nothing",
       "<none>",
       "<none>",
       "",
       0,
       "<none>",
       {"unbound-anchor -a {anchor}"},
       "initialize unbound root trust anchor: \"{anchor}\" was not created"},
      {"unbound-anchor fails",
       "<none>",
       "<none>",
       "",
       2,
       "<none>",
       {"unbound-anchor -a {anchor}"},
       "initialize unbound root trust anchor: unbound-anchor -a {anchor} failed: exit status 2: "
       "no network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const std::string& anchor = rig.settings.trust_anchor;
    // Each case has its own temporary directory, so the anchor's path can be filled in only once
    // the rig exists.
    auto fill = [&](std::string text) {
      return testing::ReplaceAll(std::move(text), "{anchor}", anchor);
    };
    if (c.anchor != "<none>") {
      rig.Put(anchor, c.anchor);
      // Looked at only when the anchor must be made.
      ::chmod(fs::path(anchor).parent_path().c_str(), 0775);
    }
    if (c.seed != "<none>") rig.Put(rig.settings.trust_anchor_seed, c.seed);
    rig.runner.anchor =
        [&](const executil::Command& cmd) -> std::expected<executil::Output, base::Error> {
      // Written before the status is returned: with status 1 the manager gets an error although
      // the anchor is there, and must still go on to the check. Put also makes the state directory
      // if it is missing.
      if (!c.written.empty()) rig.Put(anchor, c.written);
      if (c.status != 0) return std::unexpected(Failed(cmd, c.status, "no network"));
      return executil::Output{};
    };

    auto applied = rig.Apply(Text(rig));
    if (c.want_error.empty()) {
      ExpectStoppedAtTheCheck(applied);
      EXPECT_EQ(rig.runner.checked.size(), 1U);
    } else {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().Text(), fill(c.want_error));
      // Neither a check nor a file left in the run directory: the anchor's error came before the
      // temporary file.
      EXPECT_TRUE(rig.runner.checked.empty());
      EXPECT_EQ(rig.FilesInRunDir(), 0U);
    }
    EXPECT_EQ(Read(anchor), c.want_anchor);
    // Only the seed case gets here, where the manager itself made the file. An anchor from the
    // fake unbound-anchor has the mode that the test's own write gave it.
    if (c.anchor == "<none>" && c.want_anchor != "<none>" && c.written.empty()) {
      EXPECT_EQ(Mode(anchor), 0644U);
    }
    // The list also holds the unbound-checkconf call, so the anchor calls are picked out before
    // comparing. An anchor that exists or comes from the seed must leave none.
    std::vector<std::string> anchor_calls;
    for (const std::string& call : rig.runner.calls) {
      if (call.starts_with("unbound-anchor")) anchor_calls.push_back(call);
    }
    std::vector<std::string> want_calls;
    for (const std::string& call : c.want_anchor_calls) want_calls.push_back(fill(call));
    EXPECT_EQ(anchor_calls, want_calls);
    if (!want_calls.empty()) {
      EXPECT_FALSE(
          rig.log.Matching("msg=\"running unbound command\" command=unbound-anchor").empty());
    }
  }
}

TEST(UnboundManager, RefusesAnUnsafeStateDirectoryBeforeWriting) {
  struct Case {
    const char* name;
    std::function<void(const Rig&)> setup;
    std::string want;  // "{dir}" the state directory, "{anchor}" the anchor
  };
  const Case cases[] = {
      {"group-writable",
       [](const Rig& rig) {
         // The mode is set by chmod afterwards because the umask would cut the group's write bit
         // from a new directory.
         fs::create_directory(rig.tmp.File("state"));
         ::chmod(rig.tmp.File("state").c_str(), 0775);
       },
       "unbound state directory \"{dir}\" must not be group/other writable; mode 775 grants write "
       "access"},
      {"a link to a directory",
       [](const Rig& rig) {
         // A real directory behind the link, so that an anchor written through the link would show
         // up in it.
         fs::create_directory(rig.tmp.File("real"));
         fs::create_directory_symlink(rig.tmp.File("real"), rig.tmp.File("state"));
       },
       "unbound state directory \"{dir}\" must not be a symlink"},
      // The anchor cannot even be looked at below a file.
      {"a file", [](const Rig& rig) { rig.Put(rig.tmp.File("state"), "x"); },
       "inspect unbound root trust anchor: lstat {anchor}: Not a directory"},
      {"the anchor a link",
       [](const Rig& rig) {
         // The target exists and is readable, so the refusal can come only from the anchor being a
         // link.
         rig.Put(rig.tmp.File("other.key"), "x");
         fs::create_directory(rig.tmp.File("state"));
         fs::create_symlink(rig.tmp.File("other.key"), rig.settings.trust_anchor);
       },
       "unbound root trust anchor \"{anchor}\" must not be a symlink"},
      {"the seed a link",
       [](const Rig& rig) {
         rig.Put(rig.tmp.File("other.key"), "x");
         // No anchor is made in this case, so the manager has to turn to the seed and meets the
         // link there.
         fs::create_directory(rig.tmp.File("seed"));
         fs::create_symlink(rig.tmp.File("other.key"), rig.settings.trust_anchor_seed);
       },
       "unbound root trust anchor seed \"{seed}\" must not be a symlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    auto applied = rig.Apply(Text(rig));
    ASSERT_FALSE(applied);
    std::string want = testing::ReplaceAll(c.want, "{dir}", rig.tmp.File("state"));
    want = testing::ReplaceAll(want, "{anchor}", rig.settings.trust_anchor);
    want = testing::ReplaceAll(want, "{seed}", rig.settings.trust_anchor_seed);
    EXPECT_EQ(applied.error().Text(), want);
    // Not even unbound-anchor may run: a refused seed is an error, not a missing seed to be
    // replaced by the fallback.
    EXPECT_TRUE(rig.runner.calls.empty());
    EXPECT_EQ(rig.FilesInRunDir(), 0U);
    // Matters for the linked directory: the anchor must not have been written through the link
    // into its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(rig.tmp.File("real/root.key"))));
  }
}

TEST(UnboundManager, PointsTheCABundleLineAtABundleThatExists) {
  struct Case {
    const char* name;
    std::string line;  // the text's bundle line; "{x}" a file below the test's directory
    std::vector<std::string> candidates;  // likewise
    // In the second case the blank, missing and directory candidates are passed over, and
    // other.pem wins over ca.pem because it comes first.
    std::string want_line;                // "" for the text unchanged
    std::string want_error;
  };
  // Present: "ca.pem", "other.pem"; a directory: "certs"; everything else is missing.
  const Case cases[] = {
      {"configured bundle present", "    tls-cert-bundle: \"{ca.pem}\"", {"{other.pem}"}, "", ""},
      {"missing, a later candidate present",
       "    tls-cert-bundle: \"{gone.pem}\"",
       {"", " {gone.pem} ", "{missing.pem}", "{certs}", "{other.pem}", "{ca.pem}"},
       "    tls-cert-bundle: \"{other.pem}\"",
       ""},
      {"a directory counts as missing; a tab stays",
       "\ttls-cert-bundle: {certs}",
       {"{ca.pem}"},
       "\ttls-cert-bundle: \"{ca.pem}\"",
       ""},
      {"none found",
       "    tls-cert-bundle: \"{gone.pem}\"",
       {"{missing.pem}", "{certs}"},
       "",
       "resolve unbound TLS CA bundle: configured path \"{gone.pem}\" does not exist and no "
       "supported CA bundle path was found"},
      {"an empty value is no bundle", "    tls-cert-bundle: \"\"", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // With an anchor in place unbound-anchor is not needed, so an error case can expect no calls
    // whatever.
    rig.Put(rig.settings.trust_anchor, "anchor\n");
    rig.Put(rig.tmp.File("ca.pem"), "ca\n");
    rig.Put(rig.tmp.File("other.pem"), "other\n");
    fs::create_directory(rig.tmp.File("certs"));
    // Turns "{ca.pem}" into that file's path in this rig. The braces keep plain names in the text
    // untouched, and a candidate of "" stays blank.
    auto fill = [&](std::string text) {
      for (std::string_view name : {"ca.pem", "other.pem", "certs", "gone.pem", "missing.pem"}) {
        std::string key = "{";
        key.append(name).append("}");
        text = testing::ReplaceAll(std::move(text), key, rig.tmp.File(std::string(name)));
      }
      return text;
    };
    for (const std::string& candidate : c.candidates) {
      rig.settings.tls_cert_bundles.push_back(fill(candidate));
    }
    // Has to match the golden text's line exactly, indentation included; otherwise nothing is
    // replaced and the case runs on the golden line.
    const std::string original = "    tls-cert-bundle: \"" + std::string(kTLSCertBundle) + "\"";
    const std::string text = testing::ReplaceAll(Text(rig), original, fill(c.line));

    auto applied = rig.Apply(text);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().Text(), fill(c.want_error));
      EXPECT_TRUE(rig.runner.calls.empty());
      EXPECT_EQ(rig.FilesInRunDir(), 0U);
      continue;
    }
    ExpectStoppedAtTheCheck(applied);
    ASSERT_EQ(rig.runner.checked.size(), 1U);
    // The whole text is compared, not just the bundle line, so a change to any other line fails
    // too.
    const std::string want =
        c.want_line.empty() ? text : testing::ReplaceAll(text, fill(c.line), fill(c.want_line));
    EXPECT_EQ(rig.runner.checked[0], want);
  }
}

// Text of nothing but whitespace counts as empty, and the refusal comes before the run directory
// or the trust anchor is made.
TEST(UnboundManager, RefusesAnEmptyTextBeforeAnything) {
  Rig rig;
  auto applied = rig.Apply(" \n\t");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(), "unbound config is empty");
  EXPECT_FALSE(fs::exists(rig.settings.run_dir));
  EXPECT_FALSE(fs::exists(rig.settings.trust_anchor));
}

}  // namespace
}  // namespace corvane::unbound
