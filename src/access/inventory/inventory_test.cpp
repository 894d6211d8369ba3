/*
 * Runs OSReader against a scripted interface listing and a temporary directory laid out like
 * sysfs. The listing supplies names and states, the directory supplies the wireless, phy and
 * driver entries, and a fixed clock makes the timestamps comparable. One test covers
 * classification, order and field values; the other covers a host without radios or modems and a
 * listing that fails.
 */
#include "access/inventory/inventory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/codec.h"
#include "testing/background_context.h"

namespace corvane::inventory {
namespace {

namespace fs = std::filesystem;
using corvane::testing::kCtx;

// Returns the given list unchanged, or an error once `fail_` is set, so one object can serve both
// outcomes within a test.
class ScriptedInterfaces final : public interfaces::Reader {
 public:
  explicit ScriptedInterfaces(std::vector<interfaces::Interface> list) : list_(std::move(list)) {}
  std::expected<std::vector<interfaces::Interface>, base::Error> List(const base::Context&) override {
    if (fail_) return std::unexpected(base::Error("netlink down"));
    return list_;
  }
  std::expected<std::pair<interfaces::Interface, bool>, base::Error> Get(const base::Context&,
                                                                         std::string_view) override {
    return std::pair{interfaces::Interface{}, false};
  }
  bool fail_ = false;

 private:
  std::vector<interfaces::Interface> list_;
};

interfaces::Interface Iface(std::string name, std::string admin = "up", std::string link = "up") {
  return {.name = std::move(name), .link_state = std::move(link), .admin_state = std::move(admin)};
}

TEST(Snapshot, ClassifiesRadiosAndModemsInNameOrder) {
  // mkdtemp overwrites the X's in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/corvane-inv-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  fs::create_directories(root + "/uplink/wireless");
  fs::create_directories(root + "/uplink/phy80211/phy1");
  // "ph" sorts before "phy0" but lacks the full prefix, so it must be passed over; "phy1" is
  // created before "phy0" to show that creation order does not matter.
  fs::create_directories(root + "/uplink/phy80211/ph");
  fs::create_directories(root + "/uplink/phy80211/phy0");
  fs::create_directories(root + "/uplink/device");
  // The link dangles, which is enough because its target is read but not followed.
  fs::create_symlink("../../../bus/drivers/iwlwifi", root + "/uplink/device/driver");
  fs::create_directories(root + "/wwan9/wireless");
  // Unsorted on purpose, with padding, capitals and a separator in the names. "wlan-lo" would pass
  // as Wi-Fi by name but is dropped for its loopback state.
  ScriptedInterfaces source({Iface("wlp2s0"), Iface(" uplink "), Iface("WWAN-0", "up", "lowerlayerdown"),
                             Iface("wwan1", "up", "up"), Iface("wwan2", "down", " "), Iface("wwan9"),
                             Iface("wlan-lo", "LOOPBACK"), Iface("eth0")});
  OSReader reader;
  reader.sysfs_root = root;
  // An hour east of UTC and 500 ns past the second: the snapshot must come back in UTC with the
  // fraction, the capability records in whole seconds.
  reader.now = [] { return base::Time::FromUnix(1765780981, 500).In(3600); };
  auto snap = reader.Snapshot(kCtx, source);
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
  ASSERT_EQ(snap->wifi.radios.size(), 3u);
  EXPECT_EQ(snap->wifi.radios[0].id, "uplink");
  EXPECT_EQ(snap->wifi.radios[0].driver, "iwlwifi");
  EXPECT_EQ(snap->wifi.radios[0].phy, "phy0");
  // Has no directory under the root, so its name alone makes it a radio and its phy stays empty.
  EXPECT_EQ(snap->wifi.radios[1].id, "wlp2s0");
  EXPECT_EQ(snap->wifi.radios[1].phy, "");
  EXPECT_EQ(snap->wifi.radios[2].id, "wwan9");  // a wireless entry wins over the modem name
  ASSERT_EQ(snap->cellular.modems.size(), 3u);
  EXPECT_EQ(snap->cellular.modems[0].id, "WWAN-0");
  EXPECT_EQ(snap->cellular.modems[0].session_state, "disconnected");
  EXPECT_EQ(snap->cellular.modems[1].session_state, "connected");
  EXPECT_EQ(snap->cellular.modems[2].session_state, "unknown");
  EXPECT_EQ(json::Encode(snap->cellular.modems[1]),
            R"({"id":"wwan1","interface":"wwan1","backend":"sysfs","access_technology":"unknown",)"
            R"("registration":"unknown","session_state":"connected","capability_state":"detected"})");
  EXPECT_EQ(snap->wifi.capability.state, "detected");
  EXPECT_EQ(snap->wifi.capability.reason, "wireless interface inventory observed");
  EXPECT_EQ(snap->wifi.capability.observed_at, "2025-12-15T06:43:01Z");
  EXPECT_EQ(snap->cellular.capability.observed_at, "2025-12-15T06:43:01Z");
  EXPECT_EQ(base::FormatRFC3339Nano(snap->observed_at), "2025-12-15T06:43:01.0000005Z");
  fs::remove_all(root);
}

TEST(Snapshot, EmptyHostAndFailedListing) {
  ScriptedInterfaces source({Iface("lo", "loopback"), Iface("eth0")});
  OSReader reader;
  // With no sysfs tree to read, classification rests on names, and neither "lo" nor "eth0"
  // matches.
  reader.sysfs_root = "/nonexistent";
  auto snap = reader.Snapshot(kCtx, source).value();
  EXPECT_TRUE(snap.wifi.radios.empty());
  EXPECT_EQ(snap.wifi.capability.state, "unavailable");
  EXPECT_EQ(snap.wifi.capability.reason, "no wireless interfaces observed");
  EXPECT_EQ(snap.cellular.capability.reason, "no cellular modem interfaces observed");
  EXPECT_EQ(snap.wifi.capability.backend, "sysfs");
  EXPECT_NE(json::Encode(snap).find(R"("radios":[])"), std::string::npos);
  source.fail_ = true;
  EXPECT_EQ(reader.Snapshot(kCtx, source).error().Text(), "list access interfaces: netlink down");
}

}  // namespace
}  // namespace corvane::inventory
