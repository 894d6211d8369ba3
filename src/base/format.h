// Message templates with the verbs %s, %d, %v, %w and %q, so that a message is written
// in code exactly as its template reads. Errorf wraps every %w argument.
//   Errorf("%s %s: %w", line, verb, cause)      Sprintf("duplicate network id %q", id)
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace corvane::base {

// One argument of a template, viewed; it must outlive the call.
class FormatArg {
 public:
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kError, kDuration };

  FormatArg(std::string_view v) : kind_(Kind::kText), text_(v) {}  // NOLINT
  FormatArg(const std::string& v) : kind_(Kind::kText), text_(v) {}  // NOLINT
  FormatArg(const char* v) : kind_(Kind::kText), text_(v) {}  // NOLINT
  FormatArg(bool v) : kind_(Kind::kBool), int_(v ? 1 : 0) {}  // NOLINT
  FormatArg(double v) : kind_(Kind::kFloat), float_(v) {}  // NOLINT
  FormatArg(const Error& v) : kind_(Kind::kError), error_(&v) {}  // NOLINT
  template <typename Rep, typename Period>
  FormatArg(std::chrono::duration<Rep, Period> v)  // NOLINT
      : kind_(Kind::kDuration),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  FormatArg(T v) : kind_(Kind::kInt), int_(v) {}  // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  FormatArg(T v) : kind_(Kind::kUint), uint_(v) {}  // NOLINT

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] int64_t int_value() const { return int_; }
  [[nodiscard]] uint64_t uint_value() const { return uint_; }
  [[nodiscard]] double float_value() const { return float_; }
  [[nodiscard]] const Error* error() const { return error_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  const Error* error_ = nullptr;
};

[[nodiscard]] std::string SprintfArgs(std::string_view tmpl, std::initializer_list<FormatArg> args);
[[nodiscard]] Error ErrorfArgs(std::string_view tmpl, std::initializer_list<FormatArg> args);

// Fills `tmpl`: %s text (an error's text), %d integer, %v any value in its natural form
// (durations as "1h30m0s", floats in the shortest %g form), %w an error's text, %q a
// double-quoted text, %% a percent sign. A verb that does not fit its argument prints as
// "%!d(text=x)", a missing argument as "%!s(MISSING)".
template <typename... Args>
[[nodiscard]] std::string Sprintf(std::string_view tmpl, const Args&... args) {
  return SprintfArgs(tmpl, {FormatArg(args)...});
}

// Sprintf, as an error that wraps each argument given for %w.
template <typename... Args>
[[nodiscard]] Error Errorf(std::string_view tmpl, const Args&... args) {
  return ErrorfArgs(tmpl, {FormatArg(args)...});
}

// %q: `text` in double quotes; '"' and '\' escaped; \a \b \f \n \r \t \v; other
// non-printable characters as \xXX (bytes below 0x80 and invalid UTF-8), \uXXXX or
// \UXXXXXXXX; printable Unicode (letters, marks, numbers, punctuation, symbols, ' ') kept.
[[nodiscard]] std::string Quote(std::string_view text);

// %v of a float: the shortest digits that read back the same, in exponent form ("1e+06",
// "1.5e-05") when the decimal exponent is below -4 or 6 and above, otherwise plain.
[[nodiscard]] std::string FormatFloat(double value);

}  // namespace corvane::base
