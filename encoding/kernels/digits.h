// The digit helpers the kernels and the encoder share: hex digits of a number eight at a
// time in a 64-bit word, their count, and one number of a block with its line feed.
#ifndef ENCODING_KERNELS_DIGITS_H
#define ENCODING_KERNELS_DIGITS_H

#include <cstdint>
#include <cstring>

// Every helper here has internal linkage: each kernel's source is compiled with its own
// target flags, and a shared out-of-line copy could carry one kernel's instructions into
// another's.

// The eight nibbles of v, one a byte, the least significant in the lowest byte.
static inline std::uint64_t spread(unsigned v) {
  std::uint64_t x = v;
  x = (x | x << 16) & 0x0000FFFF0000FFFFull;
  x = (x | x << 8) & 0x00FF00FF00FF00FFull;
  return (x | x << 4) & 0x0F0F0F0F0F0F0F0Full;
}

// Spread nibbles as ASCII hex digits, the most significant digit in the lowest byte, which
// storebytes puts first.
static inline std::uint64_t hexascii(std::uint64_t x) {
  const std::uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
  x += 0x3030303030303030ull + letters * ('a' - '0' - 10);
  return __builtin_bswap64(x);
}

// The eight hex digits of v as ASCII bytes, the most significant digit in the lowest byte.
static inline std::uint64_t hexdigits(unsigned v) { return hexascii(spread(v)); }

// Number of hex digits of v without leading zeros: 1 to 8.
static inline int hexlength(unsigned v) { return (35 - __builtin_clz(v | 1)) / 4; }

// Puts the eight bytes of x, lowest first, at out.
static inline void storebytes(std::uint64_t x, char* out) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(out, &x, 8);
#else
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(x >> (8 * i));
#endif
}

// One number of a block: v as "%x " formats it, from its spread nibbles, at out, and a line
// feed after it when untilfeed runs out. Stores 8 bytes and the space: out[0..8] may be
// touched, whatever the number's length. Returns the end of what it wrote.
__attribute__((always_inline)) static inline char* putnumber(unsigned v, std::uint64_t nibbles,
                                                             char* out, int& untilfeed) {
  const int digits = hexlength(v);
  storebytes(hexascii(nibbles) >> (8 * (8 - digits)), out);
  out[digits] = ' ';
  out += digits + 1;
  if (--untilfeed == 0) {
    *out++ = '\n';
    untilfeed = 10;
  }
  return out;
}

// The group value of the three bytes at p, the first highest.
static inline unsigned packgroup(const unsigned char* p) {
  return static_cast<unsigned>(p[0]) << 16 | static_cast<unsigned>(p[1]) << 8 | p[2];
}

#endif
