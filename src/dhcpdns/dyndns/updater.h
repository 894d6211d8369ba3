// What the dynamic DNS task of the service needs of an updater: refresh the providers of a
// configuration and say how each went. Engine implements it; the service holds it.
#pragma once

#include <expected>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/dns.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::dyndns {

class Updater {
 public:
  virtual ~Updater() = default;
  // One status per enabled provider of `cfg`, in order; an empty list when dynamic DNS is
  // off. A provider's failure is told in its status, not as an error.
  [[nodiscard]] virtual std::expected<std::vector<config::DynamicDNSStatus>, base::Error> Refresh(
      const base::Context& ctx, const config::Config& cfg) = 0;
};

}  // namespace corvane::dyndns
