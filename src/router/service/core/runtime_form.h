// The runtime form of a configuration, the one every validation, plan and reconcile target
// goes through: the daemon's own API address imposed on the document.
#pragma once

#include <optional>
#include <string>

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::service {

// Set once at construction and never changed: safe from any thread.
class RuntimeForm {
 public:
  explicit RuntimeForm(std::string management_listen);

  // The daemon's own API address, imposed on every configuration; empty: none.
  [[nodiscard]] const std::string& ManagementListen() const { return management_listen_; }
  // Normalised, the daemon's listen address imposed, normalised again; `cfg` is not changed.
  [[nodiscard]] config::Config RuntimeConfig(const config::Config& cfg) const;
  // RuntimeConfig of a document already normal: the listen address imposed only.
  [[nodiscard]] config::Config RuntimeConfigOfNormal(config::Config normal) const;
  // The same without a copy when it would change nothing (the listen address is already
  // the daemon's): `normal` itself; otherwise the runtime form, made into `made`.
  [[nodiscard]] const config::Config& RuntimeFormOfNormal(
      const config::Config& normal, std::optional<config::Config>& made) const;

 private:
  std::string management_listen_;
};

}  // namespace corvane::service
