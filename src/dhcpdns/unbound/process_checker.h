// What the service's health view holds of the managed unbound: the supervised core's process check.
#pragma once

#include "host/supervise/process_checker.h"

namespace corvane::unbound {

using ProcessStatus = supervise::ProcessStatus;
using ProcessChecker = supervise::ProcessChecker;

}  // namespace corvane::unbound
