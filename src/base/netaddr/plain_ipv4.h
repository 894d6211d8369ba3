// A dotted-quad IPv4 address read straight from text, for parsers of long lists whose
// usual line is one: the same texts ParseAddr and ParsePrefix take as IPv4, without their
// error values for the texts that are none.
#pragma once

#include <cstdint>

#include "base/text.h"

namespace corvane::netaddr {

// A dotted-quad address and its length; a negative length when the text was none. Kept
// to eight bytes, so that it comes back in a register (an optional's flag byte, written
// then read back wider, stalled the scan).
struct PlainIPv4 {
  uint32_t addr = 0;
  int32_t bits = -1;
  [[nodiscard]] bool Valid() const { return bits >= 0; }
};

// Reads "a.b.c.d" or "a.b.c.d/n" from `from` on as ParseAddr and ParsePrefix read IPv4
// (fields of one to three digits without a leading zero, at most 255; a length without
// one, at most 32), leaving `from` past what it read; an invalid value when the text there
// does not begin so. Whether the form ends there is the caller's to judge; any other text
// the general parsers judge.
inline PlainIPv4 ScanPlainIPv4(const char*& from, const char* const end) {
  // A local cursor: stores through `from` could alias the text and be redone at each step.
  const char* p = from;
  const auto done = [&](PlainIPv4 read) {
    from = p;
    return read;
  };
  uint32_t addr = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (p == end || *p != '.') return done(PlainIPv4{});
      ++p;
    }
    if (p == end || !base::IsAsciiDigit(*p)) return done(PlainIPv4{});
    unsigned value = static_cast<unsigned>(*p++ - '0');
    if (p != end && base::IsAsciiDigit(*p)) {
      if (value == 0) return done(PlainIPv4{});  // a leading zero
      value = value * 10 + static_cast<unsigned>(*p++ - '0');
      if (p != end && base::IsAsciiDigit(*p)) {
        value = value * 10 + static_cast<unsigned>(*p++ - '0');
        if (value > 255) return done(PlainIPv4{});
      }
    }
    addr = (addr << 8) | value;
  }
  if (p == end || *p != '/') return done(PlainIPv4{.addr = addr, .bits = 32});
  ++p;
  if (p == end || !base::IsAsciiDigit(*p)) return done(PlainIPv4{});
  int bits = *p++ - '0';
  if (bits != 0 && p != end && base::IsAsciiDigit(*p)) bits = bits * 10 + (*p++ - '0');
  if (bits > 32) return done(PlainIPv4{});
  return done(PlainIPv4{.addr = addr, .bits = bits});
}

}  // namespace corvane::netaddr
