/*
 * Keeps header fields in a flat list that lookups scan from the front, and measures or joins a
 * response body held in two parts. Set is built from Del and Add.
 */
#include "router/api/http.h"

#include <algorithm>

#include "base/text.h"

namespace corvane::api {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    // The view points into the stored field, so it lasts only until the fields change.
    if (base::AsciiEqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [name](const auto& f) { return base::AsciiEqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (base::AsciiEqualFold(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Removing first leaves one field however many there were, now last: setting A in A, B, A gives
  // B, A.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Room for the fields of a usual request or answer at once, not grown field by field.
  if (fields_.empty()) fields_.reserve(12);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [name](const auto& f) { return base::AsciiEqualFold(f.first, name); });
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_params) {
    // Compared exactly, unlike header names: ID does not match id.
    if (k == name) return v;
  }
  return {};
}

size_t BodySize(const Response& res) {
  size_t n = res.body.size();
  for (const auto& piece : res.shared_body) n += piece.size();
  return n;
}

std::string BodyText(const Response& res) {
  if (res.shared_body.empty()) return res.body;
  std::string text;
  // Pieces of 3 and 4 bytes with a body of 5 reserve 12.
  text.reserve(BodySize(res));
  for (const auto& piece : res.shared_body) piece.AppendTo(text);
  text += res.body;
  return text;
}

}  // namespace corvane::api
