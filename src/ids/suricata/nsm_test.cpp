/*
 * Exercises the monitoring reader with EVE lines built in memory and, for the file reader, written
 * to a temporary directory. Line makes one record and Lines joins several into a stream, which
 * ParseNSM runs through ParseEVENSM. The cases cover which records are taken, which values make a
 * line unreadable, what the summary counts, and the limits and ordering. Seconds in the time
 * stamps fix the expected positions, since reports run from newest to oldest.
 */
#include "ids/suricata/nsm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "ids/suricata/alerts.h"
#include "testing/temp_dir.h"

namespace corvane::suricata {
namespace {

// One EVE line of `type` at 10:00:<second> UTC with `extra` members.
std::string Line(const std::string& type, int second, const std::string& extra = "") {
  // Adding 100 and dropping the first digit pads to two places: 5 becomes "105" and then "05". It
  // works for seconds 0 to 59.
  std::string s = std::to_string(100 + second).substr(1);
  // The extra members come last and are pasted in as they are, so a case can repeat a key already
  // written, as the one with flow_id -3 does.
  return R"({"timestamp":"2024-05-01T10:00:)" + s + R"(.000000+0000","event_type":")" + type +
         R"(","flow_id":5)" + (extra.empty() ? "" : "," + extra) + "}";
}

// The default limit is the maximum, so a test sees every event unless it makes more than 1000 or
// passes its own limit. An error is recorded as a failure and an empty report is returned, which
// lets the calling test go on.
intrusion::NSMReport ParseNSM(const std::string& text, int limit = 1000) {
  base::TextReader reader(text);
  auto report = ParseEVENSM(reader, limit);
  EXPECT_TRUE(report) << report.error().Text();
  return report ? *report : intrusion::NSMReport{};
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(ParseEVENSM, TakesTheSixKindsAndFillsTheirFields) {
  // The spaces around the type check the trimming, and the second query checks that only the first
  // one is reported.
  const std::string dns = Line(
      " dns ", 1,
      R"("in_iface":"lan0","proto":"UDP","src_ip":"10.0.0.5","src_port":53000,"dest_ip":"10.0.0.1",)"
      R"("dest_port":53,"dns":{"type":"query","queries":[{"rrname":"example.test","rrtype":"A"},)"
      R"({"rrname":"second.test"}],"rcode":"NOERROR"})");
  auto report = ParseNSM(Lines({
      dns,
      Line("DNS", 2),
      Line("fileinfo", 3),
      Line("stats", 4),
      Line("flow", 5, R"("proto":"TCP","app_proto":"failed")"),
      Line("flow", 6),
      Line("tls", 7, R"("tls":{"sni":"www.example.test","version":"TLS 1.3","subject":"CN=x"})"),
      Line(
          "http", 8,
          R"("http":{"hostname":"h.test","url":"/a","http_method":"GET","status":0,"http_status":"404"})"),
      Line("http", 9, R"("http":{"http_status":"four"})"),
      Line("http", 10, R"("http":{"status":1200})"),
      Line("alert", 11, R"("alert":{"signature":"ET x","severity":12,"signature_id":"ignored"})"),
      Line("anomaly", 12, R"("src_port":70000)"),
  }));
  ASSERT_EQ(report.events.size(), 9U) << "DNS in capitals, file information and statistics skipped";
  const auto& e = report.events;  // newest first: e[8] is the first line
  // Comparing the whole encoding also shows that the unset HTTP, TLS and alert fields are left
  // out. The id is copied from the event itself, so this check says nothing about it; the
  // comparison with the alert id below does.
  EXPECT_EQ(json::Encode(e[8]),
            R"({"id":")" + e[8].id +
                R"(","timestamp":"2024-05-01T10:00:01Z","engine":"suricata",)"
                R"("event_type":"dns","interface":"lan0","proto":"UDP","app_proto":"dns",)"
                R"("src_ip":"10.0.0.5","src_port":53000,"dest_ip":"10.0.0.1","dest_port":53,)"
                R"("dns_query":"example.test","dns_rrtype":"A","dns_rcode":"NOERROR"})");
  // The id shares the alert id's digits for the same line.
  const std::string same = R"({"timestamp":"2024-05-01T10:00:01Z","event_type":"alert"})";
  // Each parser gets a reader of its own, as the first would leave nothing for the second to read.
  base::TextReader alert_line(same);
  base::TextReader nsm_line(same);
  auto alert = ParseEVEAlerts(alert_line, 1);
  auto event = ParseEVENSM(nsm_line, 1);
  ASSERT_TRUE(alert && event && alert->size() == 1 && event->events.size() == 1);
  // The alert id carries a prefix of nine characters; what follows it must equal the event id
  // after "nsm-".
  EXPECT_EQ(event->events[0].id, "nsm-" + alert->at(0).id.substr(9));

  EXPECT_EQ(e[7].app_proto, "failed");
  EXPECT_EQ(e[6].app_proto, "") << "a flow without app_proto keeps it empty";
  EXPECT_EQ(e[5].tls_sni, "www.example.test");
  EXPECT_EQ(e[5].app_proto, "tls");
  EXPECT_EQ(e[4].http_status, 404) << "status 0: the text field";
  EXPECT_EQ(e[4].http_method, "GET");
  EXPECT_EQ(e[3].http_status, 0) << "letters read as no status";
  EXPECT_EQ(e[2].http_status, 0) << "1200 is out of range";
  EXPECT_EQ(e[1].alert_signature, "ET x");
  EXPECT_EQ(e[1].alert_severity, 0);
  EXPECT_EQ(e[0].event_type, "anomaly");
  // Port 70000 is above 65535 and reads as 0.
  EXPECT_EQ(e[0].src_port, 0);
  EXPECT_EQ(report.summary.event_types,
            (std::map<std::string, int64_t>{
                {"alert", 1}, {"anomaly", 1}, {"dns", 1}, {"flow", 2}, {"http", 3}, {"tls", 1}}));
}

TEST(ParseEVENSM, SkipsLinesWithAValueOfTheWrongType) {
  // Apart from the one bad value these lines have a valid time stamp and a known type, so nothing
  // else can explain a skip.
  const std::vector<std::string> unreadable = {
      Line("http", 1, R"("http":{"status":"404"})"),
      Line("flow", 1, R"("flow_id":-3)"),
      Line("dns", 1, R"("dns":{"queries":{"rrname":"x"}})"),
      Line("dns", 1, R"("dns":{"queries":[{"rrname":"x"},7]})"),
      Line("dns", 1, R"("dns":{"type":1})"),
      Line("tls", 1, R"("tls":{"issuerdn":["x"]})"),
      Line("tls", 1, R"("tls":"x")"),
      Line("alert", 1, R"("alert":{"severity":1.5})"),
      Line("flow", 1, R"("in_iface":7)"),
  };
  for (const std::string& line : unreadable) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(ParseNSM(line).events.empty());
  }
  // A null is treated as a missing value and not as a wrong type, so this line still gives an
  // event.
  EXPECT_EQ(ParseNSM(Line("dns", 1, R"("dns":{"queries":null,"rcode":null})")).events.size(), 1U);
}

TEST(ParseEVENSM, SummarisesTheEventsReturned) {
  std::vector<std::string> lines;
  // Nine names seen twice, one seen three times.
  for (const char* name :
       {"i.test", "h.test", "g.test", "f.test", "e.test", "d.test", "c.test", "b.test", "a.test"}) {
    for (int i = 0; i < 2; ++i) {
      lines.push_back(
          Line("dns", 20, std::string(R"("dns":{"queries":[{"rrname":")") + name + R"("}]})"));
    }
  }
  for (int i = 0; i < 3; ++i)
    lines.push_back(Line("dns", 30, R"("dns":{"queries":[{"rrname":"z.test"}]})"));
  lines.push_back(
      Line("tls", 40, R"("dest_ip":"192.0.2.7","dest_port":443,"tls":{"sni":"s.test"})"));
  lines.push_back(Line("flow", 41, R"("dest_ip":"192.0.2.7","dest_port":443)"));
  lines.push_back(Line("flow", 42, R"("dest_ip":"192.0.2.7","dest_port":0)"));
  lines.push_back(Line("flow", 43, R"("dest_ip":"2001:db8::1","dest_port":53)"));
  auto report = ParseNSM(Lines(lines));
  const intrusion::NSMSummary& s = report.summary;
  EXPECT_EQ(s.total_events, 25);
  ASSERT_EQ(s.top_dns_queries.size(), 8U);
  EXPECT_EQ(s.top_dns_queries[0], (intrusion::NSMCount{.key = "z.test", .count = 3}));
  EXPECT_EQ(s.top_dns_queries[1], (intrusion::NSMCount{.key = "a.test", .count = 2}));
  // Ten names compete for eight places: z.test leads with 3, a.test to g.test follow with 2 each,
  // and h.test and i.test fall off the end.
  EXPECT_EQ(s.top_dns_queries[7], (intrusion::NSMCount{.key = "g.test", .count = 2}));
  EXPECT_EQ(s.top_tls_sni, (std::vector<intrusion::NSMCount>{{.key = "s.test", .count = 1}}));
  // The TLS line and the first flow share address and port, which gives 2. The other two
  // destinations tie at 1 and are ordered by key.
  EXPECT_EQ(s.top_destinations,
            (std::vector<intrusion::NSMCount>{{.key = "192.0.2.7:443", .count = 2},
                                              {.key = "192.0.2.7", .count = 1},
                                              {.key = "2001:db8::1:53", .count = 1}}));
  EXPECT_EQ(base::FormatRFC3339(*s.since), "2024-05-01T10:00:20Z");
  EXPECT_EQ(base::FormatRFC3339(*s.until), "2024-05-01T10:00:43Z");

  // Cut to the limit, the summary counts only what is returned.
  auto two = ParseNSM(Lines(lines), 2);
  EXPECT_EQ(two.summary.total_events, 2);
  EXPECT_EQ(two.summary.event_types, (std::map<std::string, int64_t>{{"flow", 2}}));
  EXPECT_TRUE(two.summary.top_dns_queries.empty());
}

TEST(ParseEVENSM, LimitsOrderAndTheEmptyReport) {
  std::string many;
  // The seconds wrap at 60, so 25 lines share each time, while the differing source port keeps
  // every line distinct. 1500 lines are enough for both the default and the maximum limit to cut.
  for (int i = 0; i < 1500; ++i)
    many += Line("flow", i % 60, R"("src_port":)" + std::to_string(i)) + "\n";
  for (int limit : {0, -1, 1500}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(ParseNSM(many, limit).events.size(), 200U);
  }
  EXPECT_EQ(ParseNSM(many, 1000).events.size(), 1000U);
  // Equal times: the smaller id first.
  auto same = ParseNSM(Lines({Line("flow", 5, R"("src_port":1)"), Line("flow", 5, R"("src_port":2)"),
                           Line("flow", 5, R"("src_port":3)")}));
  ASSERT_EQ(same.events.size(), 3U);
  // The ids are not known in advance, so the test checks their order and not their values.
  EXPECT_TRUE(std::ranges::is_sorted(same.events, {}, &intrusion::NSMEvent::id));

  // With no events the lists are encoded as empty arrays and the two time bounds are left out.
  EXPECT_EQ(
      json::Encode(ParseNSM("not json\n")),
      R"({"summary":{"total_events":0,"event_types":{},"top_dns_queries":[],"top_tls_sni":[],)"
      R"("top_destinations":[]},"events":[]})");
}

TEST(FileNSMReader, MergesFilesByTimeThenId) {
  testing::TempDir dir;
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // reader opens it.
  std::ofstream(dir.File("eve-1.json")) << Line("flow", 5, R"("src_port":1)") << "\n"
                                        << Line("dns", 9) << "\n";
  // This flow has the same second as the one in the first file, so their order can only come from
  // comparing ids across files.
  std::ofstream(dir.File("eve-2.json")) << Line("flow", 5, R"("src_port":2)") << "\n";
  FileNSMReader reader(dir.File("eve-*.json"));
  // A limit of 0 selects the default of 200, far more than the three events here.
  auto report = reader.ListIntrusionNSM(base::Context::Background(), 0);
  ASSERT_TRUE(report) << report.error().Text();
  ASSERT_EQ(report->events.size(), 3U);
  EXPECT_EQ(report->events[0].event_type, "dns");
  EXPECT_LT(report->events[1].id, report->events[2].id);
  EXPECT_EQ(report->summary.total_events, 3);
  auto missing =
      FileNSMReader(dir.File("none-*.json")).ListIntrusionNSM(base::Context::Background(), 0);
  // A pattern that matches no file is not an error: the result equals an empty report.
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, intrusion::NSMReport{});
}

}  // namespace
}  // namespace corvane::suricata
