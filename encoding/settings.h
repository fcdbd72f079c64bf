// Build settings of the encoder: the cipher's exponent and modulus, and the default mask key,
// with the rules that keep the cipher invertible, checked at compile time.
//
// Each setting may be overridden with a compile definition of the same name
// (-DENCODE_MODULUS=...). CMake checks a value given to it by the same rules
// (settings.cmake); the static_asserts below check again, for a build without CMake, and
// fail the build with a message naming the setting and its rule.
#ifndef ENCODING_SETTINGS_H
#define ENCODING_SETTINGS_H

#include <cstdint>

// ENCODE_EXPONENT: 25 bits (2^24 up to, not including, 2^25), coprime with lcm(p - 1, q - 1)
// of the modulus's primes. The default, 2^24 + 1, is coprime with lcm(4492, 6700), so
// whoever holds the private exponent can undo the cipher.
#ifndef ENCODE_EXPONENT
#define ENCODE_EXPONENT 16777217
#endif

// ENCODE_MODULUS: 25 bits, the product of two distinct primes p and q. The default is
// 4493 * 6701.
#ifndef ENCODE_MODULUS
#define ENCODE_MODULUS 30107593
#endif

// ENCODE_DEFAULT_KEY: the mask key when the command line gives none; any 32-bit signed value.
#ifndef ENCODE_DEFAULT_KEY
#define ENCODE_DEFAULT_KEY 7391
#endif

namespace encodesettings {

constexpr std::uint64_t kExponent = ENCODE_EXPONENT;
constexpr std::uint64_t kModulus = ENCODE_MODULUS;
constexpr long long kDefaultKey = ENCODE_DEFAULT_KEY;

constexpr std::uint64_t kLow = std::uint64_t{1} << 24;   // the least 25-bit number
constexpr std::uint64_t kHigh = std::uint64_t{1} << 25;  // the least number above 25 bits

// Returns: the smallest factor of `n` above 1; `n` itself when `n` is prime, 0 or 1. Trial
// division, short for an `n` below 2^25; meant for compile time.
constexpr std::uint64_t smallestfactor(std::uint64_t n) {
  for (std::uint64_t f = 2; f * f <= n; ++f)
    if (n % f == 0) return f;
  return n;
}

// Returns: whether `n` is prime (false for 0 and 1).
constexpr bool isprime(std::uint64_t n) { return n >= 2 && smallestfactor(n) == n; }

// Returns: the greatest common divisor of `a` and `b`; the other one when either is 0.
constexpr std::uint64_t gcd(std::uint64_t a, std::uint64_t b) {
  while (b != 0) {
    std::uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// The modulus's two primes, p the smaller, and lcm(p - 1, q - 1) (0 when the modulus is no
// product of two numbers above 1).
constexpr std::uint64_t kP = smallestfactor(kModulus);
constexpr std::uint64_t kQ = kModulus / kP;
constexpr std::uint64_t kLambda = kP > 1 && kQ > 1 ? (kP - 1) / gcd(kP - 1, kQ - 1) * (kQ - 1) : 0;

static_assert(kExponent >= kLow && kExponent < kHigh,
              "ENCODE_EXPONENT must be a 25-bit number: at least 2^24 and below 2^25");
static_assert(kModulus >= kLow && kModulus < kHigh,
              "ENCODE_MODULUS must be a 25-bit number: at least 2^24 and below 2^25");
static_assert(kP != kQ && isprime(kP) && isprime(kQ),
              "ENCODE_MODULUS must be the product of two distinct primes");
static_assert(kLambda != 0 && gcd(kExponent, kLambda) == 1,
              "ENCODE_EXPONENT must be coprime with lcm(p-1, q-1) of the modulus's primes, "
              "or two groups would encode to the same number");
static_assert(kDefaultKey >= INT32_MIN && kDefaultKey <= INT32_MAX,
              "ENCODE_DEFAULT_KEY must fit a 32-bit signed integer");

}  // namespace encodesettings

#endif
