#include "base/qrcode/qrcode.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/png_image.h"

namespace corvane::qrcode {
namespace {

TEST(QRCodePNG, DrawsTheCodeAtTheAskedSize) {
  for (int pixels : {192, 256, 185}) {
    SCOPED_TRACE(pixels);
    auto png = PNG(std::string(2300, 'a'), pixels);  // the largest version, 177 modules
    ASSERT_TRUE(png) << png.error().Text();
    auto image = testing::DecodePNG(*png);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, static_cast<uint32_t>(pixels));
    EXPECT_EQ(image->height, static_cast<uint32_t>(pixels));
    // Centred at one pixel a module: white corners, the finder pattern's corner black.
    EXPECT_EQ(image->gray.front(), 255);
    EXPECT_EQ(image->gray.back(), 255);
    const auto origin = static_cast<size_t>(pixels - 177) / 2;
    EXPECT_EQ(image->gray[origin * static_cast<size_t>(pixels) + origin], 0);
    EXPECT_EQ(image->gray[(origin - 1) * static_cast<size_t>(pixels) + origin], 255);
  }
}

TEST(QRCodePNG, RefusesWhatNoImageHolds) {
  const struct {
    const char* name;
    std::string text;
    int pixels;
    const char* want;
  } cases[] = {
      {"empty", "", 256, "QR code text is empty"},
      {"NUL", std::string("a\0b", 3), 256, "QR code text must not contain NUL"},
      {"beyond the largest version", std::string(8000, 'a'), 256, "QR code text is too long"},
      {"smaller than the code", "hello", 28, "QR code of 29 modules does not fit 28 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = PNG(c.text, c.pixels);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().Text(), c.want);
    auto text = PNGBase64(c.text, c.pixels);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Text(), c.want);
  }
}

TEST(QRCodePNGBase64, IsTheImageInPaddedStandardBase64) {
  auto png = PNG("hello", 64);
  auto text = PNGBase64("hello", 64);
  ASSERT_TRUE(png && text);
  EXPECT_EQ(text->size(), 4 * ((png->size() + 2) / 3));
  EXPECT_TRUE(text->starts_with("iVBORw0KGgo")) << "the PNG signature";
  EXPECT_EQ(
      text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
}

}  // namespace
}  // namespace corvane::qrcode
