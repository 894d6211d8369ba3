/*
 * Fills printf-like templates from typed arguments, and quotes text and prints numbers for them.
 * Fill does the work for both entry points: SprintfArgs keeps just the text, while ErrorfArgs also
 * collects the errors given to %w and wraps them. Arguments are used strictly in order, one per
 * verb. A mismatch between template and arguments does not fail; it leaves a visible "%!" marker
 * in the output.
 */
#include "base/format.h"

#include <utf8proc.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/duration.h"

namespace corvane::base {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

bool IsPrintable(utf8proc_int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Writes exactly `digits` hex digits, highest first and padded with zeros: 0xa0 with 4 digits uses
// shifts 12, 8, 4 and 0 and gives 00a0.
void AppendHexEscape(std::string& out, char prefix, uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

std::string FormatInt(int64_t v) {
  // A 64-bit integer needs at most 20 characters, sign included, so the conversion cannot run out
  // of room and `ec` needs no check. to_chars writes no terminator, hence the use of `end`.
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string(buf.data(), end);
}

std::string FormatUint(uint64_t v) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string(buf.data(), end);
}

// These names end up in the output, inside the markers for mismatched and surplus arguments.
std::string KindName(FormatArg::Kind kind) {
  switch (kind) {
    case FormatArg::Kind::kText: return "text";
    case FormatArg::Kind::kInt: return "int";
    case FormatArg::Kind::kUint: return "uint";
    case FormatArg::Kind::kFloat: return "float";
    case FormatArg::Kind::kBool: return "bool";
    case FormatArg::Kind::kError: return "error";
    case FormatArg::Kind::kDuration: return "duration";
  }
  return "value";
}

// Quote's text appended to `out`. Printable ASCII other than '"' and '\\' is copied as it
// stands without decoding, which spares the Unicode tables for the common case.
void AppendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto size = static_cast<utf8proc_ssize_t>(text.size());
  for (utf8proc_ssize_t i = 0; i < size;) {
    const utf8proc_uint8_t byte = bytes[i];
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + i, size - i, &cp);
    // Not valid UTF-8 at this position. One byte is escaped and decoding resumes at the next, so a
    // stray 0xff before "a" gives \xffa and the "a" survives.
    if (n <= 0) {
      AppendHexEscape(out, 'x', byte, 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (IsPrintable(cp)) {
          // Copies the original bytes of the character instead of encoding it again.
          out.append(text.substr(static_cast<size_t>(i), static_cast<size_t>(n)));
        } else if (cp < 0x80) {
          AppendHexEscape(out, 'x', static_cast<uint32_t>(cp), 2);
        } else if (cp < 0x10000) {
          AppendHexEscape(out, 'u', static_cast<uint32_t>(cp), 4);
        } else {
          AppendHexEscape(out, 'U', static_cast<uint32_t>(cp), 8);
        }
    }
    i += n;
  }
  out.push_back('"');
}

// The natural form of any argument (%v).
std::string Natural(const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::kText: return std::string(arg.text());
    case FormatArg::Kind::kInt: return FormatInt(arg.int_value());
    case FormatArg::Kind::kUint: return FormatUint(arg.uint_value());
    case FormatArg::Kind::kFloat: return FormatFloat(arg.float_value());
    case FormatArg::Kind::kBool: return arg.int_value() != 0 ? "true" : "false";
    case FormatArg::Kind::kError: return arg.error()->Text();
    case FormatArg::Kind::kDuration: return FormatDuration(std::chrono::nanoseconds(arg.int_value()));
  }
  return {};
}

// Marks an argument that does not suit its verb but still shows its value: %d with the text x
// gives "%!d(text=x)".
void AppendBad(std::string& out, char verb, const FormatArg& arg) {
  out.append("%!").push_back(verb);
  out.append("(").append(KindName(arg.kind())).append("=").append(Natural(arg)).append(")");
}

// Fills the template; collects the %w errors when `wrapped` is given.
std::string Fill(std::string_view tmpl, std::initializer_list<FormatArg> args,
                 std::vector<Error>* wrapped) {
  // Room for the whole text in most messages, so that it is allocated once: texts as they
  // are plus their quotes, 20 digits for a number.
  size_t room = tmpl.size();
  for (const FormatArg& arg : args) {
    room += arg.kind() == FormatArg::Kind::kText ? arg.text().size() + 2 : 20;
  }
  std::string out;
  out.reserve(room);
  const FormatArg* next = args.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    // A "%" at the very end has no verb and is copied as it stands.
    if (c != '%' || i + 1 == tmpl.size()) {
      out.push_back(c);
      continue;
    }
    char verb = tmpl[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // More verbs than arguments: a %s without one gives "%!s(MISSING)", and the rest of the
    // template is still processed.
    if (next == args.end()) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    // Advances for every verb, even an unknown or unsuitable one, so the following verbs stay
    // matched to their arguments.
    const FormatArg& arg = *next++;
    using K = FormatArg::Kind;
    switch (verb) {
      case 's':
        if (arg.kind() == K::kText) {
          out.append(arg.text());
        } else if (arg.kind() == K::kError) {
          out.append(arg.error()->Text());
        } else {
          AppendBad(out, verb, arg);
        }
        break;
      case 'd':
        // A duration prints here as its plain nanosecond count, whereas %v gives the form with
        // units.
        if (arg.kind() == K::kInt || arg.kind() == K::kUint || arg.kind() == K::kDuration) {
          out.append(arg.kind() == K::kUint ? FormatUint(arg.uint_value()) : FormatInt(arg.int_value()));
        } else {
          AppendBad(out, verb, arg);
        }
        break;
      case 'v':
        out.append(Natural(arg));  // %v of an error prints it without wrapping
        break;
      case 'w':
        if (arg.kind() == K::kError) {
          out.append(arg.error()->Text());
          // The copy shares its node with the argument, so Is still recognises it. Under
          // SprintfArgs there is no list, and %w only prints the text.
          if (wrapped != nullptr) wrapped->push_back(*arg.error());
        } else {
          AppendBad(out, verb, arg);
        }
        break;
      case 'q':
        if (arg.kind() == K::kText) {
          AppendQuoted(out, arg.text());
        } else if (arg.kind() == K::kError) {
          AppendQuoted(out, arg.error()->Text());
        } else {
          AppendBad(out, verb, arg);
        }
        break;
      default:
        AppendBad(out, verb, arg);
        break;
    }
  }
  // Surplus arguments are listed after the text: an unused int 1 and text b add "%!(EXTRA int=1,
  // text=b)".
  if (next != args.end()) {
    out.append("%!(EXTRA ");
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out.append(", ");
      out.append(KindName(next->kind())).append("=").append(Natural(*next));
    }
    out.append(")");
  }
  return out;
}

}  // namespace

std::string SprintfArgs(std::string_view tmpl, std::initializer_list<FormatArg> args) {
  return Fill(tmpl, args, nullptr);
}

Error ErrorfArgs(std::string_view tmpl, std::initializer_list<FormatArg> args) {
  std::vector<Error> wrapped;
  std::string text = Fill(tmpl, args, &wrapped);
  // Without a %w the result is a plain error with no causes, even if an error was printed through
  // %v or %s.
  if (wrapped.empty()) return Error(std::move(text));
  return Error::Wrapping(std::move(text), std::move(wrapped));
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

// Prints the fewest digits that read back as the same double. For 1234.5 the scientific form is
// 1.2345e+03, so the digits are "12345" and the exponent 3; four digits go before the point,
// giving "1234.5".
std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form, then laid out by the exponent.
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<size_t>(end - buf.data()));
  size_t epos = sci.find('e');
  std::string_view mantissa = sci.substr(0, epos);
  // The exponent text carries its sign, which atoi accepts. The copy into a string supplies the
  // terminator that the view lacks.
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = negative ? "-" : "";
  // Scientific form is chosen by exponent alone, however many digits there are: 1000000 gives
  // "1e+06" and 0.00001 gives "1e-05", while 999999.5 stays in plain form.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits.substr(1));
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int magnitude = exp < 0 ? -exp : exp;
    // Pads the exponent to at least two digits.
    if (magnitude < 10) out.push_back('0');
    out.append(std::to_string(magnitude));
    return out;
  }
  if (exp < 0) {
    // For 0.05 the exponent is -2 and the digits are "5", so one zero goes between the point and
    // the digit.
    out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
    return out;
  }
  auto int_digits = static_cast<size_t>(exp) + 1;
  // A whole number, whose missing places are filled with zeros: 1500 has the digits "15" and
  // exponent 3, so two zeros follow. Zero itself has the digit "0" and exponent 0 and prints as
  // "0".
  if (digits.size() <= int_digits) {
    out.append(digits).append(int_digits - digits.size(), '0');
  } else {
    out.append(digits.substr(0, int_digits)).append(".").append(digits.substr(int_digits));
  }
  return out;
}

}  // namespace corvane::base
