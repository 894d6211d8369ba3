/*
 * Carries out the subcommands and turns their outcomes into exit statuses: 2 for a flag error or a
 * help request, 1 for a failed operation or a failed write, and 0 for success. Each one fills a
 * record with defaults from the environment, parses the arguments into it and passes its values to
 * the setup or maintenance code. Results are written to out as JSON, except after a real setup
 * run, and failures go to err as one line. Declaring must come before parsing, and the record must
 * outlive the flag set's use of it, because parsing writes through pointers into the record.
 */
#include <ostream>

#include "base/flags/flags.h"
#include "base/format.h"
#include "cmd/corvanectl/cli.h"
#include "ids/suricata/rule_sources.h"
#include "router/maintenance/backup.h"
#include "router/maintenance/evidence.h"
#include "router/maintenance/restore.h"
#include "router/maintenance/support_bundle.h"
#include "router/setup/setup.h"

namespace corvane::corvanectl {

namespace {

// Parses `args`; on a flag error or a help request writes the problem (if any) and the
// flags to `err`. Returns false then, and the subcommand answers 2.
bool ParseFlags(flags::FlagSet& set, const Args& args, std::ostream& err) {
  const flags::FlagSet::Result parsed = set.Parse(args);
  switch (parsed.outcome) {
    case flags::FlagSet::Outcome::kOk:
      return true;
    // Help returns false just as an error does, which stops the subcommand before it does any
    // work. It differs only in having no problem line.
    case flags::FlagSet::Outcome::kHelp:
      err << set.Usage();
      return false;
    case flags::FlagSet::Outcome::kError:
      err << parsed.problem << "\n" << set.Usage();
      return false;
  }
  // Reached only if the outcome holds none of the three values above. It is then treated as a
  // failure to parse.
  return false;
}

// It returns the status as well as writing the line, so that callers can report and leave in one
// statement.
int Fail(std::ostream& err, std::string_view command, const base::Error& error) {
  err << base::Sprintf("%s failed: %v\n", command, error);
  return 1;
}

// The answer of an operation whose result is a record: its JSON, or its failure line.
template <typename T>
int Answer(std::ostream& out, std::ostream& err, std::string_view command,
           const std::expected<T, base::Error>& result) {
  // On failure nothing is written to out, so a reader of the JSON gets either a record or no
  // output.
  if (!result) return Fail(err, command, result.error());
  return WriteJSON(out, err, *result);
}

}  // namespace

int RunSetup(const base::Context& ctx, const Args& args, std::ostream& out, std::ostream& err) {
  flags::FlagSet set("setup");
  setup::Options o;
  DeclareSetupFlags(set, o, EnvironmentDefaults(base::Time::Now()));
  if (!ParseFlags(set, args, err)) return 2;
  // The streams and the rule source refresher are not flags, so they are filled in once parsing
  // has succeeded.
  o.out = &out;
  o.err = &err;
  // The options hold just a pointer to this object, so it has to be a local of this function that
  // lives until setup::Run returns.
  suricata::RuleSourceRefresher rule_sources;
  o.rule_sources = &rule_sources;
  // The switch is copied now because the options are moved into setup::Run on the next line and
  // must not be read afterwards.
  const bool dry_run = o.dry_run;
  auto result = setup::Run(ctx, std::move(o));
  if (!result) return Fail(err, "setup", result.error());
  // A real run's output is the summary it printed; a dry run adds the JSON.
  return dry_run ? WriteJSON(out, err, *result) : 0;
}

int RunBackup(const base::Context& ctx, const Args& args, std::ostream& out, std::ostream& err) {
  flags::FlagSet set("backup");
  BackupFlags f;
  DeclareBackupFlags(set, f, EnvironmentDefaults(base::Time::Now()));
  if (!ParseFlags(set, args, err)) return 2;
  // An empty output path is passed on as it is. The operation rejects it, and Answer turns that
  // into a failure line and 1.
  return Answer(out, err, "backup",
                maintenance::BackupSQLite(ctx, f.data, f.out, f.overwrite, nullptr));
}

int RunInspectBackup(const base::Context& ctx, const Args& args, std::ostream& out,
                     std::ostream& err) {
  flags::FlagSet set("inspect-backup");
  InspectBackupFlags f;
  DeclareInspectBackupFlags(set, f, EnvironmentDefaults(base::Time::Now()));
  if (!ParseFlags(set, args, err)) return 2;
  return Answer(out, err, "inspect-backup", maintenance::InspectBackup(ctx, f.in));
}

int RunRestore(const base::Context& ctx, const Args& args, std::ostream& out, std::ostream& err) {
  flags::FlagSet set("restore");
  RestoreFlags f;
  DeclareRestoreFlags(set, f, EnvironmentDefaults(base::Time::Now()));
  if (!ParseFlags(set, args, err)) return 2;
  // The confirmation is not tested here. RestoreSQLite receives it and returns an error when it is
  // false.
  return Answer(out, err, "restore",
                maintenance::RestoreSQLite(ctx, f.data, f.in, f.confirm, nullptr));
}

int RunFactoryReset(const base::Context& ctx, const Args& args, std::ostream& out,
                    std::ostream& err) {
  flags::FlagSet set("factory-reset");
  FactoryResetFlags f;
  DeclareFactoryResetFlags(set, f, EnvironmentDefaults(base::Time::Now()));
  if (!ParseFlags(set, args, err)) return 2;
  return Answer(out, err, "factory-reset",
                maintenance::FactoryReset(ctx, f.data, f.confirm, f.actor, nullptr));
}

int RunFlushEvidence(const base::Context& ctx, const Args& args, std::ostream& out,
                     std::ostream& err) {
  flags::FlagSet set("flush-evidence");
  FlushEvidenceFlags f;
  DeclareFlushEvidenceFlags(set, f, EnvironmentDefaults(base::Time::Now()));
  if (!ParseFlags(set, args, err)) return 2;
  // The limit is handed over unchanged; its bounds are applied inside the flush.
  return Answer(out, err, "flush-evidence", maintenance::FlushEvidence(ctx, f.data, f.limit));
}

int RunVerifyEvidence(const base::Context& ctx, const Args& args, std::ostream& out,
                      std::ostream& err) {
  flags::FlagSet set("verify-evidence");
  VerifyEvidenceFlags f;
  DeclareVerifyEvidenceFlags(set, f, EnvironmentDefaults(base::Time::Now()));
  if (!ParseFlags(set, args, err)) return 2;
  auto verification = maintenance::VerifyEvidenceLedger(ctx, f.data);
  // An error here means that the check could not be carried out, so no JSON is written. A ledger
  // that was checked and found broken is a successful result whose valid field is false, which is
  // why Answer alone would not do.
  if (!verification) return Fail(err, "verify-evidence", verification.error());
  // A ledger that does not verify is reported in full, and answers 1.
  const int written = WriteJSON(out, err, *verification);
  // The condition groups as (written != 0 || !valid) ? 1 : 0. A valid ledger whose JSON could not
  // be written answers 1, and so does a broken one that was printed in full.
  return written != 0 || !verification->valid ? 1 : 0;
}

int RunSupportBundle(const base::Context& ctx, const Args& args, std::ostream& out,
                     std::ostream& err) {
  flags::FlagSet set("support-bundle");
  maintenance::SupportBundleOptions o;
  DeclareSupportBundleFlags(set, o, EnvironmentDefaults(base::Time::Now()));
  if (!ParseFlags(set, args, err)) return 2;
  return Answer(out, err, "support-bundle", maintenance::BuildSupportBundle(ctx, o));
}

}  // namespace corvane::corvanectl
