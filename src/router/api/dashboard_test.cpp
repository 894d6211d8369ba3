/*
 * Sends requests through Server::ServeHTTP against a small dashboard directory and compares
 * status, body and headers with exact values. The fixture writes the files anew for each test, and
 * its Get helper builds a server for each request, so no answer depends on an earlier one. The
 * files share one fixed modification time, on which the conditional requests rely. The containment
 * rules are tested apart, by calling DashboardStaticPath directly with a directory that need not
 * exist.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "router/api/server.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::api {
namespace {

// Makes the parent directories first, because an ofstream does not create them.
void WriteFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed at the end of this statement. The time is set after that, since
  // a later write would move it again.
  std::ofstream(path) << content;
  // A fixed modification time for the conditional requests.
  utimbuf times{1700000000, 1700000000};
  ::utime(path.c_str(), &times);
}

class Dashboard : public ::testing::Test {
 protected:
  // "a\b.js" really exists, so its 404 shows a refusal and not a missing file. "notes" has no dot,
  // yet it must be served as a file, because the index stands in only when no file is found.
  void SetUp() override {
    WriteFile(dir_.File("ui/index.html"), "<!doctype html><title>x</title>");
    WriteFile(dir_.File("ui/assets/app.js"), "console.log(1)");
    WriteFile(dir_.File("ui/notes"), "plain words");
    WriteFile(dir_.File("ui/a\\b.js"), "backslash");
    WriteFile(dir_.File("secret.txt"), "outside");
  }

  Response Get(std::string path, std::string method = "GET",
               std::vector<std::pair<std::string, std::string>> headers = {}, std::string ui = "") {
    // The blanks around the directory check that the server accepts a padded setting. An empty
    // `ui` selects this default, so a server without a dashboard has to be built by hand.
    if (ui.empty()) ui = "  " + dir_.File("ui") + "  ";
    Server server(nullptr, log_.logger(), ui, "", "");
    Request req;
    req.method = std::move(method);
    req.path = path;
    req.raw_path = path;
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    Response res;
    server.ServeHTTP(req, res);
    return res;
  }

  testing::TempDir dir_;
  testing::RecordingLog log_;
};

TEST_F(Dashboard, ServesFilesIndexAndErrors) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;  // exact
  };
  // "/assets" is a directory and "/settings/users" does not exist; neither has a dot in its last
  // segment, so both get the index. "/assets/missing.js" has one and gets 404.
  const Case cases[] = {
      {"GET", "/", 200, "<!doctype html><title>x</title>"},
      {"GET", "/settings/users", 200, "<!doctype html><title>x</title>"},
      {"GET", "/assets", 200, "<!doctype html><title>x</title>"},
      {"GET", "/assets/app.js", 200, "console.log(1)"},
      {"GET", "/assets/missing.js", 404, "{\"error\":\"dashboard asset not found\"}\n"},
      {"GET", "/a\\b.js", 404, "{\"error\":\"dashboard asset not found\"}\n"},
      // No peer, so no local administrator: API paths need a caller.
      {"GET", "/v1/nothing", 401, "{\"error\":\"authentication required\"}\n"},
      {"POST", "/anything", 405, "{\"error\":\"method not allowed\"}\n"},
      {"HEAD", "/assets/app.js", 200, "console.log(1)"},
      {"GET", "/index.html", 301, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Response res = Get(c.path, c.method);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // Checked in each case, so errors and the redirect must carry these headers too.
    EXPECT_EQ(res.headers.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.headers.Get("Cross-Origin-Resource-Policy"), "same-origin");
  }
  EXPECT_EQ(Get("/").headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Get("/settings").headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Get("/assets/app.js").headers.Get("Cache-Control"), "");
  EXPECT_EQ(Get("/assets/app.js").headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Get("/notes").headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // The redirect is relative: "./" leads from "/index.html" to "/", where the index is served.
  EXPECT_EQ(Get("/index.html").headers.Get("Location"), "./");
}

// The length 19 is 14 for "/assets/app.js", 1 for the NUL and 4 for ".png". Without it the string
// would end at the NUL and the test would ask for the real file.
TEST_F(Dashboard, NulBytePathNeverReachesTheFileSystem) {
  // "/assets/app.js\0.png" would name app.js to a C file call.
  Response res = Get(std::string("/assets/app.js\0.png", 19));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{\"error\":\"dashboard asset not found\"}\n");
}

// Without a directory even a POST gets the 404 of an unknown route, not the dashboard's 405.
TEST_F(Dashboard, WithoutDirectoryOrIndex) {
  Server none(nullptr, log_.logger(), "", "", "");
  Request req;
  req.method = "POST";
  req.path = req.raw_path = "/anything";
  Response res;
  none.ServeHTTP(req, res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{\"error\":\"route not found\"}\n");

  // The directory stays configured and only its index goes, which has an error text of its own.
  std::filesystem::remove(dir_.File("ui/index.html"));
  Response missing = Get("/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"dashboard index not found\"}\n");
}

TEST_F(Dashboard, ConditionalAndRangeRequests) {
  // This is 1700000000, the time WriteFile sets, as an HTTP date.
  const std::string mtime = "Tue, 14 Nov 2023 22:13:20 GMT";
  Response plain = Get("/assets/app.js");
  EXPECT_EQ(plain.headers.Get("Last-Modified"), mtime);

  // A time equal to the file's counts as not modified.
  Response not_modified = Get("/assets/app.js", "GET", {{"If-Modified-Since", mtime}});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
  Response modified =
      Get("/assets/app.js", "GET", {{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}});
  EXPECT_EQ(modified.status, 200);

  // Both ends are included, so 0-6 is seven bytes of the fourteen in "console.log(1)".
  Response range = Get("/assets/app.js", "GET", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "console");
  EXPECT_EQ(range.headers.Get("Content-Range"), "bytes 0-6/14");
  // A range without a start counts from the end: the last three bytes.
  Response suffix = Get("/assets/app.js", "GET", {{"Range", "bytes=-3"}});
  EXPECT_EQ(suffix.body, "(1)");
  // If-Range names another time than the file's, so the range is ignored and the whole file sent.
  Response stale = Get("/assets/app.js", "GET",
                       {{"Range", "bytes=0-6"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "console.log(1)");
  // Byte 7 is the dot, so an open range from 8 gives "log(1)".
  Response fresh = Get("/assets/app.js", "GET", {{"Range", "bytes=8-"}, {"If-Range", mtime}});
  EXPECT_EQ(fresh.status, 206);
  EXPECT_EQ(fresh.body, "log(1)");
  // The start lies past the last byte, 13, so nothing can be sent and the answer names just the
  // size.
  Response beyond = Get("/assets/app.js", "GET", {{"Range", "bytes=100-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.Get("Content-Range"), "bytes */14");
}

TEST(DashboardStaticPath, ContainmentRules) {
  struct Case {
    const char* path;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"/assets/app.js", "/srv/ui/assets/app.js"},
      {"/", nullptr},
      {"/..", nullptr},
      {"/../secret", nullptr},
      {"/a\\b", nullptr},
      {"/a/../../b", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = DashboardStaticPath("/srv/ui/", c.path);
    // A refusal is a value holding an empty optional, not an error, so this must hold for refused
    // paths too.
    ASSERT_TRUE(got);
    if (c.want == nullptr) {
      EXPECT_FALSE(got->has_value());
    } else {
      EXPECT_EQ(got->value_or(""), c.want);
    }
  }
}

}  // namespace
}  // namespace corvane::api
