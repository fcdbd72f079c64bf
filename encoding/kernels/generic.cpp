// The kernel every CPU runs: plain 64-bit arithmetic, no target flags.
#include <cstdint>
#include <cstring>

#include "encoding/cipher/powers.h"
#include "encoding/kernels/cpu.h"
#include "encoding/kernels/digits.h"
#include "encoding/kernels/kernels.h"

namespace {

void pack(const unsigned char* p, int n, unsigned* values) {
  int i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Four bytes a load, the fourth dropped: every group but the last has one more after it.
  for (; i + 1 < n; ++i) {
    std::uint32_t word;
    std::memcpy(&word, p + 3 * i, 4);
    values[i] = __builtin_bswap32(word) >> 8;
  }
#endif
  for (; i < n; ++i) values[i] = packgroup(p + 3 * i);
}

// The count to the next line feed is kept in a register: the byte stores could alias it.
char* format(const unsigned* values, int n, char* out, int& untilfeed) {
  int feed = untilfeed;
  for (int i = 0; i < n; ++i) out = putnumber(values[i], spread(values[i]), out, feed);
  untilfeed = feed;
  return out;
}

}  // namespace

// The cipher is the plain loop of powers.cpp. The last number's 8-byte store reaches 8 bytes
// past the end of its digits and space.
extern const encodekernel kGenericKernel;  // of external linkage: kernels.cpp lists it
constexpr encodekernel kGenericKernel("generic", kTargetFeatures, pack, maskpowers, format, 8);
