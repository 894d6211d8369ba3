#include "base/json/thread_caches.h"

#include <malloc.h>

namespace corvane::json {

void ReleaseThreadMemory() {
  ReleaseThreadCaches();
  // Under AddressSanitizer its own allocator serves the heap and gives memory back by its
  // options; glibc's arenas, which malloc_trim walks, were never set up there.
#if !defined(__SANITIZE_ADDRESS__)
  malloc_trim(0);
#endif
}

}  // namespace corvane::json
