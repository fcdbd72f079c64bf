// The exact modular powers the cipher and the kernels share: Montgomery arithmetic, plain
// division for small moduli, and the power tables of the configured settings.
#ifndef ENCODING_CIPHER_POWERS_H
#define ENCODING_CIPHER_POWERS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "encoding/settings.h"

// Montgomery arithmetic modulo an odd n below 2^30 with R = 2^32. Residues are kept below 2n
// without a final subtraction: for a, b < 2n, a * b < 4n^2 < nR, so redc stays below 2n.
struct montgomery {
  std::uint64_t n;
  std::uint32_t ninv;  // -n^-1 mod 2^32
  std::uint64_t r2;    // R^2 mod n
};

constexpr montgomery montgomeryfor(std::uint32_t n) {
  std::uint32_t inverse = n;  // right to 3 bits; each step doubles that
  for (int i = 0; i < 4; ++i) inverse *= 2 - n * inverse;
  return {n, 0u - inverse, (0 - std::uint64_t{n}) % n};
}

// The configured modulus's constants (made odd: an even modulus never takes this road).
constexpr montgomery kConfigured = montgomeryfor(ENCODE_MODULUS | 1u);

// base^exponent mod n, exactly, for exponent >= 1.
unsigned powmontgomery(std::uint64_t base, unsigned exponent, const montgomery& mg);

// x^e mod p by plain division; exact for p up to 2^26, where products stay below 2^52.
constexpr std::uint32_t powsmall(std::uint64_t x, std::uint64_t e, std::uint64_t p) {
  std::uint64_t acc = 1 % p;
  for (x %= p; e != 0; e >>= 1, x = x * x % p)
    if (e & 1) acc = acc * x % p;
  return static_cast<std::uint32_t>(acc);
}

// When the configured modulus's primes p and q are small, the power is tabulated for every
// residue of p and of q (built at compile time), and the two are joined by the Chinese
// remainder theorem. Both tables are exact and depend on the settings alone.
constexpr std::uint32_t kLargestTabulatedPrime = 1u << 15;
constexpr std::uint32_t kP = static_cast<std::uint32_t>(encodesettings::kP);
constexpr std::uint32_t kQ = static_cast<std::uint32_t>(encodesettings::kQ);
constexpr bool kTabulated = kP <= kLargestTabulatedPrime && kQ <= kLargestTabulatedPrime;
constexpr std::uint32_t kTableP = kTabulated ? kP : 1;
constexpr std::uint32_t kTableQ = kTabulated ? kQ : 1;

// For every x below the prime: x^E mod that prime times the CRT basis element for it (1
// modulo it, 0 modulo the other prime), reduced modulo ENCODE_MODULUS, so that the two
// entries of a base add up to its power. One entry when the powers are not tabulated.
extern const std::array<std::uint32_t, kTableP> kPowersP;
extern const std::array<std::uint32_t, kTableQ> kPowersQ;

// The configured power of any base whose products stay exact (all group values, keys below
// 2^28) from the tables (kTabulated only).
__attribute__((always_inline)) static inline unsigned powtabulated(std::uint32_t base) {
  const std::uint32_t sum = kPowersP[base % kTableP] + kPowersQ[base % kTableQ];
  return sum >= ENCODE_MODULUS ? sum - ENCODE_MODULUS : sum;
}

// The configured power (ENCODE_EXPONENT, ENCODE_MODULUS) of a base below 2^24, exactly, by
// whichever exact road the settings allow.
unsigned powconfigured(std::uint32_t base);

// out[i] = powconfigured(groups[i]) ^ mask for i below n, a group at a time: the generic
// kernel's cipher stage, and the wide kernels' for settings whose primes are not tabulated
// and for the groups their wide steps leave. groups and out may be the same array. Compiled
// without target flags, as all of powers.cpp is.
void maskpowers(const unsigned* groups, unsigned* out, std::size_t n, unsigned mask);

// The table sums of n residue pairs (kTabulated only), each pair a group's residue modulo
// kTableP in its low 16 bits and modulo kTableQ in its high 16: sums[i] = kPowersP[low] +
// kPowersQ[high], below twice the modulus. Two pairs a load (plain loads beat gathers and
// lane extractions there), so for an odd n pairs[n] is read and sums[n] written too. Inline
// and of internal linkage, as the digit helpers are: each wide kernel compiles its own copy
// with its own flags.
__attribute__((always_inline)) static inline void sumpairs(const std::uint32_t* pairs,
                                                           std::uint32_t* sums, std::size_t n) {
  for (std::size_t k = 0; k < n; k += 2) {
    std::uint64_t two;
    std::memcpy(&two, pairs + k, 8);
    sums[k] = kPowersP[two & 0xFFFF] + kPowersQ[(two >> 16) & 0xFFFF];
    sums[k + 1] = kPowersP[(two >> 32) & 0xFFFF] + kPowersQ[two >> 48];
  }
}

#endif
