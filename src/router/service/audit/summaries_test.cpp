/*
 * Pins the exact wording of the audit texts, so a change to a separator, a limit or the redaction
 * shows up as a failed string comparison. The sanitiser is covered first, for folding, redaction
 * and cutting; the tests after it check the texts composed from its output, where the same three
 * effects must still hold. Larger sets of inputs run as tables whose row names are traced into a
 * failure message. There is no fixture and no shared state, so the tests may run alone or in any
 * order.
 */
#include "router/service/audit/summaries.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "router/store/config_record.h"

namespace corvane::service {
namespace {

// One table row, shared by several tests. In the sanitiser tests `in` is the raw input; in the
// table of pending and rollback texts it already holds the finished output of the function under
// test.
struct TextCase {
  const char* name;
  std::string in;
  std::string want;
};

// Joins `n` copies of `piece`, and gives an empty string for `n` of 0 or less. The length in code
// points is `n` times that of the piece, which the limit tests count on: 600 copies of a two-byte
// character are 600 code points but 1200 bytes.
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(piece);
  return out;
}

// The instant behind the expected "2026-01-31T12:00:05Z": 13:00 at +01:00 is 12:00 in UTC, and the
// .75 is dropped rather than rounded up to second 06.
base::Time Deadline() {
  // Another offset and a fraction: the texts show UTC with whole seconds.
  return *base::ParseRFC3339("2026-01-31T13:00:05.75+01:00");
}

// White space here includes the Unicode blanks and the line separator, not just the ASCII ones, so
// a text made of a no-break space and tabs comes out empty.
TEST(NormalizeMutationReason, FoldsWhiteSpaceToOneLine) {
  const TextCase cases[] = {
      {"empty", "", ""},
      {"blank only", " \t\r\n \u00a0", ""},
      {"line breaks tabs and runs", "  first line\r\nsecond\tline   third\n\n",
       "first line second line third"},
      {"unicode spaces", "a\u00a0\u2003b\u3000c\u2028d", "a b c d"},
      {"vertical tab and form feed", "a\vb\fc", "a b c"},
      {"invalid byte repaired", "bad\xff byte", "bad\uFFFD byte"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An expectation, not an assertion: the loop goes on after a mismatch, so one run reports
    // every failing row.
    EXPECT_EQ(NormalizeMutationReason(c.in), c.want);
  }
}

// A value runs up to white space, a comma or a semicolon, and the key word keeps its own spelling
// while the separator becomes "=". A hyphen before the key word still lets it match; a letter or
// an underscore does not. The literal with the invalid byte is split in two because "c" and "d"
// are hex digits and would otherwise be read as part of the \xff escape.
TEST(NormalizeMutationReason, RedactsSecretLookingPairs) {
  const TextCase cases[] = {
      {"any case, spaces, colon, ends at comma", "set PassWord :  hunter2, then reload",
       "set PassWord=[redacted], then reload"},
      {"ends at semicolon", "token=abc;def", "token=[redacted];def"},
      {"ends at space", "secret: s3 cr3t", "secret=[redacted] cr3t"},
      {"passwd", "passwd=x", "passwd=[redacted]"},
      {"apikey", "apikey=1", "apikey=[redacted]"},
      {"api_key", "api_key = 2", "api_key=[redacted]"},
      {"api-key", "API-Key: 3", "API-Key=[redacted]"},
      {"privatekey", "PrivateKey=k1", "PrivateKey=[redacted]"},
      {"private_key", "private_key: k2", "private_key=[redacted]"},
      {"private-key", "private-key=k3", "private-key=[redacted]"},
      {"presharedkey", "presharedkey=p1", "presharedkey=[redacted]"},
      {"preshared_key", "preshared_key=p2", "preshared_key=[redacted]"},
      {"preshared-key", "PRESHARED-KEY:p3", "PRESHARED-KEY=[redacted]"},
      {"cookie", "cookie=session42", "cookie=[redacted]"},
      {"credential", "credential: c", "credential=[redacted]"},
      {"several pairs", "password=a token: b,cookie=c;",
       "password=[redacted] token=[redacted],cookie=[redacted];"},
      {"separator split by a line break", "token\n=\tabc rest", "token=[redacted] rest"},
      {"boundary after a hyphen", "x-token=abc", "x-token=[redacted]"},
      {"quotes are value characters", "password='a b'", "password=[redacted] b'"},
      {"value holding an invalid byte goes whole",
       "password=ab\xff"
       "cd rest",
       "password=[redacted] rest"},
      {"no separator", "password reset done; token abc", "password reset done; token abc"},
      {"no value", "token=, next", "token=, next"},
      {"letters before the key word", "mytoken=abc my_secret=d", "mytoken=abc my_secret=d"},
      {"key word longer than the word", "tokens=abc", "tokens=abc"},
      {"quote between key and separator", R"("password": "x")", R"("password": "x")"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeMutationReason(c.in), c.want);
  }
}

// Redaction can lengthen a text past the limit. 500 letters and " password=x" are 511 code points,
// which would fit; with "=[redacted]" they are 520, so 8 come off and the marker ends at "[r".
// Folding works the other way: 300 times "a " becomes 599 code points, and the cut at 512 leaves
// 256 pairs, the last blank included, as nothing is trimmed after the cut.
TEST(NormalizeMutationReason, CutsAt512CodePointsAfterRedaction) {
  // One short of the limit, so the character appended next is the last one kept.
  const std::string a511 = Repeat("a", 511);
  const TextCase cases[] = {
      {"512 unchanged", Repeat("a", 512), Repeat("a", 512)},
      {"513 cut", Repeat("a", 513), Repeat("a", 512)},
      {"multi-byte characters count once", Repeat("\u00e9", 600), Repeat("\u00e9", 512)},
      {"cut just after a multi-byte character", a511 + "\u20acbc", a511 + "\u20ac"},
      {"cut inside the marker", Repeat("a", 500) + " password=x",
       Repeat("a", 500) + " password=[r"},
      {"cut just after a blank keeps it", a511 + " tail", a511 + " "},
      {"folding before the cut", Repeat("a ", 300), Repeat("a ", 256)},
      {"invalid bytes repaired, then counted", Repeat("\xff", 600), Repeat("\ufffd", 512)},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = NormalizeMutationReason(c.in);
    EXPECT_EQ(got, c.want);
    // Holds the limit on its own, even if a row's expected text were written too long.
    EXPECT_LE(base::CountRunes(got), 512u);
  }
}

TEST(TruncateRunes, CountsCodePoints) {
  // A separate row type, since each row needs its own limit, signed so that a negative one can be
  // tried.
  struct Case {
    const char* name;
    std::string in;
    int limit;
    std::string want;
  } cases[] = {
      {"zero limit", "abc", 0, ""},
      {"negative limit", "abc", -3, ""},
      {"short text unchanged", "h\u00e9llo", 5, "h\u00e9llo"},
      {"multi-byte counted once", "h\u00e9llo", 2, "h\u00e9"},
      {"uncut invalid byte kept as it is", "ab\xff", 3, "ab\xff"},
      {"cut invalid byte becomes U+FFFD",
       "ab\xff"
       "cd",
       3, "ab\uFFFD"},
      {"four-byte character", "\U0001F600\U0001F600x", 1, "\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TruncateRunes(c.in, c.limit), c.want);
  }
}

// Summary and message are each sanitised before they are joined, so the blanks around the summary
// do not end up before the colon.
TEST(MutationFailureAuditSummary, JoinsSanitisedSummaryAndError) {
  const base::Error commit("commit: database is locked\n  token=abc");
  EXPECT_EQ(
      MutationFailureAuditSummary(" config commit failed after network apply ", commit),
      "config commit failed after network apply: commit: database is locked token=[redacted]");
  EXPECT_EQ(MutationFailureAuditSummary("network apply failed\tbefore config commit", std::nullopt),
            "network apply failed before config commit");
  // A message of white space alone sanitises to nothing, so no dangling ": " is added.
  EXPECT_EQ(MutationFailureAuditSummary("WAN DHCP recovery failed", base::Error(" \n ")),
            "WAN DHCP recovery failed");
  // The joined text is sanitised again, so it stays within 512 code points.
  const std::string joined =
      MutationFailureAuditSummary(Repeat("s", 300), base::Error(Repeat("e", 300)));
  // 300 and 2 for ": " leave 210 of the 512 code points for the message.
  EXPECT_EQ(joined, Repeat("s", 300) + ": " + Repeat("e", 210));
}

TEST(AuditSummaries, ApplyAndSnapshotReasons) {
  EXPECT_EQ(ApplyAuditSummary(""), "config applied");
  EXPECT_EQ(ApplyAuditSummary(" \n"), "config applied");
  EXPECT_EQ(ApplyAuditSummary("  move lan\nto vlan 10 "), "config applied: move lan to vlan 10");
  // Not sanitised once more: the reason's 512 code points follow the 16 of the lead words.
  EXPECT_EQ(base::CountRunes(ApplyAuditSummary(Repeat("r", 600))), 528u);

  // An empty reason leaves the bare prefix, without a colon.
  EXPECT_EQ(SnapshotReason("pre-apply", ""), "pre-apply");
  EXPECT_EQ(SnapshotReason("pre-rollback", "undo\ttoken: x"),
            "pre-rollback: undo token=[redacted]");
  EXPECT_EQ(SnapshotReason("pre-pending-rollback", "expired"), "pre-pending-rollback: expired");
}

// The rows without a snapshot id depend on the last sanitising of the whole text: it folds the two
// blanks left around the missing id, and drops the one left at the end after "to".
TEST(AuditSummaries, PendingApplyConfirmAndRollbackTexts) {
  store::ConfigRecord bare;
  store::ConfigRecord zero_deadline;
  // A deadline that is present but zero, unlike the untouched field of `bare`; both must leave out
  // the "before" part.
  zero_deadline.pending_confirm_by = base::Time();
  store::ConfigRecord pending;
  pending.pending_rollback_snapshot_id = " snap-1 ";
  pending.pending_confirm_by = Deadline();

  const TextCase cases[] = {
      {"pending, zero deadline, no reason", PendingApplyAuditSummary("", base::Time()),
       "live apply pending confirmation by unknown deadline"},
      {"pending with reason", PendingApplyAuditSummary(" try\nvlan ", Deadline()),
       "live apply pending confirmation by 2026-01-31T12:00:05Z: try vlan"},
      {"confirm, doubled blank folded", PendingConfirmAuditSummary(bare),
       "confirmed pending live apply; rollback snapshot retired"},
      {"confirm, zero deadline is none", PendingConfirmAuditSummary(zero_deadline),
       "confirmed pending live apply; rollback snapshot retired"},
      {"confirm with deadline", PendingConfirmAuditSummary(pending),
       "confirmed pending live apply before 2026-01-31T12:00:05Z; rollback snapshot snap-1 "
       "retired"},
      {"rollback", RollbackAuditSummary(" snap-2\n", ""), "rolled back to snap-2"},
      {"rollback redacts the reason", RollbackAuditSummary("snap-2", "restore password = abc, now"),
       "rolled back to snap-2: restore password=[redacted], now"},
      {"pending rollback, automatic", PendingRollbackAuditSummary(" snap-3 ", "", true),
       "auto-rolled back unconfirmed live apply to snap-3"},
      {"pending rollback by the operator",
       PendingRollbackAuditSummary("snap-3", "asked\tfor", false),
       "rolled back unconfirmed live apply to snap-3: asked for"},
      {"pending rollback without id", PendingRollbackAuditSummary("", "", false),
       "rolled back unconfirmed live apply to"},
      {"failure prefix, automatic", PendingRollbackFailurePrefix(true),
       "automatic pending live apply rollback refused"},
      {"failure prefix", PendingRollbackFailurePrefix(false),
       "pending live apply rollback refused"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The functions already ran while the table was built, so only the strings are compared here.
    EXPECT_EQ(c.in, c.want);
  }
}

TEST(PendingLiveApplyFailureAuditSummary, NamesSnapshotDeadlineAndError) {
  store::ConfigRecord pending;
  pending.pending_rollback_snapshot_id = "\tsnap-9 ";
  pending.pending_confirm_by = Deadline();
  // An empty summary falls back to the fixed lead words, then snapshot, deadline and error follow
  // in that order.
  EXPECT_EQ(PendingLiveApplyFailureAuditSummary("", base::Error("store\nlocked"), pending),
            "pending live apply refused for rollback snapshot snap-9 with confirmation deadline "
            "2026-01-31T12:00:05Z: store locked");

  store::ConfigRecord bare;
  // Blank but not empty: the id has to be trimmed before it is tested, or the text would gain "for
  // rollback snapshot" with no id after it.
  bare.pending_rollback_snapshot_id = "  ";
  EXPECT_EQ(PendingLiveApplyFailureAuditSummary(" pending live apply confirmation refused ",
                                                std::nullopt, bare),
            "pending live apply confirmation refused");
  // The failure prefix serves as the summary here; being non-empty, it replaces the fallback
  // words.
  EXPECT_EQ(PendingLiveApplyFailureAuditSummary(PendingRollbackFailurePrefix(true),
                                                base::Error("secret=x"), bare),
            "automatic pending live apply rollback refused: secret=[redacted]");
}

}  // namespace
}  // namespace corvane::service
