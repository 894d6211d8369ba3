/*
 * Pins the conventions the API's handlers share: how a posted body becomes a record or a refusal,
 * how error texts are cleaned and cut, which status, headers and body an answer gets, and what is
 * read from a request's addresses, headers and cookies. Most tests run a table of cases and trace
 * the case's name, so a failure tells which row broke. Expected texts are compared in full nearly
 * everywhere, which makes a change of wording a failure too.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "base/json/fields.h"
#include "base/json/value.h"
#include "base/text.h"
#include "host/memory/budget.h"
#include "host/storage/room.h"
#include "router/api/decode.h"
#include "router/api/request_readers.h"
#include "router/api/response.h"
#include "router/service/errors.h"

namespace corvane::api {
namespace {

// The record the tests decode into and write out. A string and an integer are enough to provoke a
// type mismatch, and the expected refusals quote the field names given here.
struct Item {
  std::string name;
  int64_t count = 0;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("name", &Item::name), F("count", &Item::count)};
  }
};

// A valid body of exactly `size` bytes. The opening takes 9 and the closing 2, so Padded(20) holds
// 9 letters. `size` must be at least 11: the subtraction is unsigned and would wrap below that.
std::string Padded(size_t size) {
  std::string body = R"({"name":")";
  body.append(size - body.size() - 2, 'a');
  body += "\"}";
  return body;
}

TEST(DecodeJSON, BodiesAndTheirAnswers) {
  struct Case {
    const char* name;
    std::string body;
    bool allow_empty;
    const char* want_error;  // nullptr: success
  };
  // White space alone counts as an empty body, so allow_empty decides both. A brace inside a
  // string neither ends a value nor starts a second one. Where the first of two values is itself
  // refused, its own error is reported and not the rule of a single value. The last two rows stand
  // on either side of the limit, one byte apart.
  const Case cases[] = {
      {"empty object", "{}", false, nullptr},
      {"empty body allowed", "", true, nullptr},
      {"empty body required", "", false, "request body is required"},
      {"blank body required", "  \n\t ", false, "request body is required"},
      {"blank body allowed", " \n", true, nullptr},
      {"unknown key", R"({"name":"a","extra":1})", false,
       R"(invalid json: json: unknown field "extra")"},
      {"wrong type", R"({"count":"x"})", false,
       R"(invalid json: json: cannot unmarshal string into field "count" of type int64)"},
      {"two values", "{} {}", false, "request body must contain a single JSON value"},
      {"two values, brackets in a string", R"({"name":"} {"} {})", false,
       "request body must contain a single JSON value"},
      {"first of two refused", R"({"count":"x"} {})", false,
       R"(invalid json: json: cannot unmarshal string into field "count" of type int64)"},
      {"white space around", " \t{\"name\":\"} \"}\r\n ", false, nullptr},
      {"trailing newline", "{}\n", false, nullptr},
      {"trailing garbage", "{} x", false, nullptr /* checked below */},
      {"exact limit", Padded(kMaxJSONBodyBytes), false, nullptr},
      {"over limit", Padded(kMaxJSONBodyBytes + 1), false,
       "invalid json: http: request body too large"},
  };
  // DecodeLargeJSON answers every body as DecodeJSON does, with the body's storage sized to
  // it and with room for the parser's padding past it (what the server's reader reserves).
  enum class Way { kDecodeJSON, kLargeTight, kLargePadded };
  for (const Way way : {Way::kDecodeJSON, Way::kLargeTight, Way::kLargePadded})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + std::string(" way ") + std::to_string(static_cast<int>(way)));
      Request req;
      // Reserved before the text is appended, so that the body ends up with kPadding spare bytes
      // behind it.
      if (way == Way::kLargePadded) req.body.reserve(c.body.size() + json::Document::kPadding);
      req.body += c.body;
      Response res;
      Item item;
      auto got = way == Way::kDecodeJSON
                     ? DecodeJSON(req, res, item, c.allow_empty)
                     : DecodeLargeJSON(req, res, item, c.allow_empty, kMaxJSONBodyBytes);
      // Only a body that was parsed has text to release; an empty or blank one is accepted without
      // parsing, and a refused one is not checked.
      if (way != Way::kDecodeJSON && got && !base::TrimSpace(c.body).empty()) {
        // Capacity is compared with that of a new string, which need not be zero. A body that was
        // emptied but kept its heap storage would fail here.
        EXPECT_TRUE(req.body.empty() && req.body.capacity() == std::string().capacity())
            << "a parsed body's text is released";
      }
      // Handled before want_error is read, as this row's nullptr would otherwise mean success.
      // Only the start of its message is fixed.
      if (std::string(c.name) == "trailing garbage") {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Text().starts_with("invalid json: json: syntax error"))
            << got.error().Text();
        continue;
      }
      if (c.want_error == nullptr) {
        EXPECT_TRUE(got) << got.error().Text();
        continue;
      }
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want_error);
      // Only the body over the limit asks for the connection to be closed; the other refusals
      // leave it open.
      EXPECT_EQ(res.close_connection, std::string(c.name) == "over limit");
    }
}

TEST(DecodeJSON, FillsTheRecordAndLeavesItForAnEmptyBody) {
  Request req;
  req.body = R"({"name":"x","count":3})";
  Response res;
  Item item;
  ASSERT_TRUE(DecodeJSON(req, res, item, false));
  EXPECT_EQ(item.name, "x");
  EXPECT_EQ(item.count, 3);
  req.body = "";
  // An allowed empty body succeeds without touching the record, so values set beforehand, such as
  // this 9, survive.
  item.count = 9;
  ASSERT_TRUE(DecodeJSON(req, res, item, true));
  EXPECT_EQ(item.count, 9);
  Request flagged;
  // The flag wins over allow_empty: the body here is empty and would otherwise be accepted.
  flagged.body_too_large = true;
  auto got = DecodeJSON(flagged, res, item, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "invalid json: http: request body too large");
}

TEST(SanitizedAPIErrorMessage, CleansErrorTexts) {
  struct Case {
    const char* name;
    std::optional<base::Error> err;
    std::string want;
  };
  const std::string long_text(1500, 'x');
  std::string multibyte;
  // Each letter takes two bytes, 2048 in all, and the text must come back whole: the limit of 1024
  // counts characters, not bytes.
  for (int i = 0; i < 1024; ++i) multibyte += "\xc3\xa9";  // é
  // An unquoted value ends at white space or a comma, so next=1 survives; a quoted one runs to its
  // closing quote. Whatever separator was used, "=" is written without spaces. Key words match
  // whole words in any letter case: a hyphen parts words, so x-api-key matches, while an
  // underscore joins them, so access_token does not.
  const Case cases[] = {
      {"none", std::nullopt, "request failed"},
      {"blank", base::Error("  \n"), "request failed"},
      {"lines and tabs", base::Error("first\nsecond\t\tthird\r\n  fourth"),
       "first second third fourth"},
      {"assignment", base::Error("login failed password=hunter2 for admin"),
       "login failed password=[redacted] for admin"},
      {"quoted with colon", base::Error(R"(bad PASSWORD : "a b c" here)"),
       "bad PASSWORD=[redacted] here"},
      {"stops at comma", base::Error("token=abc,next=1"), "token=[redacted],next=1"},
      {"single quotes", base::Error("secret: 'x y' z"), "secret=[redacted] z"},
      {"key word keeps its case", base::Error("Token : v"), "Token=[redacted]"},
      {"hyphenated api key", base::Error("x-api-key=abc"), "x-api-key=[redacted]"},
      {"not whole words", base::Error("tokens=1 access_token=2"), "tokens=1 access_token=2"},
      {"private key forms", base::Error("private_key=a privatekey:b"),
       "private_key=[redacted] privatekey=[redacted]"},
      {"too long", base::Error(long_text), std::string(1024, 'x')},
      {"1024 multibyte kept", base::Error(multibyte), multibyte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizedAPIErrorMessage(c.err), c.want);
  }
}

TEST(WriteJSON, HeadersEscapingAndErrorShapes) {
  Response res;
  WriteJSON(res, 201, std::string("<a & b>"));
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "\"\\u003ca \\u0026 b\\u003e\"\n");
  Response err;
  WriteErrorText(err, 404, "route not found");
  EXPECT_EQ(err.body, "{\"error\":\"route not found\"}\n");
  Response with_result;
  WriteResultError(with_result, 409, base::Error("conflict"), Item{"n", 2});
  EXPECT_EQ(with_result.body, "{\"error\":\"conflict\",\"result\":{\"name\":\"n\",\"count\":2}}\n");
  // All three ways of writing an answer must set the same headers, errors included.
  for (const Response* r : {&res, &err, &with_result}) {
    EXPECT_EQ(r->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r->headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(r->headers.Get("Pragma"), "no-cache");
  }
}

// The one table: a refusal for want of room or memory answers with its status and its error
// alone, whatever the handler would have written beside it; a snapshot the store cannot
// give back is the server's fault; anything else keeps its handler's status and result.
TEST(ErrorAnswer, TheOneTableWhicheverHandlerMeetsIt) {
  // Sizes are in bytes, and a shift by 20 turns MiB into bytes: 192 << 20 is 192 MiB.
  const base::Error full = storage::FullError(storage::Room{.free = 0, .total = 192 << 20},
                                              base::Error("database or disk is full"));
  const base::Error refused =
      storage::ShortageError({.need = 23 << 20, .free = 4 << 20, .total = 192 << 20});
  // 54 MiB are needed and 38 are free, but the limit is 256, so the request may fit later. The
  // next error asks for 300 MiB, which no waiting can provide.
  const base::Error busy = memory::RefusalError(
      {.never_fits = false, .need = 54 << 20, .free = 38 << 20, .limit = 256 << 20});
  const base::Error never =
      memory::RefusalError({.never_fits = true, .need = 300 << 20, .free = 0, .limit = 256 << 20});
  const base::Error damaged =
      base::Error::Wrapping("snapshot \"snap-1\" cannot be read: snapshot piece list is malformed",
                            {service::kErrSnapshotUnreadable});
  // `handler_status` is what the handler asks for and `want` what is sent. `alone` means that the
  // result is left out of the body, and `retry_after` is empty where no such header is expected.
  const struct {
    const char* name;
    base::Error err;
    int handler_status;
    int want;
    bool alone;
    const char* retry_after;
  } cases[] = {
      {"a write that found no room, answered 400 by its handler",
       base::Errorf("delete snapshot: %w", full), 400, 507, true, ""},
      {"the same answered 500", base::Errorf("commit config transaction: %w", full), 500, 507, true,
       ""},
      {"a change refused before it started", refused, 500, 507, true, ""},
      {"memory that may come free", base::Errorf("apply: %w", busy), 500, 503, true, "10"},
      {"memory that never will", never, 500, 503, true, ""},
      {"a snapshot the store cannot give back", damaged, 400, 500, false, ""},
      {"anything else keeps its handler's status", base::Error("database is locked"), 409, 409,
       false, ""},
  };
  // Several rows wrap their error with %w, so the table has to find the cause beneath a handler's
  // own words. The full store, for example, gives 507 whether the handler asked for 400 or 500.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorStatus(c.err, c.handler_status), c.want);
    Response plain;
    WriteError(plain, c.handler_status, c.err);
    EXPECT_EQ(plain.status, c.want);
    EXPECT_EQ(plain.headers.Get("Retry-After"), c.retry_after);
    Response with_result;
    WriteResultError(with_result, c.handler_status, c.err, Item{"n", 2});
    EXPECT_EQ(with_result.status, c.want);
    EXPECT_EQ(with_result.headers.Get("Retry-After"), c.retry_after);
    // The result must be missing exactly when the row says `alone`, so both directions are checked
    // at once.
    EXPECT_EQ(with_result.body.find(R"("result")") == std::string::npos, c.alone)
        << with_result.body;
    if (c.alone) {
      // Without its result the answer must equal, byte for byte, what WriteError gives for the
      // same error.
      EXPECT_EQ(with_result.body, plain.body);
    }
  }
  // The sizes given to ShortageError above come back in the text as whole MiB.
  Response res;
  WriteError(res, 500, refused);
  EXPECT_EQ(res.body,
            "{\"error\":\"not enough storage for this change: it needs 23 MiB, and 4 MiB of the "
            "data directory's 192 MiB are free\"}\n");
}

// Sets only the peer's address, the host and the TLS flag. Tests add forwarded headers themselves,
// since whether those count depends on the peer.
Request RequestFrom(std::string remote, std::string host, bool tls = false) {
  Request r;
  r.remote_addr = std::move(remote);
  r.host = std::move(host);
  r.tls = tls;
  return r;
}

TEST(RequestReaders, SchemeAndForwardedHeaders) {
  // A loopback peer's forwarded header is believed. Of a list the first entry counts, in lower
  // case, so "HTTPS, http" gives "https".
  Request local = RequestFrom("127.0.0.1:5000", "127.0.0.1:8088");
  local.headers.Add("X-Forwarded-Proto", "HTTPS, http");
  EXPECT_EQ(RequestScheme(local), "https");
  EXPECT_TRUE(RequestHasTrustedForwardedHeaders(local));

  // The host is the same loopback address as above, but the peer is not: the peer's address
  // decides, and the header is ignored.
  Request remote = RequestFrom("192.0.2.50:5000", "127.0.0.1:8088");
  remote.headers.Add("X-Forwarded-Proto", "https");
  EXPECT_EQ(RequestScheme(remote), "http");
  EXPECT_EQ(TrustedForwardedScheme(remote), "");

  // A scheme such as gopher is dropped even when a loopback peer forwards it.
  Request v6 = RequestFrom("[::1]:5000", "x");
  v6.headers.Add("X-Forwarded-Proto", "gopher");
  EXPECT_EQ(TrustedForwardedScheme(v6), "");
  EXPECT_EQ(RequestScheme(RequestFrom("192.0.2.1:1", "h", true)), "https");
}

TEST(RequestReaders, SecureCookie) {
  struct Case {
    const char* host;
    bool tls;
    bool want;
  };
  // The answer is false only for a plain request to a loopback host, with or without a port and in
  // any letter case. TLS makes it true even there. The peer's address is the same in every row, so
  // it plays no part.
  const Case cases[] = {
      {"localhost:8088", false, false}, {"LOCALHOST", false, false},
      {"127.0.0.1:8088", false, false}, {"[::1]:8088", false, false},
      {"192.168.1.1", false, true},     {"router.lan", false, true},
      {"localhost:8088", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(SecureCookie(RequestFrom("192.0.2.9:1", c.host, c.tls)), c.want);
  }
}

TEST(RequestReaders, HeaderValuesCookiesAndBearerTokens) {
  EXPECT_EQ(FirstHeaderValue("  HTTPS , http"), "https");
  EXPECT_EQ(FirstHeaderValue(" "), "");
  // A bracketed IPv6 address loses its brackets with or without a port, and the colons inside it
  // are not taken for the port's separator.
  EXPECT_EQ(RequestHostOnly("[fd00::1]:443"), "fd00::1");
  EXPECT_EQ(RequestHostOnly("[fd00::1]"), "fd00::1");
  EXPECT_EQ(RemoteHostOnly("10.0.0.1:80"), "10.0.0.1");

  struct Case {
    const char* header;
    const char* want;
  };
  // The scheme matches in any letter case and spaces around the token are dropped. Another scheme,
  // or a scheme without a token, gives an empty string.
  const Case bearer[] = {
      {"bearer  abc ", "abc"}, {"Bearer", ""}, {"Basic YWRtaW46eA==", ""},
      {"BEARER t", "t"},       {"", ""},
  };
  for (const Case& c : bearer) {
    SCOPED_TRACE(c.header);
    Request r;
    r.headers.Add("Authorization", c.header);
    EXPECT_EQ(BearerTokenFromRequest(r), c.want);
  }
  Request cookies;
  // When the session cookie is sent twice, the first one counts; cookies of other names before it
  // are passed over.
  cookies.headers.Add("Cookie", "a=1; vantel_router_session=first; vantel_router_session=second");
  EXPECT_EQ(AuthSessionTokenFromRequest(cookies), "first");
  EXPECT_EQ(AuthSessionTokenFromRequest(Request{}), "");
}

}  // namespace
}  // namespace corvane::api
