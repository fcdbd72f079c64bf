// The kernel of CPUs with AVX2, BMI2 and LZCNT. This source is compiled with -mavx2 -mbmi2
// -mlzcnt (CMakeLists.txt's list of kernels), its entry needs what they turn on, and nothing
// in it runs before runshere (compiled without them) says the CPU has them.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#include "encoding/cipher/powers.h"
#include "encoding/kernels/cpu.h"
#include "encoding/kernels/digits.h"
#include "encoding/kernels/kernels.h"

namespace {

// Eight groups a step from two 16-byte loads, 12 bytes apart, each of whose halves holds
// four groups; a step reads 4 bytes past its 24, so the last groups go one by one.
void pack(const unsigned char* p, int n, unsigned* values) {
  const __m256i spread = _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1, 2,
                                          1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  int i = 0;
  for (; 3 * (i + 8) + 4 <= 3 * n; i += 8) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * i));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * i + 12));
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + i), _mm256_shuffle_epi8(both, spread));
  }
  for (; i < n; ++i) values[i] = packgroup(p + 3 * i);
}

// The residue of each lane of g (below 2^24) modulo p, from a quotient taken in single
// precision, where g is exact: the multiplier, a little below 1/p, gives the quotient or one
// less, never more, so one subtraction mends it.
inline __m256i residues(__m256i g, __m256 gf, std::uint32_t p) {
  const float below = static_cast<float>(1.0 / p * (1.0 - 1.0 / (1 << 22)));
  const __m256i vp = _mm256_set1_epi32(static_cast<int>(p));
  const __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(gf, _mm256_set1_ps(below)));
  const __m256i r = _mm256_sub_epi32(g, _mm256_mullo_epi32(q, vp));
  return _mm256_min_epu32(r, _mm256_sub_epi32(r, vp));  // r - p wraps when r is below p
}

// Eight groups a step: both residues in vector registers, stored as one pair a group; the
// tables read with plain loads, two groups' pairs a load (gathers and lane extractions cost
// more than the load ports); the sums reduced and masked eight at a time.
void cipher(const unsigned* groups, unsigned* out, std::size_t n, unsigned mask) {
  if (!kTabulated) return maskpowers(groups, out, n, mask);
  constexpr std::size_t kStep = 256;
  alignas(32) std::uint32_t pairs[kStep], sums[kStep];
  const __m256i vmask = _mm256_set1_epi32(static_cast<int>(mask));
  const __m256i modulus = _mm256_set1_epi32(ENCODE_MODULUS);
  std::size_t i = 0;
  while (n - i >= 8) {
    const std::size_t left = (n - i) & ~std::size_t{7};
    const std::size_t step = left < kStep ? left : kStep;
    for (std::size_t k = 0; k < step; k += 8) {
      const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(groups + i + k));
      const __m256 gf = _mm256_cvtepi32_ps(g);
      const __m256i both = _mm256_or_si256(residues(g, gf, kTableP),
                                           _mm256_slli_epi32(residues(g, gf, kTableQ), 16));
      _mm256_store_si256(reinterpret_cast<__m256i*>(pairs + k), both);
    }
    sumpairs(pairs, sums, step);
    for (std::size_t k = 0; k < step; k += 8) {
      const __m256i sum = _mm256_load_si256(reinterpret_cast<const __m256i*>(sums + k));
      // Below twice the modulus: the smaller of sum and sum - modulus is the reduced sum.
      const __m256i power = _mm256_min_epu32(sum, _mm256_sub_epi32(sum, modulus));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + k), _mm256_xor_si256(power, vmask));
    }
    i += step;
  }
  maskpowers(groups + i, out + i, n - i, mask);
}

// Eight numbers at a time in vector registers: each becomes a 16-byte entry, its digits
// without leading zeros, its space and its line feed if it has one, then zeros, and the
// entries are stored one after the other, each overlapping the zeros of the one before.
// The rest, fewer than eight, go one by one, with pdep spreading the nibbles.
char* format(const unsigned* values, int n, char* out, int& untilfeed) {
  int feed = untilfeed;
  const __m256i high24 = _mm256_set1_epi32(static_cast<int>(0xFFFFFF00u));
  const __m256i seven = _mm256_set1_epi32(7), eight = _mm256_set1_epi32(8);
  const __m256i e122 = _mm256_set1_epi32(122);  // 125 + bit length - 3: 4 digits a nibble
  const __m256i space = _mm256_set1_epi32(' '), linefeed = _mm256_set1_epi32('\n' << 8);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i hex = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b',
                                       'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5', '6', '7',
                                       '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
  // Each value's bytes, most significant first.
  const __m256i reverse = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3,
                                           2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const __m256i order = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i zero = _mm256_setzero_si256();
  alignas(32) unsigned lengths[8];
  for (int i = 0; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
    // Leading zero digits, 0 to 7 (a zero keeps its one digit), from the exponent of a
    // float: v with its low byte cleared when it has more (so that at most 24 bits are
    // left, which a float holds exactly), halved to stay positive. Its biased exponent e is
    // 125 + the bit length of v, for v of 2 or more; 0 for v below 2.
    const __m256i small = _mm256_cmpeq_epi32(_mm256_srli_epi32(v, 8), zero);
    const __m256i halved =
        _mm256_srli_epi32(_mm256_and_si256(v, _mm256_or_si256(small, high24)), 1);
    const __m256i e = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(halved)), 23);
    const __m256i lead = _mm256_min_epi32(
        seven, _mm256_sub_epi32(eight, _mm256_srai_epi32(_mm256_sub_epi32(e, e122), 2)));
    // The line feed falls on number untilfeed - 1 of these eight, if it is below 8.
    const __m256i fed = _mm256_cmpeq_epi32(order, _mm256_set1_epi32(feed - 1));
    feed = feed > 8 ? feed - 8 : feed + 2;
    const __m256i tail = _mm256_or_si256(space, _mm256_and_si256(fed, linefeed));
    _mm256_store_si256(reinterpret_cast<__m256i*>(lengths),
                       _mm256_sub_epi32(_mm256_sub_epi32(_mm256_set1_epi32(9), lead), fed));
    // The eight digits of each number, most significant first, one 64-bit lane a number:
    // low holds numbers 0, 1, 4, 5 and high 2, 3, 6, 7.
    const __m256i bytes = _mm256_shuffle_epi8(v, reverse);
    const __m256i lo = _mm256_and_si256(bytes, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble);
    const __m256i digits[2] = {_mm256_shuffle_epi8(hex, _mm256_unpacklo_epi8(hi, lo)),
                               _mm256_shuffle_epi8(hex, _mm256_unpackhi_epi8(hi, lo))};
    const __m256i leads[2] = {_mm256_slli_epi64(_mm256_unpacklo_epi32(lead, zero), 3),
                              _mm256_slli_epi64(_mm256_unpackhi_epi32(lead, zero), 3)};
    const __m256i tails[2] = {_mm256_unpacklo_epi32(tail, zero), _mm256_unpackhi_epi32(tail, zero)};
    __m256i entries[4];
    for (int h = 0; h < 2; ++h) {
      // Shifting by 8 bits a leading zero drops those digits; the tail follows the digits,
      // in the low half of the entry or, for eight digits, the high half (a variable shift
      // by 64 or more gives 0).
      const __m256i shifted = _mm256_srlv_epi64(digits[h], leads[h]);
      const __m256i low = _mm256_or_si256(
          shifted, _mm256_sllv_epi64(tails[h], _mm256_sub_epi64(_mm256_set1_epi64x(64), leads[h])));
      const __m256i high = _mm256_srlv_epi64(tails[h], leads[h]);
      entries[2 * h] = _mm256_unpacklo_epi64(low, high);      // numbers 0, 4 (or 2, 6)
      entries[2 * h + 1] = _mm256_unpackhi_epi64(low, high);  // numbers 1, 5 (or 3, 7)
    }
    // The lengths are read back from memory, one load a number: the compiler would
    // otherwise take them out of the register lane by lane, which costs more.
    __asm__("" : "+m"(lengths));
    for (int k = 0; k < 8; ++k) {
      const __m256i e = entries[k & 3];
      const __m128i entry = k < 4 ? _mm256_castsi256_si128(e) : _mm256_extracti128_si256(e, 1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), entry);
      out += lengths[k];
    }
  }
  for (int i = n & ~7; i < n; ++i)
    out = putnumber(values[i], _pdep_u64(values[i], 0x0F0F0F0F0F0F0F0Full), out, feed);
  untilfeed = feed;
  return out;
}

}  // namespace

// An entry's 16-byte store reaches 16 bytes past its start, at least 2 before the end.
extern const encodekernel kAvx2Kernel;  // of external linkage: kernels.cpp lists it
constexpr encodekernel kAvx2Kernel("avx2", kTargetFeatures, pack, cipher, format, 16);
#endif
