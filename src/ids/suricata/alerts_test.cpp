/*
 * Runs the alert reader on EVE lines built in memory and on log files in a temporary directory.
 * Stamp makes the time, Sid or raw JSON the alert's members, and AlertLine joins them into one
 * line. The ParseEVEAlerts tests feed such text through a TextReader; the FileAlertReader tests
 * write it to files with chosen modification times and list them by pattern. Results come newest
 * first, so the last line of a text can well be alerts[0].
 */
#include "ids/suricata/alerts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "testing/temp_dir.h"

namespace corvane::suricata {
namespace {

const base::Time kBase = base::Time::FromUnix(1'714'557'600);  // 2024-05-01T10:00:00Z

// "2024-05-01T10:00:<second>.000000+0000".
std::string Stamp(int second) {
  // Adding 100 and dropping the first digit pads to two digits: second 65 gives "101" and "105",
  // hence "01" and "05". The hour is fixed, so `second` has to stay within 0..3599; 3600 would
  // give minute 60.
  return "2024-05-01T10:" + std::to_string(100 + second / 60).substr(1) + ":" +
         std::to_string(100 + second % 60).substr(1) + ".000000+0000";
}

// One alert line; `alert` is the alert object's members, `extra` more top-level members.
std::string AlertLine(const std::string& timestamp, const std::string& alert,
                      const std::string& extra = "") {
  // `extra` has to end in a comma. It comes after the address and flow_id members, so a key given
  // there repeats an earlier one. The tests build on that: the reader visits both, a wrong type in
  // the second spoils the line, and a valid second value replaces the first.
  return R"({"timestamp":")" + timestamp + R"(","flow_id":1234,"event_type":"alert",)" +
         R"("src_ip":"192.0.2.5","src_port":51000,"dest_ip":"10.0.0.2","dest_port":80,)" +
         R"("proto":"TCP",)" + extra + R"("alert":{)" + alert + "}}";
}

// Brings no comma of its own, so a caller that adds further members has to write one.
std::string Sid(int sid) { return R"("signature_id":)" + std::to_string(sid); }

// The default limit is the largest accepted one, so short texts come back uncut. After a failed
// parse the list is empty, which lets the caller's size check fail instead of reading a missing
// value.
std::vector<intrusion::Alert> ParseAlerts(const std::string& text, int limit = 1000) {
  base::TextReader reader(text);
  auto alerts = ParseEVEAlerts(reader, limit);
  EXPECT_TRUE(alerts) << alerts.error().Text();
  return alerts ? *alerts : std::vector<intrusion::Alert>{};
}

std::vector<int64_t> Sids(const std::vector<intrusion::Alert>& alerts) {
  std::vector<int64_t> out;
  for (const auto& a : alerts) out.push_back(a.signature_id);
  return out;
}

TEST(ParseEVEAlerts, BuildsTheAlertFromItsLine) {
  // 10:00 at +0200 is 08:00 UTC, so this first line is the older of the two and ends up as
  // alerts[1].
  const std::string line =
      R"({"timestamp":"2024-05-01T10:00:00.123456+0200","event_type":"alert","alert":{"signature_id":7}})";
  // gid and rev are read for their type alone and must not show up in the encoded alert.
  const std::string full = AlertLine(
      Stamp(1),
      R"("action":"allowed","gid":1,"signature_id":2100498,"rev":3,"signature":"ET test",)"
      R"("category":"Misc activity","severity":2)");
  auto alerts = ParseAlerts(line + "\n" + full + "\r\n");
  ASSERT_EQ(alerts.size(), 2U);
  // The id is copied from the result, so this comparison does not check it; the two id checks
  // below do.
  EXPECT_EQ(
      json::Encode(alerts[0]),
      R"({"id":")" + alerts[0].id +
          R"(","timestamp":"2024-05-01T10:00:01Z","engine":"suricata",)"
          R"("signature_id":2100498,"signature":"ET test","category":"Misc activity","severity":2,)"
          R"("action":"allowed","proto":"TCP","src_ip":"192.0.2.5","src_port":51000,)"
          R"("dest_ip":"10.0.0.2","dest_port":80})");
  // The hash covers the line without its line end: the carriage return is not part of it.
  EXPECT_EQ(alerts[0].id, ParseAlerts(full)[0].id);
  // Fixed digits catch a change of the hash, which would give known lines new ids. They depend on
  // every byte of `line`, so editing its spacing or key order changes them.
  EXPECT_EQ(alerts[1].id, "suricata-ec072290");
  EXPECT_EQ(alerts[1].timestamp,
            kBase.Add(-std::chrono::hours(2)).Add(std::chrono::microseconds(123456)));
}

TEST(ParseEVEAlerts, SkipsLinesWithAValueOfTheWrongType) {
  struct Case {
    std::string name;
    std::string line;
    bool taken;
  };
  // A null leaves a field as it was, so src_ip keeps its earlier address. flow_id may use the full
  // unsigned 64 bits, but ports must be integer literals within the signed range, which rules out
  // 80.0. A missing alert object is no wrong type, so that line is still taken, with an empty
  // alert.
  const std::vector<Case> cases = {
      {"all keys of their types", AlertLine(Stamp(0), Sid(1)), true},
      {"null values count as missing",
       AlertLine(Stamp(0), R"("signature":null,"severity":null)",
                 R"("app_proto":null,"src_ip":null,)"),
       true},
      {"flow_id above the signed range",
       AlertLine(Stamp(0), Sid(1), R"("flow_id":18446744073709551615,)"), true},
      {"a port as text", AlertLine(Stamp(0), Sid(1), R"("src_port":"80",)"), false},
      {"a negative flow_id", AlertLine(Stamp(0), Sid(1), R"("flow_id":-1,)"), false},
      {"a port with a fraction", AlertLine(Stamp(0), Sid(1), R"("dest_port":80.0,)"), false},
      {"a port beyond 64 bits", AlertLine(Stamp(0), Sid(1), R"("dest_port":99999999999999999999,)"),
       false},
      {"alert not an object",
       R"({"timestamp":")" + Stamp(0) + R"(","event_type":"alert","alert":7})", false},
      {"signature_id as text", AlertLine(Stamp(0), R"("signature_id":"1")"), false},
      {"severity as a boolean", AlertLine(Stamp(0), R"("severity":true)"), false},
      {"gid as text", AlertLine(Stamp(0), R"("gid":"1")"), false},
      {"signature as a number", AlertLine(Stamp(0), R"("signature":5)"), false},
      {"event_type as a number", R"({"timestamp":")" + Stamp(0) + R"(","event_type":1})", false},
      {"an alert without its alert object",
       R"({"timestamp":")" + Stamp(0) + R"(","event_type":"alert"})", true},
      {"not JSON", "{\"timestamp\":", false},
      {"an array", "[1,2]", false},
      {"an empty line", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseAlerts(c.line).size(), c.taken ? 1U : 0U);
  }
}

TEST(ParseEVEAlerts, TakesOnlyExactAlertLinesWithAReadableTime) {
  struct Case {
    std::string timestamp;
    std::string event_type;
    std::optional<base::Time> want;  // none: skipped
  };
  // The offset is subtracted to reach UTC: +0200 takes off 7'200'000'000 microseconds, and -01:30
  // turns 10:00:00.5 into 11:30:00.5. Thirteen fraction digits are cut to nine, not refused. A
  // missing zone, an empty fraction, February 30 and hour 24 skip the line, as does an event type
  // that differs by case or a space.
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:00.123456+0200", "alert",
       kBase.Add(std::chrono::microseconds(123456 - 7'200'000'000))},
      {"2024-05-01T10:00:00+0200", "alert", kBase.Add(-std::chrono::hours(2))},
      {"2024-05-01T10:00:00Z", "alert", kBase},
      {"2024-05-01T10:00:00.5-01:30", "alert",
       kBase.Add(std::chrono::minutes(90) + std::chrono::milliseconds(500))},
      {"2024-05-01T10:00:00.1234567891234+0000", "alert",
       kBase.Add(std::chrono::nanoseconds(123456789))},
      {"2024-05-01 10:00:00.123456", "alert", std::nullopt},
      {"2024-05-01T10:00:00.123456", "alert", std::nullopt},
      {"2024-05-01T10:00:00.+0000", "alert", std::nullopt},
      {"2024-02-30T10:00:00Z", "alert", std::nullopt},
      {"2024-05-01T24:00:00Z", "alert", std::nullopt},
      {"2024-05-01T10:00:00Z", "Alert", std::nullopt},
      {"2024-05-01T10:00:00Z", " alert", std::nullopt},
      {"2024-05-01T10:00:00Z", "dns", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestamp + " " + c.event_type);
    auto alerts = ParseAlerts(R"({"timestamp":")" + c.timestamp + R"(","event_type":")" + c.event_type +
                        R"(","alert":{"signature_id":1}})");
    ASSERT_EQ(alerts.size(), c.want ? 1U : 0U);
    if (c.want) {
      EXPECT_TRUE(alerts[0].timestamp.Equal(*c.want))
          << base::FormatRFC3339Nano(alerts[0].timestamp);
      // Equal instants could still carry different offsets, so this checks separately that the
      // time is held in UTC.
      EXPECT_EQ(alerts[0].timestamp.OffsetSeconds(), 0);
    }
  }
}

TEST(ParseEVEAlerts, CleansTextsAndRanges) {
  // JSON escapes: tabs, line feeds and carriage returns inside the text.
  std::string signature = R"(  ET\tbad\n\r  thing )";
  // Cleaned, the text is "ET bad thing " (13 characters) and 150 words of five characters with
  // their space, well over 512. The cut leaves 499 for the words, 99 full ones and "word", so it
  // ends on a letter and the size is exactly 512.
  for (int i = 0; i < 150; ++i) signature += R"(word\t)";
  auto alerts = ParseAlerts(
      AlertLine(Stamp(0), R"("signature":")" + signature + R"(","severity":11,)" + Sid(1),
                R"("src_port":70000,"dest_port":-1,)") +
      "\n" + AlertLine(Stamp(1), R"("severity":-1,"category":")" + std::string(200, 'c') + "\""));
  ASSERT_EQ(alerts.size(), 2U);
  // The first line has the earlier time, so it comes second.
  const intrusion::Alert& a = alerts[1];
  EXPECT_EQ(a.signature.size(), 512U);
  EXPECT_TRUE(a.signature.starts_with("ET bad thing word word")) << a.signature;
  EXPECT_EQ(a.signature.find_first_of("\t\n\r"), std::string::npos);
  EXPECT_EQ(a.signature.find("  "), std::string::npos);
  // Out of range means 0, not the nearest bound: severity 11 does not become 10, nor port 70000
  // become 65535.
  EXPECT_EQ(a.severity, 0);
  EXPECT_EQ(a.src_port, 0);
  EXPECT_EQ(a.dest_port, 0);
  EXPECT_EQ(alerts[0].severity, 0);
  EXPECT_EQ(alerts[0].category, std::string(128, 'c'));
  const std::string json = json::Encode(a);
  // A value reset to 0 also drops its key from the JSON, just like one that was never given.
  EXPECT_EQ(json.find("severity"), std::string::npos) << json;
  EXPECT_EQ(json.find("src_port"), std::string::npos) << json;
}

TEST(ParseEVEAlerts, KeepsTheNewestOfTheLastLinesWithinTheLimit) {
  // The first 2000 lines are the newest: only the last 5000 lines are looked at.
  std::string text;
  for (int i = 0; i < 7000; ++i) {
    text += AlertLine(Stamp(i < 2000 ? 3599 : (i - 2000) % 3000), Sid(i)) + "\n";
  }
  struct Case {
    int limit;
    size_t want;
  };
  // 0, -5 and 1001 fall back to 100 rather than to the nearest bound; 1000 is the last value taken
  // as given.
  for (const Case& c :
       {Case{0, 100}, Case{-5, 100}, Case{1001, 100}, Case{1000, 1000}, Case{7, 7}}) {
    SCOPED_TRACE(c.limit);
    auto alerts = ParseAlerts(text, c.limit);
    ASSERT_EQ(alerts.size(), c.want);
    for (const auto& a : alerts)
      EXPECT_GE(a.signature_id, 2000) << "taken from the last 5000 lines";
    // After serves as the "less than" here, so sorted means newest first, with equal times
    // allowed.
    EXPECT_TRUE(std::ranges::is_sorted(
        alerts, [](const auto& x, const auto& y) { return x.timestamp.After(y.timestamp); }));
  }
  // Equal times keep the order of the lines, duplicates included, with equal ids.
  const std::string same = AlertLine(Stamp(5), Sid(1));
  auto twice = ParseAlerts(same + "\n" + AlertLine(Stamp(5), Sid(2)) + "\n" + same + "\n");
  EXPECT_EQ(Sids(twice), (std::vector<int64_t>{1, 2, 1}));
  EXPECT_EQ(twice[0].id, twice[2].id);
  EXPECT_NE(twice[0].id, twice[1].id);
}

TEST(ParseEVEAlerts, FailsOnALineOverTwoMebibytes) {
  // The middle line is 3 MiB, over the 2 MiB limit, between two good ones. The call has to fail as
  // a whole and not return the alert already read.
  const std::string text = AlertLine(Stamp(0), Sid(1)) + "\n" + std::string(3 << 20, 'x') + "\n" +
                           AlertLine(Stamp(1), Sid(2)) + "\n";
  base::TextReader reader(text);
  auto alerts = ParseEVEAlerts(reader, 100);
  ASSERT_FALSE(alerts);
  EXPECT_TRUE(base::Is(alerts.error(), base::kLineTooLong)) << alerts.error().Text();
}

// Writes a log file with its modification time `hours_ago` before now.
void WriteLog(const std::string& path, const std::string& text, int hours_ago) {
  // The temporary stream closes at the end of this statement. The text is thus on file before the
  // time is set below; a write after that would move the modification time again.
  std::ofstream(path, std::ios::binary) << text;
  const int64_t when = base::Time::Now().UnixSeconds() - 3600 * int64_t{hours_ago};
  const timespec times[2] = {{.tv_sec = when, .tv_nsec = 0}, {.tv_sec = when, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileAlertReader, ReadsTheNewestFilesNewestFirst) {
  testing::TempDir dir;
  std::string older;
  // All 1500 share one time, so their order rests on position alone, and they exceed the 1000
  // alerts taken from one file.
  for (int i = 0; i < 1500; ++i) older += AlertLine(Stamp(10), Sid(100000 + i)) + "\n";
  WriteLog(dir.File("eve-2024050109.json"), older, 2);
  WriteLog(dir.File("eve-2024050110.json"),
           AlertLine(Stamp(10), Sid(1)) + "\n" + AlertLine(Stamp(20), Sid(2)) + "\n", 1);
  FileAlertReader reader(dir.File("eve-*.json"));
  auto first = reader.ListIntrusionAlerts(base::Context::Background(), 1000);
  ASSERT_TRUE(first) << first.error().Text();
  // 2, then at the equal time 10 the newer file's 1 before the older file's first 1000 of
  // 1500, cut to the limit.
  ASSERT_EQ(first->size(), 1000U);
  EXPECT_EQ(Sids(*first).at(0), 2);
  EXPECT_EQ(Sids(*first).at(1), 1);
  EXPECT_EQ(Sids(*first).at(2), 100000);
  // The same bytes read again have to give the same ids, and the default limit of 100 has to
  // return the start of the longer list.
  auto second = reader.ListIntrusionAlerts(base::Context::Background(), 0);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 100U);
  for (size_t i = 0; i < second->size(); ++i) EXPECT_EQ((*second)[i].id, (*first)[i].id);

  const base::Context cancelled = base::Context::Background().WithCancel();
  // Cancelled before the call, so the check ahead of the first file already stops the walk.
  cancelled.Cancel();
  auto stopped = reader.ListIntrusionAlerts(cancelled, 10);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::Is(stopped.error(), base::kCanceled));
}

TEST(FileAlertReader, FailsWholeOnAFileError) {
  testing::TempDir dir;
  WriteLog(dir.File("eve-1.json"), AlertLine(Stamp(0), Sid(1)) + "\n", 1);
  // The FIFO matches the pattern but is no regular file. It has to fail the call even though
  // eve-1.json holds a good alert, and a plain open for reading would wait for a writer.
  ASSERT_EQ(::mkfifo(dir.File("eve-2.json").c_str(), 0600), 0);
  auto failed =
      FileAlertReader(dir.File("eve-*.json")).ListIntrusionAlerts(base::Context::Background(), 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "suricata eve log \"" + dir.File("eve-2.json") + "\" is not a regular file");
  // A pattern that matches no file is not an error and gives an empty list.
  auto none =
      FileAlertReader(dir.File("none-*.json")).ListIntrusionAlerts(base::Context::Background(), 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace corvane::suricata
