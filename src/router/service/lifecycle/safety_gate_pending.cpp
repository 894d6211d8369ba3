// Stands in for the live-apply safety gate until it is built; it lets every configuration
// through.

#include "router/service/service.h"

namespace corvane::service {

base::Status Service::EnsureLiveApplySafe(const config::Config& /*cfg*/) const { return {}; }

}  // namespace corvane::service
