/*
 * Pins the exact results of the stream's pure helpers: hashes, limit clamping, time cutting,
 * order, de-duplication keys and the warning event for an unreadable source. The events for the
 * sorting and key tests come from Ev, which gives them the source "src" and the kind "k", so the
 * expected keys start with those two words. Keys are compared byte for byte, NUL separators
 * included.
 */
#include "router/service/observability/event_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/time_at.h"

namespace corvane::service {
namespace {

using corvane::testing::At;

logs::Event Ev(std::string id, std::string_view at, std::string summary = "s") {
  return logs::Event{.id = std::move(id),
                     .at = At(at),
                     .source = "src",
                     .kind = "k",
                     .severity = "info",
                     .summary = std::move(summary),
                     .fields = {}};
}

TEST(FNVHashStrings, FixedValues) {
  EXPECT_EQ(Hex8(FNVHashStrings(std::span<const std::string_view>())), "811c9dc5");
  EXPECT_EQ(FNVHashStrings(std::span<const std::string_view>()), 2166136261U);
  // An empty text still adds its zero byte: XOR with 0 leaves the basis as it is and one
  // multiplication by the FNV prime gives 050c5d1f, so one empty text differs from no texts.
  EXPECT_EQ(Hex8(FNVHashStrings({""})), "050c5d1f");
  // Each text ends with a zero byte, so the split between texts matters.
  EXPECT_NE(FNVHashStrings({"ab", "c"}), FNVHashStrings({"a", "bc"}));
  EXPECT_EQ(Hex8(FNVHashBytes("")), "811c9dc5");
  EXPECT_EQ(Hex8(FNVHashBytes("a")), "e40c292c");
}

TEST(ClampEventLimit, DefaultAndMaximum) {
  EXPECT_EQ(ClampEventLimit(0), 100);
  EXPECT_EQ(ClampEventLimit(-5), 100);
  EXPECT_EQ(ClampEventLimit(7), 7);
  EXPECT_EQ(ClampEventLimit(1000), 1000);
  EXPECT_EQ(ClampEventLimit(5000), 1000);
}

TEST(StableCurrentFactTime, UTCCutToTheSecond) {
  // The fraction .987 is cut, not rounded, so the second stays 05; the +01:00 offset turns 13:00
  // into 12:00 UTC.
  const base::Time t = StableCurrentFactTime(At("2026-01-31T13:00:05.987654321+01:00"));
  EXPECT_EQ(base::FormatRFC3339Nano(t), "2026-01-31T12:00:05Z");
}

TEST(SortObservabilityEventsDescending, NewestFirstThenIdThenCollectionOrder) {
  std::vector<logs::Event> events = {
      Ev("b", "2026-01-31T10:00:00Z"),
      Ev("a", "2026-01-31T11:00:00+01:00"),  // the same instant as 10:00Z
      Ev("z", "2026-01-31T12:00:00Z"),
      Ev("same", "2026-01-31T09:00:00Z", "first"),
      Ev("same", "2026-01-31T09:00:00Z", "second"),
  };
  // "a" goes before "b" by id although it was added later. The two "same" events tie on time and
  // id, so only a stable sort keeps "first" ahead of "second".
  SortObservabilityEventsDescending(events);
  std::vector<std::string> order;
  for (const auto& e : events) order.push_back(e.id + ":" + e.summary);
  EXPECT_EQ(order, (std::vector<std::string>{"z:s", "a:s", "b:s", "same:first", "same:second"}));
}

TEST(ObservabilityEventDedupeKey, IdentityTimeOrNone) {
  using namespace std::string_literals;
  logs::Event with_field = Ev("ignored", "2026-01-31T10:00:00Z");
  with_field.fields["event_id"] = " x ";
  // The field wins over the id "ignored" and is trimmed. The s suffix keeps the NUL bytes, where a
  // plain C string would end.
  EXPECT_EQ(ObservabilityEventDedupeKey(with_field), "src\0k\0x"s);
  EXPECT_EQ(ObservabilityEventDedupeKey(Ev(" id-1 ", "2026-01-31T10:00:00Z")), "src\0k\0id-1"s);
  // The literal is split after its second NUL because "\0" directly before "2026" would be read as
  // the octal escape \020.
  EXPECT_EQ(ObservabilityEventDedupeKey(Ev(" ", "2026-01-31T11:00:00.500+01:00", "sum")),
            "src\0k\0"s + "2026-01-31T10:00:00.5Z" + "\0sum"s);
  // A time alone does not make a key.
  EXPECT_EQ(ObservabilityEventDedupeKey(Ev("", "2026-01-31T10:00:00Z", "")), "");
}

TEST(RuntimeEvidenceVisibilityEvent, CarriesTheCleanedError) {
  const base::Error err("read /var/log/dnsmasq.log:\n password=hunter2");
  const base::Time now = At("2026-01-31T10:00:00Z");
  logs::Event e = RuntimeEvidenceVisibilityEvent("dns", "dns.query_log.visibility_degraded",
                                                 "DNS query log visibility is degraded", &err, now);
  EXPECT_EQ(e.id, "runtime-evidence-dns.query_log.visibility_degraded");
  EXPECT_EQ(e.severity, "warning");
  EXPECT_EQ(e.at, now);
  // The newline and the space after it become one space. Comparing the whole map also shows that
  // no further field is set.
  EXPECT_EQ(e.fields, (std::map<std::string, std::string>{
                          {"time_source", "runtime_evidence_harvest"},
                          {"error", "read /var/log/dnsmasq.log: password=[redacted]"}}));
  EXPECT_FALSE(
      RuntimeEvidenceVisibilityEvent("dns", "k", "s", nullptr, now).fields.contains("error"));
}

}  // namespace
}  // namespace corvane::service
