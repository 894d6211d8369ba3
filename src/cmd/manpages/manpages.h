// The manual pages corvane(8) and corvanectl(8), written at build time from the programs'
// own flag declarations and command table (cmd/corvane/options.h,
// cmd/corvanectl/command_flags.h), so that a page lists exactly the flags, help texts and
// defaults that `-h` prints. Rendering only: the build compresses and installs them.
#pragma once

#include <string>
#include <string_view>

namespace corvane::manpages {

// `text` as roff body text: backslashes and hyphens escaped ("\e", "\-"), a break allowed
// after each slash ("/\:"), and a line that would begin with a control character ('.' or
// '\'') guarded by "\&".
[[nodiscard]] std::string RoffText(std::string_view text);

// The pages in man(7) form; `version` names the release in their footer.
[[nodiscard]] std::string DaemonPage(std::string_view version);
[[nodiscard]] std::string ControlToolPage(std::string_view version);

}  // namespace corvane::manpages
