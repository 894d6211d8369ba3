/*
 * Runs journalctl for the newest kernel lines and turns the firewall ones into a sorted, capped
 * list. ListLogs derives a line count from the limit, gets the text from the command it was given
 * or from ExecJournalctl, and passes it with the clock's time to ParseLogLines. That function puts
 * each line through ParseLogLine and holds the matches in a bounded queue until they are sorted
 * and cut. A failure at either stage gives an error and no partial list.
 */
#include "firewall/nft/logs.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "base/format.h"
#include "firewall/nft/detail/run.h"

namespace corvane::nft {
namespace {

constexpr int kMaxEntries = 500;
constexpr int kMinLines = 200;
constexpr int kMaxLines = 5000;
constexpr size_t kMaxHeld = 5000;
// The longest line, line end included.
constexpr size_t kMaxLineBytes = 8192;

int NormalizeLimit(int limit) { return limit >= 1 && limit <= kMaxEntries ? limit : kMaxEntries; }

}  // namespace

KernelLogReader::KernelLogReader(const base::Logger& logger, executil::Runner& runner,
                                 const base::Clock& clock, std::chrono::nanoseconds command_timeout)
    : KernelLogReader(logger, runner, clock, JournalCommand{}, command_timeout) {}

KernelLogReader::KernelLogReader(const base::Logger& logger, executil::Runner& runner,
                                 const base::Clock& clock, JournalCommand command,
                                 std::chrono::nanoseconds command_timeout)
    : logger_(logger),
      runner_(runner),
      clock_(clock),
      command_(std::move(command)),
      command_timeout_(command_timeout) {}

std::expected<std::string, base::Error> KernelLogReader::ExecJournalctl(
    const base::Context& ctx, const std::vector<std::string>& args) {
  // Room for every line asked for at its longest: the newest lines come last, and a cut
  // would drop them unnoticed.
  constexpr size_t kOutputLimit = (kMaxLines + 64) * kMaxLineBytes;
  return detail::RunLogged(logger_, "running journalctl for firewall logs", runner_, ctx,
                           command_timeout_, kOutputLimit,
                           executil::Command{.name = "journalctl", .args = args});
}

std::expected<std::vector<LogEntry>, base::Error> KernelLogReader::ListLogs(
    const base::Context& ctx, int limit) {
  limit = NormalizeLimit(limit);
  // Other kernel messages share the journal, so twenty lines are read per entry wanted: 5 gives
  // 100, raised to 200; 11 gives 220; 500 gives 10000, cut to 5000.
  const int lines = std::clamp(20 * limit, kMinLines, kMaxLines);
  const std::vector<std::string> args = {"-k",         "-n", base::Sprintf("%d", lines),
                                         "--no-pager", "-o", "short-iso"};
  // The shorter constructor leaves command_ empty, which tests false and picks ExecJournalctl.
  auto out = command_ ? command_(ctx, args) : ExecJournalctl(ctx, args);
  if (!out) return std::unexpected(base::Errorf("list firewall kernel logs: %w", out.error()));
  return ParseLogLines(ctx, *out, limit, clock_.Now().UTC());
}

std::expected<std::vector<LogEntry>, base::Error> ParseLogLines(const base::Context& ctx,
                                                                std::string_view text, int limit,
                                                                base::Time reference) {
  reference = (reference.IsZero() ? base::Time::Now() : reference).UTC();
  std::deque<LogEntry> held;
  size_t number = 0;
  while (!text.empty()) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The added 1 stands for the line end, even on a last line without one, and a "\r" still
    // counts here: 8191 bytes pass, 8192 fail.
    if (line.size() + 1 > kMaxLineBytes) {
      return std::unexpected(base::Errorf(
          "read firewall kernel logs: line %d is longer than %d bytes", number, kMaxLineBytes));
    }
    // Without the npos case, end + 1 would wrap to 0 and the loop would never finish.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto entry = ParseLogLine(line, reference)) {
      held.push_back(std::move(*entry));
      // Drops by position in the text, not by time; memory stays bounded however long the text is.
      if (held.size() > kMaxHeld) held.pop_front();
    }
  }
  std::vector<LogEntry> out(std::make_move_iterator(held.begin()),
                            std::make_move_iterator(held.end()));
  // Entries equal in both time and rule id keep their text order, hence the stable sort.
  std::stable_sort(out.begin(), out.end(), [](const LogEntry& a, const LogEntry& b) {
    if (!a.at.Equal(b.at)) return a.at.After(b.at);
    return a.rule_id < b.rule_id;
  });
  if (out.size() > static_cast<size_t>(NormalizeLimit(limit))) {
    out.resize(static_cast<size_t>(NormalizeLimit(limit)));
  }
  return out;
}

}  // namespace corvane::nft
