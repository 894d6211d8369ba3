/*
 * Pins the JSON text of the link-state records by comparing encoded output with literals and
 * decoding it in strict mode. Zero counters stay in the text, while empty strings of the
 * NetworkManager state drop out, so key names, key order and omissions all count here.
 */
#include "network/linkstate/linkstate.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/codec.h"

namespace corvane::linkstate {
namespace {

TEST(TrafficCountersJSON, WritesEveryCounterEvenWhenZero) {
  EXPECT_EQ(json::Encode(TrafficCounters{}),
            R"({"rx_bytes":0,"tx_bytes":0,"rx_packets":0,"tx_packets":0,)"
            R"("rx_errors":0,"tx_errors":0,"rx_dropped":0,"tx_dropped":0})");

  TrafficCounters full;
  // The largest unsigned 64-bit value: a codec that went through a double or a signed integer
  // would alter it and break the round trip.
  full.rx_bytes = 18446744073709551615u;
  full.tx_dropped = 3;
  const std::string text = json::Encode(full);
  EXPECT_NE(text.find(R"("rx_bytes":18446744073709551615)"), std::string::npos) << text;
  auto back = json::Decode<TrafficCounters>(text, json::Mode::kStrict);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, full);

  // A negative count has to fail with a range error instead of wrapping round to a huge unsigned
  // value.
  auto negative = json::Decode<TrafficCounters>(R"({"rx_bytes":-1})", json::Mode::kStrict);
  ASSERT_FALSE(negative.has_value());
  EXPECT_NE(negative.error().Text().find("out of range"), std::string::npos)
      << negative.error().Text();
}

TEST(NetworkManagerStateJSON, LeavesOutEveryEmptyText) {
  struct Case {
    std::string name;
    NetworkManagerState state;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, "{}"},
      {"partial", {"", "unmanaged", "", "no"}, R"({"state":"unmanaged","managed":"no"})"},
      {"full",
       {"ethernet", "connected", "Wired 1", "yes"},
       R"({"type":"ethernet","state":"connected","connection":"Wired 1","managed":"yes"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::Encode(c.state), c.want);
    // Decodes the literal, not the encoder's output, so strict mode must also accept absent keys
    // and leave them empty: "{}" gives the default state.
    auto back = json::Decode<NetworkManagerState>(c.want, json::Mode::kStrict);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, c.state);
  }
}

}  // namespace
}  // namespace corvane::linkstate
