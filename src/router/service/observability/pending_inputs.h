// TEMPORARY: replaced by the report area's header when it merges.
#pragma once
#include <optional>
#include <string>
#include "base/error.h"
namespace corvane::service {
[[nodiscard]] std::string DiagnosticErrorMessage(const std::optional<base::Error>& err);
}  // namespace corvane::service
