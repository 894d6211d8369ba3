// The host-terminal operations on behalf of the acting user: only a session's owner
// reaches it, and every start, input, resize and stop is audited (input by counts only).

#include "router/service/accounts/terminal.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "router/service/accounts/accounts.h"
#include "router/store/config_store.h"

namespace corvane::service {
namespace {

// Gives the trimmed text, or the fallback word when nothing is left: " bash " becomes "bash", and
// " " becomes the word. The result is an own copy, so it does not depend on the lifetime of either
// argument.
std::string OrWord(std::string_view text, std::string_view word) {
  const std::string_view trimmed = base::TrimSpace(text);
  return std::string(trimmed.empty() ? word : trimmed);
}

// Turns a status into the optional error that the answer structs carry beside their value; success
// becomes nullopt.
std::optional<base::Error> ErrorOf(const base::Status& status) {
  if (status) return std::nullopt;
  return status.error();
}

}  // namespace

TerminalStatus Accounts::HostTerminalStatus() const {
  // The pointer may be null here; HostTerminalStatusOf answers for that case too.
  return HostTerminalStatusOf(host_terminal_.get());
}

// Dereferences host_terminal_ without a test, so callers must have ruled out null first. A session
// of somebody else gives kSessionNotFound, the same error as an unknown id, so the answer does not
// reveal that the id exists.
base::Status Accounts::RequireTerminalOwner(const base::Context& ctx, std::string_view id,
                                            std::string_view actor) {
  auto info = host_terminal_->Info(ctx, id);
  if (!info) return std::unexpected(info.error());
  if (!TerminalOwnedByActor(info->owner, actor)) return std::unexpected(terminal::kSessionNotFound);
  return {};
}

TerminalSessionAnswer Accounts::StartTerminal(const base::Context& ctx,
                                              terminal::StartRequest request,
                                              std::string_view actor) {
  // This tests only for a missing manager. One that exists but is switched off passes, and its own
  // Start gives the error.
  if (!host_terminal_) return {std::nullopt, terminal::kDisabled};
  // Replaces whatever owner the request carried, so nobody can start a session in another's name.
  // Later ownership checks compare against this value.
  request.owner = std::string(actor);
  auto info = host_terminal_->Start(ctx, request);
  if (!info) return {std::nullopt, info.error()};
  const std::string summary = base::Sprintf(
      "started host terminal session %s for %s using %s at %dx%d", base::TrimSpace(info->id),
      OrWord(info->owner, "unknown"), OrWord(info->shell, "shell"), info->rows, info->columns);
  // The shell already runs at this point, so a failed audit does not take the session back: the
  // answer then holds both the session and the error, and callers must look at both.
  return {*info, ErrorOf(store_.AppendAudit(ctx, actor, "terminal.session.start", summary))};
}

base::Status Accounts::WriteTerminal(const base::Context& ctx, std::string_view id,
                                     std::string_view input, std::string_view actor) {
  if (!host_terminal_) return std::unexpected(terminal::kDisabled);
  // Ownership comes before the write, so that no byte of a foreign actor's input reaches the
  // shell.
  if (auto ok = RequireTerminalOwner(ctx, id, actor); !ok) return ok;
  if (auto ok = host_terminal_->Write(ctx, id, input); !ok) return ok;
  // Reached only after a successful write, so refused input leaves no audit row. An error returned
  // from here on comes from the audit, when the shell has already received the input.
  const TerminalInputCounts counts = CountTerminalInput(input);
  return store_.AppendAudit(
      ctx, actor, "terminal.session.input",
      base::Sprintf(
          "wrote %d byte(s), %d newline(s), %d control byte(s) to host terminal session %s",
          counts.bytes, counts.newlines, counts.control, base::TrimSpace(id)));
}

std::expected<terminal::OutputResult, base::Error> Accounts::TerminalOutput(
    const base::Context& ctx, std::string_view id, int64_t since, std::string_view actor) {
  if (!host_terminal_) return std::unexpected(terminal::kDisabled);
  if (auto ok = RequireTerminalOwner(ctx, id, actor); !ok) return std::unexpected(ok.error());
  // The position is handed on unchanged, and reading leaves no audit row.
  return host_terminal_->Output(ctx, id, since);
}

base::Status Accounts::ResizeTerminal(const base::Context& ctx, std::string_view id,
                                      const terminal::ResizeRequest& request,
                                      std::string_view actor) {
  if (!host_terminal_) return std::unexpected(terminal::kDisabled);
  if (auto ok = RequireTerminalOwner(ctx, id, actor); !ok) return ok;
  if (auto ok = host_terminal_->Resize(ctx, id, request); !ok) return ok;
  // Records the size that was asked for, with negative values shown as 0, and not the size the
  // manager settles on. A request for 5x10 is logged as "5x10" even where the manager keeps 24x80.
  return store_.AppendAudit(
      ctx, actor, "terminal.session.resize",
      base::Sprintf("resized host terminal session %s to %dx%d", base::TrimSpace(id),
                    std::max<int64_t>(request.rows, 0), std::max<int64_t>(request.columns, 0)));
}

TerminalSessionAnswer Accounts::StopTerminal(const base::Context& ctx, std::string_view id,
                                             std::string_view actor) {
  if (!host_terminal_) return {std::nullopt, terminal::kDisabled};
  if (auto ok = RequireTerminalOwner(ctx, id, actor); !ok) return {std::nullopt, ok.error()};
  auto info = host_terminal_->Stop(ctx, id);
  if (!info) return {std::nullopt, info.error()};
  // The id, owner and reason come from the manager's record of the stopped session, not from the
  // arguments. So the row names the owner as stored at the start, whatever spelling the actor used
  // now.
  const std::string summary = base::Sprintf(
      "stopped host terminal session %s for %s: %s", base::TrimSpace(info->id),
      OrWord(info->owner, "unknown"), OrWord(info->stop_reason, "requested by operator"));
  return {*info, ErrorOf(store_.AppendAudit(ctx, actor, "terminal.session.stop", summary))};
}

// Stops sessions by owner, without RequireTerminalOwner: the actor may be somebody else, such as
// an administrator, or blank when no user is behind the call.
TerminalStopCount Accounts::StopTerminalSessionsForActor(const base::Context& ctx,
                                                         std::string_view owner,
                                                         std::string_view actor,
                                                         std::string_view reason) {
  // A missing manager means there is nothing to stop, so this gives a zero count and no error,
  // unlike the operations on a single session.
  if (!host_terminal_) return {};
  const std::vector<terminal::SessionInfo> stopped =
      host_terminal_->StopByOwner(ctx, owner, reason);
  // No audit row is written when the owner had no session, which keeps the log free of empty
  // stops.
  if (stopped.empty()) return {};
  const auto count = static_cast<int64_t>(stopped.size());
  const std::string summary =
      base::Sprintf("stopped %d host terminal session(s) for %s: %s", count,
                    OrWord(owner, "unknown"), OrWord(reason, "owner session invalidated"));
  // The count is returned even if the audit fails, because the sessions are stopped by then. A
  // blank actor is logged as "system".
  return {count, ErrorOf(store_.AppendAudit(ctx, OrWord(actor, "system"),
                                            "terminal.session.stop_owner", summary))};
}

}  // namespace corvane::service
