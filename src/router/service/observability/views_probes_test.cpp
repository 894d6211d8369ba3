// The diagnostic and integrity runs: their audit actions and summaries, what a refused or
// failed run leaves behind, and the stored integrity history.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "integrity/integrity.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/observability/observability.h"
#include "router/service/observability/views_records.h"
#include "router/store/records.h"

namespace corvane::service {
namespace {

// Every program answers; those named in `failing` fail with "exit status 1".
class FakeDiagnosticsRunner final : public diagnostics::CommandRunner {
 public:
  // The program is noted before its outcome is chosen, so failing ones are listed too.
  Outcome Run(const base::Context& /*ctx*/, std::string_view program,
              const std::vector<std::string>& /*args*/) override {
    programs.emplace_back(program);
    if (failing.contains(std::string(program))) {
      // The failure text is what the audit summary later shows in brackets, as in "failed (exit
      // status 1)".
      return Outcome{.output = {.stdout_text = "", .stderr_text = "", .exit_code = 1},
                     .failure = base::Error("exit status 1")};
    }
    return Outcome{.output = {.stdout_text = "answered", .stderr_text = "", .exit_code = 0},
                   .failure = std::nullopt};
  }
  std::set<std::string> failing;
  // In call order. It stays empty when a request is refused before any program starts, which is
  // how the refusal test tells a refusal from a failed run.
  std::vector<std::string> programs;
};

// Answers the scripted result, or the scripted error; records the requests.
class FakeIntegrityRunner final : public integrity::Runner {
 public:
  // The request is noted even when the answer is an error, and a set error wins over the result.
  // The configuration and the clock are ignored.
  std::expected<integrity::Result, base::Error> Run(const base::Context& /*ctx*/,
                                                    const integrity::Request& request,
                                                    config::Config /*cfg*/,
                                                    const integrity::NowFunc& /*now*/) override {
    requests.push_back(request);
    if (error) return std::unexpected(*error);
    return result;
  }
  // Handed out as a copy, so one scripted result can answer several runs.
  integrity::Result result;
  std::optional<base::Error> error;
  std::vector<integrity::Request> requests;
};

// Puts both probes on scripted runners while the store and the service are the fixture's own, so
// the tests can check what a run leaves in the audit log and the history.
class ProbeViews : public ServiceTest {
 protected:
  // The runtime holds pointers to the two fakes, so each test can script them after the service is
  // built.
  ProbeViews() {
    ServiceRuntime runtime;
    runtime.diagnostics_runner = &diagnostics_;
    runtime.network_integrity_runner = &integrity_;
    Build(apply::kModeDryRun, {}, std::move(runtime));
  }

  // The audit entries newest first, as "actor action: summary".
  std::vector<std::string> Audit() {
    auto records = store_->ListAudit(ctx_, 100);
    EXPECT_TRUE(records) << records.error().Text();
    std::vector<std::string> out;
    for (const store::AuditRecord& r : records.value_or(std::vector<store::AuditRecord>{})) {
      out.push_back(r.actor + " " + r.action + ": " + r.summary);
    }
    return out;
  }

  // Every result made here has the same id unless the test changes it, so storing two of them
  // leaves one entry in the history.
  integrity::Result Verdict(std::string verdict, std::string confidence) {
    integrity::Result r;
    r.id = "integrity-1";
    r.target = "https://example.test/path";
    r.url = "https://example.test/path";
    r.host = "example.test";
    r.verdict = std::move(verdict);
    r.confidence = std::move(confidence);
    // The line break is there to be sanitised: the tests expect "probe summary" back, both from
    // the run and from the history.
    r.summary = "probe\nsummary";
    return r;
  }

  FakeDiagnosticsRunner diagnostics_;
  FakeIntegrityRunner integrity_;
};

TEST_F(ProbeViews, DiagnosticRunsAreAuditedByToolAndStatus) {
  // Only ping fails; the programs behind the other two cases answer with exit code 0.
  diagnostics_.failing = {"ping"};
  struct Case {
    std::string name;
    diagnostics::Request request;
    std::string want_audit;
  } cases[] = {
      {"failed ping", {.tool = "ping", .target = "192.0.2.1"},
       "alice diagnostics.ping.run.failed: ran ping diagnostic against 192.0.2.1: failed "
       "(exit status 1)"},
      {"dns lookup with a dash", {.tool = "dns_lookup", .target = "example.test"},
       "alice diagnostics.dns-lookup.run: ran dns_lookup diagnostic against example.test: ok"},
      {"capture names its interface",
       {.tool = "packet_capture", .interface = "lo", .duration_seconds = 1},
       "alice diagnostics.packet-capture.run: ran packet_capture diagnostic against lo: ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = service_->observability().RunDiagnostic(ctx_, "alice", c.request);
    // This holds for the failed ping as well: a failing program shows in the result's status and
    // in the audit action, not as an error of the call.
    EXPECT_FALSE(run.error.has_value()) << run.error->Text();
    EXPECT_EQ(run.result.tool, c.request.tool);
    const auto audit = Audit();
    ASSERT_FALSE(audit.empty());
    // The newest entry is first, so each case sees the record of its own run and not one from an
    // earlier case.
    EXPECT_EQ(audit.front(), c.want_audit);
  }
}

TEST_F(ProbeViews, RefusedDiagnosticIsNotAudited) {
  const size_t before = Audit().size();
  struct Case {
    std::string name;
    diagnostics::Request request;
    std::string want;
  } cases[] = {
      {"unknown tool", {.tool = "nmap", .target = "192.0.2.1"}, "unsupported diagnostic tool \"nmap\""},
      {"target with a shell word", {.tool = "ping", .target = "192.0.2.1;reboot"}, ""},
      {"bad interface", {.tool = "packet_capture", .interface = "../eth0"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = service_->observability().RunDiagnostic(ctx_, "alice", c.request);
    ASSERT_TRUE(run.error.has_value());
    // An empty text means that only the presence of an error is checked, not its wording.
    if (!c.want.empty()) {
      EXPECT_EQ(run.error->Text(), c.want);
    }
    // A refusal returns a default result, so not even the requested tool's name is filled in.
    EXPECT_TRUE(run.result.tool.empty());
  }
  // No program was started for any of the three requests, so they were refused on their content
  // alone.
  EXPECT_TRUE(diagnostics_.programs.empty());
  EXPECT_EQ(Audit().size(), before);
}

TEST_F(ProbeViews, IntegrityRunIsSanitisedStoredAndAuditedByVerdict) {
  struct Case {
    std::string name;
    integrity::Result result;
    std::string want_audit;
  } cases[] = {
      {"no interference", Verdict("no_interference_detected", "high"),
       "alice integrity.run: ran network integrity test against example.test: "
       "no_interference_detected (high)"},
      {"tampering", Verdict("likely_dns_tampering", ""),
       "alice integrity.run.likely-dns-tampering: ran network integrity test against "
       "example.test: likely_dns_tampering"},
      {"empty verdict, no host", [this] {
         // Changed in place to get a second id for the history and to leave the host empty, which
         // makes the summary fall back to the target. The empty verdict adds nothing to the
         // action.
         integrity::Result r = Verdict("", "");
         r.id = "integrity-2";
         r.host = "";
         return r;
       }(),
       "alice integrity.run: ran network integrity test against https://example.test/path:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the run, because the fake answers with whatever it holds when it is called.
    integrity_.result = c.result;
    auto run = service_->observability().RunNetworkIntegrity(
        ctx_, "alice", {.target = "https://example.test/path"});
    EXPECT_FALSE(run.error.has_value()) << run.error->Text();
    EXPECT_EQ(run.result.summary, "probe summary");  // sanitised
    EXPECT_EQ(Audit().front(), c.want_audit);
  }
  // A limit of 0 must still return the entries. Three runs were stored, but the first two share
  // integrity-1, so the second adds no entry and integrity-2 makes two.
  auto history = service_->observability().ListNetworkIntegrityResults(ctx_, 0);
  ASSERT_TRUE(history) << history.error().Text();
  ASSERT_EQ(history->size(), 2u);  // two ids
  EXPECT_EQ(history->front().summary, "probe summary");
}

TEST_F(ProbeViews, FailedIntegrityRunLeavesNothing) {
  const size_t before = Audit().size();
  // The runner itself refuses here, after the configuration and the room were checked, so this
  // covers the return between running and storing.
  integrity_.error = base::Error("target must be an http or https URL");
  auto run = service_->observability().RunNetworkIntegrity(ctx_, "alice",
                                                           {.target = "ftp://example.test"});
  ASSERT_TRUE(run.error.has_value());
  EXPECT_EQ(run.error->Text(), "target must be an http or https URL");
  // The caller gets a default result, without even the requested target.
  EXPECT_TRUE(run.result.id.empty() && run.result.target.empty());
  EXPECT_EQ(Audit().size(), before);
  EXPECT_TRUE(service_->observability().ListNetworkIntegrityResults(ctx_, 50)->empty());
}

// The run happened; storing it failed: the result comes back with the error, unaudited.
TEST_F(ProbeViews, IntegrityStoreFailureSkipsTheAudit) {
  const size_t before = Audit().size();
  integrity_.result = Verdict("no_interference_detected", "high");
  integrity_.result.id = "";  // the store refuses a result without id
  auto run = service_->observability().RunNetworkIntegrity(ctx_, "alice",
                                                           {.target = "https://example.test/"});
  ASSERT_TRUE(run.error.has_value());
  // This target is the scripted one, with its path, and not the shorter one requested, so the
  // result really came from the runner.
  EXPECT_EQ(run.result.target, "https://example.test/path");
  EXPECT_EQ(Audit().size(), before);
}

TEST_F(ProbeViews, ClearingTheHistoryIsAudited) {
  integrity_.result = Verdict("no_interference_detected", "high");
  // There must be an entry to clear, otherwise the empty history below would prove nothing.
  ASSERT_FALSE(service_->observability()
                   .RunNetworkIntegrity(ctx_, "alice", {.target = "https://example.test/"})
                   .error.has_value());
  ASSERT_TRUE(service_->observability().ClearNetworkIntegrityResults(ctx_, "bob"));
  EXPECT_TRUE(service_->observability().ListNetworkIntegrityResults(ctx_, 50)->empty());
  // The clearing is recorded under bob, although the run it removed was alice's.
  EXPECT_EQ(Audit().front(), "bob integrity.results.clear: cleared network integrity history");
}

}  // namespace
}  // namespace corvane::service
