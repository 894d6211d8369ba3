/*
 * Turns an SQM artifact into tc, ip and modprobe commands, run one at a time through the given
 * runner. ApplySQM first clears the interfaces that lose their shaping, then sets up each policy
 * in turn, and stops at the first error without undoing earlier steps. Upload is shaped on the WAN
 * device itself; arriving traffic is redirected to an IFB device and shaped as it leaves there. An
 * alias on the IFB device records which WAN it belongs to, and a device without the right alias is
 * neither reused nor deleted. Several steps decide by the text of a failed command, so errors must
 * keep the tool's message.
 */
#include "network/sqm/manager.h"

#include <array>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/json/value.h"
#include "base/text.h"
#include "host/executil/command_error.h"
#include "host/executil/process_runner.h"
#include "host/linuxid/interface_name.h"
#include "network/sqm/render.h"

namespace corvane::sqm {
namespace {

// This prefix is the ownership mark on devices already present on a host. If it changes, those
// devices count as foreign and both apply and cleanup refuse them.
constexpr std::string_view kAliasPrefix = "vantel-router:sqm:";

// How tc reports a qdisc that is already gone. iproute2 6.1 answers a missing root qdisc
// with "Cannot delete qdisc with handle of zero" and a missing ingress qdisc with "Cannot
// find specified qdisc on specified device", or "Invalid handle" once one was deleted.
constexpr std::array<std::string_view, 7> kBenignDeletePhrases = {
    "no such file or directory",
    "cannot find device",
    "no such qdisc",
    "invalid argument",
    "cannot delete qdisc with handle of zero",
    "cannot find specified qdisc on specified device",
    "invalid handle"};

// The error text is lowered before the search but the phrases are not, so every phrase has to be
// written in lower case.
bool ContainsAny(const base::Error& err, std::span<const std::string_view> phrases) {
  const std::string text = base::ToLower(err.Text());
  for (std::string_view phrase : phrases) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 1> kHTBInPlacePhrases = {
    "change operation not supported by specified qdisc"};

// A missing device counts as success too, so cleanup of an interface that has gone still reaches
// its IFB device.
bool BenignTCDeleteError(const base::Error& err) { return ContainsAny(err, kBenignDeletePhrases); }

// Kept narrower than the list for deletes: any other failure must surface as an error, because
// "missing" makes EnsureIFB create the device.
bool BenignMissingLinkError(const base::Error& err) {
  constexpr std::array<std::string_view, 2> kPhrases = {"does not exist", "cannot find device"};
  return ContainsAny(err, kPhrases);
}

base::Status CheckInterfaceName(std::string_view label, std::string_view name) {
  if (auto ok = linuxid::ValidateInterfaceName(name); !ok) {
    return std::unexpected(base::Error(base::Sprintf("%s %s", label, ok.error().Text())));
  }
  return {};
}

// Runs before the first command of its policy, so a bad policy changes nothing itself. Cleanup and
// the policies ahead of it have already taken effect by then.
base::Status ValidatePolicy(const Policy& policy) {
  if (base::TrimSpace(policy.id).empty()) {
    return std::unexpected(base::Error("SQM policy id is required"));
  }
  if (auto ok = CheckInterfaceName("interface", policy.interface); !ok) return ok;
  if (auto ok = CheckInterfaceName("ifb interface", policy.ifb_interface); !ok) return ok;
  if (policy.download_kbps <= 0 || policy.upload_kbps <= 0) {
    return std::unexpected(
        base::Error("SQM download_kbps and upload_kbps must be greater than zero"));
  }
  if (policy.algorithm != "cake" && policy.algorithm != "fq_codel") {
    return std::unexpected(base::Errorf("unsupported SQM algorithm %q", policy.algorithm));
  }
  return {};
}

std::string Kbit(int64_t rate_kbps) { return base::Sprintf("%dkbit", rate_kbps); }

// The "ifalias" of the first object of `ip -j link show`, trimmed; empty for output that
// does not parse or holds no object.
std::string AliasFromIPLinkJSON(std::string_view output) {
  // Unparseable output gives an empty alias, which OwnedBySQM treats as not owned, so a doubtful
  // device is left alone.
  auto doc = json::Document::Parse(output);
  if (!doc) return {};
  std::string alias;
  doc->Root().ForEachElement([&](size_t, const json::Value& link) {
    link.ForEachMember([&](std::string_view key, const json::Value& value) {
      if (key == "ifalias") alias = std::string(base::TrimSpace(value.GetString()));
      return true;
    });
    return false;  // the first object only
  });
  return alias;
}

// Builds one command: a 20000 kbps policy on eth0 with link layer "ptm" and overhead 8 gives
// "qdisc replace dev eth0 root cake bandwidth 20000kbit ptm overhead 8".
std::vector<std::string> CakeArgs(const std::string& device, int64_t rate_kbps,
                                  const Policy& policy) {
  std::vector<std::string> args = {"qdisc", "replace", "dev",       device,
                                   "root",  "cake",    "bandwidth", Kbit(rate_kbps)};
  if (policy.link_layer == "atm") args.emplace_back("atm");
  if (policy.link_layer == "ptm") args.emplace_back("ptm");
  if (policy.link_layer == "none") args.emplace_back("noatm");
  if (policy.link_layer == "ethernet") args.emplace_back("ethernet");
  // Zero adds no overhead option, so cake's own value for the link layer stands.
  if (policy.overhead_bytes != 0) {
    args.emplace_back("overhead");
    args.push_back(base::Sprintf("%d", policy.overhead_bytes));
  }
  if (policy.ecn) args.emplace_back("ecn");
  if (policy.nat_awareness) args.emplace_back("nat");
  if (policy.ack_filter) args.emplace_back("ack-filter");
  // diffserv4 sorts packets into four priority tins by their DSCP mark; without it cake uses its
  // default scheme.
  if (policy.control_protect) args.emplace_back("diffserv4");
  return args;
}

// Gives three commands that must run in this order, each hanging from the one before: an htb root
// 1:, a class 1:10 that carries the rate, and an fq_codel leaf below it. fq_codel has no rate
// limit of its own, so htb does the shaping. Of the policy's option flags only ecn is used here.
std::vector<std::vector<std::string>> FQCodelArgs(const std::string& device, int64_t rate_kbps,
                                                  const Policy& policy) {
  std::vector<std::string> leaf = {"qdisc", "replace", "dev", device,    "parent",
                                   "1:10",  "handle",  "10:", "fq_codel"};
  if (policy.ecn) leaf.emplace_back("ecn");
  // "default 10" sends unclassified traffic to class 1:10. No filters are added, so without it
  // packets would pass the root unshaped. With ceil equal to rate the class cannot exceed its
  // rate.
  return {{"qdisc", "replace", "dev", device, "root", "handle", "1:", "htb", "default", "10"},
          {"class", "replace", "dev", device, "parent", "1:", "classid", "1:10", "htb", "rate",
           Kbit(rate_kbps), "ceil", Kbit(rate_kbps)},
          std::move(leaf)};
}

}  // namespace

// For "eth0" this gives "vantel-router:sqm:eth0".
std::string ManagedAlias(std::string_view wan) {
  return std::string(kAliasPrefix) + std::string(wan);
}

// Only pointers to the runner and the logger are kept, so both must outlive the manager.
Manager::Manager(ManagerSettings settings, executil::Runner& runner, const base::Logger& logger)
    : settings_(std::move(settings)), runner_(&runner), logger_(&logger) {}

// The timeout applies to each command, not to a whole apply. The error is passed on unchanged
// because callers search its text.
std::expected<std::string, base::Error> Manager::RunOutput(const base::Context& ctx,
                                                           const std::string& program,
                                                           std::vector<std::string> args) const {
  auto out = runner_->Run(
      ctx, executil::Command{
               .name = program, .args = std::move(args), .timeout = settings_.command_timeout});
  if (!out) return std::unexpected(out.error());
  return std::move(out->output);
}

base::Status Manager::Run(const base::Context& ctx, const std::string& program,
                          std::vector<std::string> args) const {
  auto out = RunOutput(ctx, program, std::move(args));
  if (!out) return std::unexpected(out.error());
  return {};
}

base::Status Manager::ApplySQM(const base::Context& ctx, const Artifact& artifact) {
  if (settings_.os_name != "linux") {
    return std::unexpected(base::Errorf("SQM apply is not supported on %s", settings_.os_name));
  }
  // An interface in both lists is only shaped. With a policy for eth0 and cleanup of eth0 and
  // eth1, only eth1 is cleaned, and eth0 is not stripped just before being set up again.
  std::set<std::string, std::less<>> shaped;
  for (const Policy& policy : artifact.policies) shaped.insert(policy.interface);
  for (const std::string& interface : artifact.cleanup_interfaces) {
    if (shaped.contains(interface)) continue;
    if (auto cleaned = CleanupInterface(ctx, interface); !cleaned) return cleaned;
  }
  // A failure here leaves the policies before it in force and the later ones untouched.
  for (const Policy& policy : artifact.policies) {
    if (auto applied = ApplyPolicy(ctx, policy); !applied) return applied;
  }
  return {};
}

// The order matters: the IFB device must exist and be up before the filter names it as its target,
// and the ingress qdisc must exist before the filter can attach to it.
base::Status Manager::ApplyPolicy(const base::Context& ctx, const Policy& policy) const {
  if (auto valid = ValidatePolicy(policy); !valid) return valid;
  const std::string& wan = policy.interface;
  const std::string& ifb = policy.ifb_interface;
  if (auto ensured = EnsureIFB(ctx, wan, ifb); !ensured) return ensured;
  if (auto up = ApplyQdisc(ctx, wan, policy.upload_kbps, policy); !up) {
    return std::unexpected(base::Errorf("apply SQM upload qdisc on %s: %w", wan, up.error()));
  }
  if (auto ingress = Run(ctx, "tc", {"qdisc", "replace", "dev", wan, "ingress"}); !ingress) {
    return std::unexpected(
        base::Errorf("apply SQM ingress redirect qdisc on %s: %w", wan, ingress.error()));
  }
  // "match u32 0 0" compares under an empty mask and so matches every packet. ffff: is the handle
  // of the ingress qdisc, and mirred moves each arriving packet to the IFB device's egress side.
  auto filter =
      Run(ctx, "tc", {"filter", "replace", "dev",    wan,      "parent",   "ffff:", "protocol",
                      "all",    "prio",    "10",     "u32",    "match",    "u32",   "0",
                      "0",      "action",  "mirred", "egress", "redirect", "dev",   ifb});
  if (!filter) {
    return std::unexpected(
        base::Errorf("apply SQM ingress redirect filter on %s: %w", wan, filter.error()));
  }
  // A qdisc can only queue what leaves a device, so the download rate goes on the IFB device,
  // where the redirected packets leave.
  if (auto down = ApplyQdisc(ctx, ifb, policy.download_kbps, policy); !down) {
    return std::unexpected(base::Errorf("apply SQM download qdisc on %s: %w", ifb, down.error()));
  }
  return {};
}

base::Status Manager::ApplyQdisc(const base::Context& ctx, const std::string& device,
                                 int64_t rate_kbps, const Policy& policy) const {
  if (policy.algorithm == "cake") return Run(ctx, "tc", CakeArgs(device, rate_kbps, policy));
  if (policy.algorithm == "fq_codel") {
    std::vector<std::vector<std::string>> commands = FQCodelArgs(device, rate_kbps, policy);
    // A failed class or leaf command ends the loop and leaves the earlier commands in effect; a
    // later apply replaces them.
    for (size_t i = 0; i < commands.size(); ++i) {
      auto ran = Run(ctx, "tc", std::move(commands[i]));
      // The kernel cannot change an htb root in place: "replace" over an htb 1: root, as
      // every apply after the first finds, fails so; the class and leaf commands still
      // set the rate.
      if (!ran && !(i == 0 && ContainsAny(ran.error(), kHTBInPlacePhrases))) return ran;
    }
    return {};
  }
  return std::unexpected(base::Errorf("unsupported SQM algorithm %q", policy.algorithm));
}

// Three outcomes: present, missing, or unknown as an error. A timeout, for example, must not read
// as missing.
std::expected<bool, base::Error> Manager::LinkExists(const base::Context& ctx,
                                                     const std::string& device) const {
  auto shown = Run(ctx, "ip", {"link", "show", "dev", device});
  if (shown) return true;
  if (BenignMissingLinkError(shown.error())) return false;
  return std::unexpected(shown.error());
}

std::expected<bool, base::Error> Manager::OwnedBySQM(const base::Context& ctx,
                                                     const std::string& ifb,
                                                     const std::string& wan) const {
  auto out = RunOutput(ctx, "ip", {"-j", "link", "show", "dev", ifb});
  if (!out) return std::unexpected(out.error());
  const std::string alias = AliasFromIPLinkJSON(*out);
  // The whole alias has to match, so an IFB device marked for eth1 is not owned when the WAN is
  // eth0.
  return alias.starts_with(kAliasPrefix) && alias == ManagedAlias(wan);
}

base::Status Manager::EnsureIFB(const base::Context& ctx, const std::string& wan,
                                const std::string& ifb) const {
  if (auto ok = CheckInterfaceName("interface", wan); !ok) return ok;
  if (auto ok = CheckInterfaceName("ifb interface", ifb); !ok) return ok;
  auto exists = LinkExists(ctx, ifb);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    auto owned = OwnedBySQM(ctx, ifb, wan);
    if (!owned) return std::unexpected(owned.error());
    // A device of the same name may belong to something else on the host, so it is refused before
    // anything on it changes.
    if (!*owned) {
      return std::unexpected(
          base::Errorf("refusing to manage existing unowned SQM IFB interface %q", ifb));
    }
  } else {
    // A failed modprobe is only logged, since ifb may be built into the kernel. If it is truly
    // unavailable, the link add below fails and reports it.
    if (auto loaded = Run(ctx, "modprobe", {"ifb"}); !loaded) {
      logger_->Debug("continue after IFB module load attempt failed",
                     {{"error", loaded.error().Text()}});
    }
    if (auto added = Run(ctx, "ip", {"link", "add", ifb, "type", "ifb"}); !added) {
      return std::unexpected(base::Errorf("create SQM IFB interface %s: %w", ifb, added.error()));
    }
    // A device left without its alias would be refused as foreign by the next apply, so it is
    // deleted again when marking fails. The result of that delete is ignored in favour of the
    // marking error.
    if (auto marked = Run(ctx, "ip", {"link", "set", "dev", ifb, "alias", ManagedAlias(wan)});
        !marked) {
      (void)Run(ctx, "ip", {"link", "delete", "dev", ifb});
      return std::unexpected(base::Errorf("mark SQM IFB interface %s: %w", ifb, marked.error()));
    }
  }
  // Needed for both paths: a new link starts down, and an existing one may have been set down. If
  // this fails, the device is already marked, so the next apply can pick it up.
  if (auto up = Run(ctx, "ip", {"link", "set", "dev", ifb, "up"}); !up) {
    return std::unexpected(base::Errorf("bring SQM IFB interface %s up: %w", ifb, up.error()));
  }
  return {};
}

// Can be repeated: qdiscs and a device that are already gone count as removed. A blank name is
// skipped without error.
base::Status Manager::CleanupInterface(const base::Context& ctx,
                                       const std::string& interface) const {
  if (base::TrimSpace(interface).empty()) return {};
  if (auto ok = CheckInterfaceName("interface", interface); !ok) return ok;
  if (auto root = Run(ctx, "tc", {"qdisc", "del", "dev", interface, "root"});
      !root && !BenignTCDeleteError(root.error())) {
    return std::unexpected(
        base::Errorf("remove SQM root qdisc from %s: %w", interface, root.error()));
  }
  // Deleting the ingress qdisc takes its filters with it, so the redirect is gone before its
  // target device is deleted.
  if (auto ingress = Run(ctx, "tc", {"qdisc", "del", "dev", interface, "ingress"});
      !ingress && !BenignTCDeleteError(ingress.error())) {
    return std::unexpected(
        base::Errorf("remove SQM ingress qdisc from %s: %w", interface, ingress.error()));
  }
  // Cleanup is given only the WAN name, so the IFB device is looked up under the name derived from
  // it, not one taken from a policy.
  const std::string ifb = IFBNameForInterface(interface);
  auto exists = LinkExists(ctx, ifb);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  auto owned = OwnedBySQM(ctx, ifb, interface);
  if (!owned) return std::unexpected(owned.error());
  // The qdiscs are already removed at this point. The error also stops ApplySQM before it reaches
  // any policy.
  if (!*owned) {
    return std::unexpected(base::Errorf("refusing to delete unowned SQM IFB interface %q", ifb));
  }
  if (auto deleted = Run(ctx, "ip", {"link", "delete", "dev", ifb}); !deleted) {
    return std::unexpected(base::Errorf("delete SQM IFB interface %s: %w", ifb, deleted.error()));
  }
  return {};
}

// Runs the command on a new ProcessRunner and, on failure, builds the error from the program, its
// arguments, the cause and the captured output.
std::expected<executil::Output, base::Error> FailedWordRunner::Run(const base::Context& ctx,
                                                                   const executil::Command& cmd) {
  // The command's timeout becomes a deadline on the context; zero or less leaves the caller's
  // context as it is.
  const base::Context child_ctx = cmd.timeout.count() > 0 ? ctx.WithTimeout(cmd.timeout) : ctx;
  executil::Command bounded = cmd;
  bounded.timeout = std::chrono::nanoseconds(0);  // carried by child_ctx
  executil::ProcessRunner runner;
  executil::ProcessRunner::Execution run = runner.Execute(child_ctx, bounded);
  if (run.cause) {
    return std::unexpected(
        executil::CommandError(cmd.name, cmd.args, *run.cause, run.output.output));
  }
  return std::move(run.output);
}

}  // namespace corvane::sqm
