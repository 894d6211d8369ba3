#include "router/service/errors.h"

#include "router/authn/errors.h"

namespace corvane::service {

const base::Error kErrInvalidConfig("invalid router config");
const base::Error kErrUnsafeLiveApply("unsafe live apply");
const base::Error kErrPendingLiveApply("pending live apply requires confirmation");
const base::Error kErrConfigChanged("router config changed during operation");
const base::Error kErrNotFound("not found");
const base::Error kErrSnapshotUnreadable("snapshot cannot be read");

const base::Error kErrScopedAPITokensDisabled("scoped API tokens are disabled in router config");
const base::Error kErrInvalidCredentials("invalid username or password");
const base::Error kErrUserDisabled("user is disabled");
const base::Error kErrUserLocked("user is temporarily locked");
const base::Error kErrMFAEnrollmentRequired("mfa enrollment required");
const base::Error kErrInvalidMFACode("invalid mfa code");
// A reference binds at constant initialisation, so it is usable from any static
// initialiser whatever the order of the units.
const base::Error& kErrPasswordPolicy = authn::kPasswordPolicy;

}  // namespace corvane::service
