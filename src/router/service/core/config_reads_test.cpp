/*
 * Checks the service's answers for configuration reads, the runtime form, validation and review,
 * apply metrics, neighbours and its fixed errors. A test that needs a stored record writes it to
 * the fixture's store first, then calls Build and asks the service. Expected values come from a
 * direct call on the same store or from a longer computation of the same result, so the tests pin
 * equivalence rather than literal documents. Runtime options enter through ServiceRuntime, which
 * is why a test that changes the listen address builds again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/codec.h"
#include "devices/neighbors/neighbors.h"
#include "observability/metrics/report.h"
#include "router/authn/errors.h"
#include "router/service/config/config_apply.h"
#include "router/service/config/configuration.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/core.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/core/telemetry.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/validate/transition.h"
#include "router/validate/validate.h"
#include "testing/config_testdata.h"
#include "testing/large_document.h"

namespace corvane::service {
namespace {

class ServiceReads : public ServiceTest {};

// A normal document that differs from the normalised default in its hostname alone. The review
// test stores it and uses it again as the starting side of the transition check, so both uses must
// get the same value.
config::Config StoredConfig() {
  config::Config cfg = config::Normalize(config::Default());
  cfg.system.hostname = "edge-1";
  return cfg;
}

TEST_F(ServiceReads, GetConfigOnEmptyStoreGivesDefaultNotPresent) {
  Build();
  auto got = service_->reads().GetConfig(ctx_);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_FALSE(got->second);
  // The default comes back as built in, not normalised: a plain read goes through AsRead, not
  // Normal.
  EXPECT_EQ(*got->first, config::Default());

  auto health = service_->lifecycle().Health(ctx_);
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, "ok");
  EXPECT_FALSE(health->config_present);
  EXPECT_EQ(health->started_at.OffsetSeconds(), 0);
  // Equal times pass, since the clock need not have moved between the start and this call.
  EXPECT_FALSE(health->now.Before(health->started_at));
}

TEST_F(ServiceReads, GetConfigGivesTheStoredConfigAsStored) {
  ASSERT_TRUE(store_->InitializeConfig(ctx_, StoredConfig(), {"system", "config.init", ""}));
  // Without a listen address the runtime form would equal the stored document, and the comparison
  // below could not tell a plain read from a runtime one.
  ServiceRuntime runtime;
  runtime.management_listen = "127.0.0.1:9999";
  Build(apply::kModeDryRun, {}, runtime);
  auto got = service_->reads().GetConfig(ctx_);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(got->second);
  auto stored = store_->LoadConfig(ctx_);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(*got->first, **stored) << "no runtime override on a plain read";
  EXPECT_EQ(got->first->system.hostname, "edge-1");
  EXPECT_TRUE(service_->lifecycle().Health(ctx_)->config_present);
}

TEST_F(ServiceReads, StoreErrorsPassThrough) {
  Build();
  // Closed after Build, so the service is up and meets the failure on its next read. The expected
  // text is taken from a direct call on the same closed store, which shows that neither the read
  // nor health rewords the error.
  ASSERT_TRUE(store_->Close());
  auto got = service_->reads().GetConfig(ctx_);
  ASSERT_FALSE(got.has_value());
  auto direct = store_->LoadConfig(ctx_);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(got.error().Text(), direct.error().Text());
  auto health = service_->lifecycle().Health(ctx_);
  ASSERT_FALSE(health.has_value());
  EXPECT_EQ(health.error().Text(), direct.error().Text());
}

TEST_F(ServiceReads, RuntimeConfigImposesTheListenAddress) {
  config::Config input = config::Default();
  // The surrounding spaces give normalisation something to trim, so the first case differs from
  // its input even though no address is imposed.
  input.system.management_listen = " 10.0.0.1:80 ";
  const config::Config before = input;

  Build();
  config::Config plain = peer().RuntimeConfig(input);
  EXPECT_EQ(plain, config::Normalize(input)) << "no listen address: only normalised";

  ServiceRuntime runtime;
  runtime.management_listen = "127.0.0.1:8088";
  Build(apply::kModeLinux, {}, runtime);
  config::Config imposed = peer().RuntimeConfig(input);
  EXPECT_EQ(imposed.system.management_listen, "127.0.0.1:8088");
  // Normalising the result once more must change nothing, which is what lets callers treat the
  // runtime form as normal.
  EXPECT_EQ(imposed, config::Normalize(imposed));
  EXPECT_EQ(input, before) << "the input is never changed";
}

// The runtime form normalises once where imposing the address keeps the document normal:
// over the corpus and the large document, and every kind of address, the result is byte
// for byte what normalising, imposing and normalising again gives.
// The normalisation corpus and the large document, by name.
std::vector<std::pair<std::string, config::Config>> CorpusDocuments() {
  std::vector<std::pair<std::string, config::Config>> docs;
  // A relative path: the test has to run from the directory that holds fuzz, or the iterator
  // throws.
  const std::string corpus = "fuzz/corpus/normalize";
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    // The directory is walked in no fixed order, so each document carries its file name without
    // the extension, for loading it and for the failure trace.
    const std::string name = entry.path().stem().string();
    docs.emplace_back(name, testing::LoadConfig(corpus, name));
  }
  docs.emplace_back("large", testing::LargeDocument());
  return docs;
}

TEST_F(ServiceReads, RuntimeConfigEqualsTheTwoPassForm) {
  const auto docs = CorpusDocuments();
  // The large document is always added, so this asks for at least four from the corpus; a nearly
  // empty directory would otherwise let the loops pass with little checked.
  ASSERT_GE(docs.size(), 5u);
  // The addresses reach each branch of RuntimeConfigOfNormal: none returns the document at once, a
  // trimmed one is set without a second pass, and one with spaces, a tab or a newline around it is
  // normalised again after it is set.
  for (const char* listen :
       {"", "127.0.0.1:9999", "[::1]:8088", " 10.0.0.1:80 ", "\t0.0.0.0:1\n"}) {
    ServiceRuntime runtime;
    runtime.management_listen = listen;
    Build(apply::kModeDryRun, {}, runtime);
    for (const auto& [name, doc] : docs) {
      SCOPED_TRACE(name + " at '" + listen + "'");
      config::Config two_pass = config::Normalize(doc);
      // With no address nothing is imposed, so the first pass is already the expected form.
      if (*listen != '\0') {
        two_pass.system.management_listen = listen;
        two_pass = config::Normalize(std::move(two_pass));
      }
      const config::Config got = peer().RuntimeConfig(doc);
      EXPECT_EQ(config::EncodeCompact(got), config::EncodeCompact(two_pass));
      // Equality with the expected form is not enough on its own to show that a further pass is
      // harmless, so that is checked as well.
      EXPECT_EQ(config::EncodeCompact(config::Normalize(got)), config::EncodeCompact(got))
          << "the result is normal";
    }
  }
}

// A document the API has just normalised is validated and reviewed without normalising it
// again, with the answers of the document as posted: over the corpus, against a stored
// record (so the transition check runs), with a trimmed and an untrimmed listen address.
TEST_F(ServiceReads, NormalizedReviewEqualsTheReviewAsPosted) {
  const auto docs = CorpusDocuments();
  // Stored before the service reads anything, so each review in the loops has this record as its
  // base.
  ASSERT_TRUE(store_->InitializeConfig(ctx_, StoredConfig(), {"system", "config.init", ""}));
  for (const char* listen : {"127.0.0.1:9999", " 10.0.0.1:80 "}) {
    ServiceRuntime runtime;
    runtime.management_listen = listen;
    Build(apply::kModeDryRun, {}, runtime);
    for (const auto& [name, doc] : docs) {
      SCOPED_TRACE(name + " at '" + listen + "'");
      const config::Config normal = config::Normalize(doc);
      // What validating the prepared runtime form gives, normalising all along, with the
      // preparation's warnings after validation's own.
      const ConfigPreparation prepared = peer().Prepare(ctx_, doc);
      validate::Result want = validate::Config(prepared.config);
      want.warnings.insert(want.warnings.end(), prepared.warnings.begin(), prepared.warnings.end());
      EXPECT_EQ(service_->configuration().ValidateConfig(ctx_, doc), want);
      // The same expected result serves both entry points: the document as posted and its
      // normalised form must not differ in errors, warnings or verdict.
      EXPECT_EQ(service_->configuration().ValidateNormalizedConfig(ctx_, normal), want);

      auto posted = service_->configuration().CompileConfigReview(ctx_, doc);
      auto normalized = service_->configuration().CompileNormalizedConfigReview(ctx_, normal);
      ASSERT_TRUE(posted.has_value()) << posted.error().Text();
      ASSERT_TRUE(normalized.has_value()) << normalized.error().Text();
      EXPECT_EQ(config::EncodeCompact(normalized->config), config::EncodeCompact(posted->config));
      EXPECT_EQ(normalized->validation, posted->validation);
      // A document that fails validation has its two reviews compared with each other only; the
      // result built here assumes that the transition check ran.
      if (want.valid) {
        validate::Result with_transition = want;
        const validate::Result transition =
            validate::ConfigTransition(StoredConfig(), prepared.config, true);
        with_transition.errors.insert(with_transition.errors.end(), transition.errors.begin(),
                                      transition.errors.end());
        // Validation has already passed in this branch, so the transition's verdict alone decides
        // the combined one.
        with_transition.valid = transition.valid;
        // Both checks passed and the review still refuses, which leaves the compile. Its message
        // is pinned by prefix only; the whole text is then copied from the review, so that the
        // comparison below still covers the other errors, the warnings and their order.
        if (!posted->validation.valid && transition.valid) {
          // Refused by the compile, after both checks.
          EXPECT_EQ(posted->validation.errors.back().rfind("compile apply plan: ", 0), 0u);
          with_transition.errors.push_back(posted->validation.errors.back());
          with_transition.valid = false;
        }
        EXPECT_EQ(posted->validation, with_transition);
      }
      EXPECT_EQ(normalized->plan.steps, posted->plan.steps);
      // Both reviews must start from the same revision of the stored record.
      EXPECT_EQ(normalized->base.updated_at, posted->base.updated_at);
    }
  }
}

apply::StepResult Step(std::string id, std::string status) {
  apply::StepResult step;
  step.step_id = std::move(id);
  step.status = std::move(status);
  return step;
}

apply::Result ThreeSteps() {
  apply::Result result;
  result.mode = "linux";
  result.duration_ms = 42;
  // One step for each status the metrics must tell apart: three steps in all, of which one counts
  // as failed, because a degraded step is not a failure.
  result.steps = std::vector<apply::StepResult>{
      Step("step-001", "applied"), Step("step-002", "failed"), Step("step-003", "degraded")};
  return result;
}

TEST_F(ServiceReads, ApplyMetricsKeepCountersAndCountOnlyFailedSteps) {
  Build();
  metrics::ApplyMetrics counters;
  counters.total_applies = 7;
  counters.failed_applies = 2;
  counters.total_rollbacks = 1;
  counters.failed_rollbacks = 1;
  // The last_ fields are filled on purpose. With no execution recorded the service must clear them
  // and let the four counters through, so the answer equals `counters` and not `stale`.
  metrics::ApplyMetrics stale = counters;
  stale.last_action = "stale";
  stale.last_step_count = 9;
  EXPECT_EQ(service_->telemetry().ApplyMetrics(stale), counters) << "nothing recorded yet";

  peer().RecordExecution("config.apply", ThreeSteps());
  // The totals 7, 2, 1 and 1 stay the caller's, while the last_ fields come from the recorded
  // result: 42 ms, 3 steps, 1 failed.
  metrics::ApplyMetrics want = counters;
  want.last_action = "config.apply";
  want.last_duration_ms = 42;
  want.last_step_count = 3;
  want.last_failed_step_count = 1;
  EXPECT_EQ(service_->telemetry().ApplyMetrics(counters), want);
}

TEST_F(ServiceReads, RecordedExecutionIsACopy) {
  Build();
  apply::Result result = ThreeSteps();
  peer().RecordExecution("config.reconcile", result);
  // Changed after recording. Had the service kept a reference, it would now report 4 steps with 3
  // failed (001, 002 and 004) instead of 3 and 1.
  result.steps->push_back(Step("step-004", "failed"));
  (*result.steps)[0].status = "failed";
  metrics::ApplyMetrics got = service_->telemetry().ApplyMetrics({});
  EXPECT_EQ(got.last_step_count, 3);
  EXPECT_EQ(got.last_failed_step_count, 1);
  EXPECT_EQ(got.last_action, "config.reconcile");
}

// A reader whose answer the test sets between calls. An error, when set, wins over the list, so
// the list need not be cleared to make a call fail.
class ScriptedNeighbors final : public neighbors::Reader {
 public:
  std::expected<std::vector<neighbors::Neighbor>, base::Error> ListNeighbors(
      const base::Context& /*ctx*/) override {
    if (error) return std::unexpected(*error);
    return list;
  }
  std::vector<neighbors::Neighbor> list;
  std::optional<base::Error> error;
};

TEST_F(ServiceReads, ListNeighborsPassesTheReaderThrough) {
  ScriptedNeighbors reader;
  ServiceRuntime runtime;
  // The service gets a pointer to the reader, so later changes to its list and error show in the
  // next call without another Build.
  runtime.neighbors = &reader;
  Build(apply::kModeDryRun, {}, runtime);

  auto none = service_->core().ListNeighbors(ctx_);
  // An empty list is a successful answer, not an error.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  neighbors::Neighbor seen;
  seen.ip = "192.168.1.7";
  seen.mac = "aa:bb:cc:dd:ee:ff";
  seen.interface = "br-lan";
  reader.list = {seen};
  auto some = service_->core().ListNeighbors(ctx_);
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(*some, reader.list);

  const base::Error failure("read neighbours: ip: exit status 1");
  reader.error = failure;
  auto failed = service_->core().ListNeighbors(ctx_);
  ASSERT_FALSE(failed.has_value());
  // The reader holds and returns copies of `failure`, and they still match the original; equal
  // text alone would not be enough for Is.
  EXPECT_TRUE(base::Is(failed.error(), failure));
  EXPECT_EQ(failed.error().Text(), failure.Text());
}

TEST(ServiceErrors, FixedTextsMatchThroughWrapping) {
  struct Case {
    // A reference, so that the checks run on the service's own constants and the loop below can
    // tell them apart by address.
    const base::Error& err;
    std::string text;
  };
  const Case cases[] = {
      {kErrInvalidConfig, "invalid router config"},
      {kErrUnsafeLiveApply, "unsafe live apply"},
      {kErrPendingLiveApply, "pending live apply requires confirmation"},
      {kErrConfigChanged, "router config changed during operation"},
      {kErrNotFound, "not found"},
      {kErrScopedAPITokensDisabled, "scoped API tokens are disabled in router config"},
      {kErrInvalidCredentials, "invalid username or password"},
      {kErrUserDisabled, "user is disabled"},
      {kErrUserLocked, "user is temporarily locked"},
      {kErrMFAEnrollmentRequired, "mfa enrollment required"},
      {kErrInvalidMFACode, "invalid mfa code"},
      {kErrPasswordPolicy, "password does not meet router policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Text(), c.text);
    // Two layers, so that Is has to look past the outermost wrapping.
    base::Error wrapped = base::Wrap(base::Wrap(c.err, "inner"), "outer");
    EXPECT_TRUE(base::Is(wrapped, c.err));
    // Each of the 12 errors is also held against the 11 others, so a match with the wrong one
    // fails even where its own match succeeds.
    for (const Case& other : cases) {
      if (&other.err != &c.err) {
        EXPECT_FALSE(base::Is(wrapped, other.err)) << other.text;
      }
    }
  }
  // The accounts layer's own value, not a copy with the same text.
  EXPECT_TRUE(
      base::Is(base::Wrap(authn::kPasswordPolicy, "validate password"), kErrPasswordPolicy));
  // Errors match by identity: a new one with the very same text is a different error.
  EXPECT_FALSE(base::Is(base::Error("password does not meet router policy"), kErrPasswordPolicy));
}

}  // namespace
}  // namespace corvane::service
