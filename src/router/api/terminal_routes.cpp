// The host terminal in the browser: status, start, output polling, input, resize and stop.
// The owner of a session is always the request's actor, never a value of the body.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>

#include "base/json/codec.h"
#include "base/text.h"
#include "host/terminal/terminal.h"
#include "router/api/decode.h"
#include "router/api/request_readers.h"
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/records.h"
#include "router/service/service.h"

namespace corvane::api {
namespace {

// Body of an input call. HandleTerminalInput hands data to WriteTerminal just as decoded, with no
// trimming, because a lone space or newline is a meaningful keystroke.
struct InputRequest {
  std::string data{};
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("data", &InputRequest::data)};
  }
};

// Only the JSON wrapper of a session. The service has a type of the same name that carries an
// error or an optional session; in this namespace the unqualified name means this one.
struct TerminalSessionAnswer {
  terminal::SessionInfo session{};
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("session", &TerminalSessionAnswer::session)};
  }
};

// The status starts at 400 and only the four errors tested here change it, so a new terminal error
// that needs another status needs a branch of its own.
void WriteTerminalError(Response& res, const base::Error& err) {
  int status = 400;
  if (base::Is(err, terminal::kDisabled)) {
    status = 403;
  } else if (base::Is(err, terminal::kUnsupported)) {
    status = 501;
  } else if (base::Is(err, terminal::kSessionNotFound)) {
    status = 404;
  } else if (base::Is(err, terminal::kSessionExited)) {
    status = 409;
  }
  WriteError(res, status, err);
}

void WriteSessionAnswer(Response& res, const service::TerminalSessionAnswer& answer) {
  if (answer.error) {
    WriteTerminalError(res, *answer.error);
    return;
  }
  // The session is optional in the service's answer. Without an error and without a session the
  // client still gets 200 and a "session" object, filled with the defaults of SessionInfo.
  WriteJSON(res, 200, TerminalSessionAnswer{answer.session.value_or(terminal::SessionInfo{})});
}

// The session id of the path; "" was answered 400.
std::string SessionID(const Request& req, Response& res) {
  std::string id(base::TrimSpace(req.PathValue("id")));
  // The response is complete at this point, so a caller that gets "" must return without writing
  // to it again.
  if (id.empty()) WriteErrorText(res, 400, "terminal session id is required");
  return id;
}

// A signed decimal; 0 when missing or unreadable, the nearest limit beyond the range.
int64_t TerminalOutputSince(std::string_view text) {
  bool negative = false;
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  } else {
    negative = text.starts_with('-');
  }
  // Refuses a second sign: "+-5" reaches this as "-5" with negative unset, and "++5" as "+5". A
  // plain "-5" passes because negative is set.
  if (text.empty() || text[0] == '+' || (text[0] == '-' && !negative)) return 0;
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comes before the range test because from_chars also moves ptr past the digits of a number that
  // is too large: twenty nines give the upper limit, the same digits followed by "x" give 0.
  if (ptr != text.data() + text.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ec == std::errc() ? value : 0;
}

}  // namespace

void Server::HandleTerminalStatus(Request& /*req*/, Response& res) const {
  WriteJSON(res, 200, service_->accounts().HostTerminalStatus());
}

void Server::HandleStartTerminal(Request& req, Response& res) const {
  terminal::StartRequest request;
  if (auto decoded = DecodeJSON(req, res, request, true); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  // Has to stay between the decoding, which could fill the field from the body, and the call,
  // which gets the actor as a separate argument.
  request.owner.clear();
  WriteSessionAnswer(
      res, service_->accounts().StartTerminal(req.context, request, ActorFromRequest(req)));
}

void Server::HandleTerminalOutput(Request& req, Response& res) const {
  const std::string id = SessionID(req, res);
  if (id.empty()) return;
  // An unreadable value is not refused: it counts as 0, like a missing one. The parser's view is
  // used only within this expression, so a temporary string from QueryValue lives long enough.
  const int64_t since = TerminalOutputSince(QueryValue(req.raw_query, "since"));
  auto output = service_->accounts().TerminalOutput(req.context, id, since, ActorFromRequest(req));
  if (!output) {
    WriteTerminalError(res, output.error());
    return;
  }
  WriteJSON(res, 200, *output);
}

void Server::HandleTerminalInput(Request& req, Response& res) const {
  const std::string id = SessionID(req, res);
  // The id is settled before the body is decoded, so a request without one gets a single answer.
  if (id.empty()) return;
  InputRequest body;
  if (auto decoded = DecodeJSON(req, res, body, false); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  if (auto written =
          service_->accounts().WriteTerminal(req.context, id, body.data, ActorFromRequest(req));
      !written) {
    WriteTerminalError(res, written.error());
    return;
  }
  WriteJSONText(res, 200, R"({"ok":true})");
}

void Server::HandleTerminalResize(Request& req, Response& res) const {
  const std::string id = SessionID(req, res);
  if (id.empty()) return;
  terminal::ResizeRequest body;
  if (auto decoded = DecodeJSON(req, res, body, false); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  if (auto resized =
          service_->accounts().ResizeTerminal(req.context, id, body, ActorFromRequest(req));
      !resized) {
    WriteTerminalError(res, resized.error());
    return;
  }
  WriteJSONText(res, 200, R"({"ok":true})");
}

void Server::HandleStopTerminal(Request& req, Response& res) const {
  const std::string id = SessionID(req, res);
  if (id.empty()) return;
  // Answers with the session, as a start does, and not with the plain ok of input and resize.
  WriteSessionAnswer(res,
                     service_->accounts().StopTerminal(req.context, id, ActorFromRequest(req)));
}

}  // namespace corvane::api
