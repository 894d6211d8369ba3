// Paths of list entries and fields built only when a rule failed, so that the checks of long
// lists allocate no path for a valid entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "router/validate/result.h"

namespace corvane::validate::detail {

// Appends `path` + `key`, a blank and the error's text when `status` failed. Returns
// whether the value passed.
inline bool CheckField(std::string_view path, std::string_view key, const base::Status& status,
                       Result& result) {
  if (status) {
    return true;
  }
  std::string field(path);
  field.append(key);
  result.AddError(field, status.error());
  return false;
}

// IndexPath(list, index), formatted on first use. `list` must outlive the value.
class LazyIndexPath {
 public:
  LazyIndexPath(std::string_view list, size_t index) : list_(list), index_(index) {}
  [[nodiscard]] const std::string& Get() const {
    if (text_.empty()) text_ = IndexPath(list_, index_);
    return text_;
  }

 private:
  std::string_view list_;
  size_t index_;
  mutable std::string text_;
};

// The same under an entry's path, formatting the path only when `status` failed.
inline bool CheckField(const LazyIndexPath& path, std::string_view key, const base::Status& status,
                       Result& result) {
  return status || CheckField(path.Get(), key, status, result);
}

}  // namespace corvane::validate::detail
