/*
 * Refreshes the configured rule sources one after another and turns each outcome into a status.
 * The configuration is a copy that is normalised first, because the choice by kind compares exact
 * text. The rule directory is checked once before the loop, and a failure there stands in for the
 * work of each source. Otherwise the kind picks one of three paths: download and write one file,
 * download and unpack an archive, or count files already in place. All three return a
 * RuleInstallResult, from which the loop fills the status.
 */
#include "ids/suricata/rule_sources.h"

#include <utility>

#include "base/format.h"
#include "base/space.h"
#include "base/text.h"
#include "base/time.h"
#include "config/security.h"
#include "host/supervise/files.h"
#include "ids/suricata/detail/managed_file.h"
#include "ids/suricata/rule_archive.h"
#include "ids/suricata/rule_files.h"
#include "ids/suricata/rule_install.h"

namespace corvane::suricata {
namespace {

// Counted in runes, not bytes: 512 times "é" fits, though it takes 1024 bytes in UTF-8.
constexpr size_t kMaxStatusErrorRunes = 512;

// A new string is built before the assignment, since the trimmed text may be a view into `text`
// itself.
void Trim(std::string& text) { text = std::string(base::TrimSpace(text)); }

void NormalizeSources(std::vector<config::IntrusionRuleSource>& sources) {
  for (config::IntrusionRuleSource& source : sources) {
    Trim(source.id);
    Trim(source.name);
    Trim(source.description);
    Trim(source.url);
    Trim(source.refresh_interval);
    source.kind = base::ToLower(base::TrimSpace(source.kind));
    // Tested after trimming, so a kind made up of blanks takes the default as well.
    if (source.kind.empty()) source.kind = "suricata-tar-gz";
    for (config::IntrusionRuleCategory& category : source.categories) {
      Trim(category.id);
      Trim(category.name);
      Trim(category.description);
      Trim(category.filename);
    }
  }
}

// For failures met before anything was installed or counted, hence the zero counts.
RuleInstallResult Failed(base::Error err) {
  return RuleInstallResult{.files = 0, .rules = 0, .error = std::move(err)};
}

// The output name is settled before the download, so a source without a usable name fails without
// fetching anything.
RuleInstallResult RefreshSingleFile(const base::Context& ctx,
                                    const config::IntrusionRuleSource& source,
                                    const RuleSourceSettings& settings) {
  auto name = SingleRuleSourceFilename(source);
  if (!name) return Failed(name.error());
  auto data = DownloadRuleSource(ctx, source.url, settings.download);
  if (!data) return Failed(data.error());
  // The rules must be counted here, before the bytes are moved into the update below.
  RuleInstallResult result{.files = 1, .rules = CountRuleLines(*data), .error = std::nullopt};
  std::vector<RuleFileUpdate> updates;
  // Added with push_back because the elements of a braced list are const, and the downloaded bytes
  // would be copied out of it.
  updates.push_back(RuleFileUpdate{.filename = std::move(*name), .data = std::move(*data)});
  if (auto written = WriteRuleFiles(settings.rule_dir, updates); !written) {
    result.error = written.error();
  }
  return result;
}

RuleInstallResult RefreshArchive(const base::Context& ctx,
                                 const config::IntrusionRuleSource& source,
                                 const RuleSourceSettings& settings) {
  auto wanted = EnabledCategoryFileSet(source.categories);
  if (!wanted) return Failed(wanted.error());
  // With no category enabled there is nothing to extract: the source succeeds with zero counts and
  // without a download.
  if (wanted->empty()) return {};
  auto data = DownloadRuleSource(ctx, source.url, settings.download);
  if (!data) return Failed(data.error());
  return ExtractRuleTarGZ(ctx, *data, *wanted, settings.rule_dir);
}

// Needs a normalised source, as " LOCAL " would match none of the kinds. An unknown kind becomes
// that source's error and does not stop the others.
RuleInstallResult RefreshRuleSource(const base::Context& ctx,
                                    const config::IntrusionRuleSource& source,
                                    const RuleSourceSettings& settings) {
  if (source.kind == "suricata-rules") return RefreshSingleFile(ctx, source, settings);
  if (source.kind == "suricata-tar-gz") return RefreshArchive(ctx, source, settings);
  if (source.kind == "local") return CountLocalRuleFiles(settings.rule_dir, source);
  return Failed(base::Errorf("unsupported rule source kind %q", source.kind));
}

}  // namespace

std::string RuleSourceStatusError(const std::optional<base::Error>& err) {
  if (!err) return {};
  // White space is collapsed before the cut, so the limit is spent on what remains: 600 characters
  // with 100 surplus blanks come to 500 and are not cut.
  return base::TruncateRunes(base::CollapseSpace(err->Text()), kMaxStatusErrorRunes);
}

intrusion::RuleSourceRefresh RefreshRuleSources(const base::Context& ctx,
                                                config::IntrusionConfig intrusion,
                                                const RuleSourceSettings& settings) {
  NormalizeSources(intrusion.rule_sources);
  const base::Time now = settings.clock != nullptr ? settings.clock->Now() : base::Time::Now();
  const std::string updated_at = base::FormatRFC3339Nano(now.UTC());
  // Kept instead of returned at once, so that the loop still gives each enabled source its status.
  std::optional<base::Error> dir_error;
  if (auto ok = supervise::EnsurePrivateDir(settings.rule_dir,
                                            supervise::LabelledDirTexts(detail::kRuleDirLabel));
      !ok) {
    dir_error = base::Errorf("create rule directory: %w", ok.error());
  }
  intrusion::RuleSourceRefresh out{.statuses = {}, .all_succeeded = !dir_error};
  for (const config::IntrusionRuleSource& source : intrusion.rule_sources) {
    // A skipped source gets no status and cannot clear all_succeeded.
    if (!source.enabled || source.deleted) continue;
    config::IntrusionRuleStatus status{.source_id = source.id,
                                       .source = source.url,
                                       .status = "ok",
                                       .error = {},
                                       .files = 0,
                                       .rules = 0,
                                       .updated_at = updated_at};
    // With an unusable directory no source is attempted, not even the counting of local files.
    const RuleInstallResult result =
        dir_error ? Failed(*dir_error) : RefreshRuleSource(ctx, source, settings);
    // Copied before the error is looked at, because a failed count may carry the files read ahead
    // of the failure.
    status.files = result.files;
    status.rules = result.rules;
    if (result.error) {
      status.status = "error";
      status.error = RuleSourceStatusError(result.error);
      out.all_succeeded = false;
    }
    out.statuses.push_back(std::move(status));
  }
  return out;
}

}  // namespace corvane::suricata
