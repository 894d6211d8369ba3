// AFL++'s edge coverage from GCC's -fsanitize-coverage=trace-pc, for a compiler that AFL++'s
// own GCC plugin does not load into (the plugin refuses any GCC build but its own). GCC calls
// this at the start of every basic block; it counts the edge from the previous block in
// AFL++'s shared map as the plugin's inline code would. AFL++'s runtime (afl-compiler-rt.o)
// maps the shared memory and runs the fork server; its persistent-mode driver calls the target.
#include <cstdint>

extern "C" {

extern uint8_t* __afl_area_ptr;

// The script sets AFL_MAP_SIZE to this, the runtime's own default.
constexpr uint32_t kMapMask = (1u << 16) - 1;

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  static thread_local uint32_t previous = 0;
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  // The high bits of a multiplicative hash spread nearby block addresses over the map.
  const auto block = static_cast<uint32_t>((pc * 0x9E3779B97F4A7C15ULL) >> 48);
  ++__afl_area_ptr[(block ^ previous) & kMapMask];
  previous = block >> 1;
}

}  // extern "C"
