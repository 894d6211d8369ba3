/*
 * Pins the roff escaping to exact strings, then runs the finished pages through the real man(1).
 * The expected flags come from the same declarations and command table that the programs use, so a
 * flag added there is demanded of its page without an edit here. man has to be installed where
 * this runs, since both calls of it must succeed.
 */
#include "cmd/manpages/manpages.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/flags/flags.h"
#include "cmd/corvane/options.h"
#include "cmd/corvanectl/command_flags.h"
#include "host/executil/process_runner.h"
#include "testing/temp_dir.h"

namespace corvane::manpages {
namespace {

// The rows pair the two positions of a control character: at the start it gets the guard, while in
// "mid. and mid'" the same characters pass through unchanged.
TEST(RoffText, EscapesWhatRoffWouldRead) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain words", "plain words"},
      {"-auth-password-file", "\\-auth\\-password\\-file"},
      {"a \\ back", "a \\e back"},
      {".SH at the start", "\\&.SH at the start"},
      {"'quote at the start", "\\&'quote at the start"},
      {"mid. and mid'", "mid. and mid'"},
      {"(default \"127.0.0.1:8088\")", "(default \"127.0.0.1:8088\")"},
      {"/var/lib/x", "/\\:var/\\:lib/\\:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RoffText(c.text), c.want);
  }
}

// Each page as man(1) shows it: without a warning of groff's or man's (what lintian checks),
// and listing every flag and default that the program's own -h lists.
TEST(ManPages, RenderCleanlyWithEveryFlagOfTheirPrograms) {
  corvane::Options opts;
  flags::FlagSet daemon("corvane");
  // The lookup answers nullopt for every name, so no value from the machine running the test
  // enters through it.
  corvane::DeclareFlags(daemon, opts,
                        [](std::string_view) { return std::optional<std::string>(); });
  std::vector<flags::FlagSet::Description> daemon_flags = daemon.Describe();
  std::vector<flags::FlagSet::Description> tool_flags;
  std::vector<std::string> commands;
  for (const corvanectl::CommandInfo& c : corvanectl::Commands()) {
    commands.emplace_back(c.name);
    // All commands share one page, so their flags go into one list; a flag that two commands
    // declare is simply looked for twice.
    for (auto& f : c.describe(corvanectl::DocumentedDefaults())) tool_flags.push_back(f);
  }
  const struct {
    const char* name;
    std::string page;
    // A reference, so daemon_flags and tool_flags have to outlive this table.
    const std::vector<flags::FlagSet::Description>& flags;
    std::vector<std::string> words;
  } pages[] = {
      {"corvane.8",
       DaemonPage("0.1.0"),
       daemon_flags,
       {"corvane - router daemon", "VANTEL_ROUTER_LISTEN"}},
      {"corvanectl.8", ControlToolPage("0.1.0"), tool_flags, commands},
  };
  testing::TempDir dir;
  executil::ProcessRunner runner;
  // Wide enough that no text wraps in the middle of what is looked for.
  ::setenv("MANWIDTH", "1000", 1);
  for (const auto& p : pages) {
    SCOPED_TRACE(p.name);
    const std::string path = dir.File(p.name);
    // The unnamed stream closes at the end of this statement, so the page is on disk before man
    // opens it.
    std::ofstream(path) << p.page;
    auto warnings = runner.Run(base::Context::Background(),
                               {.name = "man",
                                .args = {"--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path},
                                .split_error_output = true});
    ASSERT_TRUE(warnings) << warnings.error().Text();
    EXPECT_EQ(warnings->error_output, "");
    // Plain ASCII output turns roff's "\-" into '-', which the search for "-" plus a flag name
    // needs; cat as the pager keeps man from waiting for a key.
    auto shown = runner.Run(base::Context::Background(),
                            {.name = "man", .args = {"-E", "ascii", "-l", "-P", "cat", path}});
    ASSERT_TRUE(shown) << shown.error().Text();
    const std::string& text = shown->output;
    for (const flags::FlagSet::Description& f : p.flags) {
      EXPECT_NE(text.find("-" + f.name), std::string::npos) << f.name << "\n" << text;
      // An empty shown_default is found at offset 0, so a flag without a default passes here.
      EXPECT_NE(text.find(f.shown_default), std::string::npos) << f.name << "\n" << text;
    }
    for (const std::string& w : p.words) EXPECT_NE(text.find(w), std::string::npos) << w;
  }
  ::unsetenv("MANWIDTH");
}

}  // namespace
}  // namespace corvane::manpages
