// Codec of the mesh section (codec/section.h).
#include "config/mesh.h"
#include "config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<MeshConfig>;

}  // namespace corvane::config::detail
