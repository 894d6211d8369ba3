// Codec of the mesh section (codec/section.h).
#include "router/config/mesh.h"
#include "router/config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<MeshConfig>;

}  // namespace corvane::config::detail
