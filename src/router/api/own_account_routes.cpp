// The caller's own account: the password change, and the TOTP authenticator's enrolment,
// confirmation and removal.
#include <string>
#include <tuple>
#include <utility>

#include "base/json/codec.h"
#include "base/text.h"
#include "router/api/auth.h"
#include "router/api/decode.h"
#include "router/api/request_readers.h"
#include "router/api/response.h"
#include "router/api/server.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/records.h"
#include "router/service/service.h"
#include "router/store/records.h"

namespace corvane::api {
namespace {

// The body of both the confirmation and the removal. The code starts empty, and the removal tests
// for a blank one itself, because it needs a code only while an authenticator is enabled.
struct TOTPCodeRequest {
  std::string code{};
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("code", &TOTPCodeRequest::code)};
  }
};

struct ConfirmationAnswer {
  bool ok = true;
  bool mfa_totp_enabled = false;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("ok", &ConfirmationAnswer::ok),
                      F("mfa_totp_enabled", &ConfirmationAnswer::mfa_totp_enabled)};
  }
};

struct EnrollmentAnswer {
  service::TOTPEnrollment enrollment{};
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("enrollment", &EnrollmentAnswer::enrollment)};
  }
};

}  // namespace

// The checks run from cheap to lasting: who calls, whether the account is local, whether the body
// decodes, and then the change itself. Sessions are touched only after the change succeeded, so a
// refused password leaves the caller's other sessions as they were.
void Server::HandleChangeOwnPassword(Request& req, Response& res) const {
  const std::optional<AuthActor> actor = AuthenticatedActor(req);
  if (!actor) {
    WriteUnauthorized(res);
    return;
  }
  if (actor->source != kSourceLocal) {
    WriteErrorText(res, 400, "password changes are available for local users only");
    return;
  }
  service::AuthPasswordChangeInput input;
  if (auto decoded = DecodeJSON(req, res, input, false); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  // The account name is the authenticated actor's, given both as the account and as the one
  // acting.
  auto user =
      service_->accounts().ChangeLocalUserPassword(req.context, actor->name, input, actor->name);
  if (!user) {
    WriteAuthMutationError(res, user.error());
    return;
  }
  // The token of this very request is exempted from the invalidation, so the caller stays signed
  // in while the account's other sessions end.
  const std::string token = AuthSessionTokenFromRequest(req);
  InvalidateSessionsForUserExcept(req.context, actor->name, token);
  // The digest is taken from the user record that the change returned, so it belongs to the new
  // password hash and not to one read earlier.
  MarkSessionPasswordChangeComplete(req.context, token, actor->name,
                                    AuthPasswordHashDigest(user->password_hash));
  WriteOK(res);
}

void Server::HandleBeginOwnTOTPEnrollment(Request& req, Response& res) const {
  const std::optional<AuthActor> actor = LocalSessionActor(req, res);
  // LocalSessionActor receives the response as well, so a refusal is already written when it
  // yields no actor, and nothing may be added here.
  if (!actor) return;
  // An enabled authenticator is replaced only after it was disabled with a valid code: an
  // unattended session must not drop the second factor without one.
  auto mfa = service_->accounts().LoadUserMFA(req.context, actor->name);
  if (!mfa) {
    WriteError(res, 500, mfa.error());
    return;
  }
  // There are two levels to test: the outer result fails when the load fails, and the inner value
  // may be absent. A record whose totp_enabled is false does not block a new enrolment.
  if (*mfa && (*mfa)->totp_enabled) {
    WriteErrorText(res, 409, "disable totp before enrolling a new authenticator");
    return;
  }
  auto enrollment = service_->accounts().BeginTOTPEnrollment(req.context, actor->name, actor->name);
  if (!enrollment) {
    WriteAuthMutationError(res, enrollment.error());
    return;
  }
  WriteJSON(res, 201, EnrollmentAnswer{std::move(*enrollment)});
}

void Server::HandleConfirmOwnTOTPEnrollment(Request& req, Response& res) const {
  const std::optional<AuthActor> actor = LocalSessionActor(req, res);
  if (!actor) return;
  TOTPCodeRequest body;
  if (auto decoded = DecodeJSON(req, res, body, false); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  auto mfa =
      service_->accounts().ConfirmTOTPEnrollment(req.context, actor->name, body.code, actor->name);
  if (!mfa) {
    WriteMFAFailure(res, mfa.error());
    return;
  }
  // The flag is read from the record that the confirmation returned, not assumed from its success.
  WriteJSON(res, 200, ConfirmationAnswer{.ok = true, .mfa_totp_enabled = mfa->totp_enabled});
}

// Removal takes a valid code while an authenticator is enabled, so the state is loaded first and
// DisableTOTP is reached only after the code was verified. With none enabled, the code is not
// looked at and DisableTOTP runs directly.
void Server::HandleDisableOwnTOTP(Request& req, Response& res) const {
  const std::optional<AuthActor> actor = LocalSessionActor(req, res);
  if (!actor) return;
  TOTPCodeRequest body;
  if (auto decoded = DecodeJSON(req, res, body, true); !decoded) {
    WriteError(res, 400, decoded.error());
    return;
  }
  auto mfa = service_->accounts().LoadUserMFA(req.context, actor->name);
  if (!mfa) {
    WriteError(res, 500, mfa.error());
    return;
  }
  if (*mfa && (*mfa)->totp_enabled) {
    // A blank code is answered here with a 400 of its own text, before any verification is tried.
    // The trimming serves this test only; VerifyUserTOTP gets the code as it was sent.
    if (base::TrimSpace(body.code).empty()) {
      WriteErrorText(res, 400, "totp code is required");
      return;
    }
    if (auto verified = service_->accounts().VerifyUserTOTP(req.context, actor->name, body.code);
        !verified) {
      WriteMFAFailure(res, verified.error());
      return;
    }
  }
  if (auto disabled = service_->accounts().DisableTOTP(req.context, actor->name, actor->name);
      !disabled) {
    WriteAuthMutationError(res, disabled.error());
    return;
  }
  WriteOK(res);
}

}  // namespace corvane::api
