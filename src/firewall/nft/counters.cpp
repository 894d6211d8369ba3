/*
 * Turns an nftables JSON listing into a flat list of rule counters, each tagged with a kind and id
 * taken from its comment. Both parse entry points hand their document to CountersOf, which walks
 * the "nftables" array and passes each rule object to ReadRule. That fills one RuleCounter through
 * ReadExpression and ReadCounter, then has ClassifyCounter label it. The first error stops the
 * walk and is returned in place of the list, so callers never see a partial result.
 */
#include "firewall/nft/counters.h"

#include <array>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/json/value.h"
#include "base/text.h"

namespace corvane::nft {
namespace {

namespace m = metrics;

// The trailing blank is part of the prefix: it keeps "nat " from matching "nat-bypass x", and
// "rule " from matching "rules x".
struct PrefixKind {
  std::string_view prefix;
  std::string_view kind;
};

// Longer prefixes stand before the shorter ones they begin with.
constexpr std::array<PrefixKind, 23> kPrefixKinds{{
    {"rule ", m::kKindFirewallRule},
    {"wan-privacy ", m::kKindWANPrivacy},
    {"allow port-forward-reflection ", m::kKindPortForwardReflectionAllow},
    {"allow port-forward ", m::kKindPortForwardAllow},
    {"allow one-to-one-nat-reflection ", m::kKindOneToOneNATReflectionAllow},
    {"allow one-to-one-nat ", m::kKindOneToOneNATAllow},
    {"one-to-one-nat-reflection-snat ", m::kKindOneToOneNATReflectionSNAT},
    {"one-to-one-nat-reflection ", m::kKindOneToOneNATReflection},
    {"one-to-one-nat-snat ", m::kKindOneToOneNATSNAT},
    {"one-to-one-nat ", m::kKindOneToOneNAT},
    {"allow nptv6 ", m::kKindNPTv6Allow},
    {"nptv6-snat ", m::kKindNPTv6SNAT},
    {"nptv6 ", m::kKindNPTv6},
    {"allow nat64 ", m::kKindNAT64Allow},
    {"nat64 ", m::kKindNAT64},
    {"port-forward-reflection-snat ", m::kKindPortForwardReflectionSNAT},
    {"port-forward-reflection ", m::kKindPortForwardReflection},
    {"port-forward ", m::kKindPortForward},
    {"nat-bypass ", m::kKindOutboundNATBypass},
    {"nat ", m::kKindOutboundNAT},
    {"protection-gate ", m::kKindProtectionGate},
    {"ip-reputation ", m::kKindIPReputation},
    {"dns-custody ", m::kKindDNSCustody},
}};

// Text looked for anywhere in the comment, not just at its start; a match yields a kind but no id.
struct ContainsKind {
  std::string_view text;
  std::string_view kind;
};

// Row order decides when several texts occur: "guest profile WAN inbound policy" also holds
// "profile ", yet the first row claims it.
constexpr std::array<ContainsKind, 3> kFallbackKinds{{
    {"WAN inbound policy", m::kKindDefaultWANPolicy},
    {"LAN to WAN policy", m::kKindDefaultLANWANPolicy},
    {"profile ", m::kKindProfilePolicy},
}};

using json::Value;

// Where a value sits in the listing, written out only for an error (a listing holds tens
// of thousands of rules).
struct Where {
  size_t object = 0;
  // Moved along by ReadRule for each expression; Rule() ignores it.
  size_t expr = 0;

  [[nodiscard]] std::string Rule() const { return base::Sprintf("nftables[%d].rule", object); }
  [[nodiscard]] std::string Expr() const {
    return base::Sprintf("nftables[%d].rule.expr[%d]", object, expr);
  }
};

// Returns a bare std::unexpected so that functions with different result types can all return it
// directly.
std::unexpected<base::Error> Fail(std::string_view context, const std::string& where,
                                  std::string_view what) {
  return std::unexpected(base::Errorf("%s: %s: %s", context, where, what));
}

// Accepts both integer kinds as long as the value is not negative. Negative numbers, fractions and
// texts give nullopt, which the caller turns into an error.
std::optional<uint64_t> Unsigned(const Value& v) {
  if (v.IsNull()) return 0;
  if (v.kind() == Value::Kind::kUint64) return v.GetUint64();
  if (v.kind() == Value::Kind::kInt64 && v.GetInt64() >= 0) {
    return static_cast<uint64_t>(v.GetInt64());
  }
  return std::nullopt;
}

// Reads a counter object's two values; null stands for zero, as an absent member does.
base::Status ReadCounter(const Value& counter, const Where& where, m::RuleCounter& out) {
  if (counter.kind() != Value::Kind::kObject && !counter.IsNull()) {
    return Fail("parse nftables counter", where.Expr() + ".counter", "not an object");
  }
  // Collected in locals and stored only after both values have passed, so a bad counter leaves
  // `out` untouched.
  uint64_t packets = 0;
  uint64_t bytes = 0;
  // Doubles as the failure flag: it is set only to "packets" or "bytes", so empty means that no
  // member was bad.
  std::string_view bad;
  counter.ForEachMember([&](std::string_view key, const Value& v) {
    uint64_t* target = key == "packets" ? &packets : key == "bytes" ? &bytes : nullptr;
    if (target == nullptr) return true;
    std::optional<uint64_t> n = Unsigned(v);
    if (!n) {
      bad = key;
      return false;
    }
    *target = *n;
    return true;
  });
  if (!bad.empty()) {
    return Fail("parse nftables counter", where.Expr() + ".counter." + std::string(bad),
                "not an unsigned integer");
  }
  // Assigned, not added: when a rule has several counter expressions, the last one stands.
  // Counters of 1/1 and then 5/9 give 5 packets and 9 bytes.
  out.packets = packets;
  out.bytes = bytes;
  return {};
}

base::Status ReadExpression(const Value& expr, const Where& where, m::RuleCounter& out) {
  if (expr.IsNull()) return {};
  if (expr.kind() != Value::Kind::kObject) {
    return Fail("parse nftables rule", where.Expr(), "not an object");
  }
  // The counter first, then the comment, whatever their order in the object.
  std::optional<Value> counter;
  std::optional<Value> comment;
  // Members are only gathered here and checked afterwards, so when both are malformed it is the
  // counter's error that is reported.
  expr.ForEachMember([&](std::string_view key, const Value& v) {
    if (key == "counter") counter = v;
    if (key == "comment") comment = v;
    return true;
  });
  if (counter) {
    if (auto ok = ReadCounter(*counter, where, out); !ok) return ok;
  }
  // A null comment leaves the rule's own comment in place.
  if (comment && !comment->IsNull()) {
    if (comment->kind() != Value::Kind::kString) {
      return Fail("parse nftables comment", where.Expr() + ".comment", "not a text");
    }
    comment->AssignStringTo(out.comment);
  }
  return {};
}

// One rule object; nothing when it counts nothing and has no comment.
std::expected<std::optional<m::RuleCounter>, base::Error> ReadRule(const Value& rule, Where where) {
  if (rule.IsNull()) return std::nullopt;
  if (rule.kind() != Value::Kind::kObject) {
    return Fail("parse nftables rule", where.Rule(), "not an object");
  }
  m::RuleCounter out;
  std::optional<Value> expr;
  std::string_view bad;
  rule.ForEachMember([&](std::string_view key, const Value& v) {
    if (key == "expr") {
      // Held back until all members have been seen. Reading it at once would let a rule "comment"
      // that follows "expr" in the object overwrite the comment of an expression.
      expr = v;
    } else if (key == "chain" || key == "comment") {
      if (!v.IsNull() && v.kind() != Value::Kind::kString) {
        bad = key;
        return false;
      }
      v.AssignStringTo(key == "chain" ? out.chain : out.comment);
    }
    return true;
  });
  if (!bad.empty()) {
    return Fail("parse nftables rule", where.Rule() + "." + std::string(bad), "not a text");
  }
  if (expr && !expr->IsNull()) {
    if (expr->kind() != Value::Kind::kArray) {
      return Fail("parse nftables rule", where.Rule() + ".expr", "not a list");
    }
    // Starts out as success, so an empty expression list passes; the callback can only return
    // whether to go on, and leaves its error here.
    base::Status status;
    expr->ForEachElement([&](size_t i, const Value& e) {
      where.expr = i;
      status = ReadExpression(e, where, out);
      return status.has_value();
    });
    if (!status) return std::unexpected(status.error());
  }
  // The chain alone does not keep a rule: {"chain": "input"} is dropped, while a zero counter with
  // the comment "allow loopback" stays.
  if (out.comment.empty() && out.packets == 0 && out.bytes == 0) return std::nullopt;
  // Runs after the expressions, since they may have replaced the comment. The stored comment keeps
  // its surrounding blanks; only the class is cut from trimmed text.
  CounterClass cls = ClassifyCounter(out.comment);
  out.kind = std::string(cls.kind);
  out.id = std::move(cls.id);
  return out;
}

// Takes the parse result, failed or not, so that both entry points share the same error prefix.
std::expected<std::vector<m::RuleCounter>, base::Error> CountersOf(
    const std::expected<json::Document, base::Error>& doc) {
  if (!doc) return std::unexpected(base::Errorf("parse nftables json: %w", doc.error()));
  const Value root = doc->Root();
  if (root.kind() != Value::Kind::kObject && !root.IsNull()) {
    return std::unexpected(base::Error("parse nftables json: listing is not an object"));
  }
  std::optional<Value> objects;
  root.ForEachMember([&](std::string_view key, const Value& v) {
    if (key == "nftables") objects = v;
    return true;
  });
  std::vector<m::RuleCounter> out;
  if (!objects || objects->IsNull()) return out;
  if (objects->kind() != Value::Kind::kArray) {
    return std::unexpected(base::Error("parse nftables json: \"nftables\" is not a list"));
  }
  // An upper bound, as an object yields at most one counter.
  out.reserve(objects->Size());
  std::optional<base::Error> err;
  objects->ForEachElement([&](size_t i, const Value& object) {
    if (object.IsNull()) return true;
    if (object.kind() != Value::Kind::kObject) {
      err = base::Errorf("parse nftables json: nftables[%d]: not an object", i);
      return false;
    }
    std::optional<Value> rule;
    object.ForEachMember([&](std::string_view key, const Value& v) {
      if (key == "rule") rule = v;
      return true;
    });
    // Tables, chains, sets and the metainfo object have no "rule" member and are passed over.
    if (!rule) return true;
    // The index counts every object in the array, not just rules, so an error path points at the
    // real position in the listing.
    auto counter = ReadRule(*rule, Where{.object = i});
    if (!counter) {
      err = counter.error();
      return false;
    }
    // The outer layer holds an error or a result; the inner one is empty when ReadRule chose to
    // drop the rule.
    if (*counter) out.push_back(std::move(**counter));
    return true;
  });
  if (err) return std::unexpected(*err);
  return out;
}

}  // namespace

CounterClass ClassifyCounter(std::string_view comment) {
  const std::string_view trimmed = base::TrimSpace(comment);
  // No prefix starts with '\0', so a blank comment falls through both tables and ends as unknown.
  const char first = trimmed.empty() ? '\0' : trimmed.front();
  // The comment is trimmed before matching, so "rule " becomes "rule" and matches no prefix. For
  // the same reason a prefix match always leaves some text for the id.
  for (const PrefixKind& row : kPrefixKinds) {
    // The first byte rules out most rows without a comparison: this runs once per rule.
    if (row.prefix.front() == first && trimmed.starts_with(row.prefix)) {
      return {row.kind, std::string(base::TrimSpace(trimmed.substr(row.prefix.size())))};
    }
  }
  for (const ContainsKind& row : kFallbackKinds) {
    if (trimmed.find(row.text) != std::string_view::npos) return {row.kind, ""};
  }
  return {trimmed.empty() ? m::kKindUnknown : m::kKindSystemRule, ""};
}

// The temporary document lives until CountersOf has returned, which the values read from it rely
// on.
std::expected<std::vector<m::RuleCounter>, base::Error> ParseCounters(std::string_view listing) {
  return CountersOf(json::Document::Parse(listing));
}

namespace detail {
std::expected<std::vector<m::RuleCounter>, base::Error> ParseCountersInPlace(
    const std::string& listing) {
  return CountersOf(json::Document::Parse(listing));
}
}  // namespace detail

}  // namespace corvane::nft
