/*
 * Parses command-line arguments into variables that the caller owns. Declaring a flag stores a
 * typed pointer as void* along with its kind, plus the current value rendered as text. Parse finds
 * each flag by name and lets Set convert and store the value; Describe and Usage work from the
 * saved text, so they show the declared defaults even after Parse has changed the variables.
 */
#include "base/flags/flags.h"

#include "base/duration.h"
#include "base/format.h"
#include "base/text.h"

namespace corvane::flags {
namespace {

// Leaves `out` untouched when no spelling matches. Matching is by exact text, so "tRUE" is
// rejected.
bool ParseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

}  // namespace

// `kind` must match the real type behind `target`, since the casts here and in Set rely on it; the
// four typed methods below guarantee that. The target is read at once and so must already hold its
// default.
void FlagSet::Add(Kind kind, void* target, std::string name, std::string usage) {
  Flag flag{std::move(name), std::move(usage), kind, target, {}};
  switch (kind) {
    case Kind::kString:
      flag.default_text = *static_cast<std::string*>(target);
      break;
    case Kind::kBool:
      flag.default_text = *static_cast<bool*>(target) ? "true" : "false";
      break;
    case Kind::kInt:
      flag.default_text = std::to_string(*static_cast<int64_t*>(target));
      break;
    case Kind::kDuration:
      flag.default_text = base::FormatDuration(*static_cast<std::chrono::nanoseconds*>(target));
      break;
  }
  flags_.push_back(std::move(flag));
}

void FlagSet::String(std::string* target, std::string name, std::string usage) {
  Add(Kind::kString, target, std::move(name), std::move(usage));
}
void FlagSet::Bool(bool* target, std::string name, std::string usage) {
  Add(Kind::kBool, target, std::move(name), std::move(usage));
}
void FlagSet::Int(int64_t* target, std::string name, std::string usage) {
  Add(Kind::kInt, target, std::move(name), std::move(usage));
}
void FlagSet::Duration(std::chrono::nanoseconds* target, std::string name, std::string usage) {
  Add(Kind::kDuration, target, std::move(name), std::move(usage));
}

// The pointer goes into flags_, so declaring another flag may invalidate it.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Returns false for a value that does not parse and then leaves the target as it was. Text is
// accepted as it stands.
bool FlagSet::Set(Flag& flag, std::string_view value) {
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = std::string(value);
      return true;
    case Kind::kBool:
      return ParseBool(value, *static_cast<bool*>(flag.target));
    case Kind::kInt: {
      auto v = base::ParseInt(value);
      if (!v) return false;
      *static_cast<int64_t*>(flag.target) = *v;
      return true;
    }
    case Kind::kDuration: {
      auto v = base::ParseDuration(value);
      if (!v) return false;
      *static_cast<std::chrono::nanoseconds*>(flag.target) = *v;
      return true;
    }
  }
  return false;
}

// Targets are written as the flags are met, so after an error the flags before the bad one keep
// their new values. A repeated flag simply overwrites: the last value wins.
FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  Result result;
  size_t i = 0;
  // Works on the shared `result`, so the value positions recorded so far are returned with the
  // problem.
  auto fail = [&result](std::string problem) {
    result.outcome = Outcome::kError;
    result.problem = std::move(problem);
    return result;
  };
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An empty argument, a lone "-" or a word without a dash ends the flags and becomes the first
    // entry of `rest`.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view body = arg.substr(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) {
        // Steps over "--" so that it does not appear in `rest`.
        ++i;
        break;
      }
    }
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return fail(base::Sprintf("bad flag syntax: %s", arg));
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Splits at the first "=", so "-a=b=c" has the value "b=c". "-a=" has an empty value, which
    // differs from having none.
    if (const size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      // Reached only when the lookup fails, which lets a program declare its own "h" or "help".
      if (name == "h" || name == "help") {
        result.outcome = Outcome::kHelp;
        return result;
      }
      return fail(base::Sprintf("flag provided but not defined: -%s", name));
    }
    if (flag->kind == Kind::kBool) {
      // The value is the tail of the argument, so the difference in length is its offset:
      // "-max-sessions=7" has 15 bytes and its value 1, giving 14. A bare boolean has no value in
      // `args` and records nothing.
      if (has_value) result.values.push_back({flag->name, i, args[i].size() - value.size()});
      if (!has_value) value = "true";
      if (!Set(*flag, value)) {
        return fail(base::Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail(base::Sprintf("flag needs an argument: -%s", name));
      // Takes the next argument whatever it looks like, so "-listen -x" sets "-x". `i` now points
      // at the value, which makes the offset below 0.
      value = args[++i];
    }
    // Recorded before Set, so that a rejected value can be located too.
    result.values.push_back({flag->name, i, args[i].size() - value.size()});
    if (!Set(*flag, value)) {
      return fail(base::Sprintf("invalid value %q for flag -%s: parse error", value, name));
    }
  }
  for (; i < args.size(); ++i) result.rest.push_back(args[i]);
  return result;
}

std::vector<FlagSet::Description> FlagSet::Describe() const {
  std::vector<Description> out;
  out.reserve(flags_.size());
  for (const Flag& f : flags_) {
    Description d{.name = f.name, .value_name = "", .usage = f.usage, .shown_default = ""};
    switch (f.kind) {
      case Kind::kString:
        d.value_name = "string";
        break;
      case Kind::kInt:
        d.value_name = "int";
        break;
      case Kind::kDuration:
        d.value_name = "duration";
        break;
      case Kind::kBool:
        break;
    }
    // These are the texts Add produces for the zero value of each kind.
    const bool zero = f.default_text.empty() || f.default_text == "false" ||
                      f.default_text == "0" || f.default_text == "0s";
    if (!zero) {
      d.shown_default =
          f.kind == Kind::kString ? base::Sprintf("%q", f.default_text) : f.default_text;
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const Description& d : Describe()) {
    out += "  -" + d.name;
    if (!d.value_name.empty()) out += " " + d.value_name;
    out += "\n    \t" + d.usage;
    if (!d.shown_default.empty()) out += " (default " + d.shown_default + ")";
    out += "\n";
  }
  return out;
}

}  // namespace corvane::flags
