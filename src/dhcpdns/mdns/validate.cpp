// The schema check of avahi-daemon texts (declared in render.h beside the marker).
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "dhcpdns/mdns/render.h"
#include "host/linuxid/interface_name.h"

namespace corvane::mdns {
namespace {

// Longest line the check takes, in bytes. The raw line is measured before trimming, so blanks and
// a carriage return count and the newline does not: 4096 bytes pass, 4097 are refused.
constexpr size_t kMaxLineBytes = 4096;

struct Section {
  std::string_view name;
  // Slots a section does not fill stay empty views, which the loops over this array have to skip.
  // The rlimits section fills all six, so a seventh required key there needs a larger array.
  std::array<std::string_view, 6> required;
  std::string_view optional;  // allowed, not required
};

// Names and keys are in lower case because Header and Setting lower what they read before looking
// it up. The order here does not bind the text; it only decides which missing section or key
// Complete reports first.
constexpr std::array<Section, 5> kSchema = {{
    {"server",
     {"use-ipv4", "use-ipv6", "allow-interfaces", "check-response-ttl", "use-iff-running"},
     "deny-interfaces"},
    {"wide-area", {"enable-wide-area"}, ""},
    {"publish", {"disable-publishing", "disable-user-service-publishing"}, ""},
    {"reflector", {"enable-reflector", "reflect-ipv"}, ""},
    {"rlimits",
     {"rlimit-core", "rlimit-data", "rlimit-fsize", "rlimit-nofile", "rlimit-stack",
      "rlimit-nproc"},
     ""},
}};

// Matched by key alone, whatever the section. A yes/no key added to kSchema has to be added here
// too, or ValidateAvahiValue takes any non-empty value for it.
constexpr std::array<std::string_view, 9> kYesNoKeys = {"use-ipv4",
                                                        "use-ipv6",
                                                        "check-response-ttl",
                                                        "use-iff-running",
                                                        "enable-wide-area",
                                                        "disable-publishing",
                                                        "disable-user-service-publishing",
                                                        "enable-reflector",
                                                        "reflect-ipv"};

// The pointer goes into the constant table, so Reader can hold it for as long as it likes; null
// means the name is unknown.
const Section* FindSection(std::string_view name) {
  for (const Section& section : kSchema) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

bool Allows(const Section& section, std::string_view key) {
  if (!key.empty() && key == section.optional) return true;
  for (std::string_view required : section.required) {
    // Skips the unfilled slots, which would otherwise match an empty key.
    if (!required.empty() && required == key) return true;
  }
  return false;
}

bool IsYesNoKey(std::string_view key) {
  for (std::string_view k : kYesNoKeys) {
    if (k == key) return true;
  }
  return false;
}

std::unexpected<base::Error> Fail(base::Error error) { return std::unexpected(std::move(error)); }

// What the reading has seen so far: the current section, and the keys set per section.
struct Reader {
  const Section* current = nullptr;
  // These views point into kSchema and not into the text or a local string, so they stay valid
  // between lines.
  std::set<std::string_view> sections;
  // Keyed by section and key together, so the same key in two sections would not count as a
  // duplicate. The key is an owned string because Setting makes it as a lowered local copy.
  std::set<std::pair<std::string_view, std::string>> settings;

  // Expects a trimmed line with both brackets; with fewer than two bytes the length size - 2 would
  // wrap around. "[ SERVER ]" is cut to " SERVER " and becomes "server".
  base::Status Header(int line, std::string_view text) {
    std::string name = base::AsciiLower(base::TrimSpace(text.substr(1, text.size() - 2)));
    const Section* section = FindSection(name);
    if (section == nullptr)
      return Fail(base::Errorf("line %d: unsupported Avahi section %q", line, name));
    // Stores the table's name, not the local one, whose bytes are gone after the return. Refusing
    // a repeat also means a section cannot be reopened further down.
    if (!sections.insert(section->name).second) {
      return Fail(base::Errorf("line %d: duplicate Avahi section %q", line, name));
    }
    current = section;
    return {};
  }

  base::Status Setting(int line, std::string_view text) {
    if (current == nullptr) {
      return Fail(base::Errorf("line %d: Avahi setting appears before a section", line));
    }
    // Splits at the first '=', so any later one belongs to the value.
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
      return Fail(base::Errorf("line %d: Avahi setting must use key=value syntax", line));
    }
    std::string key = base::AsciiLower(base::TrimSpace(text.substr(0, eq)));
    std::string_view value = base::TrimSpace(text.substr(eq + 1));
    if (key.empty()) return Fail(base::Errorf("line %d: Avahi setting key is required", line));
    if (!Allows(*current, key)) {
      return Fail(
          base::Errorf("line %d: unsupported Avahi setting %s.%s", line, current->name, key));
    }
    // Recorded before the value is checked, so a repeated key is reported as a duplicate even when
    // its second value is bad too.
    if (!settings.emplace(current->name, key).second) {
      return Fail(base::Errorf("line %d: duplicate Avahi setting %s.%s", line, current->name, key));
    }
    if (auto ok = ValidateAvahiValue(current->name, key, value); !ok) {
      return Fail(base::Errorf("line %d: %s.%s %w", line, current->name, key, ok.error()));
    }
    return {};
  }

  // Meaningful only after the last line has been read. Optional keys are not asked for, and a
  // missing section is reported before any of its keys.
  [[nodiscard]] base::Status Complete() const {
    for (const Section& section : kSchema) {
      if (!sections.contains(section.name)) {
        return Fail(base::Errorf("missing Avahi section %q", section.name));
      }
      for (std::string_view key : section.required) {
        if (key.empty() || settings.contains({section.name, std::string(key)})) continue;
        return Fail(base::Errorf("missing Avahi setting %s.%s", section.name, key));
      }
    }
    return {};
  }
};

}  // namespace

// Stops at the first failure. The marker may stand anywhere in the text, not just on the first
// line.
base::Status ValidateConfigText(std::string_view text) {
  if (base::TrimSpace(text).empty()) return Fail(base::Error("mDNS config is empty"));
  if (text.find(kManagedMarker) == std::string_view::npos) {
    return Fail(base::Error("mDNS config is missing Vantel managed marker"));
  }
  Reader reader;
  int number = 0;
  // A final newline adds no extra line: for "a\n" the end is 1, start becomes 2, and the loop
  // stops because the size is 2. Without a final newline the last line ends at the text's size.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    ++number;
    // Comes before the comment test, so an overlong comment is refused as well.
    if (raw.size() > kMaxLineBytes) {
      return Fail(
          base::Errorf("read mDNS config: %w",
                       base::Errorf("line %d is longer than %d bytes", number, kMaxLineBytes)));
    }
    std::string_view line = base::TrimSpace(raw);
    // A comment has to start its line. In "use-ipv4=yes # x" the rest stays part of the value,
    // which then is neither yes nor no.
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    // A line with only one of the brackets is read as a setting and fails by Setting's rules.
    base::Status ok = line.size() >= 2 && line.starts_with('[') && line.ends_with(']')
                          ? reader.Header(number, line)
                          : reader.Setting(number, line);
    if (!ok) return ok;
  }
  return reader.Complete();
}

// Expects the key in lower case and the value trimmed, as Setting passes them; the comparison is
// exact, so "Yes" is refused. An unknown key is not refused here, since Allows does that for the
// text.
base::Status ValidateAvahiValue(std::string_view section, std::string_view key,
                                std::string_view value) {
  if (value.empty()) return Fail(base::Error("is required"));
  if (IsYesNoKey(key)) {
    if (value == "yes" || value == "no") return {};
    return Fail(base::Error("must be yes or no"));
  }
  if (section == "server" && key == "deny-interfaces") return ValidateAvahiInterfaceList(value, 1);
  if (section == "server" && key == "allow-interfaces") return ValidateAvahiInterfaceList(value, 2);
  if (key.starts_with("rlimit-")) {
    auto number = base::ParseInt(value);
    if (!number || *number < 0) return Fail(base::Error("must be a non-negative integer"));
  }
  return {};
}

// Names are compared after trimming, so "br-lan, br-lan" is a duplicate. Because duplicates are
// refused, the size of the set is the number of names listed, which is then held against the
// minimum.
base::Status ValidateAvahiInterfaceList(std::string_view value, int minimum) {
  std::set<std::string_view> seen;
  for (std::string_view part : base::Split(value, ',')) {
    std::string_view name = base::TrimSpace(part);
    if (name.empty()) return Fail(base::Error("must not contain empty interface names"));
    if (auto ok = linuxid::ValidateInterfaceName(name); !ok) {
      return Fail(base::Errorf("contains invalid interface %q: %w", name, ok.error()));
    }
    if (!seen.insert(name).second) return Fail(base::Errorf("duplicates interface %q", name));
  }
  if (static_cast<int>(seen.size()) < minimum) {
    return Fail(base::Errorf("requires at least %d interface(s)", minimum));
  }
  return {};
}

}  // namespace corvane::mdns
