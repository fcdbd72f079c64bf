#include "encoding/encode.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoding/ccrypt.h"
#include "encoding/settings.h"

namespace {

// The bounded append of push, for a text whose length n is known: stores each of its bytes
// at dst[cursor], advancing the cursor while it is below bound, then a NUL at dst[cursor].
void append(const char* src, std::size_t n, char* dst, int& cursor, int bound) {
  if (cursor >= 0 && static_cast<long long>(cursor) + static_cast<long long>(n) < bound) {
    std::memcpy(dst + cursor, src, n);  // ends before the bound: every byte advances
    cursor += static_cast<int>(n);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      dst[cursor] = src[i];
      if (cursor < bound) ++cursor;  // at the bound, bytes replace one another
    }
  }
  dst[cursor] = '\0';
}

// The eight hex digits of v as ASCII bytes, the most significant digit in the lowest byte,
// which storebytes puts first.
std::uint64_t hexdigits(unsigned v) {
  std::uint64_t x = v;
  x = (x | x << 16) & 0x0000FFFF0000FFFFull;
  x = (x | x << 8) & 0x00FF00FF00FF00FFull;
  x = (x | x << 4) & 0x0F0F0F0F0F0F0F0Full;  // one nibble a byte, least significant lowest
  const std::uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
  x += 0x3030303030303030ull + letters * ('a' - '0' - 10);
  return __builtin_bswap64(x);
}

// Puts the eight bytes of x, lowest first, at out.
void storebytes(std::uint64_t x, char* out) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(out, &x, 8);
#else
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(x >> (8 * i));
#endif
}

// Appends v as "%x " would format it (lowercase hex, no leading zeros, one space) through the
// bounded append. Away from the bound, the text and its terminator, 3 to 10 bytes, go out in
// two overlapping stores that cover exactly those bytes.
void pushnumber(unsigned v, char* buf, int& cursor, int bound) {
  const int digits = (35 - __builtin_clz(v | 1)) / 4;  // 1 to 8
  const std::uint64_t text = hexdigits(v) >> (8 * (8 - digits));
  const std::uint64_t space = std::uint64_t{' '} << (8 * (digits & 7));
  char scratch[24];  // 16 bytes written; at most the first 10 are read
  storebytes(digits < 8 ? text | space : text, scratch);
  storebytes(digits < 8 ? 0 : space, scratch + 8);
  const int n = digits + 1;  // the space included; the terminator follows
  if (cursor < 0 || static_cast<long long>(cursor) + n >= bound) {
    append(scratch, static_cast<std::size_t>(n), buf, cursor, bound);
    return;
  }
  char* out = buf + cursor;
  if (n + 1 >= 8) {
    std::memcpy(out, scratch, 8);
    std::memcpy(out + n + 1 - 8, scratch + n + 1 - 8, 8);
  } else {
    std::memcpy(out, scratch, static_cast<std::size_t>(n) + 1);
  }
  cursor += n;
}

}  // namespace

void push(const char* src, char* dst, int& cursor, int bound) {
  append(src, std::strlen(src), dst, cursor, bound);
}

void putgroup(char a, char b, char c, unsigned key, char* buf, int& cursor, int bound) {
  const unsigned group = static_cast<unsigned>(static_cast<unsigned char>(a)) << 16 |
                         static_cast<unsigned>(static_cast<unsigned char>(b)) << 8 |
                         static_cast<unsigned>(static_cast<unsigned char>(c));
  pushnumber(ccrypt(group, ENCODE_EXPONENT, ENCODE_MODULUS) ^ key, buf, cursor, bound);
}

int IsDebuggerPresent() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  int traced = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      traced = std::strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(f);
  return traced;
}

char* svcencode(const char* text, int key) {
  if (text == nullptr) text = "";
  const std::size_t length = std::strlen(text);
  if (length > kMaxEncodeLength) return nullptr;

  // Room for 9 bytes a number, a line feed every ten and the terminator, for any length.
  const int bound = static_cast<int>((33 * static_cast<std::uint64_t>(length) + 495) / 10);
  char* buf = static_cast<char*>(std::calloc((bound + 3) / 4, 4));
  if (buf == nullptr) return nullptr;
  int cursor = 0;
  const unsigned mask = static_cast<unsigned>(key);

  pushnumber(ccrypt(mask, ENCODE_EXPONENT, ENCODE_MODULUS), buf, cursor, bound);

  if (IsDebuggerPresent()) {
    buf[0] = '\0';
    return buf;
  }

  putgroup('{', ' ', 'E', mask, buf, cursor, bound);
  putgroup('N', 'C', 'O', mask, buf, cursor, bound);
  putgroup('D', 'E', ' ', mask, buf, cursor, bound);
  putgroup('}', ' ', length != 0 ? text[0] : ' ', mask, buf, cursor, bound);
  int groups = 5;
  if (length == 0) return buf;

  for (const char* p = text + 1; *p != '\0'; p += 3) {
    const char a = p[0];
    char b = p[1];
    char c = ' ';
    bool last = false;
    if (b == '\0') {
      b = ' ';
      last = true;
    } else {
      c = p[2];
      if (c == '\0') {
        c = ' ';
        last = true;
      }
    }
    putgroup(a, b, c, mask, buf, cursor, bound);
    if (++groups % 10 == 0) push("\n", buf, cursor, bound);
    if (last) break;
  }
  return buf;
}

int svcfree(char* text) {
  std::free(text);
  return 0;
}
