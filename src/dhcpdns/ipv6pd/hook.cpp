/*
 * Builds the hook script as text and turns the status file that the script leaves behind into
 * structures and JSON. HookScript joins a header with the status path, the fixed shell body and a
 * loop over the host's runners. On the way back ReadHookStatus loads the file through ReadWhole,
 * splits it with ParseHookStatus and looks its values up by key, so the key names in the shell
 * body and in ReadHookStatus must stay the same. The JSON functions share WriteProcess and
 * WriteHook, so a status looks the same alone and inside the runtime report.
 */
#include "dhcpdns/ipv6pd/hook.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <expected>

#include "base/error.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/time.h"

namespace corvane::ipv6pd {
namespace {

// dhcpcd passes the event in its environment. Values from the server are written with
// line breaks folded into spaces, so that a value cannot add a key to the file; names
// found through `env` are checked to be identifiers before `eval` reads them.
constexpr std::string_view kScriptBody = R"SH(tmp_path="$status_path.$$"

oneline() {
  printf '%s' "$1" | tr '\r\n' '  '
}

previous() {
  [ -r "$status_path" ] || return 0
  sed -n "s/^$1=//p" "$status_path" | tail -n 1
}

updated_at=$(date -u '+%Y-%m-%dT%H:%M:%SZ' 2>/dev/null) || updated_at=$(date)
previous_prefixes=$(previous DELEGATED_PREFIXES)
previous_dns_servers=$(previous DNS_SERVERS)
previous_search_domains=$(previous SEARCH_DOMAINS)

prefixes="${new_delegated_dhcp6_prefix:-}"
ia_pd=""
for name in $(env | sed -n 's/^\(new_dhcp6_ia_pd[A-Za-z0-9_]*_prefix[A-Za-z0-9_]*\)=.*/\1/p'); do
  case "$name" in
    *_length|*_pltime|*_vltime) continue ;;
  esac
  eval "value=\${$name:-}"
  [ -n "$value" ] || continue
  eval "length=\${${name}_length:-}"
  if [ -n "$length" ]; then
    ia_pd="$ia_pd$value/$length "
  else
    ia_pd="$ia_pd$value "
  fi
done
ia_pd="${ia_pd% }"
[ -n "$ia_pd" ] && prefixes="$ia_pd"

dns_servers="${new_dhcp6_name_servers:-}"
search_domains="${new_dhcp6_domain_search:-}"
[ -n "$prefixes" ] || prefixes="$previous_prefixes"
[ -n "$dns_servers" ] || dns_servers="$previous_dns_servers"
[ -n "$search_domains" ] || search_domains="$previous_search_domains"

if {
  printf 'UPDATED_AT=%s\n' "$(oneline "$updated_at")"
  printf 'REASON=%s\n' "$(oneline "${reason:-}")"
  printf 'INTERFACE=%s\n' "$(oneline "${interface:-}")"
  printf 'DELEGATED_PREFIXES=%s\n' "$(oneline "$prefixes")"
  printf 'OLD_DELEGATED_PREFIXES=%s\n' "$(oneline "${old_delegated_dhcp6_prefix:-}")"
  printf 'DNS_SERVERS=%s\n' "$(oneline "$dns_servers")"
  printf 'SEARCH_DOMAINS=%s\n' "$(oneline "$search_domains")"
} > "$tmp_path"; then
  mv -f "$tmp_path" "$status_path"
fi

)SH";

// Double-quoted shell text: the characters special inside double quotes escaped.
std::string ShellQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // A path such as /run/a$b comes out as "/run/a\$b"; unescaped, the shell would expand $b each
    // time the script runs.
    if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The error is a text, and an empty one means that the file does not exist. ReadHookStatus relies
// on this to tell a hook that has not run yet from a real failure.
std::expected<std::string, std::string> ReadWhole(const std::string& path) {
  // A directory opens read-only without an error, so that case is reported by read below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(std::string());
    return std::unexpected("open " + path + ": " + std::strerror(errno));
  }
  std::string text;
  std::array<char, 4096> buf{};
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is made before close, which may overwrite errno.
      std::string err = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The words are copied because callers pass a temporary string, and views into it would dangle. An
// empty value gives an empty list.
std::vector<std::string> Words(std::string_view value) {
  std::vector<std::string> out;
  for (std::string_view field : base::Fields(value)) out.emplace_back(field);
  return out;
}

void OptionalString(json::Writer& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}

void OptionalList(json::Writer& w, std::string_view key, const std::vector<std::string>& values) {
  // The test comes before Key, since a key without a value would break the object.
  if (values.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const std::string& value : values) w.String(value);
  w.EndArray();
}

void WriteProcess(json::Writer& w, const ProcessStatus& status) {
  w.BeginObject();
  // Zero stands for no known pid; running and managed are written even when false.
  if (status.pid != 0) {
    w.Key("pid");
    w.Int(status.pid);
  }
  w.Key("running");
  w.Bool(status.running);
  w.Key("managed");
  w.Bool(status.managed);
  OptionalString(w, "message", status.message);
  w.EndObject();
}

// Writes one complete object, so it serves both as a whole document and as the value after a key.
// The order of the keys is the order of these calls.
void WriteHook(json::Writer& w, const HookStatus& status) {
  w.BeginObject();
  w.Key("present");
  w.Bool(status.present);
  w.Key("path");
  w.String(status.path);
  if (status.updated_at) {
    w.Key("updated_at");
    w.String(base::FormatRFC3339Nano(*status.updated_at));
  }
  OptionalString(w, "reason", status.reason);
  OptionalString(w, "interface", status.interface);
  OptionalList(w, "delegated_prefixes", status.delegated_prefixes);
  OptionalList(w, "old_delegated_prefixes", status.old_delegated_prefixes);
  OptionalList(w, "dns_servers", status.dns_servers);
  OptionalList(w, "search_domains", status.search_domains);
  OptionalString(w, "message", status.message);
  w.EndObject();
}

}  // namespace

std::vector<std::string> DefaultHookRunners() {
  return {"/lib/dhcpcd/dhcpcd-run-hooks", "/usr/lib/dhcpcd/dhcpcd-run-hooks",
          "/usr/libexec/dhcpcd-run-hooks", "/etc/dhcpcd/dhcpcd-run-hooks"};
}

std::string HookScript(std::string_view status_path, const std::vector<std::string>& hook_runners) {
  // The umask is set before the body creates its temporary file, which makes that file 0600 (0666
  // without the bits of 077); the rename keeps the mode.
  std::string script = "#!/bin/sh\numask 077\nstatus_path=";
  script.append(ShellQuote(status_path));
  script.push_back('\n');
  script.append(kScriptBody);
  script.append("for hook_runner in");
  // An empty list still gives valid shell: the loop has no words, does nothing, and the script
  // reaches exit 0.
  for (const std::string& runner : hook_runners) {
    script.push_back(' ');
    script.append(ShellQuote(runner));
  }
  // exec does not return on success, so the first executable runner ends the loop and receives
  // dhcpcd's arguments and environment. Without the final exit 0, a failed -x test of the last
  // runner would become the script's exit status.
  script.append("; do\n  [ -x \"$hook_runner\" ] && exec \"$hook_runner\" \"$@\"\ndone\nexit 0\n");
  return script;
}

std::map<std::string, std::string> ParseHookStatus(std::string_view text) {
  std::map<std::string, std::string> values;
  for (std::string_view line : base::Split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only the first '=' splits: "REASON=a=b" gives the value "a=b".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(base::TrimSpace(line.substr(0, eq)));
    values.insert_or_assign(std::move(key), std::string(base::TrimSpace(line.substr(eq + 1))));
  }
  return values;
}

HookStatus ReadHookStatus(const std::string& path) {
  HookStatus status{.path = path};
  auto text = ReadWhole(path);
  if (!text) {
    status.message = text.error().empty() ? "DHCPv6-PD status hook has not reported yet"
                                          : "read DHCPv6-PD status hook: " + text.error();
    return status;
  }
  status.present = true;
  std::map<std::string, std::string> values = ParseHookStatus(*text);
  // A key that is absent reads like one with an empty value.
  auto value = [&values](const char* key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  status.reason = value("REASON");
  status.interface = value("INTERFACE");
  status.delegated_prefixes = Words(value("DELEGATED_PREFIXES"));
  status.old_delegated_prefixes = Words(value("OLD_DELEGATED_PREFIXES"));
  status.dns_servers = Words(value("DNS_SERVERS"));
  status.search_domains = Words(value("SEARCH_DOMAINS"));
  if (std::string updated = value("UPDATED_AT"); !updated.empty()) {
    // The script falls back to plain `date` output when its formatted call fails; such a text does
    // not parse, and updated_at stays unset.
    if (auto at = base::ParseRFC3339(updated)) {
      status.updated_at = *at;
    } else {
      status.message = "status hook timestamp is not RFC3339";
    }
  }
  return status;
}

std::string ProcessStatusJSON(const ProcessStatus& status) {
  json::Writer w;
  WriteProcess(w, status);
  return w.Take();
}

std::string HookStatusJSON(const HookStatus& status) {
  json::Writer w;
  WriteHook(w, status);
  return w.Take();
}

std::string RuntimeStatusJSON(const RuntimeStatus& status) {
  json::Writer w;
  w.BeginObject();
  w.Key("process");
  WriteProcess(w, status.process);
  w.Key("hook");
  WriteHook(w, status.hook);
  w.EndObject();
  return w.Take();
}

}  // namespace corvane::ipv6pd
