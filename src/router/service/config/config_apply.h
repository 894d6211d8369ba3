// The records of the configuration apply road: what a review was made against, its answer,
// the precondition of an apply, and an apply's outcome. The operations are the
// configuration area's (config/configuration.h); the API writes these records out.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json/fields.h"
#include "base/time.h"
#include "config/config.h"
#include "router/compile/plan.h"
#include "router/service/lifecycle/results.h"
#include "router/store/config_record.h"
#include "router/validate/result.h"

namespace corvane::service {

// The stored record a review was made against. An apply uses only `present` and
// `updated_at`.
struct ConfigReviewBase {
  bool present = false;      // a configuration was stored
  store::ConfigState state;  // empty when nothing was stored
  base::Time updated_at;     // the zero time when nothing was stored

  bool operator==(const ConfigReviewBase&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = ConfigReviewBase;
    return std::tuple{F("present", &R::present), F("state", &R::state, json::kOmitEmpty),
                      F("updated_at", &R::updated_at)};
  }
};

// The answer of a review: the prepared configuration, its plan against the stored one
// (empty when validation failed first), the validation and the base.
struct ConfigReview {
  config::Config config;
  compile::ApplyPlan plan;
  validate::Result validation;
  ConfigReviewBase base;
};

// What the stored record must be when the apply takes the configuration lock: with
// `expected_updated_at` it must exist with that revision; with `require_absent` nothing may
// be stored; with neither nothing is checked.
struct ApplyPrecondition {
  std::optional<base::Time> expected_updated_at;
  bool require_absent = false;
  // A whole document posted (an apply, a restore), whose size may be far from the stored
  // one's: the room for its commit is counted with its own size.
  bool whole_document = false;
};

// The starting point of a single-object change: the stored configuration normalised with
// its revision, or the default configuration and no revision when none is stored.
struct MutationBase {
  config::Config config;
  std::optional<base::Time> expected_updated_at;
};

// What an apply settled under mu_ before executing, for its execution and commit. Borrows
// everything; lives on the apply's stack.
struct ApplyRunInputs {
  const std::optional<store::ConfigRecord>& record;
  const config::Config* live;  // the configuration confirmed on the host, or null
  std::string_view mode;
  std::string_view actor;
  std::string_view action;
  std::string_view reason;         // sanitised
  std::string_view audit_summary;  // sanitised
};

// An apply keeps what it prepared, planned and ran also when it fails.
struct ApplyOutcome {
  ApplyResult result;
  std::optional<base::Error> error;
};

}  // namespace corvane::service
