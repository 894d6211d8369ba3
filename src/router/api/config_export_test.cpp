/*
 * Pins the export formats byte for byte and the reasons for which a restore is refused. The
 * envelope tests start from one valid redacted export and change a single thing, so a failure can
 * be traced to that change. Other tests hold two routes to the same result against each other: the
 * pieces against the encoded envelope, and the checksum of masked text against that of a redacted
 * configuration. The audit tests compare whole CSV and JSON texts, and times are fixed so that the
 * expected strings stay constant.
 */
#include "router/api/config_export.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json/codec.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/codec_field.h"
#include "config/normalize.h"
#include "router/api/config_secrets.h"
#include "router/api/secrets_fixture_test.h"
#include "router/store/audit.h"

namespace corvane::api {
namespace {

// Returns a fresh envelope that passes validation, so a test may alter its copy freely. The 123
// nanoseconds make the encoded time use all nine fraction digits.
ConfigExportEnvelope Exported() {
  return NewConfigExportEnvelope(RedactConfigSecrets(testfixture::ConfigWithSecrets()),
                                 base::Time::FromUnix(1'700'000'000, 123));
}

TEST(ValidateConfigExportEnvelope, TheNineChecksInOrder) {
  using E = ConfigExportEnvelope;
  // The edits are plain function pointers, which works because the lambdas capture nothing.
  struct Case {
    const char* name;
    void (*edit)(E&);
    const char* want;  // nullptr: passes
  };
  const Case cases[] = {
      {"as exported", [](E&) {}, nullptr},
      {"schema with spaces", [](E& e) { e.schema = "  " + e.schema + " "; }, nullptr},
      {"checksum in capitals",
       [](E& e) {
         // Raises the prefix as well as the digits, so both the form check and the final
         // comparison have to ignore case. The cast to unsigned char is needed because toupper is
         // undefined for negative char values.
         for (char& ch : e.checksum)
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       nullptr},
      {"blank schema", [](E& e) { e.schema = " "; }, "config export schema is required"},
      {"other schema", [](E& e) { e.schema = " v2\"x "; },
       R"(unsupported config export schema " v2\"x ")"},
      {"schema in capitals", [](E& e) { e.schema = "VANTEL-ROUTER/CONFIG-EXPORT/V1"; },
       R"(unsupported config export schema "VANTEL-ROUTER/CONFIG-EXPORT/V1")"},
      {"blank version", [](E& e) { e.version = "\t"; }, "config export version is required"},
      {"no exported_at", [](E& e) { e.exported_at = base::Time(); },
       "config export exported_at is required"},
      {"blank checksum", [](E& e) { e.checksum = ""; }, "config export checksum is required"},
      {"checksum without prefix", [](E& e) { e.checksum = e.checksum.substr(7); },
       "config export checksum must use sha256:<64 hex characters>"},
      {"checksum not hex", [](E& e) { e.checksum.back() = 'g'; },
       "config export checksum must use sha256:<64 hex characters>"},
      {"marker in an unredacted export",
       [](E& e) {
         // The checksum is well formed but wrong for this configuration. Getting the marker
         // message therefore shows that the marker check runs before the checksum comparison.
         e.redacted = false;
         e.checksum = "sha256:" + std::string(64, '0');
       },
       "unredacted config export must not contain redacted secrets"},
      {"one character of config changed", [](E& e) { e.config.system.hostname += "x"; },
       "config export checksum does not match"},
      {"other digits", [](E& e) { e.checksum = "sha256:" + std::string(64, 'a'); },
       "config export checksum does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one edit cannot leak into the next.
    E envelope = Exported();
    c.edit(envelope);
    auto got = ValidateConfigExportEnvelope(envelope);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      // Stops the test when validation passed by mistake, since reading error() would then be
      // undefined.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST(ConfigExportEnvelope, EncodingAndStrictDecoding) {
  const ConfigExportEnvelope envelope = Exported();
  EXPECT_TRUE(IsValidConfigChecksum(envelope.checksum));
  // The validity check accepts capitals too, so lower case has to be tested on its own.
  EXPECT_EQ(envelope.checksum, base::AsciiLower(envelope.checksum));
  const std::string text = json::Encode(envelope);
  EXPECT_TRUE(text.starts_with(
      R"({"schema":"vantel-router/config-export/v1","version":"router-config/v0.1",)"
      R"("exported_at":"2023-11-14T22:13:20.000000123Z","redacted":true,"checksum":"sha256:)"))
      << text.substr(0, 200);
  auto back = json::Decode<ConfigExportEnvelope>(text, json::Mode::kStrict);
  ASSERT_TRUE(back) << back.error().Text();
  // Validating the decoded envelope recomputes the checksum, which shows that a round trip through
  // JSON leaves the configuration's normalised encoding unchanged.
  EXPECT_TRUE(ValidateConfigExportEnvelope(*back));
  std::string extra = text;
  // Adds an unknown member in front of the first "hostname" key, inside the configuration. The
  // text stays well-formed JSON, so the refusal can come only from the unknown name, and it shows
  // that strict mode reaches into nested objects.
  extra.insert(text.find(R"("hostname")"), R"("colour":1,)");
  auto refused = json::Decode<ConfigExportEnvelope>(extra, json::Mode::kStrict);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find(R"(unknown field "colour")"), std::string::npos);
}

// The export answer built around a kept encoding of the configuration is the envelope's own
// encoding, byte for byte, at any time (the fraction digits vary with it).
// A large encoding is one of the pieces, as it is.
TEST(ConfigExportPieces, AreTheEnvelopesEncoding) {
  const config::Config small = RedactConfigSecrets(testfixture::ConfigWithSecrets());
  config::Config large = small;
  std::vector<std::string> domains;
  // Names such as "ads4999.example.net" with their quotes and commas add about 109,000 bytes to
  // the encoding, enough for the writer to keep the text as a piece of its own.
  for (int i = 0; i < 5000; ++i) domains.push_back("ads" + std::to_string(i) + ".example.net");
  large.dns.shield.managed_blocked_domains = domains;
  for (const config::Config* redacted : std::vector<const config::Config*>{&small, &large}) {
    const auto config_json = std::make_shared<const std::string>(config::EncodeCompact(*redacted));
    const std::string checksum = ConfigChecksum(*redacted);
    // Three times with different fraction lengths: nine digits, none, and the zero time.
    for (const base::Time at : {base::Time::FromUnix(1'700'000'000, 123),
                                base::Time::FromUnix(1'700'000'000, 0), base::Time()}) {
      std::string text;
      bool shared = false;
      for (const auto& piece : ConfigExportPieces(config_json, checksum, at)) {
        piece.AppendTo(text);
        // Compares addresses, not contents: the piece must be the very string passed in. An equal
        // copy would not count.
        shared = shared || (!piece.quoted() && &piece.text() == config_json.get());
      }
      EXPECT_EQ(text, json::Encode(NewConfigExportEnvelope(*redacted, at)));
      // Sharing is expected for the large text only; the small one is copied into the surrounding
      // piece.
      EXPECT_EQ(shared, redacted == &large);
    }
  }
}

// The export of a stored (normal) document takes its checksum over its own masked text:
// masking keeps a normal document normal, padded and blank secrets included.
TEST(NormalConfigChecksum, OfTheMaskedNormalTextIsTheRedactedChecksum) {
  const auto fields = testfixture::SecretFields();
  // Padding, blanks and emptiness are the values that trimming could change, so they are where
  // masking and normalising might disagree about order.
  for (const std::string& v : {std::string("  s3cret \t"), std::string("   "), std::string()}) {
    SCOPED_TRACE(v);
    config::Config cfg = testfixture::ConfigWithSecrets();
    for (const auto& field : fields) field.at(cfg) = v;
    const config::Config normal = config::Normalize(cfg);
    // The mask hides secrets while the text is being written and leaves the configuration as it
    // was. The writer is given a pointer to it, so the mask has to stay alive until the encoding
    // is done.
    const json::TextMask mask = ConfigSecretsMask(normal);
    json::Writer w;
    w.Mask(&mask);
    json::EncodeTo(w, normal);
    // The left side hashes the masked text as it is; the right side redacts a copy and normalises
    // it once more. They agree only if redaction leaves nothing for Normalize to change.
    EXPECT_EQ(NormalConfigChecksum(w.Take()), ConfigChecksum(RedactConfigSecrets(normal)));
  }
}

TEST(RestoredConfigFromRequest, ExactlyOneSource) {
  const ConfigExportEnvelope envelope = Exported();
  // Refused even though both sources hold the same configuration: the rule is about how many are
  // given, not whether they differ.
  EXPECT_EQ(RestoredConfigFromRequest(envelope, envelope.config).error().Text(),
            "restore request must include export or config, not both");
  EXPECT_EQ(RestoredConfigFromRequest(std::nullopt, std::nullopt).error().Text(),
            "restore request must include export or config");
  // Parameters are taken by value, so the function moves out of its own copy and envelope can be
  // used again below.
  EXPECT_EQ(*RestoredConfigFromRequest(envelope, std::nullopt), envelope.config);
  config::Config bare = config::Config{};
  bare.system.hostname = "bare";
  EXPECT_EQ(*RestoredConfigFromRequest(std::nullopt, bare), bare);
  // Keeps the checksum of the unchanged configuration, so the new hostname must be caught by the
  // comparison.
  ConfigExportEnvelope tampered = envelope;
  tampered.config.system.hostname = "x";
  EXPECT_EQ(RestoredConfigFromRequest(tampered, std::nullopt).error().Text(),
            "config export checksum does not match");
}

TEST(BoundedAuditExportLimit, OutOfRangeMeansTenThousand) {
  // Besides both ends of the range, the cases cover trailing text, a plus sign and a 20-digit
  // number that does not fit in int64_t, whose maximum has 19 digits.
  const std::pair<const char*, int64_t> cases[] = {
      {"", 10000},      {"0", 10000},  {"-5", 10000}, {"abc", 10000},
      {"20000", 10000}, {"3", 3},      {" 7 ", 7},    {"10000", 10000},
      {"1", 1},         {"3x", 10000}, {"+3", 10000}, {"99999999999999999999", 10000},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(BoundedAuditExportLimit(text), want) << text;
}

// Every cell text that a spreadsheet would read as a formula gets the apostrophe guard,
// whichever column it is in; the same characters further in are left alone.
TEST(AuditExport, CSVGuardsCellsThatBeginAFormula) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1+2", "\"'+1+2\""},
      {"-2+3", "\"'-2+3\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\tcmd", "\"'\tcmd\""},
      {"\rcmd", "\"'\rcmd\""},
      {"a=b+c-d@e", "a=b+c-d@e"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // Puts the text into each free-text column in turn, so a column written without AppendCSVField
    // would show up.
    for (int column = 0; column < 3; ++column) {
      store::AuditRecord record{7, base::Time::FromUnix(1'700'000'000), "op", "x.y", "ok"};
      std::string* cell[] = {&record.actor, &record.action, &record.summary};
      *cell[column] = text;
      std::string line = "7,2023-11-14T22:13:20Z,";
      // The other two cells keep their plain values, which shows that the guard stays within the
      // cell that needs it.
      const std::string texts[] = {column == 0 ? want : "op", column == 1 ? want : "x.y",
                                   column == 2 ? want : "ok"};
      line += texts[0] + "," + texts[1] + "," + texts[2] + "\n";
      EXPECT_EQ(AuditExportCSV({record}), "id,created_at,actor,action,summary\n" + line);
    }
  }
}

TEST(AuditExport, CSVQuotingAndJSONForm) {
  // Record 2 is set to an offset of one hour but must print in UTC as 22:13:21.5Z, with trailing
  // zeros of the fraction dropped. Record 5 has its carriage return inside the text, so it is
  // quoted but gets no apostrophe.
  std::vector<store::AuditRecord> records = {
      {1, base::Time::FromUnix(1'700'000'000), "admin", "config.apply", "plain summary"},
      {2, base::Time::FromUnix(1'700'000'001, 500'000'000).In(3600), "a,b", "x", R"(say "hi")"},
      {3, base::Time::FromUnix(1'700'000'002), " lead", "y", "line\nbreak"},
      {4, base::Time::FromUnix(1'700'000'003), "op", "z", "=SUM(A1)"},
      {5, base::Time::FromUnix(1'700'000'004), "op", "cr", "a\rb"},
  };
  EXPECT_EQ(AuditExportCSV(records),
            "id,created_at,actor,action,summary\n"
            "1,2023-11-14T22:13:20Z,admin,config.apply,plain summary\n"
            "2,2023-11-14T22:13:21.5Z,\"a,b\",x,\"say \"\"hi\"\"\"\n"
            "3,2023-11-14T22:13:22Z,\" lead\",y,\"line\nbreak\"\n"
            "4,2023-11-14T22:13:23Z,op,z,\"'=SUM(A1)\"\n"
            "5,2023-11-14T22:13:24Z,op,cr,\"a\rb\"\n");
  // Without records the CSV still has its header line, and the JSON form gives an empty array
  // instead of null.
  EXPECT_EQ(AuditExportCSV({}), "id,created_at,actor,action,summary\n");
  EXPECT_EQ(AuditExportJSON({}, base::Time::FromUnix(1'700'000'000)),
            R"({"exported_at":"2023-11-14T22:13:20Z","records":[],)"
            R"("schema":"vantel-router/audit-export/v1"})");
  records.resize(1);
  EXPECT_EQ(AuditExportJSON(records, base::Time::FromUnix(1'700'000'000)),
            R"({"exported_at":"2023-11-14T22:13:20Z","records":[{"id":1,)"
            R"("created_at":"2023-11-14T22:13:20Z","actor":"admin","action":"config.apply",)"
            R"("summary":"plain summary"}],"schema":"vantel-router/audit-export/v1"})");
}

}  // namespace
}  // namespace corvane::api
