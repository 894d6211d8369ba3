// What every single-object change of the service shares: the edit it makes to a copy of the
// stored configuration, the text that becomes its apply reason and audit summary, and the
// list operations of an insert-or-replace by id. Pure; the apply is the
// configuration area's (Configuration::ApplyConfigEdit, config/mutation_helpers.cpp).
#pragma once

#include <algorithm>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "router/service/config/config_apply.h"

namespace corvane::service {

// One object put into a configuration: the edited copy, the object's final id, and the
// text passed to the apply as both reason and audit summary (cleaned there).
struct ConfigEdit {
  config::Config config;
  std::string id;
  std::string text;
};

// Edits the configuration a change began from (normalised, or the default when nothing is
// stored). A refusal is the change's whole answer, returned without applying anything.
using ConfigEditor = std::function<std::expected<ConfigEdit, ApplyOutcome>(config::Config)>;

// The caller's reason when it is not empty (as given: the apply cleans it), else the
// change's default text.
[[nodiscard]] inline std::string MutationText(std::string_view reason, std::string default_text) {
  return reason.empty() ? std::move(default_text) : std::string(reason);
}

// The non-empty ids of `items`, the set a generated id must avoid.
template <typename T>
[[nodiscard]] std::unordered_set<std::string> UsedIDs(const std::vector<T>& items) {
  std::unordered_set<std::string> used;
  for (const T& item : items) {
    if (!item.id.empty()) used.insert(item.id);
  }
  return used;
}

// Replaces, whole and in its place, the first item that `matches`, else appends `item`.
template <typename T, typename Match>
void ReplaceOrAppend(std::vector<T>& items, T item, const Match& matches) {
  auto it = std::find_if(items.begin(), items.end(), matches);
  if (it != items.end()) {
    *it = std::move(item);
  } else {
    items.push_back(std::move(item));
  }
}

// ReplaceOrAppend by the exact id (letter case counts).
template <typename T>
void UpsertByID(std::vector<T>& items, T item) {
  const std::string id = item.id;
  ReplaceOrAppend(items, std::move(item), [&id](const T& existing) { return existing.id == id; });
}

}  // namespace corvane::service
