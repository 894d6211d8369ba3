/*
 * Checks live-export redaction at three levels: single texts, feature maps judged by key and then
 * by value, and whole facts. Expected values are put together with Short, which hashes the plain
 * address again, so an expectation shows which exact text went into the hash. The whole-fact tests
 * build on SampleFact, which is already normalised, so the differences they look for come from the
 * sanitising.
 */
#include "router/liveexport/sanitize.h"

#include <gtest/gtest.h>

#include <string>

#include "world/hash.h"
#include "world/normalize.h"

namespace corvane::liveexport {
namespace {

// Twelve hex digits are the first 6 bytes of the SHA-256, the suffix length that replacements
// carry. A MAC address must be passed in lower case, since that is the form hashed.
std::string Short(std::string_view text) { return world::HexSHA256(text).substr(0, 12); }

TEST(RedactLiveString, Patterns) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"public, private and MAC addresses", "203.0.113.7 via 192.168.1.1 from AA:BB:CC:DD:EE:FF",
       "ip-redacted-" + Short("203.0.113.7") + " via 192.168.1.1 from mac-redacted-" +
           Short("aa:bb:cc:dd:ee:ff")},
      {"MAC token ignores case", "aa:bb:cc:dd:ee:ff", "mac-redacted-" + Short("aa:bb:cc:dd:ee:ff")},
      {"not valid addresses", "999.1.2.3 and 010.0.0.1", "999.1.2.3 and 010.0.0.1"},
      {"shared and broadcast space", "100.64.0.1 255.255.255.255",
       "ip-redacted-" + Short("100.64.0.1") + " ip-redacted-" + Short("255.255.255.255")},
      {"kept ranges", "10.1.2.3 172.16.0.1 172.31.255.255 127.0.0.1 169.254.9.9 0.0.0.0",
       "10.1.2.3 172.16.0.1 172.31.255.255 127.0.0.1 169.254.9.9 0.0.0.0"},
      {"just outside 172.16/12", "172.32.0.1", "ip-redacted-" + Short("172.32.0.1")},
      {"address inside an id", "wan-198.51.100.2-probe",
       "wan-ip-redacted-" + Short("198.51.100.2") + "-probe"},
      {"no word boundary before", "x1.2.3.4 ab203.0.113.7", "x1.2.3.4 ab203.0.113.7"},
      {"groups running on", "1.2.3.4.5.6.7.8",
       "ip-redacted-" + Short("1.2.3.4") + ".ip-redacted-" + Short("5.6.7.8")},
      {"kept then replaced", "10.0.0.1,203.0.113.7",
       "10.0.0.1,ip-redacted-" + Short("203.0.113.7")},
      {"MAC running on", "at 06:03:01 aa:bb:cc:dd:ee:ff:00",
       "at 06:03:01 mac-redacted-" + Short("aa:bb:cc:dd:ee:ff") + ":00"},
      {"payload pair", "raw_payload: abc,def", "payload=[redacted],def"},
      {"payload key forms", "Packet-Payload=x;y PAYLOAD = z",
       "payload=[redacted];y payload=[redacted]"},
      {"payload without value separator", "payload is fine", "payload is fine"},
      {"secret marker word", "rotate client_secret now", "rotate [redacted] now"},
      {"marker forms", "api.token.v2 my-PresharedKey private-key",
       "[redacted] [redacted] [redacted]"},
      {"label value with marker", "key private_key", "key [redacted]"},
      // Case folding takes the long s and the Kelvin sign for 's' and 'k'.
      {"long s", "x\u017Fecret y", "[redacted] y"},
      {"Kelvin sign", "to\u212Aen", "[redacted]"},
      {"left alone", "2001:db8::1 aa-bb-cc-dd-ee-ff host.example.test password=hunter2",
       "2001:db8::1 aa-bb-cc-dd-ee-ff host.example.test password=hunter2"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactLiveString(c.in), c.want);
  }
}

TEST(SanitizeFeatures, ByKeyThenByValue) {
  // The first three keys hold a secret word in some letter case, so their values are replaced
  // whatever their type, the number 42 and the bool included. The other keys hold none: texts and
  // list items go through the patterns, numbers stay.
  const world::FeatureMap in = {
      {"WireGuard_Private_Key", 42},
      {"peer_hostname", true},
      {"Operator", "alice"},
      {"clients", world::FeatureValue::List{"203.0.113.9", "10.0.0.1"}},
      {"note", "seen 203.0.113.9"},
      {"packets", uint64_t{7}},
      {"ratio", 0.5},
  };
  const world::FeatureMap want = {
      {"WireGuard_Private_Key", "[redacted]"},
      {"peer_hostname", "[redacted]"},
      {"Operator", "[redacted]"},
      {"clients", world::FeatureValue::List{"ip-redacted-" + Short("203.0.113.9"), "10.0.0.1"}},
      {"note", "seen ip-redacted-" + Short("203.0.113.9")},
      {"packets", uint64_t{7}},
      {"ratio", 0.5},
  };
  EXPECT_EQ(SanitizeFeatures(in), want);
}

world::Fact SampleFact() {
  world::Fact f;
  f.id = "probe-203.0.113.7";
  f.kind = "world.wan.privacy.probe";
  f.at = base::Time::FromUnix(1765778581);
  f.source = {"nftables", "internal/firewall", "counter", "src-203.0.113.7"};
  f.subject = world::NewSubject("host", "203.0.113.7", "peer 203.0.113.7 aa:bb:cc:dd:ee:ff");
  f.summary = "probe   from 203.0.113.7 token=abc";
  f.features = {{"count", 3}};
  // "operator_name" only contains "operator", which is enough, because label keys are searched for
  // the word and not compared with it. "note" is no identity key, so its value is judged by the
  // patterns.
  f.labels = {{"hostname", "laptop"}, {"operator_name", "alice"}, {"note", "key private_key"}};
  f.replay = world::ReplayRef{"fixture", "sha256:abc", "", "from 203.0.113.7"};
  f.redaction = "training_safe";
  return world::NormalizeFact(f);
}

TEST(SanitizeFact, RewritesNamedFieldsAndSeals) {
  const world::Fact in = SampleFact();
  const world::Fact out = SanitizeFact(in);
  const std::string ip = "ip-redacted-" + Short("203.0.113.7");
  EXPECT_EQ(out.id, "probe-" + ip);
  // Normalising the input made "token=[redacted]" of the pair; the marker goes too.
  EXPECT_EQ(out.summary, "probe from " + ip + " [redacted]=[redacted]");
  EXPECT_EQ(out.source.id, "src-" + ip);
  EXPECT_EQ(out.subject.id, "host:" + ip);
  EXPECT_EQ(out.subject.display, "peer " + ip + " mac-redacted-" + Short("aa:bb:cc:dd:ee:ff"));
  EXPECT_EQ(out.labels, (world::LabelMap{{"hostname", "[redacted]"},
                                         {"note", "key [redacted]"},
                                         {"operator_name", "[redacted]"}}));
  ASSERT_TRUE(out.replay.has_value());
  EXPECT_EQ(out.replay->notes, "from " + ip);
  EXPECT_EQ(out.replay->input_hash, "sha256:abc");
  EXPECT_EQ(out.redaction, "training_safe");
  // Normal form, sealed over its final content; the argument is untouched.
  EXPECT_EQ(world::NormalizeFact(out), out);
  // The input carried a hash over its plain texts, so the seal has to be taken anew after the
  // rewriting; a hash carried over would not fit.
  EXPECT_EQ(out.integrity_hash, world::FactIntegrityHash(out));
  EXPECT_EQ(in, SampleFact());
}

// Facts from events carry a field both as a feature and as a label; each map still goes by
// its own key rules, whatever the other holds under the same key.
TEST(SanitizeFact, FeaturesAndLabelsOfOneKey) {
  world::Fact f = SampleFact();
  // Keys held by both maps take different paths. "answer" has the same text in both, so it is
  // rewritten once and copied to the label. "payload_size" is a secret key for features but no
  // identity key for labels, so only the feature becomes "[redacted]". "client" has two different
  // texts, and "count" and "peers" hold a number and a list against a text, so each side is
  // handled on its own.
  f.features = {{"answer", "198.51.100.4"},
                {"payload_size", "198.51.100.4"},
                {"client", "10.0.0.1"},
                {"count", 3},
                {"hostname", "laptop"},
                {"note", "from 203.0.113.7"},
                {"peers", world::FeatureValue::List{"203.0.113.7"}}};
  // Labels without a feature of the same key stand before, between and after the feature keys:
  // "a_first", "operator_name" and "zz". The walk over both maps must rewrite them as well, the
  // last one after the features have run out.
  f.labels = {{"a_first", "203.0.113.7"},
              {"answer", "198.51.100.4"},
              {"payload_size", "198.51.100.4"},
              {"client", "198.51.100.4"},
              {"count", "3"},
              {"hostname", "laptop"},
              {"note", "from 203.0.113.7"},
              {"operator_name", "alice"},
              {"peers", "203.0.113.7"},
              {"zz", "aa:bb:cc:dd:ee:ff"}};
  const world::Fact out = SanitizeFact(world::NormalizeFact(f));
  const std::string answer = "ip-redacted-" + Short("198.51.100.4");
  const std::string ip = "ip-redacted-" + Short("203.0.113.7");
  EXPECT_EQ(out.features, (world::FeatureMap{{"answer", answer},
                                             {"payload_size", "[redacted]"},
                                             {"client", "10.0.0.1"},
                                             {"count", 3},
                                             {"hostname", "[redacted]"},
                                             {"note", "from " + ip},
                                             {"peers", world::FeatureValue::List{ip}}}));
  EXPECT_EQ(out.labels, (world::LabelMap{{"a_first", ip},
                                         {"answer", answer},
                                         {"payload_size", answer},
                                         {"client", answer},
                                         {"count", "3"},
                                         {"hostname", "[redacted]"},
                                         {"note", "from " + ip},
                                         {"operator_name", "[redacted]"},
                                         {"peers", ip},
                                         {"zz", "mac-redacted-" + Short("aa:bb:cc:dd:ee:ff")}}));
  EXPECT_EQ(out.integrity_hash, world::FactIntegrityHash(out));
}

}  // namespace
}  // namespace corvane::liveexport
