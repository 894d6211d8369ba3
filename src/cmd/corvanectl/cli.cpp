/*
 * Picks the subcommand named by the first argument and hands it the remaining arguments and both
 * streams, its status becoming the program's. Asked-for help goes to the output with 0; a missing
 * or unknown name puts the usage on the error stream with 2.
 */
#include "cmd/corvanectl/cli.h"

#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/format.h"

namespace corvane::corvanectl {

namespace {

using Command = int (*)(const base::Context&, const Args&, std::ostream&, std::ostream&);

struct Runner {
  std::string_view name;
  Command run;
};

constexpr Runner kRunners[] = {
    {"setup", RunSetup},
    {"backup", RunBackup},
    {"inspect-backup", RunInspectBackup},
    {"restore", RunRestore},
    {"factory-reset", RunFactoryReset},
    {"flush-evidence", RunFlushEvidence},
    {"verify-evidence", RunVerifyEvidence},
    {"support-bundle", RunSupportBundle},
};

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage << "\n";
    return 2;
  }
  const std::string& name = args.front();
  if (name == "-h" || name == "help" || name == "--help") {
    out << kUsage << "\n";
    return 0;
  }
  const Args rest(args.begin() + 1, args.end());
  for (const Runner& entry : kRunners) {
    if (entry.name == name) return entry.run(base::Context::Background(), rest, out, err);
  }
  err << base::Sprintf("unknown command %q\n", name) << kUsage << "\n";
  return 2;
}

int WriteJSONText(std::ostream& out, std::ostream& err, std::string_view json_text) {
  // Cleared so that an error left by earlier work is not reported as the reason for this write.
  errno = 0;
  out << json_text << "\n";
  // Flushed before the check, since a full disk may show only when buffered text is written out.
  out.flush();
  if (!out) {
    // Saved first, because building the message could change errno.
    const int saved = errno;
    const std::string reason = saved != 0 ? std::strerror(saved) : "output stream failed";
    err << base::Sprintf("write JSON failed: %v\n", base::Error("write output: " + reason));
    return 1;
  }
  return 0;
}

}  // namespace corvane::corvanectl
