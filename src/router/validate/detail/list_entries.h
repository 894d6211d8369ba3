// Helpers for judging the entries of one configuration list: the entry's path, made only
// when a message needs it, and the id rule with its duplicate test.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "router/validate/result.h"

namespace corvane::validate::detail {

// Ids seen so far in one list; the views point into the document being judged.
using SeenIDs = std::unordered_set<std::string_view>;

// "list[i]", or the parent's path + "list[i]" under a parent entry (list then begins with
// '.'). Made on first use: most entries give no message, and a large document has many.
// One value serves a whole list through Reset, keeping its buffers. The parent and the
// list text must outlive it.
class EntryPath {
 public:
  explicit EntryPath(std::string_view list, size_t index = 0) : list_(list), index_(index) {}
  EntryPath(EntryPath& parent, std::string_view list, size_t index = 0)
      : parent_(&parent), list_(list), index_(index) {}

  // Moves to the entry at `index`.
  void Reset(size_t index);
  [[nodiscard]] std::string_view Get();
  // The path directly followed by `suffix`, such as ".gateway"; valid until the next call.
  [[nodiscard]] std::string_view With(std::string_view suffix);

 private:
  EntryPath* parent_ = nullptr;
  std::string_view list_;
  size_t index_;
  bool built_ = false;
  std::string path_;
  std::string with_;
};

// Appends the path, `field` (".source"), one blank and the error's text when `status`
// holds an error; returns whether the value passed.
bool CheckField(EntryPath& path, std::string_view field, const base::Status& status,
                Result& result);

// ".id is required", ".id " with the id rule's text, or `duplicate_format` filled with the
// id when `ids` holds it already; a valid new id is added to `ids`.
void CheckEntryID(EntryPath& path, std::string_view id, std::string_view duplicate_format,
                  SeenIDs& ids, Result& result);

}  // namespace corvane::validate::detail
