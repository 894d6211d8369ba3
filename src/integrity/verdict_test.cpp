/*
 * Runs the verdict rules over hand-built checks. Most cases start from Healthy or AllFailed,
 * change the few checks that matter and compare the whole outcome: verdict, confidence, summary,
 * evidence in order and next steps. A second test walks through 512 combinations of passed and
 * failed checks and asks only that each gets a complete verdict. Statuses, error kinds and
 * verdicts are written as literals, so a changed constant in the code shows up here.
 */
#include "integrity/verdict.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvane::integrity {
namespace {

// Fields not named keep their defaults, so these checks carry no addresses and no detail.
// Designated initialisers must follow the order in which Check declares its fields.
Check Ok(std::string label = "") { return {.label = std::move(label), .status = "ok"}; }
Check Failed(std::string kind, std::string label = "") {
  return {.label = std::move(label), .status = "failed", .error_kind = std::move(kind)};
}

// A host-name target whose every probe passed: system and trusted DNS agree.
AnalysisInput Healthy() {
  // All three DNS sources give the same address, so no DNS rule applies and no difference is
  // noted. The proxy and the alternate interface are skipped, which keeps rules 4 and 5 quiet
  // until a case sets one to ok. Unchanged, this input ends at rule 13.
  AnalysisInput in;
  in.local_policy = Ok();
  in.system_dns = {.status = "ok", .addresses = {"198.51.100.7"}};
  in.trusted_dns = {{.status = "ok", .addresses = {"198.51.100.7"}}};
  in.doh = {.status = "ok", .addresses = {"198.51.100.7"}};
  in.tcp_443 = Ok("TCP 443");
  in.tcp_80 = Ok("TCP 80");
  in.tls_sni = Ok("TLS SNI");
  in.tls_no_sni = Ok("TLS without SNI");
  in.certificate = Ok();
  in.http_direct = Ok("HTTP direct");
  in.http_host_header = Ok("HTTP Host header");
  in.proxy = {.status = "skipped"};
  in.alternate_http = {.status = "skipped"};
  return in;
}

// Every check failed with kinds that trigger no rule.
AnalysisInput AllFailed() {
  // DNS keeps its healthy answers, so used as it is this input ends at rule 10; cases 14 and 15
  // replace the DNS checks to get past it. The kind "network" is not a reset and so leaves rule 8
  // out.
  AnalysisInput in = Healthy();
  for (Check* c : {&in.tcp_443, &in.tcp_80, &in.tls_sni, &in.tls_no_sni, &in.http_direct,
                   &in.http_host_header}) {
    *c = Failed("network", c->label);
  }
  in.certificate = {.status = "skipped"};
  return in;
}

// The input is a function, so each case builds its own from a fresh base. The evidence is compared
// as a whole list, so an extra line or another order fails.
struct Case {
  std::string name;
  std::function<AnalysisInput()> input;
  std::string verdict;
  std::string confidence;
  std::string summary;
  std::vector<std::string> evidence;
};

TEST(Analyze, FirstApplyingRuleDecides) {
  const Case cases[] = {
      {"1 local policy wins over DNS failure",
       [] {
         auto in = Healthy();
         in.local_policy = {.status = "warn", .detail = "Domain is on the router block list."};
         // On its own this would trigger rule 2, so the case proves that policy comes first.
         in.system_dns.addresses.clear();
         return in;
       },
       "local_router_policy", "high", "Router policy is blocking this target.",
       {"Domain is on the router block list."}},
      {"2 system DNS empty, trusted answered",
       [] {
         auto in = Healthy();
         in.system_dns = Failed("dns");
         // With the trusted resolvers gone, the DoH address alone has to count as a trusted
         // answer.
         in.trusted_dns = {};
         return in;
       },
       "likely_dns_tampering", "high", "Likely DNS tampering or resolver blocking.",
       {"System DNS failed while trusted DNS returned addresses."}},
      {"3 sinkhole",
       [] {
         auto in = Healthy();
         in.system_dns.addresses = {"0.0.0.0"};
         return in;
       },
       "likely_dns_tampering", "high", "Likely DNS sinkhole or DNS tampering.",
       {"System DNS returned private or reserved addresses while trusted DNS returned public "
        "addresses."}},
      {"differing sets add a line, then 13",
       [] {
         auto in = Healthy();
         in.system_dns.addresses = {"198.51.100.8"};
         return in;
       },
       "no_interference_detected", "medium", "No clear interference pattern detected.",
       {"System DNS and trusted DNS returned different address sets.",
        "Direct path completed at least one application-layer or transport-layer check."}},
      {"4 alternate interface succeeded",
       [] {
         auto in = Healthy();
         in.http_direct = Failed("timeout", "HTTP direct");
         in.alternate_http = Ok();
         // The proxy works too, which shows that rule 4 is tried before rule 5.
         in.proxy = Ok();
         return in;
       },
       "likely_tcp_ip_blocking", "high",
       "Direct path failed while the selected WireGuard/VPN interface succeeded.",
       {"Alternate interface reached the target successfully."}},
      {"5 HTTP direct failure alone counts as a failed direct path",
       [] {
         auto in = Healthy();
         in.http_direct = Failed("refused", "HTTP direct");
         // A refused 443 would not fail the direct path by itself; the refused HTTP check above
         // does, as its kind is not looked at.
         in.tcp_443 = Failed("refused", "TCP 443");
         in.proxy = Ok();
         return in;
       },
       "likely_tcp_ip_blocking", "high", "Direct path failed while alternate path succeeded.",
       {"An HTTP/HTTPS proxy reached the target successfully."}},
      {"6 block page",
       [] {
         auto in = Healthy();
         // The code is not 451, so the word "block" in the detail has to make the match.
         in.http_direct = {.label = "HTTP direct", .status = "warn",
                           .detail = "Response resembles a block page.", .status_code = 403};
         return in;
       },
       "likely_http_blocking", "high", "Likely HTTP block page or transparent proxy.",
       {"Response resembles a block page."}},
      {"a blocking answer also fails the direct path, so rule 4 comes first",
       [] {
         auto in = Healthy();
         // The detail says nothing of a block, so the code alone makes this a blocking answer.
         in.http_direct = {.status = "warn", .detail = "x", .status_code = 451};
         in.alternate_http = Ok();
         return in;
       },
       "likely_tcp_ip_blocking", "high",
       "Direct path failed while the selected WireGuard/VPN interface succeeded.",
       {"Alternate interface reached the target successfully."}},
      {"7 Host header filtering",
       [] {
         auto in = Healthy();
         // The capitals check that the detail is compared without regard to case, and no status
         // code helps.
         in.http_host_header = {.status = "warn", .detail = "Host header BLOCKED."};
         return in;
       },
       "likely_http_blocking", "high", "Likely HTTP Host-header filtering or transparent proxy.",
       {"Host header BLOCKED."}},
      {"8 resets listed in order",
       [] {
         auto in = Healthy();
         // Labels are given because the evidence text begins with them. Port 80 comes before the
         // Host header in ResetEvidence, whatever the order of these assignments.
         in.tcp_80 = Failed("reset", "TCP 80");
         in.http_host_header = Failed("reset", "HTTP Host header");
         return in;
       },
       "likely_tcp_ip_blocking", "high", "Likely active DPI reset or TCP interference.",
       {"TCP 80 saw connection reset; HTTP Host header saw connection reset"}},
      {"9 certificate substitution",
       [] {
         auto in = Healthy();
         in.certificate = {.status = "warn", .detail = "Certificate does not verify.",
                           .error_kind = "certificate"};
         return in;
       },
       "likely_tls_sni_filtering", "high", "Likely TLS interception or certificate substitution.",
       {"Certificate does not verify."}},
      {"10 DNS answered but TCP failed",
       [] {
         auto in = AllFailed();
         return in;
       },
       "likely_tcp_ip_blocking", "medium", "Possible TCP/IP blocking or remote outage.",
       {"DNS returned addresses but TCP connections failed."}},
      {"11 SNI filtering",
       [] {
         auto in = Healthy();
         in.tls_sni = Failed("network");
         in.http_direct = {.status = "skipped"};
         return in;
       },
       "likely_tls_sni_filtering", "high", "Likely TLS/SNI filtering or TLS interception.",
       {"TLS without SNI succeeded while target SNI failed."}},
      {"12 SNI handshake failed, no comparison",
       [] {
         auto in = Healthy();
         // A certificate error is left out when judging the direct path but still counts for rule
         // 12. Since TLS without SNI fails as well, the confidence is only medium.
         in.tls_sni = Failed("certificate");
         in.tls_no_sni = Failed("network");
         in.http_direct = {.status = "skipped"};
         return in;
       },
       "likely_tls_sni_filtering", "medium", "Likely TLS/SNI filtering or TLS interception.",
       {"TCP 443 connected but the target TLS/SNI handshake failed."}},
      {"refused 443 and certificate SNI do not fail the direct path for rule 4",
       [] {
         auto in = Healthy();
         // Neither failure counts for the direct path and HTTP is skipped, so the working
         // alternate interface decides nothing. Port 80 is ok, which rules out 10; 443 is not ok,
         // which rules out 11 and 12; none of the three checks of rule 13 passed, and addresses
         // exist, so rule 14 remains.
         in.tcp_443 = Failed("refused");
         in.tls_sni = Failed("certificate");
         in.http_direct = {.status = "skipped"};
         in.alternate_http = Ok();
         return in;
       },
       "inconclusive", "low", "Integrity test was inconclusive.",
       {"Collected signals were not strong enough for a confident verdict."}},
      {"13 same addresses in another order",
       [] {
         auto in = Healthy();
         // DoH gives both addresses and the trusted resolver repeats one of them. After duplicates
         // are removed the trusted side has the same two as the system, in reverse order, and no
         // difference may be noted.
         in.system_dns.addresses = {"203.0.113.9", "198.51.100.7"};
         in.doh.addresses = {"198.51.100.7", "203.0.113.9"};
         return in;
       },
       "no_interference_detected", "medium", "No clear interference pattern detected.",
       {"Direct path completed at least one application-layer or transport-layer check."}},
      {"14 IP target where every probe failed",
       [] {
         auto in = AllFailed();
         // The address stands only on the system side. Rule 10 wants a trusted one and does not
         // apply, but the address still keeps the result from being rule 15.
         in.system_dns = {.status = "ok", .addresses = {"203.0.113.5"}};
         in.trusted_dns = {};
         in.doh = {};
         return in;
       },
       "inconclusive", "low", "Integrity test was inconclusive.",
       {"Collected signals were not strong enough for a confident verdict."}},
      {"15 nothing resolved",
       [] {
         auto in = AllFailed();
         in.system_dns = Failed("dns");
         in.trusted_dns = {Failed("timeout")};
         in.doh = Failed("timeout");
         return in;
       },
       "site_may_be_down", "low", "Target may be down or unresolvable.",
       {"No resolver returned addresses."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Result for each case, since evidence is appended and would otherwise pile up.
    Result r;
    Analyze(r, c.input());
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.confidence, c.confidence);
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.evidence, c.evidence);
    const auto steps = NextStepsFor(c.verdict);
    EXPECT_EQ(r.next_steps, (std::vector<std::string>{std::string(steps[0]), std::string(steps[1])}));
  }
}

TEST(Analyze, AnyChecksGiveOneVerdictAndTwoNextSteps) {
  // Nine roles with two states each make 512 masks; bit i set means that role i passed. Checks
  // outside the list keep their defaults.
  for (int mask = 0; mask < 512; ++mask) {
    AnalysisInput in;
    Check* roles[] = {&in.system_dns, &in.doh, &in.tcp_443, &in.tcp_80, &in.tls_sni,
                      &in.tls_no_sni, &in.http_direct, &in.proxy, &in.alternate_http};
    for (int i = 0; i < 9; ++i) {
      *roles[i] = (mask >> i) & 1 ? Ok() : Failed(i % 2 ? "reset" : "timeout");
      // Only the two DNS roles get addresses, a private one for the system and a public one for
      // DoH. Mask 3 therefore ends at rule 3 and mask 2 at rule 2, while mask 0 has no addresses
      // and ends at rule 8 through the reset on port 80.
      if (i < 2 && (mask >> i) & 1) roles[i]->addresses = {i ? "198.51.100.7" : "10.0.0.1"};
    }
    Result r;
    Analyze(r, in);
    EXPECT_FALSE(r.verdict.empty()) << mask;
    // Holds because the roles are ok or failed and never a warning, so the rules reached bring
    // their own fixed text or the reset list, not a detail that may be empty.
    EXPECT_FALSE(r.evidence.empty()) << mask;
    EXPECT_EQ(r.next_steps.size(), 2u) << mask;
  }
}

TEST(SetVerdict, ReplacesNextStepsAndSkipsEmptyEvidence) {
  // Three old steps against two new ones: appending or overwriting in place would leave more than
  // two.
  Result r{.evidence = {"earlier"}, .next_steps = {"old", "older", "oldest"}};
  SetVerdict(r, "inconclusive", "low", "s", "");
  EXPECT_EQ(r.evidence, std::vector<std::string>{"earlier"});
  EXPECT_EQ(r.next_steps.size(), 2u);
  EXPECT_EQ(r.next_steps[0], "Run the test again and add an HTTP/HTTPS alternate path if available.");
  // An unknown verdict gets the same advice as the inconclusive one.
  EXPECT_EQ(NextStepsFor("unknown")[1],
            "Compare results across multiple affected sites to look for a repeatable pattern.");
  EXPECT_EQ(NextStepsFor("likely_dns_tampering")[0],
            "Enable encrypted DNS or change upstream resolvers, then run the test again.");
}

}  // namespace
}  // namespace corvane::integrity
