// The memory of the host programs a plan runs, held beside the work that runs it.
#include "router/apply/executor.h"
#include "router/service/core/runtime.h"
#include "router/service/memory/memory.h"

namespace corvane::service {

std::expected<MemoryHold, base::Error> Memory::HoldHostProgramMemory(
    const compile::ApplyPlan& plan, memory::Urgency urgency) const {
  const auto* programs = dynamic_cast<const apply::HostProgramMemory*>(deps_.executor);
  if (memory_budget_ == nullptr || programs == nullptr) return nullptr;
  const uint64_t bytes = programs->HostProgramBytes(plan);
  if (bytes == 0) return nullptr;
  MemoryHold hold = memory_budget_->AcquireNow(bytes, urgency);
  if (hold->Refused()) return std::unexpected(memory::RefusalError(hold->Why()));
  return hold;
}

}  // namespace corvane::service
