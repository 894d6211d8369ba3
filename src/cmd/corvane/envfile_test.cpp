/*
 * Exercises the environment file check from both ends: text that setup generates must pass, a
 * table of hand-written texts must pass or fail with an exact message, and real files in a
 * temporary directory cover what only the file stage can decide. Errors are compared as whole
 * strings, so a change of wording in the checker has to be made here too.
 */
#include "cmd/corvane/envfile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "router/setup/steps.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

// Every file setup writes passes, whatever its data path holds.
TEST(EnvironmentFile, WhatSetupWritesPasses) {
  // The paths hold what quoting can get wrong: a space, both kinds of quote, a dollar sign,
  // backticks, a backslash, a tab and a newline. A raw quote or newline in the output could end
  // the value early.
  for (const std::string& data :
       {std::string("/var/lib/vantel-router/router.db"), std::string("/srv/my router/router.db"),
        std::string("/srv/\"quoted\" $HOME `x` 'y' back\\slash/router.db"),
        std::string("/srv/tab\there\nnewline/router.db")}) {
    for (bool lan_ui : {true, false}) {
      SCOPED_TRACE(data);
      const std::string text = setup::RouterEnvText(data, "192.168.1.1", lan_ui);
      EXPECT_TRUE(CheckEnvironmentText(text)) << text;
    }
  }
}

TEST(EnvironmentFile, RefusesWhatSystemdWouldReadOtherwise) {
  const struct {
    const char* name;
    const char* text;
    const char* error;  // empty: passes
  } cases[] = {
      {"hand-written plain words", "VANTEL_ROUTER_EXTRA_ARGS=-ui-dir /srv/ui -network-apply\n", ""},
      {"comments, blanks and no final newline", "# a\n; b\n\n  \nA='single $quoted'\nB=", ""},
      {"an unclosed quote, which systemd runs to the end of the file",
       "VANTEL_ROUTER_EXTRA_ARGS=\"-network-apply\nVANTEL_ROUTER_LISTEN=127.0.0.1:8088\n",
       "line 1: unterminated double quote"},
      {"an unclosed single quote", "A='x\n", "line 1: unterminated single quote"},
      {"an escaped quote does not close", "A=\"x\\\"\n", "line 1: unterminated double quote"},
      {"text after the quote", "A=\"x\" -network-apply\n", "line 1: text after the closing quote"},
      {"half quoted", "A=-ui-dir \"/srv/ui\"\n", "line 1: quote inside an unquoted value"},
      {"a continued line", "A=x \\\nB=y\n", "line 1: line continuation"},
      {"no assignment", "VANTEL_ROUTER_LISTEN=127.0.0.1:8088\nnetwork-apply\n",
       "line 2: not a NAME=value assignment"},
      {"a name that is none", "\xff\xfe=1\n", "line 1: \"\\xff\\xfe\" is not a variable name"},
      {"a name with a dash", "VANTEL-ROUTER=1\n",
       "line 1: \"VANTEL-ROUTER\" is not a variable name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = CheckEnvironmentText(c.text);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(checked) << checked.error().Text();
    } else {
      // ASSERT rather than EXPECT, since error() may not be called on a success.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Text(), c.error);
    }
  }
}

TEST(EnvironmentFile, MissingPassesAndWhatCannotBeReadFails) {
  testing::TempDir dir;
  EXPECT_TRUE(CheckEnvironmentFile(dir.File("none")));
  // A directory can be opened read-only, so the refusal comes from the file type test and not from
  // open.
  ASSERT_EQ(::mkdir(dir.File("a-directory").c_str(), 0700), 0);
  auto directory = CheckEnvironmentFile(dir.File("a-directory"));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(),
            "environment file " + dir.File("a-directory") + ": not a regular file");
  // One byte over the limit of 65536, and all '#', so the text alone would pass as a comment and
  // only the size can be the reason. The temporary stream is destroyed at the end of the
  // statement, which flushes the file before it is checked.
  std::ofstream(dir.File("big")) << std::string(64 * 1024 + 1, '#');
  auto big = CheckEnvironmentFile(dir.File("big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(),
            "environment file " + dir.File("big") + ": larger than 65536 bytes");
  // The sound first line makes the expected number 2, and the message shows the path and the
  // line's error joined.
  std::ofstream(dir.File("bad")) << "A=1\nB=\"open\n";
  auto bad = CheckEnvironmentFile(dir.File("bad"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "environment file " + dir.File("bad") + ": line 2: unterminated double quote");
}

}  // namespace
}  // namespace corvane::corvane
