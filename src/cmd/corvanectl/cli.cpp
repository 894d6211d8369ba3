#include "cmd/corvanectl/cli.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "base/format.h"
#include "base/text.h"
#include "router/maintenance/paths.h"

namespace corvane::corvanectl {

const std::string_view kUsage =
    "usage:\n"
    "  corvanectl backup -data /var/lib/vantel-router/router.db -out "
    "/var/lib/vantel-router/backups/router-backup.db\n"
    "  corvanectl inspect-backup -in /var/lib/vantel-router/backups/router-backup.db\n"
    "  corvanectl restore -data /var/lib/vantel-router/router.db -in "
    "/var/lib/vantel-router/backups/router-backup.db -confirm-restore\n"
    "  corvanectl factory-reset -data /var/lib/vantel-router/router.db -confirm-factory-reset\n"
    "  corvanectl setup [-wan eth0] [-lan eth1] [-lan-ip 192.168.1.1] [-lan-prefix 24] "
    "[-admin-user admin]\n"
    "  corvanectl flush-evidence [-data /var/lib/vantel-router/router.db] [-limit 5000]\n"
    "  corvanectl verify-evidence [-data /var/lib/vantel-router/router.db]\n"
    "  corvanectl support-bundle [-out "
    "/var/lib/vantel-router/backups/vantel-router-support.tar.gz] [-include-db-backup]";

namespace {

using Command = int (*)(const base::Context&, const Args&, std::ostream&, std::ostream&);

struct Entry {
  std::string_view name;
  Command run;
};

constexpr Entry kCommands[] = {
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
  for (const Entry& entry : kCommands) {
    if (entry.name == name) return entry.run(base::Context::Background(), rest, out, err);
  }
  err << base::Sprintf("unknown command %q\n", name) << kUsage << "\n";
  return 2;
}

std::string EnvOrDefault(std::string_view name, std::string_view fallback) {
  const char* value = std::getenv(std::string(name).c_str());
  const std::string_view trimmed = value == nullptr ? "" : base::TrimSpace(value);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

std::string DefaultSupportBundlePath(base::Time now) {
  return "/var/lib/vantel-router/backups/vantel-router-support-" + maintenance::UTCStamp(now) +
         ".tar.gz";
}

int WriteJSONText(std::ostream& out, std::ostream& err, std::string_view json_text) {
  errno = 0;
  out << json_text << "\n";
  out.flush();
  if (!out) {
    const int saved = errno;
    const std::string reason = saved != 0 ? std::strerror(saved) : "output stream failed";
    err << base::Sprintf("write JSON failed: %v\n", base::Error("write output: " + reason));
    return 1;
  }
  return 0;
}

}  // namespace corvane::corvanectl
