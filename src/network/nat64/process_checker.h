// What the service's health view holds of the managed tayga: the supervised core's process
// check.
#pragma once

#include "host/supervise/process_checker.h"

namespace corvane::nat64 {

using ProcessStatus = supervise::ProcessStatus;
using ProcessChecker = supervise::ProcessChecker;

}  // namespace corvane::nat64
