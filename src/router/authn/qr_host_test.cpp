/*
 * Checks the QR data URL from the outside. The first test builds a key URI from a fresh secret,
 * takes the PNG out of the URL and has zbarimg read the same URI back. The second tries lengths at
 * and beyond the limits and needs no outside program.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/context.h"
#include "host/crypto/crypto.h"
#include "host/executil/process_runner.h"
#include "router/authn/qr.h"
#include "router/authn/totp.h"
#include "testing/host_program.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace corvane::authn {
namespace {

constexpr std::string_view kPrefix = "data:image/png;base64,";

// Reads four bytes, highest first; the caller makes sure that `at` + 3 is inside. A PNG holds its
// width at byte 16, after the 8-byte signature and the chunk's length and type, and its height at
// byte 20.
uint32_t BigEndian(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

TEST(TOTPQRDataURL, DecodesToExactlyTheKeyURI) {
  const std::string zbarimg = testing::FindHostProgram("zbarimg");
  if (zbarimg.empty()) CORVANE_SKIP_HOST_TEST("zbarimg (zbar-tools) is not installed");
  auto secret = NewTOTPSecret();
  ASSERT_TRUE(secret.has_value());
  const std::string uri = TOTPURI("j\xc3\xb6rg smith@example.test", *secret);

  const std::string url = TOTPQRDataURL(uri);
  ASSERT_TRUE(url.starts_with(kPrefix)) << url.substr(0, 40);
  auto png = crypto::Base64Decode(url.substr(kPrefix.size()), crypto::Base64Form::kStandardPadded);
  ASSERT_TRUE(png.has_value()) << png.error().Text();
  // Keeps both header reads below in range, the later of which ends at byte 23.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_EQ(BigEndian(*png, 16), 192u) << "width";
  EXPECT_EQ(BigEndian(*png, 20), 192u) << "height";

  testing::TempDir dir;
  const std::string path = dir.File("qr.png");
  // The unnamed stream closes at the end of this statement, so the file is complete before zbarimg
  // opens it.
  std::ofstream(path, std::ios::binary) << *png;
  executil::ProcessRunner runner;
  auto out = runner.Run(base::Context::Background(), {.name = zbarimg,
                                                      .args = {"--quiet", "--raw", path},
                                                      .timeout = std::chrono::seconds(20),
                                                      .split_error_output = true});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(out->output, uri + "\n");
}

TEST(TOTPQRDataURL, FitsTheLargestCodeAndRefusesWhatNoneHolds) {
  // Version 40 at level M holds 2331 bytes, so 2300 fit; its 177 modules a side still go into 192
  // pixels.
  const std::string url = TOTPQRDataURL(std::string(2300, 'a'));
  ASSERT_TRUE(url.starts_with(kPrefix));
  auto png = crypto::Base64Decode(url.substr(kPrefix.size()), crypto::Base64Form::kStandardPadded);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(BigEndian(*png, 16), 192u);
  EXPECT_EQ(TOTPQRDataURL(""), "");
  EXPECT_EQ(TOTPQRDataURL(std::string(8000, 'a')), "") << "beyond the largest QR version";
}

}  // namespace
}  // namespace corvane::authn
