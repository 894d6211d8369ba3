/*
 * Runs tables of raw input through the vocabulary mappers and the kind functions and compares the
 * exact words that come back. The first table sends one input to four mappers at once, the second
 * checks a kind together with its family.
 */
#include "world/vocabulary.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::world {
namespace {

TEST(Vocabularies, MapEveryInputOntoTheirValues) {
  struct Case {
    std::string input;
    std::string severity;
    std::string confidence;
    std::string redaction;
    std::string authority;
  };
  // A row also shows that a word from one list means nothing to the others: "simulated" is kept as
  // a confidence and gives the default in the other three columns. "apply" begins two authority
  // values but equals neither, so it falls back to "suggest". "Training-Safe" gives the same word
  // as the redaction default, so "training blocked" and "Secret" are the rows that prove a
  // redaction match.
  const Case cases[] = {
      {"", "info", "observed", "training_safe", "suggest"},
      {"  WARN ", "warning", "observed", "training_safe", "suggest"},
      {"Warn", "warning", "observed", "training_safe", "suggest"},
      {"PANIC", "critical", "observed", "training_safe", "suggest"},
      {"fatal", "critical", "observed", "training_safe", "suggest"},
      {"debug", "info", "observed", "training_safe", "suggest"},
      {"Notice", "notice", "observed", "training_safe", "suggest"},
      {"Critical", "critical", "observed", "training_safe", "suggest"},
      {"simulated", "info", "simulated", "training_safe", "suggest"},
      {" Uncertain", "info", "uncertain", "training_safe", "suggest"},
      {"Training-Safe", "info", "observed", "training_safe", "suggest"},
      {"training blocked", "info", "observed", "training_blocked", "suggest"},
      {"private", "info", "observed", "training_safe", "suggest"},
      {"Secret", "info", "observed", "secret", "suggest"},
      {"apply", "info", "observed", "training_safe", "suggest"},
      {"Request-Approval", "info", "observed", "training_safe", "request_approval"},
      {"apply narrow autonomous", "info", "observed", "training_safe", "apply_narrow_autonomous"},
      {"inspect", "info", "observed", "training_safe", "inspect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(NormalizeSeverity(c.input), c.severity);
    EXPECT_EQ(NormalizeConfidence(c.input), c.confidence);
    EXPECT_EQ(NormalizeRedaction(c.input), c.redaction);
    EXPECT_EQ(NormalizeAuthority(c.input), c.authority);
  }
}

TEST(NormalizeKind, PutsWorldFirstAndFamilyTakesTwoParts) {
  struct Case {
    std::string input;
    std::string kind;
    std::string family;
  };
  // "Worlds.X" shows that the first part must equal "world" in full, not merely begin with it.
  // "world" alone and inputs with nothing left share the family "world.router" by different
  // routes: the first has no second part, the others take it from the default kind.
  const Case cases[] = {
      {"DNS Query..Observed", "world.dns_query.observed", "world.dns_query"},
      {"world.config.applied", "world.config.applied", "world.config"},
      {"world", "world", "world.router"},
      {" ", "world.router.event", "world.router"},
      {"", "world.router.event", "world.router"},
      {"Worlds.X", "world.worlds.x", "world.worlds"},
      {"...", "world.router.event", "world.router"},
      {"Ωmega.Δ", "world.ωmega.δ", "world.ωmega"},
      {"x", "world.x", "world.x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(NormalizeKind(c.input), c.kind);
    // Takes the raw input, not the expected kind, so it also checks that FamilyForKind normalises
    // for itself.
    EXPECT_EQ(FamilyForKind(c.input), c.family);
    // A normalised kind must pass through unchanged, without a second "world" in front.
    EXPECT_EQ(NormalizeKind(c.kind), c.kind);
  }
}

}  // namespace
}  // namespace corvane::world
