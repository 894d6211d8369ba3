/*
 * Stored rows are planted by SQL in a database whose store is closed, and the store is then opened
 * so that its migration runs over them. The first test follows one record and six snapshots, each
 * meeting a different branch, and runs the steps again to show that nothing is left to write. The
 * second shows that a bad record stops the open and undoes the snapshot work done before it. The
 * last two call the legacy intrusion rule directly, against fixture files and written-out
 * sections.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/codec.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/store/config_doc_test.h"
#include "router/store/detail/config_steps.h"
#include "router/store/detail/db.h"
#include "router/store/store_fixture_test.h"
#include "testing/golden.h"

namespace corvane::store {
namespace {

using testing::ReadTestdata;

constexpr std::string_view kLegacyDir = STORE_TESTDATA "/legacy_snapshot";

// Normalises without validating, so it gives the migration's expected text for valid documents; an
// invalid one would still produce text here.
std::string Canonical(const config::Config& c) {
  return config::EncodeIndented(config::Normalize(c));
}

// The same document with four spaces of indentation per level.
std::string FourSpaces(const std::string& canonical) {
  std::string out;
  // True while nothing but spaces has been seen since the last newline. Two leading spaces are
  // each doubled to four, while a space after the line's first other character stays single, so
  // string values keep their content.
  bool start = true;
  for (char c : canonical) {
    if (start && c == ' ') out.push_back(' ');
    start = c == '\n' || (start && c == ' ');
    out.push_back(c);
  }
  return out;
}

class ConfigMigrationTest : public StoreTest {
 protected:
  // A file with the schema and nothing else, the store closed; as the build before wrote
  // it, it records no stored-form version.
  void SetUp() override {
    Open();
    store_.reset();
    // Opening the store records the current version. With that row gone, the next open reads an
    // empty version, finds it different and migrates the snapshots; otherwise it would skip them.
    Sql("DELETE FROM router_metadata WHERE key = 'stored_form_version';");
  }

  // Names no pieces or seal, so the migration reads the text from config_json. Checksum and text
  // go in unchecked, which lets a test pair ones that disagree.
  void AddSnapshot(std::string_view id, std::string_view checksum, std::string_view json) {
    Sql(base::Sprintf(
        "INSERT INTO router_snapshots (id, created_at, reason, config_version, "
        "config_checksum, config_json) VALUES (%s, '2023-01-01T00:00:00Z', 'pre-apply', "
        "'router-config/v0.1', %s, %s);",
        SqlQuote(id), SqlQuote(checksum), SqlQuote(json)));
  }

  // Sets no reconciled_at and gives updated_at a fraction of a second, so a rewrite that touched
  // more than config_json would show.
  void Record(std::string_view json) {
    Sql(base::Sprintf(
        "INSERT INTO router_config (id, config_json, updated_at, state, confirmed_at) "
        "VALUES (1, %s, '2023-01-01T00:00:00.25Z', 'reconciled', '2023-01-01T00:00:00Z');",
        SqlQuote(json)));
  }

  // Blobs are read as hex and the snapshot and piece rows are sorted, so two results can be
  // compared as plain strings.
  std::string Rows() {
    return Sql(
        "SELECT * FROM router_config; SELECT id, config_checksum, config_json, "
        "hex(config_chunks), config_seal FROM router_snapshots ORDER BY id; "
        "SELECT hex(hash), size, hex(data) FROM router_snapshot_chunks ORDER BY hash; "
        "SELECT COUNT(*) FROM audit_log;");
  }

  // Rows changed by one run of the migration steps on a connection of the test's own.
  int64_t ChangesOfOneRun() {
    auto db = detail::Database::Open(path(), false);
    EXPECT_TRUE(db.has_value());
    // ASSERT macros cannot be used in a function that returns a value; -1 keeps a failed open from
    // passing for a run with 0 changes.
    if (!db) return -1;
    auto tx = (*db)->Begin(ctx_, detail::TxKind::kWrite);
    EXPECT_TRUE(tx.has_value());
    if (!tx) return -1;
    const int64_t before = tx->TotalChanges();
    // Called directly, the steps visit the snapshots even when the recorded version is current,
    // which an ordinary open would not do.
    EXPECT_TRUE(detail::MigrateRouterConfigRowsTx(*tx).has_value());
    EXPECT_TRUE(detail::MigrateRouterSnapshotRowsTx(*tx).has_value());
    const int64_t changes = tx->TotalChanges() - before;
    EXPECT_TRUE(tx->Commit().has_value());
    return changes;
  }
};

TEST_F(ConfigMigrationTest, RewritesWhatIsNotCanonicalAndLeavesTheRestAlone) {
  const std::string canonical = Canonical(Doc("one"));
  const std::string current = detail::SnapshotConfigChecksum(Doc("one"));
  // The prefix "sha256:" is seven characters long, so substr(7) leaves the hex digits. The
  // migration compares checksums without regard to case.
  const std::string upper = "SHA256:" + base::ToUpper(current.substr(7));
  // Well formed, but equal to neither the current nor the legacy checksum of the document.
  const std::string neither = "sha256:" + std::string(64, 'a');
  const std::string legacy_doc = ReadTestdata(kLegacyDir, "document.json");
  const std::string legacy_sum = ReadTestdata(kLegacyDir, "legacy_checksum.txt");
  config::Config bad = Doc("bad");
  // An empty network decodes but fails validation, which takes a different exit from text that is
  // not JSON.
  bad.networks.emplace_back();
  const std::string invalid = config::EncodeIndented(bad);

  Record(FourSpaces(canonical));
  AddSnapshot("empty-checksum", "", FourSpaces(canonical));
  AddSnapshot("upper-canonical", upper, canonical);
  AddSnapshot("legacy", legacy_sum, legacy_doc);
  AddSnapshot("neither", neither, FourSpaces(canonical));
  AddSnapshot("not-json", "", "{not json");
  AddSnapshot("invalid", "", invalid);

  Open();
  store_.reset();
  // The unset reconciled_at prints as nothing, hence the bar right before the newline.
  EXPECT_EQ(Sql("SELECT config_json, updated_at, state, confirmed_at, reconciled_at FROM "
                "router_config;"),
            canonical + "|2023-01-01T00:00:00.25Z|reconciled|2023-01-01T00:00:00Z|\n");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM audit_log;"), "0\n");

  // The stored checksum, the text (put together from its pieces where it is kept so),
  // the time and the reason.
  auto row = [&](std::string_view id) {
    std::string checksum = Sql(
        base::Sprintf("SELECT config_checksum FROM router_snapshots WHERE id = %s;", SqlQuote(id)));
    // Drops the newline that ends the query's output; an empty checksum arrives as a lone newline
    // and becomes an empty string.
    if (!checksum.empty()) checksum.pop_back();
    return checksum + "|" + StoredSnapshotText(id) + "|" +
           Sql(base::Sprintf("SELECT created_at, reason FROM router_snapshots WHERE id = %s;",
                             SqlQuote(id)));
  };
  const std::string kept = "|2023-01-01T00:00:00Z|pre-apply\n";
  EXPECT_EQ(row("empty-checksum"), current + "|" + canonical + kept);
  // Text and checksum already match, so the stored upper-case spelling is kept and sealed although
  // the text moves into pieces.
  EXPECT_EQ(row("upper-canonical"), upper + "|" + canonical + kept);
  auto legacy_decoded = config::DecodeLenient(legacy_doc);
  ASSERT_TRUE(legacy_decoded.has_value());
  EXPECT_EQ(row("legacy"), detail::SnapshotConfigChecksum(*legacy_decoded) + "|" +
                               Canonical(*legacy_decoded) + kept);
  // Left with its four-space text: rewriting it would give a document that fails its checksum a
  // new one that fits.
  EXPECT_EQ(row("neither"), neither + "|" + FourSpaces(canonical) + kept);
  EXPECT_EQ(row("not-json"), "|{not json" + kept);
  EXPECT_EQ(row("invalid"), "|" + invalid + kept);
  // What was usable is kept in pieces now; the rest is as it was.
  EXPECT_EQ(Sql("SELECT id FROM router_snapshots WHERE config_json = '' AND config_chunks IS "
                "NOT NULL ORDER BY id;"),
            "empty-checksum\nlegacy\nupper-canonical\n");

  // The legacy snapshot now verifies under the current rule.
  Open();
  auto listed = store().ListSnapshots(ctx_);
  ASSERT_TRUE(listed.has_value());
  for (const store::Snapshot& s : *listed) {
    if (s.id == "legacy") {
      EXPECT_EQ(s.config_integrity, "ok") << s.config_issue;
    }
  }
  store_.reset();

  // A second run finds nothing to write.
  const std::string rows = Rows();
  // Pieces, seal and checksum come out equal to the stored ones, so no UPDATE is issued, and the
  // unusable rows are passed over again.
  EXPECT_EQ(ChangesOfOneRun(), 0);
  Open();
  store_.reset();
  EXPECT_EQ(Rows(), rows);
}

TEST_F(ConfigMigrationTest, InvalidStoredRecordFailsTheOpenAndChangesNothing) {
  config::Config bad = Doc("bad");
  bad.networks.emplace_back();
  Record(FourSpaces(config::EncodeIndented(bad)));
  // This snapshot is migratable and is handled before the record, so unchanged rows afterwards
  // prove that the whole transaction was rolled back.
  AddSnapshot("empty-checksum", "", FourSpaces(Canonical(Doc("one"))));
  const std::string rows = Rows();

  auto opened = OpenSQLite(ctx_, path(), {.clock = &clock_});
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(
      opened.error().Text().starts_with("migrate router_config row 1: stored config is "
                                        "invalid: "))
      << opened.error().Text();
  EXPECT_EQ(Rows(), rows);

  // Cut-off JSON fails in decoding, before validation, and so gives the other message.
  Sql("UPDATE router_config SET config_json = '[1';");
  opened = OpenSQLite(ctx_, path(), {.clock = &clock_});
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(
      opened.error().Text().starts_with("migrate router_config row 1: decode stored "
                                        "config: "))
      << opened.error().Text();
}

// The fixture: a snapshot document as an earlier version stored it, its intrusion section as
// that version normalised it (written out by hand), and the SHA-256 of the document's
// compact text with that section.
TEST(LegacyProtectionGate, ChecksumOfTheGoldenFixture) {
  const std::string document = ReadTestdata(kLegacyDir, "document.json");
  const std::string section = ReadTestdata(kLegacyDir, "legacy_intrusion.json");
  const std::string legacy_text = ReadTestdata(kLegacyDir, "legacy_document.json");
  const std::string checksum = ReadTestdata(kLegacyDir, "legacy_checksum.txt");
  // Ties the fixture files together: the hand-written section must stand whole in the legacy text
  // before its checksum means anything.
  ASSERT_NE(legacy_text.find("\"intrusion\":" + section + ","), std::string::npos);
  EXPECT_EQ(checksum, "sha256:" + Sha256Hex(legacy_text));

  auto decoded = config::DecodeLenient(document);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(json::Encode(detail::LegacyProtectionGateIntrusion(decoded->security.intrusion)),
            section);
  EXPECT_EQ(detail::LegacyProtectionGateSnapshotChecksum(*decoded), checksum);
  // Were the two checksums equal, the document would pass as current and the legacy branch would
  // go untested.
  EXPECT_NE(detail::SnapshotConfigChecksum(*decoded), checksum);
}

TEST(LegacyProtectionGate, Sections) {
  struct Case {
    const char* name;
    std::string in;    // the input section
    std::string want;  // the legacy section, compact
  };
  // In the first case enabled does not count as content, so the defaults replace the section,
  // keeping enabled and dropping both refresh fields. In the second the missing mode becomes
  // "alert", severity 3 stays, and the status "et-open " is trimmed before it is matched to its
  // source, while "gone" matches none and is dropped.
  const std::vector<Case> cases = {
      {"only enabled", R"({"enabled":true,"auto_refresh":true,"refresh_interval":" 6h"})",
       R"({"enabled":true,"engine":"suricata","mode":"alert","interfaces":["wan"],)"
       R"("response_policy":{"mode":"notify","minimum_severity":2}})"},
      {"engine, sources and statuses",
       R"({"enabled":true,"engine":" Suricata ","interfaces":[" lan ","wan"],)"
       R"("response_policy":{"mode":" Block ","minimum_severity":3},)"
       R"("rule_sources":[{"id":" et-open ","enabled":true,"name":" ET ",)"
       R"("categories":[{"id":" c1 ","enabled":true,"filename":" a.rules "}]}],)"
       R"("rule_statuses":[{"source_id":"et-open ","status":" ok ","files":1,"rules":2},)"
       R"({"source_id":"gone","status":"ok","files":0,"rules":0}],)"
       R"("custom_rules":[{"id":" r1 ","enabled":true,"rule":" alert any "}],)"
       R"("suppressions":[{"id":" s1 ","enabled":true,"sid":5,"track":" By_Src ","ip":" 10.0.0.1 "}]})",
       R"({"enabled":true,"engine":"suricata","mode":"alert","interfaces":["lan","wan"],)"
       R"("response_policy":{"mode":"block","minimum_severity":3},)"
       R"("rule_sources":[{"id":"et-open","name":"ET","enabled":true,"kind":"suricata-tar-gz",)"
       R"("categories":[{"id":"c1","enabled":true,"filename":"a.rules"}]}],)"
       R"("rule_statuses":[{"source_id":"et-open","status":"ok","files":1,"rules":2}],)"
       R"("custom_rules":[{"id":"r1","enabled":true,"rule":"alert any"}],)"
       R"("suppressions":[{"id":"s1","enabled":true,"sid":5,"track":"by_src","ip":"10.0.0.1"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = json::Decode<config::IntrusionConfig>(c.in, json::Mode::kStrict);
    ASSERT_TRUE(in.has_value()) << in.error().Text();
    // Comparing encoded text also checks which fields are left out and the order of the rest, on
    // which the legacy checksum depends.
    EXPECT_EQ(json::Encode(detail::LegacyProtectionGateIntrusion(*in)), c.want);
  }
}

}  // namespace
}  // namespace corvane::store
