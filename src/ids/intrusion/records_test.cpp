/*
 * Pins the exact JSON text of alerts, reports, counts and artifacts, and checks that a report
 * survives being written and read again. The first test encodes hand-built records and compares
 * whole strings, so key order, number forms and the choice between dropping a key and writing it
 * empty are part of the check. The second strictly decodes what it has just encoded and compares
 * the records themselves.
 */
#include "ids/intrusion/records.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/codec.h"
#include "ids/intrusion/artifact.h"

namespace corvane::intrusion {
namespace {

base::Time At(int64_t seconds, int64_t nanos = 0) { return base::Time::FromUnix(seconds, nanos); }

TEST(IntrusionRecords, JSONForms) {
  Alert quiet;
  quiet.id = "suricata-0000abcd";
  // 1765000000 is 2025-12-06T05:46:40Z, and the half second of nanoseconds is written as ".5",
  // without trailing zeros.
  quiet.timestamp = At(1765000000, 500000000);
  quiet.signature = "ET test";

  Alert full = quiet;
  full.engine = "suricata";
  full.signature_id = 2100498;
  full.category = "Misc";
  full.severity = 2;
  full.action = "allowed";
  full.proto = "TCP";
  full.src_ip = "192.0.2.5";
  full.src_port = 80;
  full.dest_ip = "10.0.0.2";
  full.dest_port = 51000;

  NSMEvent event;
  event.id = "nsm-0000abcd";
  event.timestamp = At(1765000001);
  event.event_type = "dns";
  event.app_proto = "dns";
  event.dns_query = "example.test";

  NSMReport report;
  report.summary.total_events = 1;
  // Given as tls, dns but expected as dns, tls: the text follows the order of the keys, not that
  // of insertion.
  report.summary.event_types = {{"tls", 2}, {"dns", 1}};
  report.summary.top_dns_queries = {{"example.test", 1}};
  report.summary.since = At(1765000001);
  report.summary.until = At(1765000001, 120000000);
  report.events = {event};

  Artifact disabled;
  disabled.engine = "suricata";
  disabled.config_path = "/run/vantel-router/suricata/suricata.yaml";
  disabled.pid_path = "/run/vantel-router/suricata/suricata.pid";

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // An empty report still writes its lists as [] and its map as {}, while the unset since and
  // until vanish. A count of 0 and an enabled of false stay as well.
  const Case cases[] = {
      // signature_id stays; severity and ports of 0 go.
      {"alert without extras", json::Encode(quiet),
       R"({"id":"suricata-0000abcd","timestamp":"2025-12-06T05:46:40.5Z","signature_id":0,)"
       R"("signature":"ET test"})"},
      {"alert", json::Encode(full),
       R"({"id":"suricata-0000abcd","timestamp":"2025-12-06T05:46:40.5Z","engine":"suricata",)"
       R"("signature_id":2100498,"signature":"ET test","category":"Misc","severity":2,)"
       R"("action":"allowed","proto":"TCP","src_ip":"192.0.2.5","src_port":80,)"
       R"("dest_ip":"10.0.0.2","dest_port":51000})"},
      {"empty report", json::Encode(NSMReport{}),
       R"({"summary":{"total_events":0,"event_types":{},"top_dns_queries":[],"top_tls_sni":[],)"
       R"("top_destinations":[]},"events":[]})"},
      {"report", json::Encode(report),
       R"({"summary":{"total_events":1,"event_types":{"dns":1,"tls":2},)"
       R"("top_dns_queries":[{"key":"example.test","count":1}],"top_tls_sni":[],)"
       R"("top_destinations":[],"since":"2025-12-06T05:46:41Z","until":"2025-12-06T05:46:41.12Z"},)"
       R"("events":[{"id":"nsm-0000abcd","timestamp":"2025-12-06T05:46:41Z","event_type":"dns",)"
       R"("app_proto":"dns","dns_query":"example.test"}]})"},
      {"count of zero", json::Encode(NSMCount{"x", 0}), R"({"key":"x","count":0})"},
      {"disabled artifact", json::Encode(disabled),
       R"({"engine":"suricata","enabled":false,"config_path":"/run/vantel-router/suricata/suricata.yaml",)"
       R"("pid_path":"/run/vantel-router/suricata/suricata.pid"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(IntrusionRecords, ReportReadsBack) {
  NSMReport report;
  report.summary.total_events = 2;
  report.summary.event_types = {{"flow", 2}};
  report.summary.top_destinations = {{"192.0.2.1:443", 2}};
  report.summary.since = At(1765000000);
  report.events.resize(2);
  report.events[0].id = "nsm-1";
  report.events[0].event_type = "flow";
  // The 7 nanoseconds are lost if the text or its reader is any coarser. The second event sets no
  // time, so an unset time has to read back equal too.
  report.events[0].timestamp = At(1765000002, 7);
  report.events[1].id = "nsm-2";
  report.events[1].event_type = "flow";
  report.events[1].http_status = 404;
  auto back = json::Decode<NSMReport>(json::Encode(report), json::Mode::kStrict);
  // Stops on a decoding error, since *back below would then have no value to read.
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, report);
}

}  // namespace
}  // namespace corvane::intrusion
