// The control tool's command line: the subcommand dispatch, the usage text, each
// subcommand's flags with their environment defaults, the failure lines and the JSON
// output. The work itself is the maintenance package's (and, for setup, its own package's).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json/codec.h"
#include "cmd/corvanectl/command_flags.h"

namespace corvane::corvanectl {

// Runs one command line (without the program name); returns the exit status: 0 success,
// 1 a failed operation, 2 a usage error.
[[nodiscard]] int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The subcommands, each (context, arguments after the name, output, errors) -> status.
using Args = std::vector<std::string>;
[[nodiscard]] int RunSetup(const base::Context& ctx, const Args& args, std::ostream& out,
                           std::ostream& err);
[[nodiscard]] int RunBackup(const base::Context& ctx, const Args& args, std::ostream& out,
                            std::ostream& err);
[[nodiscard]] int RunInspectBackup(const base::Context& ctx, const Args& args, std::ostream& out,
                                   std::ostream& err);
[[nodiscard]] int RunRestore(const base::Context& ctx, const Args& args, std::ostream& out,
                             std::ostream& err);
[[nodiscard]] int RunFactoryReset(const base::Context& ctx, const Args& args, std::ostream& out,
                                  std::ostream& err);
[[nodiscard]] int RunFlushEvidence(const base::Context& ctx, const Args& args, std::ostream& out,
                                   std::ostream& err);
[[nodiscard]] int RunVerifyEvidence(const base::Context& ctx, const Args& args, std::ostream& out,
                                    std::ostream& err);
[[nodiscard]] int RunSupportBundle(const base::Context& ctx, const Args& args, std::ostream& out,
                                   std::ostream& err);

// Writes `json_text` and a newline; 0, or 1 after "write JSON failed: %v" on `err`.
[[nodiscard]] int WriteJSONText(std::ostream& out, std::ostream& err, std::string_view json_text);

// `value` as JSON indented by two spaces ('<', '>' and '&' escaped) and a newline.
template <typename T>
[[nodiscard]] int WriteJSON(std::ostream& out, std::ostream& err, const T& value) {
  return WriteJSONText(out, err, json::Encode(value, json::Format::kIndent));
}

}  // namespace corvane::corvanectl
