// The kernel of CPUs with AVX-512 F, BW, VL, CD, VBMI and VBMI2 (and the AVX2 kernel's
// BMI2 and LZCNT, and BMI1 for the table indices). This source is compiled with those target flags
// (CMakeLists.txt's list of kernels), its entry needs what they turn on, and nothing in it runs
// before runshere (compiled without them) says the CPU has them.
#if defined(__x86_64__)
// GCC 12's AVX-512 headers start many intrinsics from a register that initializes itself
// ("undefined"), which its own uninitialized-use checks then report at every call.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "encoding/cipher/powers.h"
#include "encoding/kernels/cpu.h"
#include "encoding/kernels/kernels.h"

namespace {

// Sixteen groups a step: their 48 bytes in one load, each group's three bytes put in place,
// highest first, by one byte permutation that zeroes the fourth byte of each lane. A step
// with 64 bytes of text left loads them whole and stores its sixteen values whole; the steps
// after it load under a mask, which reads nothing past the text.
void pack(const unsigned char* p, int n, unsigned* values) {
  const __m512i order =
      _mm512_set_epi8(0, 45, 46, 47, 0, 42, 43, 44, 0, 39, 40, 41, 0, 36, 37, 38, 0, 33, 34, 35, 0,
                      30, 31, 32, 0, 27, 28, 29, 0, 24, 25, 26, 0, 21, 22, 23, 0, 18, 19, 20, 0, 15,
                      16, 17, 0, 12, 13, 14, 0, 9, 10, 11, 0, 6, 7, 8, 0, 3, 4, 5, 0, 0, 1, 2);
  const __mmask64 threebytes = 0x7777777777777777ull;
  int i = 0;
  for (; 3 * (n - i) >= 64; i += 16) {
    const __m512i text = _mm512_loadu_si512(p + 3 * i);
    _mm512_storeu_si512(values + i, _mm512_maskz_permutexvar_epi8(threebytes, order, text));
  }
  for (; i < n; i += 16) {
    const int groups = n - i < 16 ? n - i : 16;
    const __mmask64 bytes = groups == 16 ? 0xFFFFFFFFFFFFull : (1ull << (3 * groups)) - 1;
    const __m512i text = _mm512_maskz_loadu_epi8(bytes, p + 3 * i);
    const __m512i packed = _mm512_maskz_permutexvar_epi8(threebytes, order, text);
    _mm512_mask_storeu_epi32(values + i, static_cast<__mmask16>((1u << groups) - 1), packed);
  }
}

// The residue of each lane of g (below 2^24) modulo p, from a quotient taken in single
// precision, where g is exact: the multiplier, a little below 1/p, gives the quotient or one
// less, never more, so one subtraction mends it.
inline __m512i residues(__m512i g, __m512 gf, std::uint32_t p) {
  const float below = static_cast<float>(1.0 / p * (1.0 - 1.0 / (1 << 22)));
  const __m512i vp = _mm512_set1_epi32(static_cast<int>(p));
  const __m512i q = _mm512_cvttps_epi32(_mm512_mul_ps(gf, _mm512_set1_ps(below)));
  const __m512i r = _mm512_sub_epi32(g, _mm512_mullo_epi32(q, vp));
  return _mm512_min_epu32(r, _mm512_sub_epi32(r, vp));  // r - p wraps when r is below p
}

// The table sums of n residue pairs, as sumpairs gives them, each index taken out of its
// pair by one bit-field extraction (BMI1); unrolled, since the walk is bound by its
// instructions, the loop's own among them.
inline void sumpairsbextr(const std::uint32_t* pairs, std::uint32_t* sums, std::size_t n) {
#pragma GCC unroll 8
  for (std::size_t k = 0; k < n; k += 2) {
    std::uint64_t two;
    std::memcpy(&two, pairs + k, 8);
    sums[k] = kPowersP[_bextr_u64(two, 0, 16)] + kPowersQ[_bextr_u64(two, 16, 16)];
    sums[k + 1] = kPowersP[_bextr_u64(two, 32, 16)] + kPowersQ[two >> 48];
  }
}

// Both residues of sixteen group values, as one pair a lane: modulo kTableP low, kTableQ high.
inline __m512i residuepairs(__m512i g) {
  const __m512 gf = _mm512_cvtepi32_ps(g);
  return _mm512_or_si512(residues(g, gf, kTableP), _mm512_slli_epi32(residues(g, gf, kTableQ), 16));
}

// As the AVX2 kernel does it, sixteen lanes wide: both residues in vector registers, stored
// as one pair a group; the tables read with plain loads, two groups' pairs a load (two
// gathers a step took twice as long on the development machine); the sums reduced and
// masked sixteen at a time. Whole vectors are loaded and stored as they are; only the last
// step of a short run goes under a mask.
void cipher(const unsigned* groups, unsigned* out, std::size_t n, unsigned mask) {
  if (!kTabulated) return maskpowers(groups, out, n, mask);
  constexpr std::size_t kStep = 256;
  alignas(64) std::uint32_t pairs[kStep], sums[kStep];
  const __m512i vmask = _mm512_set1_epi32(static_cast<int>(mask));
  const __m512i modulus = _mm512_set1_epi32(ENCODE_MODULUS);
  for (std::size_t i = 0; i < n;) {
    const std::size_t step = n - i < kStep ? n - i : kStep;
    const std::size_t whole = step & ~std::size_t{15};
    for (std::size_t k = 0; k < whole; k += 16)
      _mm512_store_si512(pairs + k, residuepairs(_mm512_loadu_si512(groups + i + k)));
    const __mmask16 live = static_cast<__mmask16>((1u << (step - whole)) - 1);
    if (live != 0)
      _mm512_store_si512(pairs + whole,
                         residuepairs(_mm512_maskz_loadu_epi32(live, groups + i + whole)));
    // An odd step reads one pair past its end: the zero residues of a masked lane.
    sumpairsbextr(pairs, sums, step);
    // Below twice the modulus: the smaller of sum and sum - modulus is the reduced sum.
    for (std::size_t k = 0; k < whole; k += 16) {
      const __m512i sum = _mm512_load_si512(sums + k);
      const __m512i power = _mm512_min_epu32(sum, _mm512_sub_epi32(sum, modulus));
      _mm512_storeu_si512(out + i + k, _mm512_xor_si512(power, vmask));
    }
    if (live != 0) {
      const __m512i sum = _mm512_maskz_load_epi32(live, sums + whole);
      const __m512i power = _mm512_min_epu32(sum, _mm512_sub_epi32(sum, modulus));
      _mm512_mask_storeu_epi32(out + i + whole, live, _mm512_xor_si512(power, vmask));
    }
    i += step;
  }
}

// Sixteen numbers a step. Each number's eight digits, most significant first, come from
// one bit-field extraction a byte (vpmultishiftqb) and a table lookup; each gets a 16-byte
// slot of its digits, a space and a line feed, and a 16-bit mask of the bytes it keeps:
// the digits from its first non-zero one (a zero keeps its last), the space, and the line
// feed only on the number where the count runs out. vpcompressb then packs four slots a
// register, each register stored whole after the last, the zeros it ends with overwritten
// by the next. The last step masks off the lanes past n.
char* format(const unsigned* values, int n, char* out, int& untilfeed) {
  // Lane order of the digit registers: their low halves, unpacked with the tails, hold
  // numbers 0 to 3 (and 8 to 11), their high halves 4 to 7 (12 to 15).
  const __m512i first = _mm512_set_epi32(0, 7, 0, 3, 0, 6, 0, 2, 0, 5, 0, 1, 0, 4, 0, 0);
  const __m512i second = _mm512_add_epi32(first, _mm512_set1_epi32(8));
  const __m512i fields = _mm512_set1_epi64(0x0004080C1014181Cll);  // bits 28, 24, ... 0
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i hex = _mm512_broadcast_i32x4(_mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7',
                                                           '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'));
  const __m512i tail = _mm512_set1_epi64(' ' | '\n' << 8);
  const __m512i digitbytes = _mm512_set1_epi32(0xFF), seven = _mm512_set1_epi32(7);
  const __m512i spacebit = _mm512_set1_epi32(0x100), feedbit = _mm512_set1_epi32(0x200);
  int feed = untilfeed;
  for (int i = 0; i < n; i += 16) {
    const int count = n - i < 16 ? n - i : 16;
    const __mmask16 live = static_cast<__mmask16>((1u << count) - 1);
    const __m512i v =
        count == 16 ? _mm512_loadu_si512(values + i) : _mm512_maskz_loadu_epi32(live, values + i);
    const __m512i lead = _mm512_min_epu32(_mm512_srli_epi32(_mm512_lzcnt_epi32(v), 2), seven);
    const __mmask16 fed = static_cast<__mmask16>((1u << (feed - 1) | 1u << (feed + 9)) & live);
    feed -= count;
    if (feed <= 0) feed += 10;
    if (feed <= 0) feed += 10;
    __m512i bits = _mm512_and_si512(_mm512_sllv_epi32(digitbytes, lead), digitbytes);
    bits = _mm512_or_si512(bits, spacebit);
    bits = _mm512_mask_or_epi32(bits, fed, bits, feedbit);
    // The four slots' masks, taken from the register straight into mask registers.
    const __m256i masks = _mm512_cvtepi32_epi16(_mm512_maskz_mov_epi32(live, bits));
    const __m128i lowmasks = _mm256_castsi256_si128(masks);
    const __m128i highmasks = _mm256_extracti128_si256(masks, 1);
    const std::uint64_t keep[4] = {static_cast<std::uint64_t>(_mm_cvtsi128_si64(lowmasks)),
                                   static_cast<std::uint64_t>(_mm_extract_epi64(lowmasks, 1)),
                                   static_cast<std::uint64_t>(_mm_cvtsi128_si64(highmasks)),
                                   static_cast<std::uint64_t>(_mm_extract_epi64(highmasks, 1))};
    const __m512i low = _mm512_maskz_permutexvar_epi32(0x5555, first, v);
    const __m512i high = _mm512_maskz_permutexvar_epi32(0x5555, second, v);
    const __m512i digits[2] = {
        _mm512_shuffle_epi8(hex,
                            _mm512_and_si512(_mm512_multishift_epi64_epi8(fields, low), nibble)),
        _mm512_shuffle_epi8(hex,
                            _mm512_and_si512(_mm512_multishift_epi64_epi8(fields, high), nibble))};
    const __m512i slots[4] = {
        _mm512_unpacklo_epi64(digits[0], tail), _mm512_unpackhi_epi64(digits[0], tail),
        _mm512_unpacklo_epi64(digits[1], tail), _mm512_unpackhi_epi64(digits[1], tail)};
    for (int k = 0; k < 4; ++k) {
      _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(_cvtu64_mask64(keep[k]), slots[k]));
      out += _mm_popcnt_u64(keep[k]);
    }
  }
  untilfeed = feed;
  return out;
}

}  // namespace

// A register's 64-byte store starts where the text ends and the four numbers it holds
// take at least 8 of its bytes.
extern const encodekernel kAvx512Kernel;  // of external linkage: kernels.cpp lists it
constexpr encodekernel kAvx512Kernel("avx512", kTargetFeatures, pack, cipher, format, 64);
#endif
