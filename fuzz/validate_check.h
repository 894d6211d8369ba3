// The properties every validation answer has, shared by the validation entry points.
#pragma once

#include "config/config.h"

namespace corvane::fuzz {

// Validates `config` and checks the answer: `valid` exactly when there is no error, no
// empty message, and (when `compare_normalized`) the same answer for the normalised
// document.
void CheckValidation(const config::Config& config, bool compare_normalized);

}  // namespace corvane::fuzz
