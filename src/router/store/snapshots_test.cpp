/*
 * Exercises the life of configuration snapshots in the store: creating, sealing, listing, loading,
 * pruning, deleting and measuring them. The fixture writes a document with ReplaceConfig, takes
 * snapshots of it and reads them back, and the results are compared with texts and checksums
 * computed here from the normalised document. Where a test needs a damaged or older row, it
 * changes the table by SQL or through the detail layer and then looks at what the next listing
 * reports. Listing keeps its verdicts between calls, so the expected check and decode counts
 * depend on the order of the steps before them. The tests without the fixture cover the pure
 * helpers for checksums, versions and reasons.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/store/detail/chunk_store.h"
#include "router/store/detail/config_steps.h"
#include "router/store/errors.h"
#include "router/store/store_fixture_test.h"
#include "router/validate/validate.h"

namespace corvane::store {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Passed to ReplaceConfig and BeginPendingConfig as well as to CreateSnapshot, so replacing a
// document in these tests is audited under the same action as taking a snapshot. Counts of audit
// rows by action have to include both.
const AuditInput kSnapshotAudit{"admin", "config.snapshot.create", "snapshot"};

// Accepts "snap-" followed by 32 lower-case hex digits: 5 + 32 = 37 characters. Upper-case digits
// are refused.
bool IsSnapshotID(std::string_view id) {
  if (id.size() != 37 || !id.starts_with("snap-")) return false;
  for (char c : id.substr(5)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A document with a "<", ">" and "&" in a string, which the encoding writes as escapes.
config::Config LabelledDoc(std::string_view hostname) {
  config::Config c = config::Default();
  c.system.hostname = std::string(hostname);
  c.labels["note"] = "a <b> & c";
  return c;
}

class SnapshotTest : public StoreTest {
 protected:
  // The first call on a new database has no earlier document to keep, so it adds no snapshot; a
  // later replace snapshots the document it replaces. The tests' row counts rely on this. It
  // returns void because ASSERT_TRUE needs that, and a failed assertion leaves this helper but not
  // the calling test.
  void Store(std::string_view hostname) {
    ASSERT_TRUE(store().ReplaceConfig(ctx_, LabelledDoc(hostname), "pre-apply", kSnapshotAudit).has_value());
  }
  // The result has two layers: an error, or an optional that may be empty. In both cases the
  // caller gets a blank Snapshot, so the value can be used without another check.
  Snapshot Create(std::string_view reason) {
    auto s = store().CreateSnapshot(ctx_, reason, kSnapshotAudit);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s && *s ? **s : Snapshot{};
  }
  std::vector<Snapshot> List() {
    auto l = store().ListSnapshots(ctx_);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    return l.value_or(std::vector<Snapshot>{});
  }
};

TEST_F(SnapshotTest, CreateStoresTheCanonicalDocumentWithItsChecksum) {
  Open();
  // With no document stored there is nothing to snapshot. The refusal must also leave the audit
  // log empty, which the row count after it confirms.
  auto refused = store().CreateSnapshot(ctx_, "manual", kSnapshotAudit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "cannot create snapshot before config is initialized");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM audit_log;"), "0\n");

  Store("one");
  // A fraction of a second shows how times are stored: 1500 ms after the start gives
  // "12:00:01.5Z", without trailing zeros.
  clock_.Advance(milliseconds(1500));
  // Trimming removes the blanks at both ends, and the carriage return and line feed together
  // become one space.
  const Snapshot s = Create("  manual\r\nsnapshot\t ");
  EXPECT_TRUE(IsSnapshotID(s.id)) << s.id;
  EXPECT_EQ(s.reason, "manual snapshot");
  EXPECT_EQ(s.config_version, "router-config/v0.1");
  EXPECT_TRUE(s.created_at.Equal(clock_.Now()));
  const config::Config normalized = config::Normalize(LabelledDoc("one"));
  const std::string compact = config::EncodeCompact(normalized);
  // Makes sure the escapes really occur in the encoding, since otherwise the checksum comparisons
  // below would not cover them.
  ASSERT_NE(compact.find(R"(a \u003cb\u003e \u0026 c)"), std::string::npos);
  EXPECT_EQ(s.config_checksum, "sha256:" + Sha256Hex(compact));
  // The helper is given the document before normalisation and must reach the same checksum, so it
  // has to normalise by itself.
  EXPECT_EQ(detail::SnapshotConfigChecksum(LabelledDoc("one")), s.config_checksum);
  // Kept in pieces, which put together give the canonical text.
  const std::string canonical = config::EncodeIndented(normalized);
  EXPECT_EQ(StoredSnapshotText(s.id), canonical);
  // A row kept in pieces has an empty config_json, hence nothing before the bar. Its piece list
  // takes 32 bytes for each piece, so a text of three pieces would give a length of 96.
  EXPECT_EQ(Sql("SELECT config_json, length(config_chunks) FROM router_snapshots;"),
            base::Sprintf("|%d\n", detail::ChunkLengths(canonical).size() * 32));
  EXPECT_EQ(Sql("SELECT created_at, reason FROM router_snapshots;"),
            "2024-05-01T12:00:01.5Z|manual snapshot\n");
  // One entry is from the replace in Store and one from Create; the refused attempt added none.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM audit_log WHERE action = 'config.snapshot.create';"), "2\n");

  // The test clock stands still during the loop and the reason is the same, so neither can be what
  // tells the ids apart. The first snapshot and 20 more make 21.
  std::set<std::string> ids = {s.id};
  for (int i = 0; i < 20; ++i) ids.insert(Create("manual").id);
  EXPECT_EQ(ids.size(), 21u);
}

// The stored text's checksum is taken from its indented form in pieces: it must equal the
// checksum of the compact encoding, for escapes and blanks inside strings and for a text
// far longer than one piece.
TEST(SnapshotChecksum, StoredTextGivesTheCompactEncodingsChecksum) {
  config::Config c = LabelledDoc("one");
  // Each value has quotes, a backslash, a tab and two spaces in a row. Blanks of the indentation
  // must be left out of the checksum while those inside strings must stay in it.
  for (int i = 0; i < 4000; ++i) {
    c.labels[base::Sprintf("label %d", i)] = base::Sprintf("a \"quoted\" \\ value\t%d  end", i);
  }
  const config::Config normalized = config::Normalize(c);
  const std::string indented = config::EncodeIndented(normalized);
  // Guards the test's purpose: the text must be longer than 3 * 65536 = 196608 bytes, so that the
  // checksum has to be carried across piece boundaries.
  ASSERT_GT(indented.size(), size_t{3} << 16);
  EXPECT_EQ(detail::CanonicalTextChecksum(indented),
            "sha256:" + Sha256Hex(config::EncodeCompact(normalized)));
}

// The version is read from the first line of the canonical text; an escaped version, a
// text in another form, and a repeated member go through the decoder as before.
TEST(SnapshotChecksum, StoredDocumentVersionAgreesWithTheDecoder) {
  for (std::string_view version : {"router-config/v0.1", "", "a \"b\" \\ <c> é"}) {
    config::Config c = LabelledDoc("one");
    c.version = std::string(version);
    // The third text puts another member before the version. The compact form starts with
    // {"version": which is 11 characters, so substr(11) begins at the version's value and the new
    // opening can be joined to it.
    for (const std::string& text :
         {config::EncodeIndented(c), config::EncodeCompact(c),
          "{\"system\":{},\"version\":" + config::EncodeCompact(c).substr(11)}) {
      auto read = detail::StoredDocumentVersion(text);
      ASSERT_TRUE(read.has_value()) << text.substr(0, 80);
      EXPECT_EQ(*read, version) << text.substr(0, 80);
    }
  }
  // When the member occurs twice the last one counts, so reading may not stop at the first version
  // found.
  auto repeated = detail::StoredDocumentVersion(R"({"version":"v","version":"w"})");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(*repeated, "w");
  // A version that is not a string is an error and is not turned into text.
  auto broken = detail::StoredDocumentVersion(R"({"version": 1})");
  ASSERT_FALSE(broken.has_value());
}

// Documents of megabytes go through SQLite's reserve of large blocks: texts of different
// sizes in turn, so that kept blocks are handed out, grown and kept again.
TEST_F(SnapshotTest, DocumentsOfMegabytesRoundTrip) {
  Open();
  std::vector<config::Config> docs;
  // The sizes go up, down and up again. A label has a 12-character key and a 90-character value,
  // so 12000 of them take at least 1,224,000 bytes before quotes and separators.
  for (int size : {3000, 12000, 6000, 12000}) {
    config::Config c = LabelledDoc(base::Sprintf("r%d", size));
    for (int i = 0; i < size; ++i) {
      c.labels[base::Sprintf("label-%06d", i)] = std::string(static_cast<size_t>(90), 'x');
    }
    docs.push_back(std::move(c));
  }
  for (const config::Config& c : docs) {
    ASSERT_TRUE(store().ReplaceConfig(ctx_, c, "pre-apply", kSnapshotAudit).has_value());
    auto loaded = store().LoadConfig(ctx_);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ(config::EncodeCompact(**loaded), config::EncodeCompact(config::Normalize(c)));
  }
  const std::vector<Snapshot> listed = List();
  // Four replaces leave three snapshots, because the first had no document to keep.
  ASSERT_EQ(listed.size(), docs.size() - 1);
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].config_integrity, "ok") << listed[i].config_issue;
    // Newest first: the snapshot of each replace holds the document it replaced.
    EXPECT_EQ(listed[i].config_checksum, detail::SnapshotConfigChecksum(docs[docs.size() - 2 - i]));
  }
}

TEST(SnapshotReason, NormalisedAndClassified) {
  struct Case {
    const char* name;
    std::string in;
    std::string stored;
    bool automatic;
  };
  // A reason counts as automatic when it is exactly one of the known words, or when pre-apply,
  // pre-rollback or pre-pending-rollback is followed directly by a colon. pre-change counts only
  // when alone, which is also what a blank reason becomes. Case matters, and a longer word such as
  // "pre-applying" does not match.
  const std::vector<Case> cases = {
      {"empty", "", "pre-change", true},
      {"spaces only", "   \t ", "pre-change", true},
      {"line break inside", "pre-apply: fix\nDNS", "pre-apply: fix DNS", true},
      {"unicode spaces", "pre-apply:\u00a0fix\u2003 dns\u3000", "pre-apply: fix dns", true},
      {"pre-apply alone", " pre-apply ", "pre-apply", true},
      {"pre-rollback", "pre-rollback", "pre-rollback", true},
      {"pre-pending-rollback with text", "pre-pending-rollback: watchdog",
       "pre-pending-rollback: watchdog", true},
      {"pre-rollback with colon only", "pre-rollback:", "pre-rollback:", true},
      {"capital P", "Pre-apply: fix", "Pre-apply: fix", false},
      {"pre-applying", "pre-applying", "pre-applying", false},
      {"prefix without colon", "pre-apply fix", "pre-apply fix", false},
      {"pre-change with text", "pre-change: x", "pre-change: x", false},
      {"manual", "manual dashboard snapshot", "manual dashboard snapshot", false},
      {"other characters kept", "caf\u00e9 \x01 <x>", "caf\u00e9 \x01 <x>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stored = detail::NormalizeSnapshotReason(c.in);
    EXPECT_EQ(stored, c.stored);
    // Classification runs on the normalised text: " pre-apply " is recognised once its blanks have
    // been trimmed.
    EXPECT_EQ(detail::IsAutomaticSnapshotReason(stored), c.automatic);
  }
  const std::string long_reason(600, 'x');
  EXPECT_EQ(detail::NormalizeSnapshotReason(long_reason), std::string(512, 'x'));
  // Shows that the limit of 512 counts characters and not bytes. The prefix has 11 and the x's
  // 300, which leaves room for 512 - 311 = 201 two-byte letters, so the result is 713 bytes long
  // and no letter is cut in half.
  const std::string long_unicode = "pre-apply: " + std::string(300, 'x') + [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "\u00e9";
    return s;
  }();
  EXPECT_EQ(detail::NormalizeSnapshotReason(long_unicode).size(), 11u + 300u + 201u * 2u);
}

TEST_F(SnapshotTest, RetentionKeepsTheNewestAutomaticAndEveryManualSnapshot) {
  OpenMemory();
  Store("one");
  // The pending change's rollback point is the oldest automatic snapshot of all.
  auto record = store().LoadConfigRecord(ctx_);
  ASSERT_TRUE(record.has_value() && *record);
  // The stored updated_at is handed in as the expected revision, and the change's snapshot keeps
  // document "one". It is made before the loop so that its age alone would make it the first to be
  // pruned.
  auto pending = store().BeginPendingConfig(ctx_, LabelledDoc("two"), (*record)->updated_at,
                                            clock_.Now().Add(seconds(120)), "pre-apply", kSnapshotAudit);
  ASSERT_TRUE(pending.has_value() && pending->snapshot);
  const std::string rollback = pending->snapshot->id;

  std::vector<std::string> automatic, manual;
  // All five are automatic, the empty one by becoming "pre-change", so they share one allowance
  // whatever their wording.
  const std::vector<std::string> reasons = {"pre-apply", "pre-rollback: x", "",
                                            "pre-pending-rollback", "pre-change"};
  for (int i = 0; i < 130; ++i) {
    clock_.Advance(milliseconds(3));
    automatic.push_back(Create(reasons[static_cast<size_t>(i) % reasons.size()]).id);
    // Runs for i = 0, 30, 60, 90 and 120, which gives five manual snapshots spread among the
    // automatic ones.
    if (i % 30 == 0) manual.push_back(Create(base::Sprintf("manual %d", i)).id);
  }
  ASSERT_EQ(manual.size(), 5u);

  std::set<std::string> listed;
  for (const Snapshot& s : List()) listed.insert(s.id);
  // Of the 130 automatic snapshots the two oldest are gone. The rollback point is older than both
  // but stays, in addition to the 128, because the pending change still needs it; manual ones do
  // not use up the allowance either.
  std::set<std::string> want(automatic.end() - 128, automatic.end());
  want.insert(manual.begin(), manual.end());
  want.insert(rollback);
  EXPECT_EQ(listed, want);
  EXPECT_EQ(listed.size(), 128u + 5u + 1u);
}

// Rows of the plain form (their text in config_json, as the build before wrote them) and
// rows kept in pieces, each with its stored checksum changed behind the store's back.
TEST_F(SnapshotTest, ListVerdictsAndLoadRefusals) {
  Open();
  Store("one");
  const Snapshot base = Create("manual");
  const std::string canonical = SqlQuote(config::EncodeIndented(config::Normalize(LabelledDoc("one"))));
  // substr(7) drops "sha256:", so that prefix and digits are both upper-cased. Such a checksum
  // must still compare as equal.
  const std::string upper = "SHA256:" + base::ToUpper(base.config_checksum.substr(7));
  const std::string other = "sha256:" + std::string(64, '0');
  // Copies the base row with its time, reason and seal. The id is filled in between quotes, but
  // the checksum, JSON and pieces are SQL expressions: "config_chunks" copies the column and "''"
  // is an empty text. The base id becomes part of the format string, which works because it holds
  // no percent sign.
  const std::string insert =
      "INSERT INTO router_snapshots (id, created_at, reason, config_version, config_checksum, "
      "config_json, config_chunks, config_seal) SELECT '%s', created_at, reason, config_version, "
      "%s, %s, %s, config_seal FROM router_snapshots WHERE id = '" +
      base.id + "';";
  // A NULL piece list is what marks a row whose text is in config_json.
  auto plain = [&](std::string_view id, std::string_view checksum_sql, std::string_view json_sql) {
    Sql(base::Sprintf(insert, id, checksum_sql, json_sql, "NULL"));
  };
  auto pieces = [&](std::string_view id, std::string_view checksum_sql,
                    std::string_view chunks_sql) {
    Sql(base::Sprintf(insert, id, checksum_sql, "''", chunks_sql));
  };
  plain("no-checksum", "''", canonical);
  plain("upper", "'" + upper + "'", canonical);
  plain("mismatch", "'" + other + "'", canonical);
  plain("not-json", "'" + other + "'", "'{'");
  // Still well-formed JSON, so it gets past the decoder and is refused by validation, unlike the
  // "not-json" row.
  plain("invalid", "'" + other + "'",
        "json_set(" + canonical + ", '$.networks[0].cidr', 'nonsense')");
  pieces("pieces-no-checksum", "''", "config_chunks");
  pieces("pieces-upper", "'" + upper + "'", "config_chunks");
  pieces("pieces-mismatch", "'" + other + "'", "config_chunks");
  // The checksum is right here, so the fault lies in the list alone: one byte cannot be a list of
  // 32-byte entries.
  pieces("pieces-malformed", "config_checksum", "x'00'");

  // An empty issue_prefix means the listing must report no issue, and an empty load_error_prefix
  // means that loading must succeed.
  struct Want {
    std::string checksum, integrity, issue_prefix, load_error_prefix;
  };
  // On a mismatch the listing shows the checksum it calculated, not the stored one. Where none can
  // be calculated, as for "not-json" and "invalid", it shows the stored one.
  const Want mismatch{base.config_checksum, "checksum_mismatch",
                      "stored snapshot checksum does not match normalized config checksum",
                      "snapshot config checksum mismatch for "};
  const std::map<std::string, Want> wants = {
      {base.id, {base.config_checksum, "ok", "", ""}},
      {"no-checksum", {base.config_checksum, "ok", "", ""}},
      {"upper", {base.config_checksum, "ok", "", ""}},
      {"mismatch", mismatch},
      {"not-json",
       {other, "invalid",
        "calculate snapshot checksum not-json: decode snapshot config for checksum: ",
        "decode snapshot config: "}},
      {"invalid",
       {other, "invalid", "calculate snapshot checksum invalid: snapshot config is invalid: ",
        "snapshot config is invalid: "}},
      {"pieces-no-checksum", {base.config_checksum, "ok", "", ""}},
      {"pieces-upper", {base.config_checksum, "ok", "", ""}},
      {"pieces-mismatch", mismatch},
      {"pieces-malformed",
       {base.config_checksum, "invalid",
        "calculate snapshot checksum pieces-malformed: read snapshot config for checksum: "
        "snapshot piece list is malformed",
        "read snapshot config: snapshot piece list is malformed"}},
  };
  const std::vector<Snapshot> listed = List();
  ASSERT_EQ(listed.size(), wants.size());
  for (const Snapshot& s : listed) {
    SCOPED_TRACE(s.id);
    const Want& w = wants.at(s.id);
    EXPECT_EQ(s.config_checksum, w.checksum);
    EXPECT_EQ(s.config_integrity, w.integrity);
    EXPECT_TRUE(s.config_issue.starts_with(w.issue_prefix)) << s.config_issue;
    EXPECT_EQ(s.config_issue.empty(), w.issue_prefix.empty());
    auto loaded = store().LoadSnapshot(ctx_, s.id);
    if (w.load_error_prefix.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
      EXPECT_EQ(loaded->config, config::Normalize(LabelledDoc("one")));
      // Loading gives back a stored checksum as it was written, upper case included, and fills in
      // the calculated one where the row has none. The listing above gives the calculated form for
      // both.
      EXPECT_EQ(loaded->snapshot.config_checksum,
                s.id.ends_with("upper") ? upper : base.config_checksum);
      EXPECT_EQ(loaded->snapshot.reason, "manual");
      // The integrity verdict belongs to listings; a load reports trouble as an error instead.
      EXPECT_TRUE(loaded->snapshot.config_integrity.empty());
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_TRUE(loaded.error().Text().starts_with(w.load_error_prefix)) << loaded.error().Text();
    }
  }
  // Of the rows in pieces only those not as sealed had their text decoded.
  EXPECT_EQ(store().SnapshotDecodes(), 5 + 2);
}

// A listing checks each stored document once, however many list at once (a count checks
// none): the store's own snapshots and deletions keep what it found, a write by another
// process has every row checked again, so a row damaged there is reported as it is.
TEST_F(SnapshotTest, ListChecksEachRowOnceUntilAnotherProcessWrites) {
  Open();
  Store("one");
  const Snapshot first = Create("manual");
  const Snapshot second = Create("manual");
  auto integrity = [&] {
    std::map<std::string, std::string> out;
    for (const Snapshot& s : List()) out[s.id] = s.config_integrity;
    return out;
  };
  using Verdicts = std::map<std::string, std::string>;
  EXPECT_EQ(store().CountSnapshots(ctx_).value_or(-1), 2);
  EXPECT_EQ(store().SnapshotChecks(), 0) << "a count reads no document";
  std::vector<std::thread> listers;
  // Four listings start together on one store. One of them does the checking and the others must
  // wait for its findings, so the total is 2 and not 8.
  for (int i = 0; i < 4; ++i) {
    listers.emplace_back([&] {
      EXPECT_EQ(integrity(), (Verdicts{{first.id, "ok"}, {second.id, "ok"}}));
    });
  }
  // The threads use this test's locals by reference, and the counter is final only once all have
  // ended.
  for (std::thread& t : listers) t.join();
  EXPECT_EQ(store().SnapshotChecks(), 2) << "listings at once take the first one's findings";
  EXPECT_EQ(integrity(), (Verdicts{{first.id, "ok"}, {second.id, "ok"}}));
  EXPECT_EQ(store().SnapshotChecks(), 2) << "a listing again";

  // Adding and deleting through the store must leave the verdict on the second snapshot in place,
  // so the next listing checks the new row alone: 2 + 1 = 3.
  const Snapshot third = Create("manual");
  ASSERT_TRUE(store().DeleteSnapshot(ctx_, first.id, kSnapshotAudit).has_value());
  EXPECT_EQ(integrity(), (Verdicts{{second.id, "ok"}, {third.id, "ok"}}));
  EXPECT_EQ(store().SnapshotChecks(), 3) << "only the new row";

  // This write does not come from the store, so the kept verdicts no longer hold. Both remaining
  // rows are checked again, the untouched one too: 3 + 2 = 5.
  Sql("UPDATE router_snapshots SET config_chunks = x'00' WHERE id = '" + second.id + "';");
  EXPECT_EQ(integrity(), (Verdicts{{second.id, "invalid"}, {third.id, "ok"}}));
  EXPECT_EQ(store().SnapshotChecks(), 5);
  EXPECT_EQ(store().SnapshotDecodes(), 0) << "rows as sealed are checked by their pieces";
}

// The bytes of a hex text.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A seal names the rules its row was checked under. The first listing checks whole every row
// sealed under other rules (the build before named none) and seals again those it finds
// sound; a row that today's rules reject lists as such, whatever its seal said. The
// listings of a later start decode only that one.
TEST_F(SnapshotTest, ARowSealedUnderOtherRulesIsCheckedOnceAndSealedAgain) {
  Open();
  Store("one");
  // All three hold the same document, hence the same piece list and checksum. The seal is made
  // from these and the rules number, not from the id, so one expected seal serves for each of
  // them.
  const Snapshot current = Create("manual");
  const Snapshot before = Create("manual");
  const Snapshot other = Create("manual");
  // Reads one column of one row as text, without the newline that ends the output. Binary columns
  // have to be asked for through hex().
  auto column = [&](std::string_view what, std::string_view id) {
    std::string out =
        Sql(base::Sprintf("SELECT %s FROM router_snapshots WHERE id = %s;", what, SqlQuote(id)));
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::string list = Unhex(column("hex(config_chunks)", current.id));
  const std::string sealed = detail::SnapshotSeal(list, current.config_checksum);
  ASSERT_EQ(column("config_seal", current.id), sealed);
  EXPECT_TRUE(sealed.starts_with(base::Sprintf("rules %d sha256:", validate::kRulesVersion)));
  // The earlier form of the seal: a digest over a heading line, the checksum and the piece list,
  // with no "rules" prefix.
  const std::string build_before =
      "sha256:" + Sha256Hex("snapshot seal 1\n" + current.config_checksum + "\n" + list);
  Sql(base::Sprintf("UPDATE router_snapshots SET config_seal = %s WHERE id = %s;",
                    SqlQuote(build_before), SqlQuote(before.id)));
  // A seal under a higher rules number is as foreign as one under a lower number; only the current
  // number spares a row the full check.
  Sql(base::Sprintf(
      "UPDATE router_snapshots SET config_seal = %s WHERE id = %s;",
      SqlQuote(detail::SnapshotSeal(list, current.config_checksum, validate::kRulesVersion + 1)),
      SqlQuote(other.id)));
  // A document today's rules reject, in pieces under a seal of the rules before.
  config::Config bad = LabelledDoc("one");
  bad.networks[0].cidr = "nonsense";
  {
    // Goes through the detail layer to put a document and a seal of its own choosing into the
    // table. The block ends this connection before the store is opened again.
    auto db = detail::Database::Open(path(), false);
    ASSERT_TRUE(db) << db.error().Text();
    auto tx = (*db)->Begin(ctx_, detail::TxKind::kWrite);
    ASSERT_TRUE(tx) << tx.error().Text();
    detail::ChunkCodec codec;
    // The pieces and the row naming them are written in one transaction. The row carries the
    // checksum of the good document, but validation fails first, so the listing reports "invalid"
    // and not a mismatch.
    auto pieces = detail::StoreChunksTx(*tx, config::EncodeIndented(config::Normalize(bad)), codec);
    ASSERT_TRUE(pieces) << pieces.error().Text();
    ASSERT_TRUE(
        tx->Exec("INSERT INTO router_snapshots (id, created_at, reason, config_version, "
                 "config_checksum, config_json, config_chunks, config_seal) "
                 "VALUES ('rejected', '2024-05-01T11:00:00Z', 'manual', "
                 "'router-config/v0.1', ?, '', ?, ?)",
                 {current.config_checksum, detail::Blob{pieces->list},
                  detail::SnapshotSeal(pieces->list, current.config_checksum,
                                       validate::kRulesVersion - 1)}));
    ASSERT_TRUE(tx->Commit());
  }
  const std::string rejected_seal = column("config_seal", "rejected");

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the first start under these rules" : "the next start");
    // A new store over the same file starts with no kept verdicts and a decode count of zero, so
    // only what was written to the rows carries over.
    Open();
    std::map<std::string, std::string> verdicts;
    for (const Snapshot& s : List()) {
      verdicts[s.id] = s.config_integrity;
      if (s.id == "rejected") {
        EXPECT_TRUE(
            s.config_issue.starts_with("calculate snapshot checksum rejected: snapshot config is "
                                       "invalid: "))
            << s.config_issue;
      } else {
        EXPECT_EQ(s.config_checksum, current.config_checksum);
      }
    }
    EXPECT_EQ(
        verdicts,
        (std::map<std::string, std::string>{
            {current.id, "ok"}, {before.id, "ok"}, {other.id, "ok"}, {"rejected", "invalid"}}));
    // At first the two rows under foreign seals and the rejected one are decoded, which makes 3.
    // Afterwards the first two have current seals and only the rejected row, whose seal is left as
    // it was, needs decoding again.
    EXPECT_EQ(store().SnapshotDecodes(), start == 0 ? 3 : 1);
    EXPECT_EQ(column("config_seal", before.id), sealed);
    EXPECT_EQ(column("config_seal", other.id), sealed);
    EXPECT_EQ(column("config_seal", "rejected"), rejected_seal);
  }
}

TEST_F(SnapshotTest, UnknownIdsAreNotFoundThroughWrapping) {
  Open();
  Store("one");
  const Snapshot s = Create("manual");

  // The id is trimmed before the lookup, and the message quotes the trimmed form. A blank id is
  // looked up like any other here, while DeleteSnapshot refuses it with a message of its own.
  auto loaded = store().LoadSnapshot(ctx_, "  snap-missing\t");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(base::Is(loaded.error(), kSnapshotNotFound));
  EXPECT_EQ(loaded.error().Text(), "snapshot not found: \"snap-missing\"");
  auto empty = store().LoadSnapshot(ctx_, " ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "snapshot not found: \"\"");

  // Quotes inside an id are escaped in the message, so it stays clear where the id ends.
  auto deleted = store().DeleteSnapshot(ctx_, "snap-\"x\"", kSnapshotAudit);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(base::Is(deleted.error(), kSnapshotNotFound));
  EXPECT_EQ(deleted.error().Text(), R"(snapshot not found: "snap-\"x\"")");

  // A blank id is refused before any transaction: even a cancelled context gets it.
  const base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  auto blank = store().DeleteSnapshot(cancelled, " \t", kSnapshotAudit);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "snapshot id is required");

  const std::string audits = Sql("SELECT COUNT(*) FROM audit_log;");
  // Deleting trims the id too, and the deletion is recorded under the action given here.
  ASSERT_TRUE(store()
                  .DeleteSnapshot(ctx_, " " + s.id + " ", {"admin", "config.snapshot.delete", ""})
                  .has_value());
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Sql("SELECT action FROM audit_log ORDER BY id DESC LIMIT 1;"),
            "config.snapshot.delete\n");
  EXPECT_NE(Sql("SELECT COUNT(*) FROM audit_log;"), audits);
}

// The size of a snapshot's stored text, read without decoding it: by id, or for an empty id
// the one the pending apply rolls back to; 0 for none.
TEST_F(SnapshotTest, DocumentBytesOfASnapshotAndOfThePendingOne) {
  Open();
  Store("one");
  const Snapshot manual = Create("manual");
  const uint64_t stored = config::EncodeIndented(config::Normalize(LabelledDoc("one"))).size();
  auto bytes = store().SnapshotDocumentBytes(ctx_, " " + manual.id + "\t");
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(*bytes, stored);
  // No change is pending yet, so the empty id finds nothing. A missing snapshot is a size of 0 and
  // not an error.
  for (const char* none : {"snap-missing", ""}) {
    SCOPED_TRACE(none);
    bytes = store().SnapshotDocumentBytes(ctx_, none);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(*bytes, 0u);
  }
  // Pending, its snapshot is of the document it replaced.
  config::Config longer = LabelledDoc("a-much-longer-host-name");
  auto record = store().LoadConfigRecord(ctx_);
  ASSERT_TRUE(record && *record);
  auto begun = store().BeginPendingConfig(ctx_, longer, (*record)->updated_at,
                                          clock_.Now().Add(seconds(120)), "pre-apply", kSnapshotAudit);
  ASSERT_TRUE(begun && begun->written);
  bytes = store().SnapshotDocumentBytes(ctx_, "");
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(*bytes, stored);
}

TEST_F(SnapshotTest, ListedInTrueCreationOrderWithinOneSecond) {
  OpenMemory();
  Store("one");
  std::vector<std::string> created;
  // Whole second, half, the same half again, a nanosecond later, nine tenths.
  const std::vector<std::chrono::nanoseconds> steps = {milliseconds(0), milliseconds(500),
                                                       milliseconds(0), std::chrono::nanoseconds(1),
                                                       milliseconds(400)};
  for (auto step : steps) {
    clock_.Advance(step);
    created.push_back(Create("manual").id);
  }
  std::vector<std::string> listed;
  for (const Snapshot& s : List()) listed.push_back(s.id);
  EXPECT_EQ(listed, std::vector<std::string>(created.rbegin(), created.rend()));
}

}  // namespace
}  // namespace corvane::store
