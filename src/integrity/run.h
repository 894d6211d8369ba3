// One network integrity test from request to verdict: the request normalised and its
// interfaces checked, a fixed sequence of probes under the request's time budget, the
// verdict over their checks and the sanitised result. Engine is the Runner the service
// uses unless it is given another.
//
// A run blocks its caller for up to the request's timeout_seconds (at most 45 s) plus the
// last probe's few seconds of wind-down; callers cap how many run at once.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "integrity/dial.h"
#include "integrity/integrity.h"
#include "integrity/request.h"

namespace corvane::integrity {

// The addresses the TCP, TLS and HTTP probes try: trimmed, parsed, public only, in
// standard form, unique and sorted by their text.
[[nodiscard]] std::vector<std::string> PublicProbeAddresses(const std::vector<std::string>& addrs);

// The test. Refusals of the request (its normalisation and interface checks) and a failing
// random source come back as errors before any probe; after that every probe adds its
// check, also when the deadline passed, and the result is sanitised. `now` empty reads
// the system clock in UTC. `cfg` is read by the local policy check only.
[[nodiscard]] std::expected<Result, base::Error> Run(const base::Context& ctx,
                                                     const Request& request,
                                                     const config::Config& cfg, const NowFunc& now,
                                                     const ProbeEnv& env, InterfaceLookup& lookup);

// Run with the host's interfaces, its socket option and the given settings. Holds no
// state of a run; safe to use from several tasks at once.
class Engine final : public Runner {
 public:
  Engine() = default;
  explicit Engine(Settings settings, BindSocketFunc bind_socket = SetBindToDevice)
      : settings_(std::move(settings)), bind_socket_(std::move(bind_socket)) {}

  [[nodiscard]] std::expected<Result, base::Error> Run(const base::Context& ctx,
                                                       const Request& request, config::Config cfg,
                                                       const NowFunc& now) override;

 private:
  Settings settings_{};
  BindSocketFunc bind_socket_ = SetBindToDevice;
};

}  // namespace corvane::integrity
