// Code under test in the router lab's namespace with its log read by the test: a manager's
// apply, whose daemons belong in the namespace, and the records it wrote. Header-only;
// test-only.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "testing/netns_lab.h"
#include "testing/recording_log.h"

namespace corvane::testing {

// Runs `fn` with a logger of INFO and above in the router namespace of `lab`
// (RouterLab::RunInRouter); its records come back into `log`, a line each, whether it
// fails or not, and its error's text as it was.
inline base::Status RunInRouterLogged(const RouterLab& lab, RecordingLog& log,
                                      const std::function<base::Status(const base::Logger&)>& fn) {
  // Between the error's text and the records, in what comes back of a failure.
  static constexpr std::string_view kRecords = "\n\x1f records\n";
  auto result = lab.RunInRouter([&]() -> std::expected<std::string, base::Error> {
    RecordingLog records(base::LogLevel::kInfo);
    const base::Status done = fn(records.logger());
    std::string lines;
    for (const std::string& line : records.Lines()) lines += line + "\n";
    if (!done)
      return std::unexpected(base::Error(done.error().Text() + std::string(kRecords) + lines));
    return lines;
  });
  std::string lines = result ? *result : std::string();
  std::optional<base::Error> failed;
  if (!result) {
    const std::string text = result.error().Text();
    const size_t at = text.find(kRecords);
    failed = at == std::string::npos ? result.error() : base::Error(text.substr(0, at));
    if (at != std::string::npos) lines = text.substr(at + kRecords.size());
  }
  for (std::string_view line : base::Split(lines, '\n')) {
    if (!line.empty()) log.Write(line);
  }
  if (failed) return std::unexpected(*failed);
  return {};
}

}  // namespace corvane::testing
