/*
 * Builds error nodes and searches the graph they form. An Error is a shared pointer to a node that
 * is const once built, so copies share the node and its address serves as the identity. Wrapping
 * puts the causes' pointers into a new node, and Is and CodeOf walk those pointers with a stack of
 * their own.
 */
#include "base/error.h"

#include <utility>

namespace corvane::base {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), {}, {}})) {}

Error Error::Wrapping(std::string text, std::vector<Error> causes) {
  // Filled as a local value because the node can no longer be changed once an Error holds it.
  Node node{std::move(text), {}, {}};
  node.causes.reserve(causes.size());
  for (auto& cause : causes) node.causes.push_back(std::move(cause.node_));
  return Error(std::make_shared<Node>(std::move(node)));
}

Error Error::WithCode(std::string text, int64_t code) {
  return Error(std::make_shared<Node>(Node{std::move(text), {}, code}));
}

bool Is(const Error& err, const Error& target) {
  // Iterative walk: wrapping depth is unbounded in principle.
  std::vector<const Error::Node*> stack{err.node_.get()};
  while (!stack.empty()) {
    const Error::Node* node = stack.back();
    stack.pop_back();
    // Compares addresses, so equal text in another node does not match.
    if (node == target.node_.get()) return true;
    for (const auto& cause : node->causes) stack.push_back(cause.get());
  }
  return false;
}

std::optional<int64_t> CodeOf(const Error& err) {
  std::vector<const Error::Node*> stack{err.node_.get()};
  while (!stack.empty()) {
    const Error::Node* node = stack.back();
    stack.pop_back();
    // Tests for presence, so a code of 0 counts as found.
    if (node->code) return node->code;
    // Pushed in reverse so that the first cause is popped first: with causes A and B, everything
    // under A is searched before B.
    for (auto it = node->causes.rbegin(); it != node->causes.rend(); ++it) {
      stack.push_back(it->get());
    }
  }
  return std::nullopt;
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error::Wrapping(std::move(text), {cause});
}

Error Join(const std::vector<Error>& errors, std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text.append(separator);
    text.append(errors[i].Text());
  }
  return Error::Wrapping(std::move(text), errors);
}

}  // namespace corvane::base
