/*
 * Builds validation messages and collects them as errors or warnings. The path forms first join
 * their two parts, then hand the finished text to AddErrorMessage or AddWarningMessage, which do
 * the storing. Only the error route clears `valid`, which keeps that flag in step with the error
 * list.
 */
#include "router/validate/result.h"

#include <cassert>
#include <utility>

namespace corvane::validate {
namespace {

// The forms are chosen by the caller from literal texts, so a wrong one is our own bug.
[[maybe_unused]] bool IsSentence(std::string_view text) {
  return !text.empty() && text.front() != ' ' && text.front() != '.';
}

[[maybe_unused]] bool IsFragment(std::string_view text) {
  // Two characters are the least that can pass, and the tests below read text[1].
  if (text.size() < 2) return false;
  if (text[0] == '.') return text[1] != '.' && text[1] != ' ';
  return text[0] == ' ' && text[1] != ' ';
}

[[maybe_unused]] bool IsPath(std::string_view path) { return !path.empty() && path.back() != ' '; }

std::string PathSentence(std::string_view path, std::string_view sentence) {
  // With NDEBUG the assert vanishes and the parts are joined unchecked; the helpers it calls are
  // then unused, hence their [[maybe_unused]].
  assert(IsPath(path) && IsSentence(sentence));
  std::string out;
  out.reserve(path.size() + 1 + sentence.size());
  out.append(path).append(1, ' ').append(sentence);
  return out;
}

std::string PathFragment(std::string_view path, std::string_view fragment) {
  assert(IsPath(path) && IsFragment(fragment));
  std::string out;
  out.reserve(path.size() + fragment.size());
  out.append(path).append(fragment);
  return out;
}

}  // namespace

std::string IndexPath(std::string_view list_path, size_t index) {
  // Sized once: a long list path would otherwise be allocated twice, again on the append.
  const std::string digits = std::to_string(index);
  std::string out;
  // The extra 2 is for the brackets: "networks" with index 12 needs 8 + 2 + 2 characters.
  out.reserve(list_path.size() + digits.size() + 2);
  out.append(list_path).append(1, '[').append(digits).append(1, ']');
  return out;
}

void Result::AddError(std::string_view path, std::string_view sentence) {
  AddErrorMessage(PathSentence(path, sentence));
}

void Result::AddError(std::string_view path, const base::Error& bare) {
  AddError(path, bare.Text());
}

void Result::AddErrorFragment(std::string_view path, std::string_view fragment) {
  AddErrorMessage(PathFragment(path, fragment));
}

void Result::AddErrorMessage(std::string message) {
  // Checked before the move, which leaves `message` unspecified.
  assert(IsSentence(message));
  // Every Add call for errors ends here, so the list and the flag change together.
  errors.push_back(std::move(message));
  valid = false;
}

void Result::AddWarning(std::string_view path, std::string_view sentence) {
  AddWarningMessage(PathSentence(path, sentence));
}

void Result::AddWarningFragment(std::string_view path, std::string_view fragment) {
  AddWarningMessage(PathFragment(path, fragment));
}

void Result::AddWarningMessage(std::string message) {
  assert(IsSentence(message));
  warnings.push_back(std::move(message));
}

// A passing status leaves the result untouched, and `path` is not used.
bool Result::Check(std::string_view path, const base::Status& status) {
  if (status.has_value()) return true;
  AddError(path, status.error());
  return false;
}

base::Status JoinErrors(const Result& result) {
  if (result.errors.empty()) return {};
  // Starting from a copy of the first error puts "; " only between messages: "a" and "b" give "a;
  // b".
  std::string text = result.errors.front();
  for (size_t i = 1; i < result.errors.size(); ++i) text.append("; ").append(result.errors[i]);
  return std::unexpected(base::Error(std::move(text)));
}

}  // namespace corvane::validate
