// The table runner of this package's tests: each case edits a copy of a base document, the
// copy is normalised again and a walk of checks judges it. Included only by tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/normalize.h"
#include "router/validate/result.h"

namespace corvane::validate::detail {

// One row: `edit` changes the part of the document a table is about; `errors` and
// `warnings` are the exact messages the walk must then give, in order. With `renormalize`
// false the walk sees the edited document as it is, to show what normalisation would hide.
// Rows are written {name, edit, errors}, optionally followed by warnings and renormalize.
template <typename Part = config::Config>
struct Case {
  // Default arguments rather than member defaults: on member defaults in this template
  // GCC 12 stops with an internal compiler error (in nothrow_spec_p).
  Case(const char* row_name, std::function<void(Part&)> row_edit,
       std::vector<std::string> row_errors, std::vector<std::string> row_warnings = {},
       bool row_renormalize = true)
      : name(row_name),
        edit(std::move(row_edit)),
        errors(std::move(row_errors)),
        warnings(std::move(row_warnings)),
        renormalize(row_renormalize) {}

  const char* name;
  std::function<void(Part&)> edit;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool renormalize;
};

// The checks that judge one case, all appending to its one result.
using Walk = std::function<void(const config::Config&, Result&)>;

// The part of a document that the cases of a table edit, such as its Wi-Fi section.
template <typename Part>
using Select = Part& (*)(config::Config&);

// Runs every case on its own copy of `base`; `base` is taken as given, so a fixture that
// wants normalising before the edit passes config::Normalize(fixture).
template <typename Part>
void RunEditCases(const std::vector<Case<Part>>& cases, const config::Config& base,
                  std::type_identity_t<Select<Part>> select, const Walk& walk) {
  for (const Case<Part>& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = base;
    c.edit(select(cfg));
    if (c.renormalize) cfg = config::Normalize(cfg);
    Result result;
    walk(cfg, result);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

// The same for cases that edit the whole document.
inline void RunEditCases(const std::vector<Case<>>& cases, const config::Config& base,
                         const Walk& walk) {
  RunEditCases<config::Config>(
      cases, base, [](config::Config& cfg) -> config::Config& { return cfg; }, walk);
}

}  // namespace corvane::validate::detail
