/*
 * Checks the redaction of configurations and of apply and rollback results against the fixture's
 * ConfigWithSecrets. SecretFields gives each secret field a name and an accessor, so the table
 * tests put one value after another into one field after another while the remaining fields keep
 * their fixture values. Results are compared as whole documents where possible, and as encoded
 * text where a secret could sit deep inside a plan or an execution message.
 */
#include "router/api/config_secrets.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "config/codec.h"
#include "config/codec_field.h"
#include "router/api/secrets_fixture_test.h"
#include "router/compile/plan.h"
#include "router/service/lifecycle/results.h"

namespace corvane::api {
namespace {

using testfixture::ConfigWithSecrets;
using testfixture::SecretFields;
using testfixture::SecretValue;

TEST(RedactConfigSecrets, EveryFieldOfTheTable) {
  const auto fields = SecretFields();
  ASSERT_EQ(fields.size(), 18u);
  struct Value {
    const char* name;
    std::string posted;
    std::string want;
  };
  // Blank values come back untouched, the no-break space among them, since blankness goes by
  // Unicode white space. A value with spaces around it is replaced whole, so its padding is lost.
  const Value values[] = {
      {"secret", "s3cret", "[redacted]"},
      {"secret with spaces", "  s3cret \t", "[redacted]"},
      {"only spaces", "   ", "   "},
      {"no-break space only", "\u00a0", "\u00a0"},
      {"empty", "", ""},
      {"marker", "[redacted]", "[redacted]"},
  };
  for (size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(fields[i].name);
    for (const Value& v : values) {
      SCOPED_TRACE(v.name);
      // Built afresh for each value, so what one case posts cannot reach the next.
      config::Config original = ConfigWithSecrets();
      fields[i].at(original) = v.posted;
      const config::Config before = original;
      config::Config redacted = RedactConfigSecrets(original);
      EXPECT_EQ(fields[i].at(redacted), v.want);
      EXPECT_EQ(original, before);  // the argument is never changed
      // Every other field of the table is redacted as well; nothing else changes.
      for (size_t j = 0; j < fields.size(); ++j) {
        if (j != i) {
          EXPECT_EQ(fields[j].at(redacted), "[redacted]") << fields[j].name;
        }
      }
      // Putting the original values back into the table's fields must give the original document
      // again, which shows that redaction changed nothing outside the table.
      config::Config restored = redacted;
      for (size_t j = 0; j < fields.size(); ++j) fields[j].at(restored) = fields[j].at(original);
      EXPECT_EQ(restored, original);
    }
  }
}

// The mask writes the document as its redacted copy encodes, whichever field holds which
// form of value.
TEST(ConfigSecretsMask, WritesWhatTheRedactedCopyEncodes) {
  const auto fields = SecretFields();
  const std::string values[] = {"s3cret", "  s3cret \t", "   ", "\u00a0", "", "[redacted]"};
  for (size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(fields[i].name);
    for (const std::string& v : values) {
      SCOPED_TRACE(v);
      config::Config original = ConfigWithSecrets();
      fields[i].at(original) = v;
      // The mask holds views into the strings of `original`, so the field is set before this line
      // and the document stays unchanged until the text is taken.
      const json::TextMask mask = ConfigSecretsMask(original);
      json::Writer w;
      w.Mask(&mask);
      json::EncodeTo(w, original);
      // The expected text takes the other route: a redacted copy, encoded without a mask.
      EXPECT_EQ(w.Take(), config::EncodeCompact(RedactConfigSecrets(original)));
    }
  }
}

TEST(RedactConfigSecrets, LeavesIdentifyingFieldsAndSectionsAlone) {
  config::Config c = ConfigWithSecrets();
  // With the section gone the visitor has no PPPoE password to visit, and it must not create a
  // section to reach one.
  c.networks.front().interface.pppoe.reset();
  const config::Config redacted = RedactConfigSecrets(c);
  EXPECT_FALSE(redacted.networks.front().interface.pppoe);  // gains no section
  EXPECT_EQ(redacted.dns.dynamic.providers[0].username, "ddns-user");
  EXPECT_EQ(redacted.vpn.wireguard.interfaces[1].peers[0].public_key, testfixture::kPeerKeyB);
  EXPECT_EQ(redacted.mesh.site_gateway.credentials.token_id, "tok-1");
  EXPECT_EQ(redacted.mesh.site_gateway.credentials.token_name, "site");
  // Both interfaces' peers are redacted under their own interface.
  config::Config two = ConfigWithSecrets();
  // The two interfaces hold different keys, and each must be replaced in its own place.
  two.vpn.wireguard.interfaces[0].peers[0].preshared_key = "psk-a";
  const config::Config both = RedactConfigSecrets(two);
  EXPECT_EQ(both.vpn.wireguard.interfaces[0].peers[0].preshared_key, "[redacted]");
  EXPECT_EQ(both.vpn.wireguard.interfaces[1].peers[0].preshared_key, "[redacted]");
  EXPECT_EQ(RedactConfigSecrets(both), both);  // idempotent
}

TEST(ConfigHasRedactedSecrets, OnlyTheMarkerInATableField) {
  const auto fields = SecretFields();
  struct Case {
    const char* name;
    std::string value;
    bool want;
  };
  const Case cases[] = {
      {"marker", "[redacted]", true},
      {"marker with spaces", " [redacted] ", true},
      {"capitals", "[REDACTED]", false},
      {"further character", "[redacted]x", false},
      {"empty", "", false},
  };
  for (size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(fields[i].name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The other fields hold ordinary secrets, so the field set below decides the answer alone.
      // With the marker in the first field, a search that ran on past it would end on an ordinary
      // value and answer false.
      config::Config cfg = ConfigWithSecrets();
      fields[i].at(cfg) = c.value;
      EXPECT_EQ(ConfigHasRedactedSecrets(cfg), c.want);
    }
  }
  // The marker counts only in a field of the table; a user name is not one.
  config::Config outside = ConfigWithSecrets();
  outside.dns.dynamic.providers[0].username = "[redacted]";
  EXPECT_FALSE(ConfigHasRedactedSecrets(outside));
  EXPECT_FALSE(IsRedactedSecret("[redacted"));
}

TEST(RedactedApplyResult, RedactsConfigPlansAndExecutions) {
  // A result with neither plans nor executions: only its configuration may change, and its
  // validation errors pass through as they are.
  service::ApplyResult bare;
  bare.config = ConfigWithSecrets();
  bare.validation.AddErrorMessage("hostname is required");
  const service::ApplyResult bare_redacted = RedactedApplyResult(bare);
  EXPECT_EQ(bare_redacted.config, RedactConfigSecrets(bare.config));
  EXPECT_EQ(bare_redacted.validation, bare.validation);
  EXPECT_FALSE(bare_redacted.plan || bare_redacted.execution || bare_redacted.rollback_plan ||
               bare_redacted.rollback_execution);

  compile::ApplyPlan plan;
  compile::PPPoEClientPayload pppoe;
  pppoe.password = "ppp-secret";
  plan.AddStep(compile::MakeStep<compile::Action::kPPPoEClientEnsure>("ensure", pppoe));
  apply::Result execution;
  // This secret sits in free text, which no visit to configuration fields reaches;
  // apply::SanitizeResult has to remove it.
  execution.steps = std::vector<apply::StepResult>{apply::StepResult{}};
  (*execution.steps)[0].message = "failed: password=hunter2";
  service::ApplyResult full = bare;
  full.plan = plan;
  full.rollback_plan = plan;
  full.execution = execution;
  full.rollback_execution = execution;
  const service::ApplyResult redacted = RedactedApplyResult(full);
  const std::string text = json::Encode(redacted);
  EXPECT_EQ(text.find("ppp-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  // The result was passed by value, so the caller's plan still holds its password after the
  // redacted copy was made.
  EXPECT_EQ(std::get<compile::PPPoEClientPayload>(full.plan->steps[0].payload).password,
            "ppp-secret");

  service::RollbackResult rollback;
  rollback.config = ConfigWithSecrets();
  rollback.plan = plan;
  rollback.restore_plan = plan;
  rollback.execution = execution;
  rollback.restore_execution = execution;
  const std::string rolled = json::Encode(RedactedRollbackResult(rollback));
  EXPECT_EQ(rolled.find("ppp-secret"), std::string::npos) << rolled;
  EXPECT_EQ(rolled.find("hunter2"), std::string::npos) << rolled;
  // The configuration inside the result is checked the same way, by looking for one of the
  // fixture's secrets.
  EXPECT_EQ(rolled.find(SecretValue(0)), std::string::npos) << rolled;
}

}  // namespace
}  // namespace corvane::api
