#include "router/config/default.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "router/config/codec.h"
#include "router/config/normalize.h"

namespace corvane::config {
namespace {

std::string TestdataPath(const std::string& name) {
  return std::string(CONFIG_TESTDATA) + "/" + name;
}

std::string ReadTestdata(const std::string& name) {
  std::ifstream in(TestdataPath(name));
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Compares with a golden file; CORVANE_UPDATE_GOLDEN=1 rewrites it instead.
void ExpectGolden(const std::string& name, const std::string& got) {
  if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(TestdataPath(name)) << got << "\n";
    return;
  }
  EXPECT_EQ(got, ReadTestdata(name)) << "golden " << name;
}

TEST(Default, NormalisedFormMatchesGolden) {
  ExpectGolden("default.json", EncodeCompact(Normalize(Default())));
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
