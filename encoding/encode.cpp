#include "encoding/encode.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoding/ccrypt.h"
#include "encoding/settings.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The eight nibbles of v, one a byte, the least significant in the lowest byte.
inline std::uint64_t spread(unsigned v) {
  std::uint64_t x = v;
  x = (x | x << 16) & 0x0000FFFF0000FFFFull;
  x = (x | x << 8) & 0x00FF00FF00FF00FFull;
  return (x | x << 4) & 0x0F0F0F0F0F0F0F0Full;
}

// Spread nibbles as ASCII hex digits, the most significant digit in the lowest byte, which
// storebytes puts first.
inline std::uint64_t hexascii(std::uint64_t x) {
  const std::uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
  x += 0x3030303030303030ull + letters * ('a' - '0' - 10);
  return __builtin_bswap64(x);
}

// The eight hex digits of v as ASCII bytes, the most significant digit in the lowest byte.
inline std::uint64_t hexdigits(unsigned v) { return hexascii(spread(v)); }

// Number of hex digits of v without leading zeros: 1 to 8.
inline int hexlength(unsigned v) { return (35 - __builtin_clz(v | 1)) / 4; }

// Puts the eight bytes of x, lowest first, at out.
inline void storebytes(std::uint64_t x, char* out) {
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
  const int digits = hexlength(v);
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

// One number of a block: v as "%x " formats it, from its spread nibbles, at out, and a line
// feed after it when untilfeed runs out. Stores 8 bytes and the space: out[0..8] may be
// touched, whatever the number's length. Returns the end of what it wrote.
__attribute__((always_inline)) inline char* putnumber(unsigned v, std::uint64_t nibbles, char* out,
                                                      int& untilfeed) {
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

// The count to the next line feed is kept in a register: the byte stores could alias it.
char* formatgeneric(const unsigned* values, int n, char* out, int& untilfeed) {
  int feed = untilfeed;
  for (int i = 0; i < n; ++i) out = putnumber(values[i], spread(values[i]), out, feed);
  untilfeed = feed;
  return out;
}

#if defined(__x86_64__)
// pdep spreads the nibbles in one instruction (and lzcnt, which every BMI2 CPU has, counts
// the digits).
__attribute__((target("avx2,bmi2,lzcnt"))) char* formatavx2(const unsigned* values, int n, char* out,
                                                       int& untilfeed) {
  int feed = untilfeed;
  for (int i = 0; i < n; ++i)
    out = putnumber(values[i], _pdep_u64(values[i], 0x0F0F0F0F0F0F0F0Full), out, feed);
  untilfeed = feed;
  return out;
}
#endif


// Groups ciphered, then formatted, at a time.
constexpr int kBlock = 128;
// A block of n numbers writes at most 10n bytes (9 a number, a line feed at most each), and
// its last store reaches 8 bytes past its end; the rest is margin.
constexpr int kBlockSlack = 16;

// Packs the three bytes at p (first highest) into a group value. Reads p[3] too, which a
// whole group always has: the next byte of the text, or its terminator.
inline unsigned packgroup(const char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return __builtin_bswap32(word) >> 8;
#else
  return static_cast<unsigned>(static_cast<unsigned char>(p[0])) << 16 |
         static_cast<unsigned>(static_cast<unsigned char>(p[1])) << 8 |
         static_cast<unsigned>(static_cast<unsigned char>(p[2]));
#endif
}

// The start of every encoding: the buffer sized for text, the key group, the tracer check
// and the four header groups. Null when the buffer cannot be had; done when nothing follows
// (an empty text, or a traced process, whose result is the empty text).
char* begin(const char* text, std::size_t length, unsigned mask, int& cursor, int& bound,
            bool& done) {
  // Room for 9 bytes a number, a line feed every ten and the terminator, for any length.
  bound = static_cast<int>((33 * static_cast<std::uint64_t>(length) + 495) / 10);
  char* buf = static_cast<char*>(std::calloc((bound + 3) / 4, 4));
  if (buf == nullptr) return nullptr;
  cursor = 0;
  pushnumber(ccrypt(mask, ENCODE_EXPONENT, ENCODE_MODULUS), buf, cursor, bound);
  done = true;
  if (IsDebuggerPresent()) {
    buf[0] = '\0';
    return buf;
  }
  putgroup('{', ' ', 'E', mask, buf, cursor, bound);
  putgroup('N', 'C', 'O', mask, buf, cursor, bound);
  putgroup('D', 'E', ' ', mask, buf, cursor, bound);
  putgroup('}', ' ', length != 0 ? text[0] : ' ', mask, buf, cursor, bound);
  done = length == 0;
  return buf;
}

// The walk of the text from p, group by group through putgroup: the last group padded with
// spaces, a line feed after every tenth number of the whole encoding (groups so far).
void walk(const char* p, unsigned mask, char* buf, int& cursor, int bound, int groups) {
  for (; *p != '\0'; p += 3) {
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

char* formatnumbers(const unsigned* values, int n, char* out, int& untilfeed, CpuPath path) {
#if defined(__x86_64__)
  if (path == CpuPath::kAvx2) return formatavx2(values, n, out, untilfeed);
#endif
  (void)path;
  return formatgeneric(values, n, out, untilfeed);
}

namespace {

// The encoding of text under key: whole groups by blocks on path (none: the walk alone),
// the rest through the walk.
char* encode(const char* text, int key, const CpuPath* path) {
  if (text == nullptr) text = "";
  const std::size_t length = std::strlen(text);
  if (length > kMaxEncodeLength) return nullptr;
  const unsigned mask = static_cast<unsigned>(key);
  int cursor, bound;
  bool done;
  char* buf = begin(text, length, mask, cursor, bound, done);
  if (buf == nullptr || done) return buf;

  // Whole groups go by blocks while a block cannot reach the bound: ciphered together, then
  // formatted with one check for room, they come out as the walk would write them. The
  // rest, near the bound and the padded last group, takes the walk itself.
  const char* p = text + 1;
  std::size_t whole = path != nullptr ? (length - 1) / 3 : 0;
  int groups = 5;
  int untilfeed = 10 - groups % 10;
  unsigned values[kBlock];
  bool blocked = false;
  while (whole != 0) {
    const long long room = (static_cast<long long>(bound) - cursor - kBlockSlack - 1) / 10;
    const int n = static_cast<int>(std::min<long long>({kBlock, static_cast<long long>(whole), room}));
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) values[i] = packgroup(p + 3 * i);
    ccryptgroups(values, values, static_cast<std::size_t>(n), mask, *path);
    cursor = static_cast<int>(formatnumbers(values, n, buf + cursor, untilfeed, *path) - buf);
    p += 3 * n;
    whole -= static_cast<std::size_t>(n);
    groups += n;
    blocked = true;
  }
  // The wide stores leave zeros past each number, so after the last one the bytes are as
  // calloc left them; the terminator is written all the same.
  if (blocked) buf[cursor] = '\0';
  walk(p, mask, buf, cursor, bound, groups);
  return buf;
}

}  // namespace

char* svcencodeplain(const char* text, int key) { return encode(text, key, nullptr); }

char* svcencode(const char* text, int key) { return svcencodeon(fastestcpupath(), text, key); }

char* svcencodeon(CpuPath path, const char* text, int key) { return encode(text, key, &path); }

int svcfree(char* text) {
  std::free(text);
  return 0;
}
