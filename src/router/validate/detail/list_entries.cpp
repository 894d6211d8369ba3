/*
 * Makes the path text of a list entry when first asked for and reports field and id errors under
 * it. Reset marks the text as stale, Get rebuilds it, and With appends to a copy.
 */
#include "router/validate/detail/list_entries.h"

#include <array>
#include <charconv>

#include "base/format.h"
#include "router/validate/names.h"

namespace corvane::validate::detail {

void EntryPath::Reset(size_t index) {
  index_ = index;
  built_ = false;
}

std::string_view EntryPath::Get() {
  if (!built_) {
    path_.clear();
    // The parent's text is copied here, so once the parent moves to another entry this path needs
    // a Reset as well.
    if (parent_ != nullptr) path_.append(parent_->Get());
    // An index of 64 bits has at most 20 digits, so to_chars cannot run out of room.
    std::array<char, 24> digits;
    auto end = std::to_chars(digits.data(), digits.data() + digits.size(), index_).ptr;
    path_.append(list_).append(1, '[').append(digits.data(), end).append(1, ']');
    built_ = true;
  }
  return path_;
}

std::string_view EntryPath::With(std::string_view suffix) {
  with_.assign(Get()).append(suffix);
  return with_;
}

bool CheckField(EntryPath& path, std::string_view field, const base::Status& status,
                Result& result) {
  if (status) return true;
  result.AddError(path.With(field), status.error());
  return false;
}

void CheckEntryID(EntryPath& path, std::string_view id, std::string_view duplicate_format,
                  SeenIDs& ids, Result& result) {
  if (id.empty()) {
    result.AddErrorFragment(path.Get(), ".id is required");
    return;
  }
  if (!CheckField(path, ".id", ValidateID(id), result)) return;
  if (!ids.insert(id).second) result.AddErrorMessage(base::Sprintf(duplicate_format, id));
}

}  // namespace corvane::validate::detail
