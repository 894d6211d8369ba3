// The small classification functions the integrity probes use to fill a check's status,
// error, error kind and addresses, in the words the verdict rules read. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr/ip.h"
#include "base/netaddr/url.h"
#include "integrity/integrity.h"

namespace corvane::integrity {

// The error kind of a network error's text: "permission", "reset", "timeout", "dns",
// "certificate", "refused", "route" or "network"; "" for no error. The probes give their
// failures the texts of error_texts.h so that this finds the intended kind.
[[nodiscard]] std::string ClassifyNetworkError(const std::optional<base::Error>& err);
[[nodiscard]] std::string ClassifyErrorText(std::string_view text);

// The kind that decides among several attempts' kinds; "" when there are none.
[[nodiscard]] std::string DominantKind(const std::vector<std::string>& kinds);

// Sets status, detail and error_kind of `check` from an HTTP answer.
void ClassifyHTTPResponse(Check& check, int status_code, std::string_view body,
                          std::string_view success_detail);
// Status 451, or a body that reads like a block page.
[[nodiscard]] bool LooksLikeBlockPage(int status_code, std::string_view body);

// True when `host` is one of `domains` or below one of them; case and one trailing dot
// ignored.
[[nodiscard]] bool MatchesDomainList(std::string_view host, const std::vector<std::string>& domains);

// Trimmed, without empty texts and duplicates, sorted by bytes.
[[nodiscard]] std::vector<std::string> UniqueStrings(const std::vector<std::string>& texts);
[[nodiscard]] std::vector<std::string> IPAddrsToStrings(const std::vector<netaddr::Addr>& addrs);
[[nodiscard]] bool SameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Some entry is a private, loopback, link-local unicast or unspecified address.
[[nodiscard]] bool AnyPrivate(const std::vector<std::string>& addrs);
// The check's own addresses when it has any, otherwise `addrs`; both through UniqueStrings.
[[nodiscard]] std::vector<std::string> AddressesForPath(const std::vector<std::string>& addrs,
                                                        const Check& check);
// The URL's explicit port, else "80" for http and "443" for any other scheme.
[[nodiscard]] std::string URLPort(const netaddr::URL& url);

// Up to three distinct error texts, sorted, joined by "; ", sanitised, at most 1024 bytes.
[[nodiscard]] std::string CompactErrors(const std::vector<std::string>& texts);
// The error's text sanitised and cut to 1024 bytes; "" for no error.
[[nodiscard]] std::string SafeError(const std::optional<base::Error>& err);

}  // namespace corvane::integrity
