/*
 * Holds the shared policy error, which base::Is finds inside wrapped refusals.
 */
#include "router/authn/errors.h"

namespace corvane::authn {

const base::Error kPasswordPolicy("password does not meet router policy");

}  // namespace corvane::authn
