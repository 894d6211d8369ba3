/*
 * Builds small and oversized archives in memory, extracts them into a temporary rule directory and
 * compares the counts, the error and the files on disk. The first tests cover which members are
 * taken and what happens to a wanted name that is absent. The last runs a table of refused
 * archives, each against a directory that already holds a rule file, to show that a failure leaves
 * it as it was.
 */
#include "ids/suricata/rule_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "ids/suricata/rule_fixture_test.h"
#include "testing/read_file.h"
#include "testing/tar_gz.h"
#include "testing/temp_dir.h"

namespace corvane::suricata {
namespace {

namespace fs = std::filesystem;
using testing::TarMember;
using Kind = testing::TarMember::Kind;

using corvane::testing::ReadAll;

// A directory that does not exist gives an empty list. Directory iteration has no fixed order, so
// the names are sorted to make them comparable.
std::vector<std::string> NamesIfAny(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::ranges::sort(out);
  return out;
}

// Level 0 gives an archive that is not gzip, as one refusal needs; the oversized archives use
// level 1. A failed build is reported and yields an empty string, since ASSERT cannot be used in a
// function that returns a value.
std::string Archive(const std::vector<TarMember>& members, int level = 6) {
  auto data = testing::TarGz(members, level);
  EXPECT_TRUE(data) << data.error().Text();
  return data ? *data : std::string();
}

TEST(ExtractRuleTarGZ, InstallsTheWantedRegularFilesByBaseName) {
  RuleDir rules;
  const std::string archive = Archive({
      {.name = "rules/", .kind = Kind::kDir},
      {.name = "rules/emerging-scan.rules", .data = "alert scan 1\n# off\nalert scan 2\n"},
      {.name = "rules/deep/emerging-dns.rules", .data = "alert dns\n"},
      {.name = "rules/emerging-skipped.rules", .data = "alert skipped\n"},
      // Links under wanted names are no files: taken, they would be duplicates.
      {.name = "links/emerging-scan.rules", .target = "/etc/shadow", .kind = Kind::kSymlink},
      {.name = "links/emerging-dns.rules",
       .target = "rules/deep/emerging-dns.rules",
       .kind = Kind::kHardlink},
      {.name = "links/emerging-dns.rules/", .kind = Kind::kDir},
      {.name = "rules/notes.txt", .data = "readme\n"},
  });
  const std::set<std::string> wanted = {"emerging-dns.rules", "emerging-scan.rules"};
  RuleInstallResult got = ExtractRuleTarGZ(base::Context::Background(), archive, wanted, rules.dir);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.files, 2);
  // Two rules from the scan file, whose "# off" line does not count, and one from the DNS file.
  EXPECT_EQ(got.rules, 3);
  EXPECT_EQ(NamesIfAny(rules.dir),
            (std::vector<std::string>{"emerging-dns.rules", "emerging-scan.rules"}));
  EXPECT_EQ(ReadAll(rules.Path("emerging-scan.rules")), "alert scan 1\n# off\nalert scan 2\n");
  EXPECT_EQ(ReadAll(rules.Path("emerging-dns.rules")), "alert dns\n");
}

// The result is partly good: the files are installed and counted although an error is set.
TEST(ExtractRuleTarGZ, AMissingWantedFileBecomesAPlaceholderAndAnError) {
  RuleDir rules;
  const std::string archive = Archive({{.name = "rules/a.rules", .data = "alert a\n"},
                                       {.name = "rules/c.rules", .data = "alert c1\nalert c2\n"}});
  RuleInstallResult got = ExtractRuleTarGZ(base::Context::Background(), archive,
                                           {"a.rules", "b.rules", "c.rules"}, rules.dir);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(), "rule archive is missing selected rule file(s): b.rules");
  // Two real files and the placeholder make 3 files; the 3 rules are one from a.rules and two from
  // c.rules, as the placeholder is only a comment.
  EXPECT_EQ(got.files, 3);
  EXPECT_EQ(got.rules, 3);
  EXPECT_EQ(ReadAll(rules.Path("b.rules")),
            "# Generated placeholder: selected rule file b.rules was not present in the "
            "downloaded rule archive.\n");
  EXPECT_EQ(ReadAll(rules.Path("c.rules")), "alert c1\nalert c2\n");
}

// Every refusal leaves the previous files as they were and reports no files.
TEST(ExtractRuleTarGZ, ARefusedArchiveWritesNothing) {
  // Cancelled before the table is built, and declared outside it because a case keeps only a
  // pointer to the context.
  const base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  struct Case {
    const char* name;
    std::string archive;
    std::string want;
    const base::Context* ctx = nullptr;
    // A limit that starts with the case: it ends while the archive is still being read.
    std::chrono::milliseconds timeout{0};
  };
  std::vector<Case> cases;
  cases.push_back({"duplicate base name",
                   Archive({{.name = "a/x.rules", .data = "alert 1\n"},
                            {.name = "b/x.rules", .data = "alert 2\n"}}),
                   "rule archive contains duplicate rule file x.rules"});
  cases.push_back({"member over its cap",
                   Archive({{.name = "x.rules", .repeat_to = uint64_t(kMaxRuleFileBytes) + 1}}, 1),
                   "rule file x.rules exceeds 134217728 bytes"});
  // The second member is exactly at the cap for one file, so only the sum, one byte over, can
  // refuse it.
  cases.push_back({"selected members over their cap",
                   Archive({{.name = "x.rules", .data = "a"},
                            {.name = "y.rules", .repeat_to = uint64_t(kMaxRuleFileBytes)}},
                           1),
                   "selected rule files exceed 134217728 bytes"});
  // The large member is not wanted, so its bytes are met while skipping, and the wanted file
  // behind it is never reached. The archive serves two cases: one runs into the size cap, the
  // other into its time limit.
  const std::string huge =
      Archive({{.name = "zeros.bin", .repeat_to = uint64_t(kMaxRuleArchiveBytes) + 1},
               {.name = "x.rules", .data = "alert\n"}},
              1);
  cases.push_back({"skipped bytes over the archive's cap", huge,
                   "rule archive exceeds 1073741824 uncompressed bytes"});
  cases.push_back({"time out while skipping", huge, "context deadline exceeded", nullptr,
                   std::chrono::milliseconds(20)});
  cases.push_back({"too many entries",
                   Archive({{.name = "empty", .copies = uint64_t(kMaxRuleArchiveEntries) + 1}}, 1),
                   "rule archive exceeds 100000 entries"});
  cases.push_back({"cancelled", Archive({{.name = "x.rules", .data = "alert\n"}}),
                   "context canceled", &cancelled});
  cases.push_back({"not gzip", Archive({{.name = "x.rules", .data = "alert\n"}}, 0),
                   "rule archive is not gzip compressed"});
  cases.push_back({"not an archive", "plain text", "Unrecognized archive format"});
  // Cutting the compressed data in half breaks the stream inside the member. The expected text is
  // left empty, which makes the loop check only that there is an error.
  std::string truncated = Archive({{.name = "x.rules", .data = std::string(100000, 'q')}});
  truncated.resize(truncated.size() / 2);
  cases.push_back({"truncated", truncated, ""});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuleDir rules;
    // Gives the directory a file under a wanted name, so that an early write would show as changed
    // content.
    ASSERT_TRUE(WriteRuleFiles(rules.dir, {{"x.rules", "previous\n"}}));
    // Created inside the loop so that the time runs from this case on. For cases without a limit
    // the timeout is 0, and the background context is used instead.
    const base::Context timed = base::Context::Background().WithTimeout(c.timeout);
    const base::Context& ctx =
        c.ctx != nullptr ? *c.ctx : (c.timeout.count() > 0 ? timed : base::Context::Background());
    RuleInstallResult got = ExtractRuleTarGZ(ctx, c.archive, {"x.rules", "y.rules"}, rules.dir);
    ASSERT_TRUE(got.error);
    if (!c.want.empty()) {
      EXPECT_EQ(got.error->Text(), c.want);
    }
    // The context's error must also keep its identity, not just its text, so that callers can tell
    // a cancelled run from a bad archive.
    if (c.ctx != nullptr) {
      EXPECT_TRUE(base::Is(*got.error, base::kCanceled));
    }
    if (c.timeout.count() > 0) {
      EXPECT_TRUE(base::Is(*got.error, base::kDeadlineExceeded));
    }
    EXPECT_EQ(got.files, 0);
    EXPECT_EQ(got.rules, 0);
    // y.rules is wanted too but must not appear: a refused archive does not leave placeholders
    // either.
    EXPECT_EQ(NamesIfAny(rules.dir), (std::vector<std::string>{"x.rules"}));
    EXPECT_EQ(ReadAll(rules.Path("x.rules")), "previous\n");
  }
}

}  // namespace
}  // namespace corvane::suricata
