// The DNS turnover's part of the table (dnsmasq::DNSTurnover), written once for the ruleset
// and for the turnover's own commit, which makes it where an earlier build's table lacks it.
// Shared by the renderer and the applier only.
#pragma once

#include <string>

namespace corvane::nft::detail {

// The sets and chains of the turnover with their rules, as lines of the table's body.
[[nodiscard]] std::string DNSTurnoverBlock();

// Input for nft that leaves the table `inet vantel` with the turnover's sets and chains as
// DNSTurnoverBlock has them, in the same commit as the lines after it: the table, sets and
// chains made where missing, the chains' rules made anew, the sets' elements kept.
[[nodiscard]] std::string DNSTurnoverMade();

}  // namespace corvane::nft::detail
