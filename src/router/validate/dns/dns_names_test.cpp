/*
 * Covers how short, dotted, "@" and srv names are qualified, and which error an unusable name
 * gives. The first test compares names and the second error texts.
 */
#include "router/validate/dns/dns_names.h"

#include <gtest/gtest.h>

namespace corvane::validate {
namespace {

TEST(DNSRecordNameForValidation, QualifiesShortNamesOnly) {
  struct Case {
    std::string_view name, domain, type, want;
  };
  // The type matters for names with one dot: "_sip._tcp" gains ".lan" for "srv" but not for "a",
  // nor for "SRV", as the type is compared exactly.
  const Case cases[] = {
      {"nas", "lan", "a", "nas.lan"},
      {" .NAS. ", " .Home.Arpa. ", "a", "nas.home.arpa"},
      {"nas.lan", "lan", "a", "nas.lan"},
      {"NAS.LAN", "lan", "aaaa", "nas.lan"},
      {"printer.office", "lan", "a", "printer.office"},
      {"@", "Lan", "a", "lan"},
      {"lan", "lan", "a", "lan.lan"},
      {"_sip._tcp", "lan", "srv", "_sip._tcp.lan"},
      {"_sip._tcp", "lan", "a", "_sip._tcp"},
      {"_sip._tcp.lan", "lan", "srv", "_sip._tcp.lan"},
      {"_sip._tcp.example", "lan", "srv", "_sip._tcp.example"},
      {"_sip._tcp", "lan", "SRV", "_sip._tcp"},
      {"Host", "", "a", "host"},
      {"@", "lan", "srv", "lan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + std::string(c.domain));
    auto got = DNSRecordNameForValidation(c.name, c.domain, c.type);
    // ASSERT ends the test here on an error, before *got reads a value that is not there.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DNSRecordNameForValidation, Errors) {
  // The name is tested before the domain.
  EXPECT_EQ(DNSRecordNameForValidation(" . ", "lan", "a").error().Text(), "is required");
  EXPECT_EQ(DNSRecordNameForValidation("", "", "a").error().Text(), "is required");
  EXPECT_EQ(DNSRecordNameForValidation("@", " . ", "a").error().Text(), "@ requires dns.domain");
}

}  // namespace
}  // namespace corvane::validate
