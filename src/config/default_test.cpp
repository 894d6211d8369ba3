#include "config/default.h"

#include <gtest/gtest.h>

#include <string>

#include "config/codec.h"
#include "config/normalize.h"
#include "testing/golden.h"

namespace corvane::config {
namespace {

TEST(Default, NormalisedFormMatchesGolden) {
  testing::ExpectGolden(CONFIG_TESTDATA, "default.json", EncodeCompact(Normalize(Default())));
}

// The default already holds every value normalisation would fill in, apart from the
// networks' DNS policy mode; anything else changing means the two have drifted apart.
TEST(Default, NormalisingChangesOnlyTheNetworksDNSPolicy) {
  std::string normalised = EncodeCompact(Normalize(Default()));
  const std::string policy = R"("dns_policy":{"mode":"router"})";
  int replaced = 0;
  for (size_t at = normalised.find(policy); at != std::string::npos;
       at = normalised.find(policy, at)) {
    normalised.replace(at, policy.size(), R"("dns_policy":{})");
    ++replaced;
  }
  EXPECT_EQ(replaced, 2);
  EXPECT_EQ(normalised, EncodeCompact(Default()));
}

}  // namespace
}  // namespace corvane::config
