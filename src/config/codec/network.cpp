// Codec of the network section (codec/section.h).
#include <vector>

#include "config/codec/section_impl.h"
#include "config/network.h"

namespace corvane::config::detail {

template struct SectionCodec<std::vector<NetworkConfig>>;
template struct SectionCodec<std::vector<InterfaceGroupConfig>>;
template struct SectionCodec<std::vector<DeviceIdentity>>;

}  // namespace corvane::config::detail
