// Preparation and validation, the first steps of every validate, review and apply.

#include "router/service/config/prepare.h"

#include <iterator>
#include <utility>

#include "config/normalize.h"
#include "router/service/config/configuration.h"
#include "router/service/core/runtime_form.h"
#include "router/validate/validate.h"

namespace corvane::service {

ConfigPreparation Configuration::PrepareConfigForValidation(const base::Context& ctx,
                                                            config::Config cfg, InputForm form) {
  // RuntimeConfig without its copy: the document is this call's own.
  if (form != InputForm::kNormal) cfg = config::Normalize(std::move(cfg));
  ConfigPreparation devices =
      MaterializeDNSDevicePolicies(ctx, runtime_form_.RuntimeConfigOfNormal(std::move(cfg)));
  ConfigPreparation aliases = MaterializeFirewallDynamicAliases(ctx, std::move(devices.config));
  std::vector<std::string> warnings = std::move(devices.warnings);
  warnings.insert(warnings.end(), std::make_move_iterator(aliases.warnings.begin()),
                  std::make_move_iterator(aliases.warnings.end()));
  return {std::move(aliases.config), std::move(warnings)};
}

PreparedConfig Configuration::PrepareAndValidate(const base::Context& ctx, config::Config cfg,
                                                 InputForm form) {
  ConfigPreparation prepared = PrepareConfigForValidation(ctx, std::move(cfg), form);
  // The runtime form is normal and both materialisations keep it so: validated as it is,
  // not normalised a further time.
  validate::Result validation = validate::ConfigNormalized(prepared.config, prepared.config.dns);
  // Warnings never make a configuration invalid.
  validation.warnings.insert(validation.warnings.end(),
                             std::make_move_iterator(prepared.warnings.begin()),
                             std::make_move_iterator(prepared.warnings.end()));
  return {std::move(prepared.config), std::move(validation)};
}

validate::Result Configuration::ValidateConfig(const base::Context& ctx,
                                               const config::Config& cfg) {
  return PrepareAndValidate(ctx, cfg, InputForm::kAsGiven).validation;
}

validate::Result Configuration::ValidateNormalizedConfig(const base::Context& ctx,
                                                         config::Config normal) {
  return PrepareAndValidate(ctx, std::move(normal), InputForm::kNormal).validation;
}

}  // namespace corvane::service
