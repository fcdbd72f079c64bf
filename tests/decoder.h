// Test-side decoder: parses the encoded format strictly and undoes the cipher with the
// private exponent, derived here from the factors of the configured modulus.
#ifndef TESTS_DECODER_H
#define TESTS_DECODER_H

#include <cstdint>
#include <string>
#include <vector>

#include "encoding/settings.h"

namespace testdecoder {

inline std::uint64_t powmod(std::uint64_t base, std::uint64_t exponent, std::uint64_t modulus) {
  std::uint64_t result = 1 % modulus;  // modulus below 2^26: products fit
  std::uint64_t b = base % modulus;
  for (; exponent != 0; exponent >>= 1) {
    if (exponent & 1) result = result * b % modulus;
    b = b * b % modulus;
  }
  return result;
}

// Inverse of e modulo m by the extended Euclidean algorithm; e and m coprime.
inline std::uint64_t inverse(std::uint64_t e, std::uint64_t m) {
  std::int64_t r0 = static_cast<std::int64_t>(m), r1 = static_cast<std::int64_t>(e % m);
  std::int64_t t0 = 0, t1 = 1;
  while (r1 != 0) {
    const std::int64_t q = r0 / r1;
    std::int64_t t = r0 - q * r1;
    r0 = r1;
    r1 = t;
    t = t0 - q * t1;
    t0 = t1;
    t1 = t;
  }
  return static_cast<std::uint64_t>(t0 < 0 ? t0 + static_cast<std::int64_t>(m) : t0);
}

inline std::uint64_t privateexponent() {
  const std::uint64_t n = ENCODE_MODULUS;
  std::uint64_t p = 2;
  while (n % p != 0) ++p;
  const std::uint64_t q = n / p;
  std::uint64_t a = p - 1, b = q - 1;
  while (b != 0) {
    const std::uint64_t t = a % b;
    a = b;
    b = t;
  }
  const std::uint64_t lambda = (p - 1) / a * (q - 1);
  return inverse(ENCODE_EXPONENT, lambda);
}

// Splits an encoded text into its numbers, checking the format to the byte: lowercase hex
// without leading zeros, one space after each number, a line feed after every tenth, nothing
// else. Returns false with *why set on the first departure.
inline bool parse(const std::string& encoded, std::vector<std::uint32_t>* numbers,
                  std::string* why) {
  numbers->clear();
  std::size_t i = 0;
  while (i < encoded.size()) {
    const std::size_t start = i;
    std::uint64_t v = 0;
    while (i < encoded.size() &&
           ((encoded[i] >= '0' && encoded[i] <= '9') || (encoded[i] >= 'a' && encoded[i] <= 'f'))) {
      v = v * 16 +
          static_cast<std::uint64_t>(encoded[i] <= '9' ? encoded[i] - '0' : encoded[i] - 'a' + 10);
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || digits > 8 || (digits > 1 && encoded[start] == '0')) {
      *why = "bad number at byte " + std::to_string(start);
      return false;
    }
    if (i == encoded.size() || encoded[i] != ' ') {
      *why = "no space after the number at byte " + std::to_string(start);
      return false;
    }
    ++i;
    numbers->push_back(static_cast<std::uint32_t>(v));
    const bool tenth = numbers->size() % 10 == 0;
    const bool linefeed = i < encoded.size() && encoded[i] == '\n';
    if (tenth != linefeed) {
      *why = "line feed misplaced after number " + std::to_string(numbers->size());
      return false;
    }
    if (linefeed) ++i;
  }
  return true;
}

// The plaintext the encoded numbers carry: every number after the key group, unmasked and
// deciphered, three bytes each. Leaves *plain empty and returns false on a format error.
inline bool decode(const std::string& encoded, int key, std::string* plain, std::string* why) {
  plain->clear();
  std::vector<std::uint32_t> numbers;
  if (!parse(encoded, &numbers, why)) return false;
  if (numbers.empty()) {
    *why = "no key group";
    return false;
  }
  static const std::uint64_t kPrivateExponent = privateexponent();
  for (std::size_t k = 1; k < numbers.size(); ++k) {
    const std::uint64_t c = numbers[k] ^ static_cast<std::uint32_t>(key);
    const std::uint64_t g = powmod(c, kPrivateExponent, ENCODE_MODULUS);
    if (c >= ENCODE_MODULUS || g > 0xFFFFFF) {
      *why = "number " + std::to_string(k + 1) + " is no group";
      return false;
    }
    plain->push_back(static_cast<char>(g >> 16));
    plain->push_back(static_cast<char>(g >> 8));
    plain->push_back(static_cast<char>(g));
  }
  return true;
}

// What decode must give back for text: the marker, the text, spaces up to a whole group.
inline std::string expectedplain(const std::string& text) {
  std::string plain = "{ ENCODE } " + text;
  while (plain.size() % 3 != 0) plain.push_back(' ');
  return plain;
}

}  // namespace testdecoder

#endif
