// What the service's health view holds of the managed dnsmasq: the supervised core's
// process check, which Manager implements.
#pragma once

#include "host/supervise/process_checker.h"

namespace corvane::dnsmasq {

using ProcessStatus = supervise::ProcessStatus;
using ProcessChecker = supervise::ProcessChecker;

}  // namespace corvane::dnsmasq
