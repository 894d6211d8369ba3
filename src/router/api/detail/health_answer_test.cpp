#include "router/api/detail/health_answer.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/codec.h"
#include "router/service/lifecycle/health.h"

namespace corvane::api::detail {
namespace {

// The kept form, filled with a moment, is what the codec writes for the record at that
// moment, whatever its texts hold.
TEST(HealthAnswer, IsTheRecordsJSONWithTheMomentAsItsNow) {
  service::Health ok{.status = "ok",
                     .started_at = base::Time::FromUnix(1'790'000'000, 123'400'000),
                     .now = {},
                     .config_present = true};
  // A text that holds what the key looks like, before the key and after it.
  const std::string key = "\",\"now\":\"0001-01-01T00:00:00Z\"\\";
  service::Health degraded{.status = "degraded" + key,
                           .started_at = base::Time::FromUnix(1'790'000'000),
                           .now = {},
                           .config_present = false,
                           .message = "rollback failed" + key + "\n"};
  for (const service::Health& record : {ok, degraded}) {
    SCOPED_TRACE(record.status);
    const KeptHealth kept = KeepHealth(record);
    for (const base::Time now : {base::Time::FromUnix(1'790'000'100, 5),
                                 base::Time::FromUnix(1'790'000'101, 0).In(3600)}) {
      service::Health at = record;
      at.now = now.UTC();
      std::string text;
      AppendHealthJSON(text, kept, now);
      EXPECT_EQ(text, json::Encode(at));
    }
  }
}

// The fraction loses its trailing zeros and goes when it is zero; the second's text, made
// once a second, follows the clock through seconds, days and offsets.
TEST(HealthAnswer, MomentTextIsTheCodecsTimeText) {
  const int64_t day = 1'798'761'599;  // 2026-12-31T23:59:59Z
  const base::Time times[] = {
      base::Time::FromUnix(day, 0),
      base::Time::FromUnix(day, 500'000'000),
      base::Time::FromUnix(day, 1),
      base::Time::FromUnix(day, 123'456'789),
      base::Time::FromUnix(day + 1, 120'000),
      base::Time::FromUnix(day + 1, 999'999'999),
      base::Time::FromUnix(day + 1, 10).In(-5 * 3600),
      base::Time::FromUnix(day, 7).In(14 * 3600),
      base::Time(),
  };
  for (const base::Time t : times) {
    std::string text = "x";
    AppendRFC3339NanoUTC(text, t);
    EXPECT_EQ(text, "x" + base::FormatRFC3339Nano(t.UTC()));
  }
}

}  // namespace
}  // namespace corvane::api::detail
