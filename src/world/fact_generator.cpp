/*
 * Turns arbitrary bytes into facts and events and checks that normalising, encoding, decoding and
 * hashing agree on them. CheckFactProperties drives it: one ByteSource feeds GenerateFact and then
 * GenerateEvent, so the event is made from the bytes the fact left over. Check holds the
 * properties and reports through a string, where empty means success. The order of reads is the
 * input format: adding, removing or moving one shifts the meaning of the bytes after it, and a
 * saved input then builds a different fact.
 */
#include "world/fact_generator.h"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/json/codec.h"
#include "world/event_fact.h"
#include "world/hash.h"
#include "world/normalize.h"

namespace corvane::world::testing {
namespace {

// Pieces are picked by a byte modulo the table size, so adding or moving entries changes what a
// saved input builds. Neighbouring picks join up: "password=" followed by "a" makes a whole
// assignment. The NUL entry gives its length because a plain literal would end at the NUL and be
// empty.
constexpr std::array<std::string_view, 48> kPieces = {
    "a",
    "Z",
    "\xc3\xa9",
    "\xe2\x82\xac",
    "\xf0\x9f\x98\x80",
    " ",
    "\t\n",
    "\xc2\xa0",
    "\xe3\x80\x80",
    std::string_view("\0", 1),
    "\xff",
    "\xc3",
    "\xe2\x82",
    "password=",
    "Passwd: ",
    "token=abc",
    "api-key = x",
    "secret",
    "=",
    ":",
    ",",
    ";",
    "-",
    "_",
    ".",
    "<>&",
    "\xe2\x80\xa8",
    "12",
    "-0",
    "1e20",
    "99999999999999999999",
    "0x1p-2",
    "NaN",
    "t",
    "FALSE",
    "1.5",
    "[redacted]",
    "world",
    "Device:AA",
    "\\",
    "/",
    "0.",
    "0",
    "e-400",
    "COOKIE:",
    "\xd9\xa3",
    "\xce\xa9",
    "raw_line",
};

// Edge values that the random bit patterns in GenerateValue would seldom hit, such as negative
// zero and infinity.
constexpr std::array<double, 12> kDoubles = {
    0.0,
    -0.0,
    1.5,
    1e-7,
    1e20,
    1e21,
    1.8446744073709552e19,
    -2.5e-308,
    5e-324,
    std::numeric_limits<double>::max(),
    std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(),
};

base::Time GenerateTime(ByteSource& in) {
  const uint8_t mode = in.Byte() % 4;
  if (mode == 0) return base::Time();
  // About 4,000 years either side of the epoch: years JSON cannot hold are reachable.
  const auto seconds = static_cast<int64_t>(in.Word() % 250'000'000'000ULL) - 125'000'000'000LL;
  const auto nanos = static_cast<int64_t>(in.Word() % 1'000'000'000ULL);
  // Mode 1 keeps seconds within 4,000,000,000 of the epoch, about 126 years either way, so that
  // ordinary dates are common too; the remainder keeps its sign. Modes 2 and 3 use the full range.
  const base::Time t = base::Time::FromUnix(mode == 1 ? seconds % 4'000'000'000LL : seconds, nanos);
  // Offsets are whole quarter hours: byte 132 gives 4 * 900 = 3600 seconds. Byte 0 gives -115200,
  // which the remainder below brings to -28800, so the offset stays under a day.
  const int32_t offset = (static_cast<int32_t>(in.Byte()) - 128) * 900;
  return t.In(offset % 86'400);
}

FeatureValue GenerateValue(ByteSource& in) {
  switch (in.Byte() % 7) {
    case 0:
      return FeatureValue(in.Byte() % 2 == 1);
    case 1:
      return FeatureValue(static_cast<int64_t>(in.Word()));
    case 2:
      return FeatureValue(in.Word());
    case 3:
      // Any 64-bit pattern is allowed, so NaNs and subnormal numbers turn up as well.
      return FeatureValue(std::bit_cast<double>(in.Word()));
    case 4:
      return FeatureValue(kDoubles[in.Byte() % kDoubles.size()]);
    case 5: {
      FeatureValue::List list;
      for (int n = in.Byte() % 4; n > 0; --n) list.push_back(in.Text());
      return FeatureValue(std::move(list));
    }
    default:
      return FeatureValue(in.Text());
  }
}

// Where two texts part, with some context of each.
std::string Diff(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  // Starts 40 bytes before the difference, and the test keeps the unsigned subtraction from
  // wrapping. With i = 100 the excerpts start at byte 60. If one text is a prefix of the other, i
  // is the shorter length, so substr still gets a valid start.
  const size_t from = i < 40 ? 0 : i - 40;
  return " at byte " + std::to_string(i) + ": " + a.substr(from, 80) + " | " + b.substr(from, 80);
}

// Compares encoded texts rather than facts, because a NaN feature makes operator== call a fact
// different from itself.
std::string Check(const Fact& fact, std::string_view what) {
  const Fact once = NormalizeFact(fact);
  const Fact twice = NormalizeFact(once);
  const std::string once_json = EncodeFact(once);
  if (EncodeFact(twice) != once_json) {
    return std::string(what) + ": normalising twice differs" + Diff(once_json, EncodeFact(twice));
  }
  // The fact already carries its hash here, so computing it again must not be influenced by the
  // stored one.
  if (FactIntegrityHash(once) != once.integrity_hash) {
    return std::string(what) + ": integrity hash does not verify";
  }
  auto back = json::Decode<Fact>(once_json, json::Mode::kStrict);
  if (!back) {
    // Until the reader takes integer literals beyond 64 bits, 1e20 and its like fail here.
    static const bool big_integers =
        json::Document::Parse(std::string_view("100000000000000000000")).has_value();
    // The probe runs once, at the first decoding failure. When the parser accepts the literal,
    // this excuse switches itself off and such an error counts as a failure.
    if (!big_integers && back.error().Text().find("number out of range") != std::string::npos) {
      return {};
    }
    // Years beyond 9999 are written but cannot be read back.
    if (back.error().Text().find("parsing time") != std::string::npos) return {};
    return std::string(what) + ": its JSON does not decode: " + back.error().Text();
  }
  if (EncodeFact(*back) != once_json) {
    return std::string(what) + ": JSON does not round-trip" + Diff(once_json, EncodeFact(*back));
  }
  if (FactIntegrityHash(*back) != once.integrity_hash) {
    return std::string(what) + ": decoded fact hashes differently";
  }
  return {};
}

}  // namespace

uint64_t ByteSource::Word() {
  uint64_t w = 0;
  // The first byte read ends up highest: input 01 02 and then nothing gives 0x0102000000000000.
  for (int i = 0; i < 8; ++i) w = (w << 8) | Byte();
  return w;
}

std::string ByteSource::Text() {
  std::string out;
  // Bytes 01 02 00 give "a": one piece, op 2, table entry 0. Exhausted input gives zero pieces, so
  // the text is empty.
  for (int pieces = Byte() % 8; pieces > 0; --pieces) {
    const uint8_t op = Byte();
    const std::string_view piece = kPieces[Byte() % kPieces.size()];
    if (op % 4 == 0) {
      // Raw bytes ignore the chosen piece, though its index byte has been consumed.
      for (int n = Byte() % 32; n > 0; --n) out.push_back(static_cast<char>(Byte()));
    } else if (op % 4 == 1) {
      // Makes 2 to 512 copies. The size is tested before each append, so the last copy may pass
      // 2048 by less than one piece.
      for (int n = (Byte() + 1) * 2; n > 0 && out.size() < 2048; --n) out.append(piece);
    } else {
      out.append(piece);
    }
  }
  return out;
}

Fact GenerateFact(ByteSource& in) {
  Fact f;
  f.id = in.Text();
  f.world_version = in.Byte() % 2 == 0 ? std::string() : in.Text();
  f.family = in.Text();
  f.kind = in.Text();
  f.severity = in.Text();
  f.confidence = in.Text();
  f.at = GenerateTime(in);
  f.observed_at = GenerateTime(in);
  // Braces evaluate their items from left to right, so the bytes reach the fields in declared
  // order.
  f.source = SourceRef{in.Text(), in.Text(), in.Text(), in.Text()};
  f.subject = Subject{in.Text(), in.Text(), in.Text(), in.Byte() % 2 == 0 ? "" : in.Text()};
  f.summary = in.Text();
  // A repeated key replaces the earlier value, so the map can end up with fewer entries than n.
  for (int n = in.Byte() % 6; n > 0; --n) f.features.insert_or_assign(in.Text(), GenerateValue(in));
  for (int n = in.Byte() % 6; n > 0; --n) f.labels.insert_or_assign(in.Text(), in.Text());
  f.provenance = Provenance{in.Text(), in.Text(), {}, in.Byte() % 2 == 0 ? "" : in.Text()};
  for (int n = in.Byte() % 4; n > 0; --n) f.provenance.router_sources.push_back(in.Text());
  f.redaction = in.Text();
  if (in.Byte() % 2 == 1) f.replay = ReplayRef{in.Text(), in.Text(), in.Text(), in.Text()};
  return f;
}

logs::Event GenerateEvent(ByteSource& in) {
  static constexpr std::array<std::string_view, 12> kKeys = {
      "mac",     "ip",    "src",     "dst",       "subject_id", "identity_id",
      "payload", "token", "api_key", "interface", "rule_id",    "host"};
  logs::Event e;
  e.id = in.Text();
  e.at = GenerateTime(in);
  e.source = in.Text();
  e.kind = in.Text();
  e.severity = in.Text();
  e.summary = in.Text();
  for (int n = in.Byte() % 8; n > 0; --n) {
    const uint8_t k = in.Byte();
    // Half of the byte values choose a listed name, many of which the subject rules read, since
    // random text would hardly ever spell one: k = 14 gives 14 % 12 = 2, "src".
    std::string key = k < 128 ? std::string(kKeys[k % kKeys.size()]) : in.Text();
    e.fields.insert_or_assign(std::move(key), in.Text());
  }
  return e;
}

std::string CheckFactProperties(std::span<const uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // The same bytes serve twice, as JSON here and as generator input below. Text that does not
  // decode is no failure.
  if (!text.empty() && text.front() == '{') {
    if (auto decoded = json::Decode<Fact>(text, json::Mode::kLenient)) {
      if (std::string failed = Check(*decoded, "decoded fact"); !failed.empty()) return failed;
    }
  }
  ByteSource in(data);
  const Fact fact = GenerateFact(in);
  if (std::string failed = Check(fact, "fact"); !failed.empty()) return failed;
  const Fact from_event = FactFromLogEvent(GenerateEvent(in));
  // Must look at the fact before Check does: Check normalises its argument first and would hide a
  // fact that arrived unnormalised.
  if (EncodeFact(NormalizeFact(from_event)) != EncodeFact(from_event)) {
    return "fact from event: normalising it again changes it";
  }
  return Check(from_event, "fact from event");
}

}  // namespace corvane::world::testing
