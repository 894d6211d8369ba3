// The answer of validation: every problem of a configuration, as errors that make it invalid
// and warnings that only inform, in the order found. Checks append through the calls below,
// one per message form, so that no stored text misses or doubles the blank after its path.
// The checks themselves live in the other headers of this package.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/fields.h"

namespace corvane::validate {

// `list_path` followed by the 0-based index in brackets: IndexPath("networks", 2) gives
// "networks[2]", IndexPath("networks[2].dhcp.options", 0) "networks[2].dhcp.options[0]".
[[nodiscard]] std::string IndexPath(std::string_view list_path, size_t index);

// The validation answer and the accumulator that every check of one validation appends to.
// `valid` is true exactly when `errors` is empty: the Add calls keep it so, and warnings
// never change it. Nothing is sorted or removed; the same text appended twice is kept
// twice. A plain value: give each validation its own.
//
// Message forms, one call each (the Warning calls mirror the Error calls):
//   AddError("networks[0].id", "is required")          networks[0].id is required
//   AddErrorFragment("networks[0]", ".id is required")  networks[0].id is required
//   AddErrorFragment("firewall.aliases[1].ports[0]", " duplicates another port in this alias")
//   AddErrorMessage(Sprintf("duplicate network id %q", id))   (noun first, no path)
//   AddErrorMessage(Sprintf("%s.id %q is reserved for selector wildcard use", path, id))
// A sentence starts in lower case (unless with an acronym or a name), names no subject and
// has no final period. Message texts never quote a secret value.
struct Result {
  bool valid = true;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;

  // `path`, one blank and `sentence`; `sentence` is a bare text such as a shared check
  // returns, never beginning with a blank or a '.'.
  void AddError(std::string_view path, std::string_view sentence);
  // The same with the text of a shared check's error.
  void AddError(std::string_view path, const base::Error& bare);
  // `path` directly followed by `fragment`, which begins with '.' and a key or with one
  // blank and a sentence.
  void AddErrorFragment(std::string_view path, std::string_view fragment);
  // A complete message: noun first without a path, or a format that put the path itself.
  void AddErrorMessage(std::string message);

  void AddWarning(std::string_view path, std::string_view sentence);
  void AddWarningFragment(std::string_view path, std::string_view fragment);
  void AddWarningMessage(std::string message);

  // Appends `path`, one blank and the error's text when `status` holds an error. Returns
  // whether the value passed, so that a failed value can be left out of the cross checks:
  //   if (result.Check(path + ".id", ValidateID(id))) ids.insert(id);
  bool Check(std::string_view path, const base::Status& status);

  bool operator==(const Result&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("valid", &Result::valid), F("errors", &Result::errors, json::kOmitEmpty),
                      F("warnings", &Result::warnings, json::kOmitEmpty)};
  }
};

// For callers that want one error: nothing when `errors` is empty (whatever the warnings),
// otherwise one plain error whose text is the errors joined in order with "; ".
[[nodiscard]] base::Status JoinErrors(const Result& result);

}  // namespace corvane::validate
