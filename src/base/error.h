// Errors as values: a text, the errors it wraps, and an identity that survives copying.
// Sentinels are ordinary errors compared by identity through any depth of wrapping;
// nothing here throws, and functions across packages return std::expected<T, Error>.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {

class Error {
 public:
  // A new error with an identity of its own. A sentinel is one of these kept in a constant.
  explicit Error(std::string text);

  [[nodiscard]] const std::string& Text() const { return node_->text; }

  // Error that wraps `causes` under the already complete `text` (the form "%w" templates
  // produce). Is() finds every cause.
  [[nodiscard]] static Error Wrapping(std::string text, std::vector<Error> causes);

  // Error carrying an integer detail (an exit status, say) that CodeOf finds through wrapping.
  [[nodiscard]] static Error WithCode(std::string text, int64_t code);

  friend bool Is(const Error& err, const Error& target);
  friend std::optional<int64_t> CodeOf(const Error& err);

 private:
  struct Node {
    std::string text;
    std::vector<std::shared_ptr<const Node>> causes;
    std::optional<int64_t> code;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when `err` is `target` or wraps it at any depth.
[[nodiscard]] bool Is(const Error& err, const Error& target);

// The code of the outermost error in the chain that carries one.
[[nodiscard]] std::optional<int64_t> CodeOf(const Error& err);

// "context: cause", wrapping cause.
[[nodiscard]] Error Wrap(const Error& cause, std::string_view context);

// The texts of `errors` joined by `separator`; Is() matches each of them.
// Join({primary, Wrap(audit, "audit failed")}, "; ") gives "...; audit failed: ...".
[[nodiscard]] Error Join(const std::vector<Error>& errors, std::string_view separator);

using Status = std::expected<void, Error>;

// A failure with `text` as its message; converts to Status and every std::expected of Error.
[[nodiscard]] inline std::unexpected<Error> Fail(std::string_view text) {
  return std::unexpected(Error(std::string(text)));
}

}  // namespace corvane::base
