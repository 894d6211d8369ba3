// Code under test in the router lab's namespace with its log read by the test: a manager's
// apply, whose daemons belong in the namespace, and the records it wrote. Header-only;
// test-only.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "testing/netns_lab.h"
#include "testing/recording_log.h"

namespace corvane::testing {

// Runs `fn` with a logger of INFO and above in the router namespace of `lab`
// (RouterLab::RunInRouter); its records come back into `log`, a line each. Its error comes
// back with those records after it.
inline base::Status RunInRouterLogged(const RouterLab& lab, RecordingLog& log,
                                      const std::function<base::Status(const base::Logger&)>& fn) {
  auto result = lab.RunInRouter([&]() -> std::expected<std::string, base::Error> {
    RecordingLog records(base::LogLevel::kInfo);
    const base::Status done = fn(records.logger());
    std::string lines;
    for (const std::string& line : records.Lines()) lines += line + "\n";
    if (!done) return std::unexpected(base::Error(done.error().Text() + "\n" + lines));
    return lines;
  });
  if (!result) return std::unexpected(result.error());
  for (std::string_view line : base::Split(*result, '\n')) {
    if (!line.empty()) log.Write(line);
  }
  return {};
}

}  // namespace corvane::testing
