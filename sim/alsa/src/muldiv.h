// a x b / c rounded down or up, for c > 0, with the 128-bit product held in two 64-bit words (a
// 32-bit core has no 128-bit integer). The quotient is kept modulo 2^64, as a conversion to
// int64_t of the exact one would.
#pragma once

#include <cstdint>

namespace kavo {
namespace sim {
namespace alsa {

inline int64_t mulDiv(int64_t a, int64_t b, int64_t c, bool roundUp) {
  const bool negative = (a < 0) != (b < 0);
  const uint64_t ua = a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
  const uint64_t ub = b < 0 ? 0 - static_cast<uint64_t>(b) : static_cast<uint64_t>(b);
  const uint64_t a0 = ua & 0xffffffffu, a1 = ua >> 32, b0 = ub & 0xffffffffu, b1 = ub >> 32;
  const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0;
  const uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
  const uint64_t lo = (p00 & 0xffffffffu) | (mid << 32);
  const uint64_t hi = a1 * b1 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
  // Long division; the remainder stays below c < 2^63, so its shift does not overflow.
  const uint64_t d = static_cast<uint64_t>(c);
  uint64_t q = 0, rem = 0;
  for (int i = 127; i >= 0; --i) {
    rem = (rem << 1) | ((i >= 64 ? hi >> (i - 64) : lo >> i) & 1);
    q <<= 1;
    if (rem >= d) {
      rem -= d;
      q |= 1;
    }
  }
  // The magnitude's quotient rounds toward zero: away from it is down for a negative product.
  if (rem != 0 && roundUp != negative) ++q;
  return static_cast<int64_t>(negative ? 0 - q : q);
}

}  // namespace alsa
}  // namespace sim
}  // namespace kavo
