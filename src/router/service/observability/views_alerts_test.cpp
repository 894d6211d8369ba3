// Alerts and notifications through the real store: the limits, reading, dismissing,
// resolving and reopening, and what is audited.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alerts/alert.h"
#include "notifications/notification.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/observability/observability.h"
#include "router/store/records.h"
#include "testing/fake_device_readers.h"

namespace corvane::service {
namespace {

// A lease-file warning is a warning event, so an alert, for as long as the file has it.
class AlertViews : public ServiceTest {
 protected:
  // The runtime takes a pointer to leases_, so warnings that Warn adds after the service is built
  // are there the next time the service reads the lease file.
  AlertViews() {
    ServiceRuntime runtime;
    runtime.dhcp_leases = &leases_;
    Build(apply::kModeDryRun, {}, std::move(runtime));
  }

  // The line number is part of the text as well, so calling this twice with the same number gives
  // two equal warnings. The reopening test counts on that to get the same fingerprint back.
  void Warn(int line) {
    leases_.answer.value.warnings.push_back({line, "lease line " + std::to_string(line) + " is broken"});
  }

  // The notifications of the lease warnings, in their order.
  std::vector<notifications::Notification> Lease(int64_t limit = 500) {
    // Filtering by kind keeps the tests' counts free of whatever else the service notifies about.
    // A failed listing is reported with EXPECT, since a fatal assertion cannot be used in a
    // function that returns a value, and then reads as an empty list.
    auto listed = service_->observability().ListNotifications(ctx_, limit);
    EXPECT_TRUE(listed) << listed.error().Text();
    std::vector<notifications::Notification> out;
    for (auto& n : listed.value_or(std::vector<notifications::Notification>{})) {
      if (n.kind == "dhcp.lease_parse.warning") out.push_back(n);
    }
    return out;
  }

  // The newest record comes first, so front() is the action just taken. At most 100 records are
  // read, so comparing sizes before and after a call shows a new record only while the log is
  // shorter than that.
  std::vector<std::string> AuditActions() {
    auto records = store_->ListAudit(ctx_, 100);
    EXPECT_TRUE(records) << records.error().Text();
    std::vector<std::string> out;
    for (const auto& r : records.value_or(std::vector<store::AuditRecord>{})) {
      out.push_back(r.action + ": " + r.summary);
    }
    return out;
  }

  testing::FakeDiagnosticLeaseReader leases_;
};

TEST_F(AlertViews, LimitsOutsideTheRangeMeanOneHundred) {
  // More warnings than the fallback of 100: a limit of 501 taken as given would return at least
  // these 120 alerts and break the upper bound.
  for (int line = 1; line <= 120; ++line) Warn(line);
  struct Case {
    int64_t limit;
    size_t at_most;
  } cases[] = {{0, 100}, {-1, 100}, {501, 100}, {500, 500}, {7, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto alerts = service_->observability().ListAlerts(ctx_, c.limit);
    ASSERT_TRUE(alerts) << alerts.error().Text();
    EXPECT_LE(alerts->size(), c.at_most);
    // The lower bound shows that the limit does not cut too much. For 500 it is min(500, 100) =
    // 100, for 7 it is 7, so that case must return exactly 7 alerts.
    EXPECT_GE(alerts->size(), std::min<size_t>(c.at_most, 100));
    auto listed = service_->observability().ListNotifications(ctx_, c.limit);
    ASSERT_TRUE(listed) << listed.error().Text();
    EXPECT_LE(listed->size(), c.at_most);
  }
}

TEST_F(AlertViews, ReadDismissResolveAndReopen) {
  Warn(3);
  auto first = Lease();
  ASSERT_EQ(first.size(), 1u);
  // The fingerprint names the warning across its whole life, while the id ends in a number that
  // goes from 1 to 2 when the warning reopens.
  const std::string fp = first[0].fingerprint;
  EXPECT_TRUE(first[0].id.ends_with("-1")) << first[0].id;
  EXPECT_FALSE(first[0].read_at.has_value());

  // Marking read is never audited; a client's fingerprint is normalised first.
  const size_t audits = AuditActions().size();
  ASSERT_TRUE(service_->observability().MarkNotificationsRead(ctx_, {"  " + fp + " "}, false));
  auto read = Lease();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(read[0].read_at.has_value());
  EXPECT_EQ(AuditActions().size(), audits);

  // Clearing with nothing named changes nothing and is not audited.
  ASSERT_TRUE(service_->observability().ClearNotifications(ctx_, {" ", ""}, false, "alice"));
  EXPECT_EQ(AuditActions().size(), audits);
  // The same fingerprint twice counts once, as the audited "cleared 1" shows.
  ASSERT_TRUE(service_->observability().ClearNotifications(ctx_, {fp, fp}, false, "alice"));
  EXPECT_TRUE(Lease().empty());
  ASSERT_FALSE(AuditActions().empty());
  EXPECT_EQ(AuditActions().front(), "notifications.clear: cleared 1 notifications");

  // The warning goes: its state resolves. It comes back: reopened, unread, not dismissed,
  // with a new id.
  leases_.answer.value.warnings.clear();
  // This listing is also a needed step: it is the only call that lets the service see the file
  // without the warning. Without it the second Warn(3) would look like the old warning still being
  // there.
  EXPECT_TRUE(Lease().empty());
  Warn(3);
  // Moves the clock off the time of the first sighting, so that the check of first_seen can tell a
  // restarted time from a kept one.
  clock_.Advance(std::chrono::minutes(1));
  auto again = Lease();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].fingerprint, fp);
  EXPECT_TRUE(again[0].id.ends_with("-2")) << again[0].id;
  EXPECT_FALSE(again[0].read_at.has_value());
  EXPECT_EQ(again[0].first_seen, clock_.Now());
}

TEST_F(AlertViews, AllFlagActsOnEveryCurrentNotification) {
  Warn(1);
  Warn(2);
  // With the flag set the list of fingerprints may be empty; without it an empty list names
  // nothing.
  ASSERT_TRUE(service_->observability().MarkNotificationsRead(ctx_, {}, true));
  for (const auto& n : Lease()) EXPECT_TRUE(n.read_at.has_value()) << n.fingerprint;

  // Counted before clearing, because the audit summary must give this number. It is not fixed at
  // 2, as other notifications may stand beside the two lease warnings.
  auto all = service_->observability().ListNotifications(ctx_, 500);
  ASSERT_TRUE(all);
  ASSERT_GE(all->size(), 2u);
  ASSERT_TRUE(service_->observability().ClearNotifications(ctx_, {}, true, "alice"));
  EXPECT_TRUE(service_->observability().ListNotifications(ctx_, 500)->empty());
  ASSERT_FALSE(AuditActions().empty());
  EXPECT_EQ(AuditActions().front(),
            "notifications.clear: cleared " + std::to_string(all->size()) + " notifications");
}

TEST_F(AlertViews, EnvelopeLimits) {
  // Zero, a negative limit and one above 1000 must all give at most 250 envelopes. Only upper
  // bounds are checked, so the test does not depend on how many envelopes the fixture yields.
  for (int64_t limit : {0, 1001, -3}) {
    SCOPED_TRACE(limit);
    auto envelopes = service_->observability().SecurityEnvelopes(ctx_, limit);
    ASSERT_TRUE(envelopes) << envelopes.error().Text();
    EXPECT_LE(envelopes->size(), 250u);
  }
  auto one = service_->observability().SecurityEnvelopes(ctx_, 1);
  ASSERT_TRUE(one);
  EXPECT_LE(one->size(), 1u);
}

}  // namespace
}  // namespace corvane::service
