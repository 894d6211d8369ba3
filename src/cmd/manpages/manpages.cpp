/*
 * Builds the two manual pages as roff source held in one string each. A page goes from top to
 * bottom through a small builder that appends lines: prose is escaped on its way in, while
 * requests and font changes go in raw. Flag lists and their defaults come from the same
 * declarations the programs' flag code offers, and the daemon's environment defaults from its own
 * table, so those parts follow the code; the remaining prose is fixed text and has to be kept in
 * step by hand. Each page function ends by moving the finished string out of its builder.
 */
#include "cmd/manpages/manpages.h"

#include <vector>

#include "base/flags/flags.h"
#include "base/text.h"
#include "cmd/corvane/envfile.h"
#include "cmd/corvane/options.h"
#include "cmd/corvanectl/command_flags.h"

namespace corvane::manpages {
namespace {

using Descriptions = std::vector<flags::FlagSet::Description>;

// The text is escaped before the font changes are put around it; escaping the result instead would
// print them as literal characters. Such a string is finished roff, so it goes to Roff or in as a
// tag, not through Text.
std::string Bold(std::string_view text) { return "\\fB" + RoffText(text) + "\\fR"; }
std::string Italic(std::string_view text) { return "\\fI" + RoffText(text) + "\\fR"; }

// A page under construction: raw roff lines, and text lines escaped on their way in.
class Page {
 public:
  // The title request has to come before anything else on the page, so the constructor writes it.
  // The name is upper-cased for ASCII letters only, whatever the locale; the empty quoted argument
  // leaves the date out.
  Page(std::string_view name, std::string_view version) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    Roff(".TH " + upper + " 8 \"\" \"corvane " + RoffText(version) +
         "\" \"System Administration\"");
    // Left-aligned, and no word broken: flags and paths stay whole.
    Roff(".ad l");
    Roff(".nh");
  }
  // Nothing is escaped here: a caller that puts outside text into the line passes it through
  // RoffText first.
  void Roff(std::string_view line) { out_.append(line).push_back('\n'); }
  // Takes one line of text: RoffText guards only the very first character against being read as a
  // request.
  void Text(std::string_view text) { Roff(RoffText(text)); }
  void Section(std::string_view title) { Roff(".SH " + std::string(title)); }
  void Paragraph(std::string_view text) {
    Roff(".PP");
    Text(text);
  }
  // A tagged paragraph: `tag` in roff, then its text.
  void Tagged(std::string_view tag, std::string_view text) {
    // The order is fixed: .TP takes the next line as its tag and what follows as the indented
    // body.
    Roff(".TP");
    Roff(tag);
    Text(text);
  }
  // One entry per flag, as -h lists them.
  void Flags(const Descriptions& flags) {
    for (const flags::FlagSet::Description& f : flags) {
      // A flag data with the value name path becomes \fB\-data\fR \fIpath\fR; one without a value
      // name gets the bold part alone.
      std::string tag = Bold("-" + f.name);
      if (!f.value_name.empty()) tag += " " + Italic(f.value_name);
      std::string text = f.usage;
      // An empty default adds nothing, rather than a bare "(default )".
      if (!f.shown_default.empty()) text += " (default " + f.shown_default + ")";
      Tagged(tag, text);
    }
  }
  // Moves the text out, so it is the last call on a page.
  [[nodiscard]] std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Declares the daemon's flags on a set made only for this and reads their descriptions back; no
// command line is parsed.
Descriptions DaemonFlags() {
  corvane::Options opts;
  flags::FlagSet set("corvane");
  // The built-in defaults: the build's own environment has no say in the manual.
  corvane::DeclareFlags(set, opts, [](std::string_view) { return std::optional<std::string>(); });
  return set.Describe();
}

void DaemonEnvironment(Page& page) {
  page.Section("ENVIRONMENT");
  // One entry per row of the table, so a variable added there shows up in the manual without a
  // change here.
  for (const corvane::EnvironmentDefault& d : corvane::kEnvironmentDefaults) {
    std::string text = d.trimmed ? "The default of -" + std::string(d.flag) +
                                       ", without white space around it; blank leaves the "
                                       "built-in default."
                                 : "The default of -" + std::string(d.flag) + ", as it is.";
    // The password's variable gets a longer entry, matched by flag name; if that flag is renamed
    // in the table, this text silently drops out.
    if (d.flag == "auth-password") {
      text +=
          " The daemon takes it out of its environment once read (as it overwrites the value "
          "of -auth-password in its own command line), and no program it starts sees it; "
          "-auth-password-file keeps the password in a private file instead.";
    }
    page.Tagged(Bold(d.variable), text);
  }
  // The variables from here on set no flag's default, so they are written out by hand.
  page.Tagged(Bold(corvane::kEnvironmentFileVariable),
              "The environment file the service manager read the settings from; the daemon "
              "refuses to start when it is there but is no readable file of NAME=value lines.");
  page.Tagged(Bold("VANTEL_ROUTER_EXTRA_ARGS"),
              "Read by the unit, which adds its words to the command line; taken out of the "
              "daemon's environment at start, as it may carry -auth-password.");
  page.Tagged(Bold("NOTIFY_SOCKET"),
              "The service manager's notification socket: the daemon reports its readiness, its "
              "status and its stopping there, and pings the watchdog (WATCHDOG_USEC).");
  page.Tagged(Bold("JOURNAL_STREAM"),
              "When it names standard output, each record goes to the journal with its level's "
              "priority and without its own time.");
}

void DaemonFiles(Page& page) {
  page.Section("FILES");
  page.Tagged(Bold("/etc/vantel-router/corvane.env"),
              "The daemon's settings as corvanectl setup writes them, read by the unit.");
  page.Tagged(Bold("/var/lib/vantel-router/router.db"),
              "The database under the unit: the configuration, its snapshots, the audit log and "
              "ledger, accounts, sessions and tokens.");
  page.Tagged(Bold("/var/lib/vantel-router/management-tls"),
              "The management gateway's private CA and certificate.");
  page.Tagged(Bold("/var/log/vantel-router"),
              "The logs of the daemons it supervises (dnsmasq's queries, Suricata's events).");
  page.Tagged(Bold("/run/vantel-router"),
              "The configurations, pid files and leases of the daemons it supervises.");
  page.Tagged(Bold("/lib/systemd/system/vantel-corvane.service"),
              "The unit the host's service manager runs it with.");
}

}  // namespace

std::string RoffText(std::string_view text) {
  std::string out;
  // Room for the leading guard and some escapes; this only saves reallocations, as the string
  // still grows when more is needed.
  out.reserve(text.size() + text.size() / 8 + 2);
  // roff reads a line that starts with a dot or an apostrophe as a request. The zero-width \& in
  // front makes it ordinary text: ".env" becomes "\&.env".
  if (text.starts_with('.') || text.starts_with('\'')) out += "\\&";
  for (char c : text) {
    // Each input character is looked at once, so the backslashes added here are not escaped again.
    // "/a-b" comes out as "/\:a\-b".
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A bare hyphen may be set as a typographic one, which breaks searching for a flag or
      // pasting it into a shell; \- stays a minus.
      out += "\\-";
    } else if (c == '/') {
      out += "/\\:";  // a path may break after its slashes, where it is wider than the page
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string DaemonPage(std::string_view version) {
  Page page("corvane", version);
  page.Section("NAME");
  page.Text("corvane - router daemon that keeps a Linux host's configuration and applies it");
  page.Section("SYNOPSIS");
  page.Roff(Bold("corvane") + " [" + Italic("flags") + "]");
  page.Section("DESCRIPTION");
  page.Paragraph(
      "corvane keeps the router's desired state as one JSON document in an SQLite database, "
      "validates it, plans each change and applies it to the host: links, addresses, routes, "
      "the nftables table inet vantel, and dnsmasq and the other host daemons it supervises. It "
      "serves a JSON HTTP API under /v1 (on 127.0.0.1:8088 unless told otherwise) to the "
      "dashboard, to scripts with API tokens and to corvanectl.");
  page.Paragraph(
      "By default it runs in dry-run mode: plans are compiled and simulated, and the host is not "
      "touched. With -network-apply, as root, they are carried out; a live change that replaces "
      "a configuration in force must be confirmed within 120 seconds, or the daemon rolls it "
      "back.");
  page.Paragraph(
      "The host's service manager runs it as vantel-corvane.service with the settings that "
      "corvanectl setup writes. It logs one line per record on standard output; in the "
      "journal each record carries its level as its priority, so journalctl -p warning -u "
      "vantel-corvane shows its warnings and errors.");
  page.Section("OPTIONS");
  page.Text(
      "Flags take one or two dashes; a value follows as the next argument or after =, "
      "and a boolean flag alone means true.");
  // The list comes from the declared flags; -h is added by hand after it.
  page.Flags(DaemonFlags());
  page.Tagged(Bold("-h"), "Lists the flags with their defaults, and exits.");
  DaemonEnvironment(page);
  DaemonFiles(page);
  page.Section("EXIT STATUS");
  page.Tagged(Bold("0"), "A clean shutdown after SIGTERM or SIGINT, or -h.");
  page.Tagged(Bold("1"),
              "A refused start (its one ERROR record says why), a store that cannot be opened, a "
              "listener that cannot serve, or a shutdown that did not finish in time.");
  page.Tagged(Bold("2"), "A flag that is not defined or whose value does not parse.");
  page.Section("SEE ALSO");
  // .BR sets its arguments in bold and roman by turns: the name bold, the section with its comma
  // roman.
  page.Roff(".BR corvanectl (8),");
  page.Roff(".BR systemctl (1),");
  page.Roff(".BR journalctl (1),");
  page.Roff(".BR nft (8),");
  page.Roff(".BR dnsmasq (8)");
  return page.Take();
}

std::string ControlToolPage(std::string_view version) {
  Page page("corvanectl", version);
  page.Section("NAME");
  page.Text("corvanectl - sets up, backs up, restores and inspects the corvane router");
  page.Section("SYNOPSIS");
  page.Roff(Bold("corvanectl") + " " + Italic("command") + " [" + Italic("flags") + "]");
  page.Section("DESCRIPTION");
  page.Paragraph(
      "corvanectl runs on the router host. It works on the daemon's database file directly, "
      "also while the daemon runs, and reaches the daemon only over its HTTP API (setup's "
      "checks, the support bundle) and through the service manager. A command prints its "
      "result as JSON on standard output, and a failure as one line on standard error.");
  page.Paragraph("Examples of each command, as corvanectl help prints them:");
  page.Roff(".PP");
  // Without filling, each example keeps its own line instead of being run together into a
  // paragraph.
  page.Roff(".nf");
  for (std::string_view line : base::Split(corvanectl::kUsage, '\n')) {
    // Only the usage text's lines indented by two spaces are taken, and the indent is cut off; its
    // other lines, blank ones included, are skipped. Changing that indent would empty this part of
    // the page.
    if (line.starts_with("  ")) page.Text(line.substr(2));
  }
  page.Roff(".fi");
  page.Section("COMMANDS");
  // One set of defaults serves all the commands below, which describe their flags against it.
  const corvanectl::CommandDefaults defaults = corvanectl::DocumentedDefaults();
  for (const corvanectl::CommandInfo& command : corvanectl::Commands()) {
    page.Roff(".SS " + RoffText(command.name));
    std::string sentence(command.summary);
    // Turns a summary into a sentence: a first letter from a to z is raised by subtracting 32, so
    // "verify" becomes "Verify", and any other start is kept. The test for empty comes first
    // because the first character is read next. The full stop is added below, so a summary carries
    // none of its own.
    if (!sentence.empty() && sentence[0] >= 'a' && sentence[0] <= 'z') sentence[0] -= 'a' - 'A';
    page.Text(sentence + ".");
    page.Flags(command.describe(defaults));
  }
  page.Section("ENVIRONMENT");
  // These entries are fixed text, unlike the daemon's, which come from a table; a changed variable
  // has to be changed here too.
  page.Tagged(Bold("VANTEL_ROUTER_DATA"), "The default of -data.");
  page.Tagged(Bold("VANTEL_ROUTER_API"), "The default of support-bundle's -api.");
  page.Tagged(Bold("VANTEL_ROUTER_AUTH_USER"), "The default of support-bundle's -auth-user.");
  page.Tagged(Bold("VANTEL_ROUTER_AUTH_PASSWORD_FILE"),
              "The default of support-bundle's -auth-password-file.");
  page.Text("Blank values count as unset.");
  page.Section("EXIT STATUS");
  page.Tagged(Bold("0"), "Success, or help asked for as the first argument.");
  page.Tagged(Bold("1"),
              "The command failed (its line on standard error says why), its JSON could not be "
              "written, or verify-evidence found the ledger broken.");
  page.Tagged(Bold("2"),
              "No command, an unknown one, or a flag error, -h after a command among them.");
  page.Section("FILES");
  page.Tagged(Bold("/var/lib/vantel-router/router.db"), "The daemon's database.");
  page.Tagged(Bold("/var/lib/vantel-router/backups"), "Backups and support bundles.");
  page.Tagged(Bold("/etc/vantel-router/corvane.env"), "The daemon's settings, written by setup.");
  page.Section("SEE ALSO");
  page.Roff(".BR corvane (8),");
  page.Roff(".BR systemctl (1)");
  return page.Take();
}

}  // namespace corvane::manpages
