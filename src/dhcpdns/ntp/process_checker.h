// What the service's health view holds of the managed chronyd: the supervised core's process check.
#pragma once

#include "host/supervise/process_checker.h"

namespace corvane::ntp {

using ProcessStatus = supervise::ProcessStatus;
using ProcessChecker = supervise::ProcessChecker;

}  // namespace corvane::ntp
