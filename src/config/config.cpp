/*
 * Generates Config's member-wise copy, move, comparison and destruction once; a new member needs
 * no edit here.
 */
#include "config/config.h"

namespace corvane::config {

Config::Config(const Config&) = default;
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(const Config&) = default;
Config& Config::operator=(Config&&) noexcept = default;
Config::~Config() = default;
bool Config::operator==(const Config&) const = default;

}  // namespace corvane::config
