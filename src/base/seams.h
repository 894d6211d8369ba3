// What a component that borrows optional collaborators says of its own wiring: which of
// them its work on a live host needs and it was built without. The daemon's live runtime
// is checked through it, so that a collaborator left out fails a test instead of an apply.
#pragma once

#include <string>
#include <vector>

namespace corvane::base {

class SeamReport {
 public:
  virtual ~SeamReport() = default;
  // The missing collaborators by name ("path lookup"), in a fixed order; empty when the
  // component has everything its live work needs. Thread-safe: it reads only what the
  // constructor set.
  [[nodiscard]] virtual std::vector<std::string> MissingSeams() const = 0;
};

}  // namespace corvane::base
