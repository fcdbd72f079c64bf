// The exact powers. Montgomery arithmetic keeps residues below 2n without a final
// subtraction until the end. The power tables are built at compile time: walking x through
// the powers of a generator of each prime's group walks x^E through the powers of g^E, one
// product a step, and each entry is scaled by its prime's Chinese-remainder basis element so
// that a base's two entries add up to its power modulo ENCODE_MODULUS.
#include "encoding/cipher/powers.h"

namespace {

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

// The power map is multiplicative: walking x through the powers of a generator g walks x^E
// through the powers of g^E, one product a step.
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

constexpr std::uint64_t kBasisP = std::uint64_t{kQ} * powsmall(kQ, kP - 2, kP);  // q (q^-1 mod p)
constexpr std::uint64_t kBasisQ = std::uint64_t{kP} * powsmall(kP, kQ - 2, kQ);  // p (p^-1 mod q)

inline std::uint64_t redc(std::uint64_t t, const montgomery& mg) {
  const std::uint32_t m = static_cast<std::uint32_t>(t) * mg.ninv;
  return (t + std::uint64_t{m} * mg.n) >> 32;
}

}  // namespace

alignas(64) constexpr std::array<std::uint32_t, kTableP> kPowersP = powertable<kTableP>(kBasisP);
alignas(64) constexpr std::array<std::uint32_t, kTableQ> kPowersQ = powertable<kTableQ>(kBasisQ);

unsigned powmontgomery(std::uint64_t base, unsigned exponent, const montgomery& mg) {
  const std::uint64_t x = redc(base % mg.n * mg.r2, mg);
  std::uint64_t acc = x;
  for (int bit = 30 - __builtin_clz(exponent); bit >= 0; --bit) {
    acc = redc(acc * acc, mg);
    if ((exponent >> bit) & 1) acc = redc(acc * x, mg);
  }
  const std::uint64_t r = redc(acc, mg);
  return static_cast<unsigned>(r >= mg.n ? r - mg.n : r);
}

unsigned powconfigured(std::uint32_t base) {
  if (kTabulated) return powtabulated(base);
  if ((ENCODE_MODULUS & 1) == 0) return powsmall(base, ENCODE_EXPONENT, ENCODE_MODULUS);
  return powmontgomery(base, ENCODE_EXPONENT, kConfigured);
}

void maskpowers(const unsigned* groups, unsigned* out, std::size_t n, unsigned mask) {
  for (std::size_t i = 0; i < n; ++i) out[i] = powconfigured(groups[i]) ^ mask;
}
