// The built program, run end to end: dispatch, usage, flag errors, environment defaults and
// the JSON it prints.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "base/text.h"
#include "cmd/corvanectl/cli.h"
#include "router/maintenance/evidence.h"
#include "router/store/sqlite_store.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace corvane::corvanectl {
namespace {

using testing::ProgramOptions;
using testing::ProgramRun;
using testing::RunProgram;

// The arguments start after the program name, so an empty list runs the tool with no command at
// all. CORVANECTL_PATH has to be defined by the build as the path of the built binary.
ProgramRun Ctl(const std::vector<std::string>& args, const ProgramOptions& options = {}) {
  return RunProgram(CORVANECTL_PATH, args, options);
}

ProgramOptions WithEnv(const std::string& name, const std::string& value) {
  ProgramOptions o;
  o.set_env[name] = value;
  return o;
}
// Removing the variable differs from setting it to blanks, and the data path test compares the
// two. It also keeps a value in the caller's own environment from reaching the program.
ProgramOptions WithoutEnv(const std::string& name) {
  ProgramOptions o;
  o.unset_env.push_back(name);
  return o;
}
ProgramOptions StdoutTo(const std::string& path) {
  ProgramOptions o;
  o.stdout_path = path;
  return o;
}

// kUsage ends without a newline and the program adds one when it prints it. Building this string
// during static initialisation is sound although kUsage lives in another source file, because a
// string_view made from a literal is constant-initialised before any dynamic initialisation runs.
const std::string kUsageLine = std::string(kUsage) + "\n";

TEST(Corvanectl, DispatchesUsageAndUnknownCommands) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Asking for help succeeds on standard output, while a missing or unknown command prints the
  // same usage on standard error and answers 2. Names are matched case-sensitively, and a word
  // after --help is ignored. The last row shows that an unknown name is escaped in the message, so
  // a newline inside it cannot split the line.
  const Case cases[] = {
      {"no argument", {}, 2, "", kUsageLine},
      {"help", {"help"}, 0, kUsageLine, ""},
      {"-h", {"-h"}, 0, kUsageLine, ""},
      {"--help", {"--help", "backup"}, 0, kUsageLine, ""},
      {"wrong case", {"Setup"}, 2, "", "unknown command \"Setup\"\n" + kUsageLine},
      {"empty", {""}, 2, "", "unknown command \"\"\n" + kUsageLine},
      {"quoted", {"a\"b\n"}, 2, "", "unknown command \"a\\\"b\\n\"\n" + kUsageLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = Ctl(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // Nine lines, each subcommand once.
  size_t lines = 1;
  // The count starts at one because the last line has no newline: eight newlines make nine lines,
  // which are the heading and eight subcommands.
  for (char ch : kUsage) lines += ch == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 9U);
}

TEST(Corvanectl, SubcommandFlagErrorsAndHelpAnswerTwoWithTheirFlags) {
  // One flag is enough to tell the subcommands' help texts apart. It is written with its dash
  // because the usage lists flags as two spaces, a dash and the name.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"setup", "-no-restart"},     {"backup", "-overwrite"},
      {"inspect-backup", "-in"},    {"restore", "-confirm-restore"},
      {"factory-reset", "-actor"},  {"flush-evidence", "-limit"},
      {"verify-evidence", "-data"}, {"support-bundle", "-include-db-backup"},
  };
  for (const auto& [command, flag] : commands) {
    SCOPED_TRACE(command);
    // After a subcommand, help is one of its flag errors; both spellings ask for it.
    const ProgramRun run = Ctl({command, command == "backup" ? "--help" : "-h"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // Searching backwards from position 0 can match at the start and nowhere else, so this is a
    // prefix test. The heading has to come first, with no problem line before it, because asking
    // for help is not reported as a mistake.
    EXPECT_EQ(run.err.rfind("Usage of " + command + ":\n", 0), 0U) << run.err;
    EXPECT_NE(run.err.find("  " + flag), std::string::npos) << run.err;
    const ProgramRun bad = Ctl({command, "--no-such-flag"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    // The flag was typed with two dashes but is reported with one. Unlike the help case, the
    // problem line precedes the usage.
    EXPECT_EQ(bad.err.rfind("flag provided but not defined: -no-such-flag\nUsage of " + command, 0),
              0U)
        << bad.err;
  }
  // A value that is not a number fails while parsing, so it takes the same route as an unknown
  // flag: status 2 and the usage.
  const ProgramRun bad_int = Ctl({"flush-evidence", "-limit", "many"});
  EXPECT_EQ(bad_int.status, 2);
  EXPECT_NE(bad_int.err.find("Usage of flush-evidence:"), std::string::npos);
}

// The command table the manual page is written from names the commands the program runs,
// each with the flags its -h lists, in their order, with their help texts.
TEST(Corvanectl, TheManualsCommandTableIsWhatTheProgramParses) {
  // The count is asserted first because an empty table would let the loop below pass without
  // checking anything.
  ASSERT_EQ(Commands().size(), 8U);
  for (const CommandInfo& command : Commands()) {
    SCOPED_TRACE(command.name);
    const ProgramRun run = Ctl({std::string(command.name), "-h"});
    ASSERT_EQ(run.err.rfind("Usage of " + std::string(command.name) + ":\n", 0), 0U) << run.err;
    std::vector<std::string> listed;
    for (std::string_view line : base::Split(run.err, '\n')) {
      // The name runs from index 3 to the next space. In "  -data string" that space is at 7, so
      // four characters are taken, giving "data". A switch has no type word after it: find then
      // returns npos, and substr cuts the oversized length down to the rest of the line.
      if (line.starts_with("  -")) listed.emplace_back(line.substr(3, line.find(' ', 3) - 3));
    }
    std::vector<std::string> described;
    // The program used its environment defaults and this call uses the documented ones. That does
    // not disturb the comparison, since names and help texts are compared but default values are
    // not.
    for (const flags::FlagSet::Description& f : command.describe(DocumentedDefaults())) {
      described.push_back(f.name);
      EXPECT_NE(run.err.find("\t" + f.usage), std::string::npos) << f.name;
    }
    EXPECT_EQ(listed, described);
  }
}

// A ledger of `rows` entries written by the store, for the flush's listing to count.
void FillLedgerRows(const std::string& path, int rows) {
  const base::Context ctx = base::Context::Background();
  auto store = store::OpenSQLite(ctx, path);
  // The fatal assertions need a function that returns void, which is why the helper reports
  // problems this way and returns no status.
  ASSERT_TRUE(store) << store.error().Text();
  std::vector<store::EvidenceInput> inputs(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    // Each input gets its own summary and event_id, counted from row-0, so that no two rows of one
    // call are alike.
    inputs[static_cast<size_t>(i)].source = "test";
    inputs[static_cast<size_t>(i)].kind = "test.row";
    inputs[static_cast<size_t>(i)].summary = "row " + std::to_string(i);
    inputs[static_cast<size_t>(i)].event_id = "row-" + std::to_string(i);
  }
  ASSERT_TRUE((*store)->AppendEvidenceEvents(ctx, inputs));
  // The store is closed before the test starts the program on the same file.
  ASSERT_TRUE((*store)->Close());
}

TEST(Corvanectl, FlushEvidenceReportsWhatItHandedOverAndListed) {
  testing::TempDir dir;
  const std::string data = dir.File("router.db");
  // There are more rows than the largest expected listing, so the 5000 returned for a limit of
  // 9000 has to come from a cap and not from the ledger running out.
  FillLedgerRows(data, 6000);
  // The expected counts show how a limit is treated: 0 selects 100, 1000 is taken as it stands,
  // and 9000 is brought down to 5000.
  struct Case {
    std::string limit;
    int64_t listed;
  } cases[] = {{"0", 100}, {"1000", 1000}, {"9000", 5000}};
  const base::Time before = base::Time::Now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // The path exactly as given, not made absolute or cleaned.
    const std::string given = dir.File(".") + "/./router.db";
    const ProgramRun run = Ctl({"flush-evidence", "-data", given, "-limit", c.limit});
    ASSERT_EQ(run.status, 0) << run.err;
    auto report = json::Decode<maintenance::EvidenceFlushReport>(run.out, json::Mode::kStrict);
    ASSERT_TRUE(report) << report.error().Text() << "\n" << run.out;
    EXPECT_EQ(report->schema, "vantel-router/evidence-flush/v1");
    EXPECT_EQ(report->data_path, given);
    EXPECT_EQ(report->durable_path, given);
    EXPECT_EQ(report->event_count, c.listed);
    EXPECT_GE(report->candidate_count, 0);
    // The start time is cut to the whole second because the report's time may carry no fraction.
    // With a start at 10:15:02.7, a flush stamped 10:15:02 would otherwise seem to come before it.
    EXPECT_FALSE(report->flushed_at.Before(before.Truncate(std::chrono::seconds(1))));
    EXPECT_EQ(report->flushed_at.OffsetSeconds(), 0);
    // The keys in their order, indented by two.
    size_t at = 0;
    for (std::string_view key :
         {"candidate_count", "data_path", "durable_path", "event_count", "flushed_at", "schema"}) {
      // Each search starts where the previous key was found, so a key that is out of order is not
      // found. The newline and exactly two spaces in the pattern restrict the match to top-level
      // keys.
      const size_t found = run.out.find("\n  \"" + std::string(key) + "\": ", at);
      ASSERT_NE(found, std::string::npos) << key << "\n" << run.out;
      at = found;
    }
  }
  // Each flush starts with an empty memory; the store took repeats as further occurrences,
  // and the ledger still verifies.
  const ProgramRun verified = Ctl({"verify-evidence", "-data", data});
  // verify-evidence answers 1 for a ledger that does not hold, so the status alone settles the
  // question.
  EXPECT_EQ(verified.status, 0) << verified.out;
}

TEST(Corvanectl, FlushEvidenceFailureLines) {
  testing::TempDir dir;
  // The mode is set in a separate step because a newly created directory's permissions depend on
  // the umask. Mode 0755 gives others access, and it reappears as "mode 755" in the expected
  // message.
  std::filesystem::create_directory(dir.File("open"));
  ::chmod(dir.File("open").c_str(), 0755);
  const ProgramRun refused = Ctl({"flush-evidence", "-data", dir.File("open/router.db")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "flush-evidence failed: sqlite data directory \"" + dir.File("open") +
                             "\" must be private; mode 755 grants group/other access\n");
  // No data path is given because none is needed: a flag error returns before the flush is called.
  const ProgramRun bad_flag = Ctl({"flush-evidence", "-limit", "many"});
  EXPECT_EQ(bad_flag.status, 2);
  EXPECT_EQ(bad_flag.out, "");
  EXPECT_NE(bad_flag.err.find("-limit"), std::string::npos) << bad_flag.err;
  const ProgramRun help = Ctl({"flush-evidence", "-h"});
  EXPECT_EQ(help.status, 2);
  EXPECT_NE(help.err.find("maximum evidence events to harvest per source and return"),
            std::string::npos)
      << help.err;
}

TEST(Corvanectl, SetupFailsWithItsLineAndWritesNoJSON) {
  // Whatever this host's ports, a WAN that does not exist ends the dry run before any
  // question and before anything is written.
  testing::TempDir dir;
  // -yes accepts the detected choices, and both paths point into the temporary directory, so even
  // a run that got further would stay away from the host's own files.
  const ProgramRun run = Ctl({"setup", "-dry-run", "-yes", "-wan", "no-such-port0", "-data",
                              dir.File("router.db"), "-router-env", dir.File("corvane.env")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // Two messages are accepted because the outcome depends on the host: with fewer than two usable
  // interfaces setup stops at the count and does not reach the lookup of the WAN name.
  EXPECT_TRUE(run.err ==
                  "setup failed: WAN interface \"no-such-port0\" was not found among non-loopback "
                  "interfaces\n" ||
              run.err.starts_with("setup failed: router setup requires at least two non-loopback "
                                  "interfaces; found "))
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir.File("router.db")));
}

TEST(Corvanectl, DataPathDefaultsFromTheEnvironment) {
  testing::TempDir dir;
  // Nothing in the test creates the backups directory, so the successful backup further down also
  // shows that the command makes it.
  const std::string out = dir.File("backups/b.db");
  // Blank counts as unset: the built-in path is used (and does not exist here).
  const ProgramRun blank = Ctl({"backup", "-out", out}, WithEnv("VANTEL_ROUTER_DATA", " \t "));
  EXPECT_EQ(blank.status, 1);
  // The comparison stops after the path because the rest of the line is the system's own reason.
  EXPECT_EQ(blank.err.rfind("backup failed: inspect sqlite data path: lstat "
                            "/var/lib/vantel-router/router.db: ",
                            0),
            0U)
      << blank.err;
  // The whole message is compared with the blank case, so both must end up at the same built-in
  // path.
  const ProgramRun unset = Ctl({"backup", "-out", out}, WithoutEnv("VANTEL_ROUTER_DATA"));
  EXPECT_EQ(unset.err, blank.err);

  // Set (with blanks around it), it is the data path; the flag still wins.
  const std::string data = dir.File("data/router.db");
  // This reset is also the setup for what follows: it creates the database at a path named by the
  // variable alone, with the blanks stripped. The backups below need that file.
  ASSERT_EQ(Ctl({"factory-reset", "-confirm-factory-reset"},
                WithEnv("VANTEL_ROUTER_DATA", "  " + data + "  "))
                .status,
            0);
  const ProgramRun env =
      Ctl({"backup", "-out", out, "two", "words"}, WithEnv("VANTEL_ROUTER_DATA", " " + data));
  // Success here also shows that stray words after the flags do not make the command fail.
  EXPECT_EQ(env.status, 0) << env.err;
  EXPECT_NE(env.out.find("\"source_path\": \"" + data + "\""), std::string::npos) << env.out;
  // The variable names a file that does not exist, so the backup can succeed only if the flag
  // replaced it. -overwrite is needed because the previous run already wrote the same output.
  const ProgramRun flag = Ctl({"backup", "--data=" + data, "-out", out, "-overwrite"},
                              WithEnv("VANTEL_ROUTER_DATA", dir.File("nothing.db")));
  EXPECT_EQ(flag.status, 0) << flag.err;
}

TEST(Corvanectl, PrintsIndentedEscapedJSON) {
  testing::TempDir dir;
  const std::string data = dir.File("data/router.db");
  ASSERT_EQ(Ctl({"factory-reset", "-data", data, "-confirm-factory-reset"}).status, 0);
  const std::string out = dir.File("b<&>.db");
  const ProgramRun run = Ctl({"backup", "-data", data, "-out", out});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.rfind("{\n  \"schema\": \"vantel-router/sqlite-backup/v1\",\n", 0), 0U);
  EXPECT_NE(run.out.find("\"backup_path\": \"" + dir.path() + "/b\\u003c\\u0026\\u003e.db\""),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - 2), "}\n");

  // The backup just written serves as input, which makes this a check of nested output too:
  // members of the inner object are indented by four.
  const ProgramRun inspect = Ctl({"inspect-backup", "-in", out});
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_NE(inspect.out.find("\n  \"manifest\": {\n    \"schema\": "), std::string::npos)
      << inspect.out;
}

TEST(Corvanectl, AFailedJSONWriteAnswersOne) {
  testing::TempDir dir;
  const std::string data = dir.File("data/router.db");
  // Writing to /dev/full fails with "no space left on device". The reset has been carried out by
  // the time its result is printed, so the 1 reports a lost answer and not a failed reset.
  const ProgramRun run =
      Ctl({"factory-reset", "-data", data, "-confirm-factory-reset"}, StdoutTo("/dev/full"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("write JSON failed: ", 0), 0U) << run.err;
}

TEST(Corvanectl, FailuresWriteOneLineAndNothingOnOutput) {
  testing::TempDir dir;
  const std::string taken = dir.File("taken.tar.gz");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before any program run looks at it.
  std::ofstream(taken) << "old";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // None of the .db files named here exist. The expected lines complain about a missing argument
  // or confirmation instead, so those checks come before the files are examined.
  const Case cases[] = {
      {"backup without -out",
       {"backup", "-data", dir.File("x.db")},
       "backup failed: backup output path is required\n"},
      {"inspect without -in",
       {"inspect-backup"},
       "inspect-backup failed: backup path is required\n"},
      {"restore unconfirmed",
       {"restore", "-in", dir.File("b.db")},
       "restore failed: restore requires explicit confirmation\n"},
      {"reset unconfirmed",
       {"factory-reset", "-data", dir.File("x.db"), "-confirm-factory-reset=false"},
       "factory-reset failed: factory reset requires explicit confirmation\n"},
      // Refused before anything is collected.
      {"support bundle onto an existing file",
       {"support-bundle", "-out", taken},
       "support-bundle failed: support bundle output path \"" + taken + "\" already exists\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = Ctl(c.args);
    // These command lines parse correctly, so the answer is 1. Status 2 is kept for mistakes that
    // the flag parser finds.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(DefaultSupportBundlePath, NamesTheSecondInUTC) {
  // The last argument is an offset of 3600 seconds, so 10:15:02 local time is 09:15:02 in UTC. The
  // 999999999 nanoseconds check that the fraction is dropped: rounding would give 03.
  auto t = base::Time::FromCivil(2026, 3, 14, 10, 15, 2, 999999999, 3600);
  ASSERT_TRUE(t);
  EXPECT_EQ(DefaultSupportBundlePath(*t),
            "/var/lib/vantel-router/backups/vantel-router-support-20260314T091502Z.tar.gz");
}

}  // namespace
}  // namespace corvane::corvanectl
