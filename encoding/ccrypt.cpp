#include "encoding/ccrypt.h"
#include "encoding/ccrypt_internal.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "encoding/settings.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// A product must be rounded to a double before its remainder is taken. Where the compiler
// keeps wider intermediates (x87), a store through volatile forces that rounding.
inline double product(double a, double b) {
#if FLT_EVAL_METHOD == 0
  return a * b;
#else
  volatile double p = a * b;
  return p;
#endif
}

}  // namespace

unsigned ccryptplain(unsigned base, unsigned exponent, unsigned modulus) {
  if (modulus == 0) return 0;  // the remainder would be NaN, which has no integer value
  const double m = modulus;
  const double b = base;

  // Smallest power of two not below the exponent; capped at 2^31, the highest bit there is.
  unsigned bit = 1;
  while (bit < exponent && bit < 0x80000000u) bit <<= 1;

  double acc = 1.0;
  for (; bit != 0; bit >>= 1) {
    acc = std::fmod(product(acc, acc), m);
    // The base goes in unreduced: with a large base the product is rounded to a double
    // before fmod, and that rounded value is what the format records.
    if (exponent & bit) acc = std::fmod(product(acc, b), m);
  }
  return static_cast<unsigned>(acc);
}

namespace {

// Montgomery arithmetic modulo an odd n below 2^30 with R = 2^32. Residues are kept below 2n
// without a final subtraction: for a, b < 2n, a * b < 4n^2 < nR, so redc stays below 2n.
struct Montgomery {
  std::uint64_t n;
  std::uint32_t ninv;  // -n^-1 mod 2^32
  std::uint64_t r2;    // R^2 mod n
};

constexpr Montgomery montgomeryfor(std::uint32_t n) {
  std::uint32_t inverse = n;  // right to 3 bits; each step doubles that
  for (int i = 0; i < 4; ++i) inverse *= 2 - n * inverse;
  return {n, 0u - inverse, (0 - std::uint64_t{n}) % n};
}

constexpr Montgomery kConfigured = montgomeryfor(ENCODE_MODULUS | 1u);

inline std::uint64_t redc(std::uint64_t t, const Montgomery& mg) {
  const std::uint32_t m = static_cast<std::uint32_t>(t) * mg.ninv;
  return (t + std::uint64_t{m} * mg.n) >> 32;
}

// base^exponent mod n, exactly, left to right from the exponent's top bit.
unsigned powmontgomery(std::uint64_t base, unsigned exponent, const Montgomery& mg) {
  const std::uint64_t x = redc(base % mg.n * mg.r2, mg);
  std::uint64_t acc = x;
  for (int bit = 30 - __builtin_clz(exponent); bit >= 0; --bit) {
    acc = redc(acc * acc, mg);
    if ((exponent >> bit) & 1) acc = redc(acc * x, mg);
  }
  const std::uint64_t r = redc(acc, mg);
  return static_cast<unsigned>(r >= mg.n ? r - mg.n : r);
}

// For the configured exponent and modulus, when the modulus's primes p and q are small, the
// power is tabulated for every residue of p and of q, built at compile time, and the two are
// joined by the Chinese remainder theorem. Both tables are exact and depend on the settings
// alone.
constexpr std::uint32_t kLargestTabulatedPrime = 1u << 15;
constexpr std::uint32_t kP = static_cast<std::uint32_t>(encodesettings::kP);
constexpr std::uint32_t kQ = static_cast<std::uint32_t>(encodesettings::kQ);
constexpr bool kTabulated = kP <= kLargestTabulatedPrime && kQ <= kLargestTabulatedPrime;

// x^e mod p by plain division; exact for p up to 2^26, where products stay below 2^52.
constexpr std::uint32_t powsmall(std::uint64_t x, std::uint64_t e, std::uint64_t p) {
  std::uint64_t acc = 1 % p;
  for (x %= p; e != 0; e >>= 1, x = x * x % p)
    if (e & 1) acc = acc * x % p;
  return static_cast<std::uint32_t>(acc);
}

// A generator of the multiplicative group modulo the prime p.
constexpr std::uint32_t generator(std::uint32_t p) {
  for (std::uint32_t g = 2; g < p; ++g) {
    bool generates = true;
    std::uint32_t rest = p - 1;
    for (std::uint32_t r = 2; r <= rest && generates; ++r) {
      if (rest % r != 0) continue;
      while (rest % r == 0) rest /= r;
      generates = powsmall(g, (p - 1) / r, p) != 1;
    }
    if (generates) return g;
  }
  return 1;  // p == 2: the group is {1}
}

// For every x below the prime P: x^E mod P times the CRT basis element for P (1 modulo P,
// 0 modulo the other prime), reduced modulo n, so that the two entries of a base simply add
// up to its power. The power map is multiplicative: walking x through the powers of a
// generator g walks x^E through the powers of g^E, one product a step.
template <std::uint32_t P>
constexpr std::array<std::uint32_t, P> powertable(std::uint64_t basis) {
  std::array<std::uint32_t, P> table{};
  const std::uint32_t g = generator(P);
  const std::uint32_t ge = powsmall(g, ENCODE_EXPONENT, P);
  std::uint64_t x = 1, y = 1;
  for (std::uint32_t k = 0; k + 1 < P; ++k, x = x * g % P, y = y * ge % P)
    table[x] = static_cast<std::uint32_t>(y * basis % ENCODE_MODULUS);
  return table;  // table[0] stays 0: the exponent is never 0
}

constexpr std::uint32_t kTableP = kTabulated ? kP : 1;
constexpr std::uint32_t kTableQ = kTabulated ? kQ : 1;
constexpr std::uint64_t kBasisP = std::uint64_t{kQ} * powsmall(kQ, kP - 2, kP);  // q (q^-1 mod p)
constexpr std::uint64_t kBasisQ = std::uint64_t{kP} * powsmall(kP, kQ - 2, kQ);  // p (p^-1 mod q)
constexpr std::array<std::uint32_t, kTableP> kPowersP = powertable<kTableP>(kBasisP);
constexpr std::array<std::uint32_t, kTableQ> kPowersQ = powertable<kTableQ>(kBasisQ);

__attribute__((always_inline)) inline unsigned powtabulated(std::uint32_t base) {
  const std::uint32_t sum = kPowersP[base % kTableP] + kPowersQ[base % kTableQ];
  return sum >= ENCODE_MODULUS ? sum - ENCODE_MODULUS : sum;
}

}  // namespace

unsigned ccrypt(unsigned base, unsigned exponent, unsigned modulus) {
  // While the modulus is at most 2^26 and base * (modulus - 1) stays below 2^53, every
  // product the double algorithm forms is an exact integer, so it computes the exact modular
  // power, and exact integer arithmetic gives the same value faster. Larger bases keep the
  // double algorithm and its rounding.
  constexpr std::uint64_t kExactProducts = std::uint64_t{1} << 53;
  if (modulus == 0 || modulus > (1u << 26) || std::uint64_t{base} * (modulus - 1) >= kExactProducts)
    return ccryptplain(base, exponent, modulus);
  if (kTabulated && exponent == ENCODE_EXPONENT && modulus == ENCODE_MODULUS)
    return powtabulated(base);
  if (exponent == 0) return 1 % modulus;
  if ((modulus & 1) == 0) return powsmall(base, exponent, modulus);
  return powmontgomery(base, exponent,
                       modulus == kConfigured.n ? kConfigured : montgomeryfor(modulus));
}

namespace {

__attribute__((always_inline)) inline void tabulatedgroups(const unsigned* groups, unsigned* out,
                                                           std::size_t n, unsigned mask) {
  for (std::size_t i = 0; i < n; ++i) out[i] = powtabulated(groups[i]) ^ mask;
}

#if defined(__x86_64__)
// The residue of each lane of g (below 2^24) modulo p, from a quotient taken in single
// precision, where g is exact: the multiplier, a little below 1/p, gives the quotient or one
// less, never more, so one subtraction mends it.
__attribute__((target("avx2"), always_inline)) inline __m256i residues(__m256i g, __m256 gf,
                                                                       std::uint32_t p) {
  const float below = static_cast<float>(1.0 / p * (1.0 - 1.0 / (1 << 22)));
  const __m256i vp = _mm256_set1_epi32(static_cast<int>(p));
  const __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(gf, _mm256_set1_ps(below)));
  const __m256i r = _mm256_sub_epi32(g, _mm256_mullo_epi32(q, vp));
  return _mm256_min_epu32(r, _mm256_sub_epi32(r, vp));  // r - p wraps when r is below p
}

// Eight groups a step: both residues in vector registers, stored as one pair a group; the
// tables read with plain loads, two groups' pairs a load (this CPU's gathers and lane
// extractions cost more than its load ports); the sums reduced and masked eight at a time.
__attribute__((target("avx2"))) void tabulatedgroupsavx2(const unsigned* groups, unsigned* out,
                                                         std::size_t n, unsigned mask) {
  constexpr std::size_t kStep = 256;
  alignas(32) std::uint32_t pairs[kStep], sums[kStep];
  const __m256i vmask = _mm256_set1_epi32(static_cast<int>(mask));
  const __m256i modulus = _mm256_set1_epi32(ENCODE_MODULUS);
  std::size_t i = 0;
  while (n - i >= 8) {
    const std::size_t step = std::min(kStep, (n - i) & ~std::size_t{7});
    for (std::size_t k = 0; k < step; k += 8) {
      const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(groups + i + k));
      const __m256 gf = _mm256_cvtepi32_ps(g);
      const __m256i both = _mm256_or_si256(residues(g, gf, kTableP),
                                           _mm256_slli_epi32(residues(g, gf, kTableQ), 16));
      _mm256_store_si256(reinterpret_cast<__m256i*>(pairs + k), both);
    }
    for (std::size_t k = 0; k < step; k += 2) {
      std::uint64_t two;
      std::memcpy(&two, pairs + k, 8);
      sums[k] = kPowersP[two & 0xFFFF] + kPowersQ[(two >> 16) & 0xFFFF];
      sums[k + 1] = kPowersP[(two >> 32) & 0xFFFF] + kPowersQ[two >> 48];
    }
    for (std::size_t k = 0; k < step; k += 8) {
      const __m256i sum = _mm256_load_si256(reinterpret_cast<const __m256i*>(sums + k));
      // Below twice the modulus: the smaller of sum and sum - modulus is the reduced sum.
      const __m256i power = _mm256_min_epu32(sum, _mm256_sub_epi32(sum, modulus));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + k), _mm256_xor_si256(power, vmask));
    }
    i += step;
  }
  tabulatedgroups(groups + i, out + i, n - i, mask);
}
#endif

}  // namespace

void ccryptgroups(const unsigned* groups, unsigned* out, std::size_t n, unsigned mask,
                  CpuPath path) {
  // Group values lie below 2^24, where the exact paths of ccrypt always apply.
  if (!kTabulated) {
    for (std::size_t i = 0; i < n; ++i)
      out[i] = ccrypt(groups[i], ENCODE_EXPONENT, ENCODE_MODULUS) ^ mask;
    return;
  }
#if defined(__x86_64__)
  if (path == CpuPath::kAvx2) return tabulatedgroupsavx2(groups, out, n, mask);
#endif
  (void)path;
  tabulatedgroups(groups, out, n, mask);
}
