// Codec of the network section (codec/section.h).
#include <vector>

#include "router/config/network.h"
#include "router/config/codec/section_impl.h"

namespace corvane::config::detail {

template struct SectionCodec<std::vector<NetworkConfig>>;
template struct SectionCodec<std::vector<InterfaceGroupConfig>>;
template struct SectionCodec<std::vector<DeviceIdentity>>;

}  // namespace corvane::config::detail
