// RunAdapterInRouter: the Linux network adapter as the daemon builds it (real runner and
// process probe), run inside a RouterLab's router namespace. Test-only and header-only; the
// test links the adapter and the lab.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "host/executil/process_runner.h"
#include "host/supervise/supervise.h"
#include "network/linuxcmd/adapter.h"
#include "testing/netns_lab.h"

namespace corvane::testing {

using AdapterFn = std::function<base::Status(linuxcmd::Adapter&, const base::Context&)>;
// Builds the adapter's command seam around the real runner; empty: the runner itself.
using AdapterCommandWrap = std::function<linuxcmd::CommandFunc(executil::Runner&)>;

// Runs `fn` with an adapter of `settings` in the router namespace, `replace` bind-mounted
// there (see RouterLab::RunInRouter); its status, or the child's failure.
inline base::Status RunAdapterInRouter(const RouterLab& lab, const AdapterFn& fn,
                                       linuxcmd::AdapterSettings settings = {},
                                       const std::map<std::string, std::string>& replace = {},
                                       const AdapterCommandWrap& wrap = {}) {
  auto result = lab.RunInRouter(
      [&]() -> std::expected<std::string, base::Error> {
        executil::ProcessRunner runner;
        supervise::HostProcessProbe probe(runner);
        base::StdoutLogSink sink;
        base::SystemClock clock;
        base::Logger logger(sink, clock);
        linuxcmd::Adapter adapter(logger, runner, probe, settings,
                                  wrap ? wrap(runner) : linuxcmd::CommandFunc());
        if (auto done = fn(adapter, base::Context::Background()); !done) {
          return std::unexpected(done.error());
        }
        return std::string();
      },
      replace);
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace corvane::testing
