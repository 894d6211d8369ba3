// The listing steps shared by the EVE file layer and its retention.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/error.h"
#include "ids/suricata/eve_files.h"

namespace corvane::suricata::detail {

// Each of `names` examined in order without following links; missing ones left out.
[[nodiscard]] std::expected<std::vector<EVELogFile>, base::Error> ExamineEVELogs(
    const std::vector<std::string>& names);

// The files that `pattern` matches as a glob, examined.
[[nodiscard]] std::expected<std::vector<EVELogFile>, base::Error> GlobEVELogs(
    const std::string& pattern);

}  // namespace corvane::suricata::detail
