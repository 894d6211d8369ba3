// The client profile's QR image read back: libpng for its size, zbarimg (zbar-tools) for
// its content.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/context.h"
#include "config/config.h"
#include "host/crypto/crypto.h"
#include "host/executil/process_runner.h"
#include "testing/host_program.h"
#include "testing/png_image.h"
#include "testing/temp_dir.h"
#include "vpn/wireguard/profile.h"

namespace corvane::wireguard {
namespace {

// Runs the whole path from configuration to image, then decodes the image with an independent
// reader, so an error in the QR encoder cannot hide behind its own code.
TEST(ClientConfigQR, ReadsBackAsThe256PixelCodeOfTheText) {
  const std::string zbarimg = testing::FindHostProgram("zbarimg");
  if (zbarimg.empty()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  config::WireGuardPeer peer;
  peer.id = "laptop";
  peer.enabled = true;
  // Has to be the public half of the private_key in the request below; change one without the
  // other and ClientConfig stops at its key check.
  peer.public_key = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
  peer.preshared_key = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";
  peer.client_addresses = {"10.8.0.2/24", "fd00:8::2/64"};
  peer.client_allowed_ips = {"any", "fd00::/8"};
  peer.dns = {"10.8.0.1"};
  peer.persistent_keepalive = 25;
  config::WireGuardInterface iface;
  iface.id = "road";
  iface.enabled = true;
  iface.name = "wg0";
  iface.private_key = "dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=";
  iface.endpoint = "vpn.example.com:51820";
  iface.peers = {peer};
  config::Config cfg;
  cfg.vpn.wireguard.interfaces = {iface};

  // The empty endpoint, dns and allowed_ips make the profile take the interface's endpoint and the
  // peer's dns and client_allowed_ips.
  auto profile = ClientConfig(cfg, {.interface_id = "road",
                                    .peer_id = "laptop",
                                    .private_key = "XanQvhFEewf10D+Xi3PN1x66wEpzTHg4YJ+WM/+K4Au=",
                                    .endpoint = "",
                                    .dns = {},
                                    .allowed_ips = {}});
  ASSERT_TRUE(profile) << profile.error().Text();
  auto png = crypto::Base64Decode(profile->qr_png_base64, crypto::Base64Form::kStandardPadded);
  ASSERT_TRUE(png) << png.error().Text();
  auto image = testing::DecodePNG(*png);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 256u);
  EXPECT_EQ(image->height, 256u);

  testing::TempDir dir;
  const std::string path = dir.File("profile.png");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before zbarimg opens it.
  std::ofstream(path, std::ios::binary) << *png;
  executil::ProcessRunner runner;
  // With --raw zbarimg prints the bare content without its "QR-Code:" prefix, and --quiet drops
  // the scan summary, so the output can be compared with the text exactly.
  auto read = runner.Run(base::Context::Background(), {.name = zbarimg,
                                                       .args = {"--quiet", "--raw", path},
                                                       .timeout = std::chrono::seconds(20),
                                                       .split_error_output = true});
  ASSERT_TRUE(read) << read.error().Text();
  // zbarimg ends what it read with a line feed of its own.
  EXPECT_EQ(read->output, profile->config + "\n");
}

}  // namespace
}  // namespace corvane::wireguard
