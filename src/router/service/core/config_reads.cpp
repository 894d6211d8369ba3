// The reads every area leans on: the stored configuration, and the runtime form of a
// configuration that every validation, plan and reconcile target goes through.

#include <mutex>
#include <utility>

#include "base/text.h"
#include "config/config.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/service/core/config_in_force.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/config_views.h"
#include "router/service/core/runtime_form.h"
#include "router/store/config_store.h"

namespace corvane::service {

ConfigReads::ConfigReads(store::ConfigStore& store, ConfigInForce& in_force)
    : store_(store), in_force_(in_force) {}

std::expected<ConfigInForce::Shared, base::Error> ConfigReads::LoadConfigInForce(
    const base::Context& ctx) const {
  // The mark before the read: a write that lands between the two moves the mark again, so
  // the record kept here is never newer than the mark says and never served stale.
  // Without a mark nothing is kept, and the read's own answer (its error) is the caller's.
  // The record's own mark, not the whole store's: decoding a large document costs more
  // than most passes that read it, and their own writes (blocks, audit entries) leave it.
  auto mark = store_.CurrentConfigWriteMark(ctx);
  if (mark) {
    if (auto kept = in_force_.Find(*mark)) return kept;
  }
  // One decode at a time: the readers that meet a new record together (the first requests
  // after a write or at start) wait for one decode and share it, rather than each holding
  // a decode of a large document and its parser's buffers at once.
  std::lock_guard decoding(in_force_.DecodeLock());
  if (mark) {
    if (auto kept = in_force_.Find(*mark)) return kept;
  }
  // The store's own decoding, shared: the document is held once, not once by the store and
  // once here.
  auto record = store_.LoadSharedConfigRecord(ctx);
  if (!record) return std::unexpected(record.error());
  if (mark) in_force_.Keep(*mark, *record);
  return std::move(*record);
}

std::expected<std::shared_ptr<const ConfigViews>, base::Error> ConfigReads::ConfigViewsInForce(
    const base::Context& ctx) const {
  auto stored = LoadConfigInForce(ctx);
  if (!stored) return std::unexpected(stored.error());
  return in_force_.ViewsOf(*stored);
}

void ConfigReads::DropConfigViews() const { in_force_.DropViews(); }

std::expected<std::pair<std::shared_ptr<const config::Config>, bool>, base::Error>
ConfigReads::GetConfig(const base::Context& ctx) const {
  auto views = ConfigViewsInForce(ctx);
  if (!views) return std::unexpected(views.error());
  const config::Config& cfg = (*views)->AsRead();
  const bool stored = (*views)->Stored();
  return std::pair{std::shared_ptr<const config::Config>(std::move(*views), &cfg), stored};
}

std::expected<store::WriteMark, base::Error> ConfigReads::StoreWriteMark(
    const base::Context& ctx) const {
  return store_.CurrentWriteMark(ctx);
}

RuntimeForm::RuntimeForm(std::string management_listen)
    : management_listen_(std::move(management_listen)) {}

config::Config RuntimeForm::RuntimeConfig(const config::Config& cfg) const {
  return RuntimeConfigOfNormal(config::Normalize(cfg));
}

const config::Config& RuntimeForm::RuntimeFormOfNormal(const config::Config& normal,
                                                       std::optional<config::Config>& made) const {
  // RuntimeConfigOfNormal would set the address it already has, and normalising a trimmed
  // one changes nothing.
  if (management_listen_.empty() || normal.system.management_listen == management_listen_) {
    return normal;
  }
  return made.emplace(RuntimeConfigOfNormal(normal));
}

config::Config RuntimeForm::RuntimeConfigOfNormal(config::Config normal) const {
  if (management_listen_.empty()) return normal;
  normal.system.management_listen = management_listen_;
  // Normalising only trims the listen address and derives nothing from it: an address
  // without surrounding space leaves the document normal, and a second pass (a large
  // document's full cost again) would change nothing.
  if (base::TrimSpace(management_listen_) == management_listen_) return normal;
  return config::Normalize(std::move(normal));
}

}  // namespace corvane::service
