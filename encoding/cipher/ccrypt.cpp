// The cipher's two roads. The literal algorithm (ccryptplain) squares and multiplies in
// double precision, every product rounded to a double before its remainder, which is what
// stored files hold for large bases. Where every product is an exact integer, the same value
// comes faster from exact arithmetic (powers.h): the tables, plain division for an even
// modulus, Montgomery multiplication otherwise.
#include "encoding/cipher/ccrypt.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "encoding/cipher/ccrypt_internal.h"
#include "encoding/cipher/powers.h"
#include "encoding/settings.h"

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
