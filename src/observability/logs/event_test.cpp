/*
 * Pins the JSON form of an event in both directions. A table pairs each event with the exact text
 * wanted for it; the loop encodes the event and compares the text, then decodes that same wanted
 * text and compares the result with the event. Decoding starts from the table and not from the
 * encoder's output, so a mistake made alike in both directions cannot cancel itself out.
 */
#include "observability/logs/event.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/codec.h"
#include "base/time.h"

namespace corvane::logs {
namespace {

Event MakeEvent(std::string id, base::Time at, std::string source, std::string kind,
                std::string_view severity, std::string summary,
                std::map<std::string, std::string> fields = {}) {
  // Aggregate initialisation goes by position, so this list must follow the member order of Event.
  // The severity needs an explicit std::string because a string_view does not convert implicitly.
  return Event{std::move(id),         at,
               std::move(source),     std::move(kind),
               std::string(severity), std::move(summary),
               std::move(fields)};
}

TEST(EventJSON, WritesFieldsOnlyWhenPresentAndSorted) {
  // The 250000000 nanoseconds appear as .25 below, without trailing zeros. The last case shifts
  // the same instant by -5 * 3600 - 1800 = -19800 seconds, so 06:03:01.25Z is written as
  // 00:33:01.25-05:30.
  const base::Time at = base::Time::FromUnix(1765778581, 250000000);
  struct Case {
    std::string name;
    Event event;
    std::string want;
  };
  const Case cases[] = {
      {"zero event", Event{},
       R"({"id":"","at":"0001-01-01T00:00:00Z","source":"","kind":"","severity":"",)"
       R"("summary":""})"},
      {"no fields",
       MakeEvent("neighbor-02:00:5e:10:00:01", at, "dhcp", "dhcp.neighbor.seen", kSeverityInfo,
                 "neighbor <seen> & kept"),
       R"({"id":"neighbor-02:00:5e:10:00:01","at":"2025-12-15T06:03:01.25Z","source":"dhcp",)"
       R"("kind":"dhcp.neighbor.seen","severity":"info",)"
       R"("summary":"neighbor \u003cseen\u003e \u0026 kept"})"},
      {"fields sorted, offset kept",
       MakeEvent("firewall-analysis-shadowed", at.In(-5 * 3600 - 1800), "firewall",
                 "firewall.analysis.finding", kSeverityWarning, "rule is shadowed",
                 {{"rule_id", "r2"}, {"finding_id", "f1"}, {"interface", "eth0"}}),
       R"({"id":"firewall-analysis-shadowed","at":"2025-12-15T00:33:01.25-05:30",)"
       R"("source":"firewall","kind":"firewall.analysis.finding","severity":"warning",)"
       R"("summary":"rule is shadowed",)"
       R"("fields":{"finding_id":"f1","interface":"eth0","rule_id":"r2"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::Encode(c.event), c.want);
    // A failed decode must end the test before *back is read, hence ASSERT here and EXPECT for the
    // comparisons.
    auto back = json::Decode<Event>(c.want, json::Mode::kStrict);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, c.event);
  }
}

}  // namespace
}  // namespace corvane::logs
