// Codec of the version, the system section and the labels (codec/section.h).
#include <map>
#include <string>

#include "config/codec/section_impl.h"
#include "config/config.h"

namespace corvane::config::detail {

template struct SectionCodec<std::string>;
template struct SectionCodec<SystemConfig>;
template struct SectionCodec<std::map<std::string, std::string>>;

}  // namespace corvane::config::detail
