// API token administration. A token's secret leaves the router only in the answers of its
// creation and rotation; the views never carry it or its hash. Tokens are checked against
// the store on every request, so no session work follows a change.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/codec.h"
#include "base/text.h"
#include "router/api/auth.h"
#include "router/api/decode.h"
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/records.h"
#include "router/service/service.h"
#include "router/store/records.h"

namespace corvane::api {
namespace {

// The fields an administrator may see, listed one by one: a field added to the store's record
// stays out of the answers until it is copied in APITokenView and named in JsonFields.
struct TokenView {
  std::string id{};
  std::string name{};
  std::string role{};
  bool enabled = false;
  std::string prefix{};
  std::vector<std::string> scopes{};
  std::string created_at{};
  std::string updated_at{};
  std::string last_used_at{};
  std::string expires_at{};
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using R = TokenView;
    // Only scopes and the last two times are left out when empty. enabled has no such flag, so a
    // disabled token says so with an explicit false.
    return std::tuple{F("id", &R::id),
                      F("name", &R::name),
                      F("role", &R::role),
                      F("enabled", &R::enabled),
                      F("prefix", &R::prefix),
                      F("scopes", &R::scopes, kOmitEmpty),
                      F("created_at", &R::created_at),
                      F("updated_at", &R::updated_at),
                      F("last_used_at", &R::last_used_at, kOmitEmpty),
                      F("expires_at", &R::expires_at, kOmitEmpty)};
  }
};

// The answer to an update. It has no place for a secret, so a handler has to choose
// IssuedTokenAnswer to send one.
struct TokenAnswer {
  TokenView token{};
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("token", &TokenAnswer::token)};
  }
};

struct IssuedTokenAnswer {
  TokenView token{};
  std::string secret{};
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("token", &IssuedTokenAnswer::token),
                      F("secret", &IssuedTokenAnswer::secret)};
  }
};

// The key carries no omit flag, so it is written for an empty list too.
struct TokenListAnswer {
  std::vector<TokenView> tokens{};
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("tokens", &TokenListAnswer::tokens)};
  }
};

TokenView APITokenView(const store::APITokenRecord& t) {
  TokenView v{};
  v.id = t.id;
  v.name = t.name;
  v.role = t.role;
  v.enabled = t.enabled;
  v.prefix = t.prefix;
  v.scopes = t.scopes;
  v.created_at = FormatOptionalTime(t.created_at);
  v.updated_at = FormatOptionalTime(t.updated_at);
  v.last_used_at = FormatOptionalTime(t.last_used_at);
  v.expires_at = FormatOptionalTime(t.expires_at);
  return v;
}

// A blank id is not refused here: it goes on to the service as "", and an error the service
// returns for it is answered like any other failed change.
std::string TokenID(const Request& req) {
  return std::string(base::TrimSpace(req.PathValue("id")));
}

}  // namespace

void Server::HandleAuthTokens(Request& req, Response& res) const {
  auto tokens = service_->accounts().ListAPITokens(req.context);
  if (!tokens) {
    // The list takes no input from the client, so a failure is put down to the server, unlike the
    // changes below, whose errors go through WriteAuthMutationError.
    WriteError(res, 500, tokens.error());
    return;
  }
  TokenListAnswer answer;
  answer.tokens.reserve(tokens->size());
  for (const store::APITokenRecord& t : *tokens) answer.tokens.push_back(APITokenView(t));
  WriteJSON(res, 200, answer);
}

void Server::HandleCreateAuthToken(Request& req, Response& res) const {
  // Empty when the request has no authenticated actor; CallerName does not refuse such a request
  // itself.
  const std::string caller = CallerName(req);
  service::APITokenCreateInput input;
  // Decoding comes before the service call, so a body answered with 400 has changed no token.
  if (auto decoded = DecodeJSON(req, res, input, false); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  auto issued = service_->accounts().CreateAPIToken(req.context, caller, input);
  if (!issued) {
    WriteAuthMutationError(res, issued.error());
    return;
  }
  // The secret is moved out of issued, which must not be read for it afterwards. The view is built
  // from the token alone, so the secret appears in the answer once, beside the view.
  WriteJSON(res, 201, IssuedTokenAnswer{APITokenView(issued->token), std::move(issued->secret)});
}

void Server::HandleUpdateAuthToken(Request& req, Response& res) const {
  const std::string caller = CallerName(req);
  service::APITokenUpdateInput input;
  if (auto decoded = DecodeJSON(req, res, input, false); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  // The token to change is named by the path, not by the body, and the answer shows the record the
  // service returned, not an echo of the input.
  auto token = service_->accounts().UpdateAPIToken(req.context, TokenID(req), caller, input);
  if (!token) {
    WriteAuthMutationError(res, token.error());
    return;
  }
  WriteJSON(res, 200, TokenAnswer{APITokenView(*token)});
}

void Server::HandleRotateAuthToken(Request& req, Response& res) const {
  // Rotation decodes no body: the path and the caller are its whole input.
  auto issued = service_->accounts().RotateAPIToken(req.context, TokenID(req), CallerName(req));
  if (!issued) {
    WriteAuthMutationError(res, issued.error());
    return;
  }
  // 200 and not 201, as the token existed before; the answer otherwise has the same shape as that
  // of a creation, so a client can read the new secret in the same way.
  WriteJSON(res, 200, IssuedTokenAnswer{APITokenView(issued->token), std::move(issued->secret)});
}

void Server::HandleDeleteAuthToken(Request& req, Response& res) const {
  // On success there is no record left to show, so the answer is a constant text.
  if (auto deleted =
          service_->accounts().DeleteAPIToken(req.context, TokenID(req), CallerName(req));
      !deleted) {
    WriteAuthMutationError(res, deleted.error());
    return;
  }
  WriteJSONText(res, 200, R"({"ok":true})");
}

}  // namespace corvane::api
