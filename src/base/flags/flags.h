// Command-line flags in the common single-dash form, shared by the daemon and the control
// tool: "-name value", "-name=value", "--name" alike; a boolean alone means true and takes a
// value only after "=". Parsing stops at the first argument that is not a flag (and after
// "--"). Flags are listed in the order in which they were declared.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each binds a flag to `*target`, which holds its default on entry and must outlive the
  // set. Names are declared once.
  void String(std::string* target, std::string name, std::string usage);
  void Bool(bool* target, std::string name, std::string usage);
  void Int(int64_t* target, std::string name, std::string usage);
  void Duration(std::chrono::nanoseconds* target, std::string name, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // Where a flag's value stood: `args[arg]` from byte `offset` to its end ("-name=value" or
  // the argument after "-name").
  struct ValueAt {
    std::string name;
    size_t arg = 0;
    size_t offset = 0;
  };
  struct Result {
    Outcome outcome = Outcome::kOk;
    std::string problem;            // for kError: "flag provided but not defined: -x", ...
    std::vector<std::string> rest;  // the arguments after the flags
    std::vector<ValueAt> values;    // every value taken, in order, up to a failure
  };
  // Parses `args` (without the program name). -h and -help ask for help unless declared.
  [[nodiscard]] Result Parse(const std::vector<std::string>& args);

  // One declared flag as Usage lists it.
  struct Description {
    std::string name;
    std::string value_name;  // "string", "int" or "duration"; empty for a boolean
    std::string usage;
    std::string shown_default;  // "(default X)"'s X: quoted for text; empty for a zero default
  };
  // The flags in their order.
  [[nodiscard]] std::vector<Description> Describe() const;

  // "Usage of NAME:" and one entry per flag with its usage and non-zero default.
  [[nodiscard]] std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt, kDuration };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    void* target;
    std::string default_text;
  };
  void Add(Kind kind, void* target, std::string name, std::string usage);
  [[nodiscard]] Flag* Find(std::string_view name);
  [[nodiscard]] static bool Set(Flag& flag, std::string_view value);

  std::string name_;
  std::vector<Flag> flags_;
};

}  // namespace corvane::flags
