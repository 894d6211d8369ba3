// The service's fixed errors. Callers test for them with base::Is through any depth of
// wrapping; the API maps each to its status in one table.
#pragma once

#include "base/error.h"

namespace corvane::service {

// "invalid router config": validation, transition validation or plan compilation failed,
// or a runtime-state update met a configuration that is not live.
extern const base::Error kErrInvalidConfig;
// "unsafe live apply": the live-apply safety gate refused.
extern const base::Error kErrUnsafeLiveApply;
// "pending live apply requires confirmation": a change or snapshot operation met a live
// apply that awaits confirmation, or the confirmation came too late.
extern const base::Error kErrPendingLiveApply;
// "router config changed during operation": the stored record no longer matches the
// operation's precondition.
extern const base::Error kErrConfigChanged;
// "not found": the named object does not exist.
extern const base::Error kErrNotFound;
// "snapshot cannot be read": the store could not give a snapshot back (pieces missing or
// damaged, a text that does not decode, validate or match its checksum, a failed read):
// the fault is what the router holds, not the request that named it.
extern const base::Error kErrSnapshotUnreadable;

// Accounts and access.
extern const base::Error
    kErrScopedAPITokensDisabled;  // "scoped API tokens are disabled in router config"
extern const base::Error kErrInvalidCredentials;     // "invalid username or password"
extern const base::Error kErrUserDisabled;           // "user is disabled"
extern const base::Error kErrUserLocked;             // "user is temporarily locked"
extern const base::Error kErrMFAEnrollmentRequired;  // "mfa enrollment required"
extern const base::Error kErrInvalidMFACode;         // "invalid mfa code"
// "password does not meet router policy": the accounts layer's own value
// (authn::kPasswordPolicy), not a copy, so that its refusals match through the service.
extern const base::Error& kErrPasswordPolicy;

}  // namespace corvane::service
