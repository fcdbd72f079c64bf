#include "encoding/encode.h"
#include "encoding/encode_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoding/ccrypt.h"
#include "encoding/ccrypt_internal.h"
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
// Eight numbers at a time in vector registers: each becomes a 16-byte entry, its digits
// without leading zeros, its space and its line feed if it has one, then zeros, and the
// entries are stored one after the other, each overlapping the zeros of the one before.
// The rest, fewer than eight, go one by one, with pdep spreading the nibbles (and lzcnt,
// which every BMI2 CPU has, counting the digits).
__attribute__((target("avx2,bmi2,lzcnt"))) char* formatavx2(const unsigned* values, int n,
                                                            char* out, int& untilfeed) {
  int feed = untilfeed;
  const __m256i high24 = _mm256_set1_epi32(static_cast<int>(0xFFFFFF00u));
  const __m256i seven = _mm256_set1_epi32(7), eight = _mm256_set1_epi32(8);
  const __m256i e122 = _mm256_set1_epi32(122);  // 125 + bit length - 3: 4 digits a nibble
  const __m256i space = _mm256_set1_epi32(' '), linefeed = _mm256_set1_epi32('\n' << 8);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i hex = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b',
                                       'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5', '6', '7',
                                       '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
  // Each value's bytes, most significant first.
  const __m256i reverse = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3,
                                           2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const __m256i order = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i zero = _mm256_setzero_si256();
  alignas(32) unsigned lengths[8];
  for (int i = 0; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
    // Leading zero digits, 0 to 7 (a zero keeps its one digit), from the exponent of a
    // float: v with its low byte cleared when it has more (so that at most 24 bits are
    // left, which a float holds exactly), halved to stay positive. Its biased exponent e is
    // 125 + the bit length of v, for v of 2 or more; 0 for v below 2.
    const __m256i small = _mm256_cmpeq_epi32(_mm256_srli_epi32(v, 8), zero);
    const __m256i halved =
        _mm256_srli_epi32(_mm256_and_si256(v, _mm256_or_si256(small, high24)), 1);
    const __m256i e = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(halved)), 23);
    const __m256i lead = _mm256_min_epi32(
        seven, _mm256_sub_epi32(eight, _mm256_srai_epi32(_mm256_sub_epi32(e, e122), 2)));
    // The line feed falls on number untilfeed - 1 of these eight, if it is below 8.
    const __m256i fed = _mm256_cmpeq_epi32(order, _mm256_set1_epi32(feed - 1));
    feed = feed > 8 ? feed - 8 : feed + 2;
    const __m256i tail = _mm256_or_si256(space, _mm256_and_si256(fed, linefeed));
    _mm256_store_si256(reinterpret_cast<__m256i*>(lengths),
                       _mm256_sub_epi32(_mm256_sub_epi32(_mm256_set1_epi32(9), lead), fed));
    // The eight digits of each number, most significant first, one 64-bit lane a number:
    // low holds numbers 0, 1, 4, 5 and high 2, 3, 6, 7.
    const __m256i bytes = _mm256_shuffle_epi8(v, reverse);
    const __m256i lo = _mm256_and_si256(bytes, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble);
    const __m256i digits[2] = {_mm256_shuffle_epi8(hex, _mm256_unpacklo_epi8(hi, lo)),
                               _mm256_shuffle_epi8(hex, _mm256_unpackhi_epi8(hi, lo))};
    const __m256i leads[2] = {_mm256_slli_epi64(_mm256_unpacklo_epi32(lead, zero), 3),
                              _mm256_slli_epi64(_mm256_unpackhi_epi32(lead, zero), 3)};
    const __m256i tails[2] = {_mm256_unpacklo_epi32(tail, zero), _mm256_unpackhi_epi32(tail, zero)};
    __m256i entries[4];
    for (int h = 0; h < 2; ++h) {
      // Shifting by 8 bits a leading zero drops those digits; the tail follows the digits,
      // in the low half of the entry or, for eight digits, the high half (a variable shift
      // by 64 or more gives 0).
      const __m256i shifted = _mm256_srlv_epi64(digits[h], leads[h]);
      const __m256i low = _mm256_or_si256(
          shifted, _mm256_sllv_epi64(tails[h], _mm256_sub_epi64(_mm256_set1_epi64x(64), leads[h])));
      const __m256i high = _mm256_srlv_epi64(tails[h], leads[h]);
      entries[2 * h] = _mm256_unpacklo_epi64(low, high);      // numbers 0, 4 (or 2, 6)
      entries[2 * h + 1] = _mm256_unpackhi_epi64(low, high);  // numbers 1, 5 (or 3, 7)
    }
    // The lengths are read back from memory, one load a number: the compiler would
    // otherwise take them out of the register lane by lane, which costs more.
    __asm__("" : "+m"(lengths));
    for (int k = 0; k < 8; ++k) {
      const __m256i e = entries[k & 3];
      const __m128i entry = k < 4 ? _mm256_castsi256_si128(e) : _mm256_extracti128_si256(e, 1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), entry);
      out += lengths[k];
    }
  }
  for (int i = n & ~7; i < n; ++i)
    out = putnumber(values[i], _pdep_u64(values[i], 0x0F0F0F0F0F0F0F0Full), out, feed);
  untilfeed = feed;
  return out;
}
#endif

// Groups packed, ciphered, then formatted, at a time.
constexpr int kBlock = 512;
// A block of n numbers writes at most 10n bytes (9 a number, a line feed at most each), and
// its last store reaches 16 bytes past its end.
constexpr int kBlockSlack = 16;

// The group value of the three bytes at p, the first highest.
inline unsigned packgroup(const unsigned char* p) {
  return static_cast<unsigned>(p[0]) << 16 | static_cast<unsigned>(p[1]) << 8 | p[2];
}

// The group values of the n whole groups at p, which holds exactly 3n bytes.
void packgeneric(const unsigned char* p, int n, unsigned* values) {
  int i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Four bytes a load, the fourth dropped: every group but the last has one more after it.
  for (; i + 1 < n; ++i) {
    std::uint32_t word;
    std::memcpy(&word, p + 3 * i, 4);
    values[i] = __builtin_bswap32(word) >> 8;
  }
#endif
  for (; i < n; ++i) values[i] = packgroup(p + 3 * i);
}

#if defined(__x86_64__)
// Eight groups a step from two 16-byte loads, 12 bytes apart, each of whose halves holds
// four groups; a step reads 4 bytes past its 24, so the last groups go one by one.
__attribute__((target("avx2"))) void packavx2(const unsigned char* p, int n, unsigned* values) {
  const __m256i spread = _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1, 2,
                                          1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  int i = 0;
  for (; 3 * (i + 8) + 4 <= 3 * n; i += 8) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * i));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * i + 12));
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + i), _mm256_shuffle_epi8(both, spread));
  }
  for (; i < n; ++i) values[i] = packgroup(p + 3 * i);
}
#endif

void packgroups(const unsigned char* p, int n, unsigned* values, CpuPath path) {
#if defined(__x86_64__)
  if (path == CpuPath::kAvx2) return packavx2(p, n, values);
#endif
  (void)path;
  packgeneric(p, n, values);
}

// The core that svcencode and the stream share: the n whole groups at p (3n bytes, read as
// unsigned bytes) packed, ciphered under mask and formatted by blocks at out, continuing the
// line feeds from untilfeed. Returns the end of what it wrote; touches up to 16 bytes past
// it, which it leaves zero, so out needs 10n + 16 bytes.
char* encodegroups(const char* text, std::size_t n, unsigned mask, char* out, int& untilfeed,
                   CpuPath path) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  unsigned values[kBlock];
  while (n != 0) {
    const int block = static_cast<int>(std::min<std::size_t>(kBlock, n));
    packgroups(p, block, values, path);
    ccryptgroups(values, values, static_cast<std::size_t>(block), mask, path);
    out = formatnumbers(values, block, out, untilfeed, path);
    p += 3 * block;
    n -= static_cast<std::size_t>(block);
  }
  return out;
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

  // Whole groups go by blocks while a block cannot reach the bound: they come out as the
  // walk would write them. The rest, near the bound and the padded last group, takes the
  // walk itself.
  const char* p = text + 1;
  std::size_t whole = path != nullptr ? (length - 1) / 3 : 0;
  int groups = 5;
  int untilfeed = 10 - groups % 10;
  bool blocked = false;
  while (whole != 0) {
    const long long room = (static_cast<long long>(bound) - cursor - kBlockSlack - 1) / 10;
    if (room <= 0) break;
    const std::size_t n = std::min<std::size_t>({kBlock, whole, static_cast<std::size_t>(room)});
    cursor = static_cast<int>(encodegroups(p, n, mask, buf + cursor, untilfeed, *path) - buf);
    p += 3 * n;
    whole -= n;
    groups += static_cast<int>(n);
    blocked = true;
  }
  // The wide stores leave zeros past the last number, as calloc left them; the terminator is
  // written all the same.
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

namespace {

// Writes the key group and the four header groups, the fifth carrying first, at out.
char* streamheader(encodestream& s, unsigned char first, char* out) {
  unsigned values[5] = {0, 0x7B2045, 0x4E434F, 0x444520, 0x7D2000u | first};
  ccryptgroups(values + 1, values + 1, 4, s.mask, s.path);
  values[0] = ccrypt(s.mask, ENCODE_EXPONENT, ENCODE_MODULUS);  // unmasked
  s.begun = true;
  return formatnumbers(values, 5, out, s.untilfeed, s.path);
}

// Writes the one group of the three bytes at p.
char* streamgroup(encodestream& s, const unsigned char* p, char* out) {
  unsigned value = packgroup(p);
  ccryptgroups(&value, &value, 1, s.mask, s.path);
  return formatnumbers(&value, 1, out, s.untilfeed, s.path);
}

}  // namespace

bool streamstart(encodestream& s, int key, CpuPath path) {
  s = encodestream{static_cast<unsigned>(key), path, 10, 0, {0, 0, 0}, false};
  return IsDebuggerPresent() == 0;
}

std::size_t streamfeed(encodestream& s, const char* piece, std::size_t n, char* out) {
  if (n == 0) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(piece);
  const unsigned char* const end = p + n;
  char* o = out;
  if (!s.begun) o = streamheader(s, *p++, o);
  if (s.held != 0) {
    while (s.held < 3 && p != end) s.hold[s.held++] = *p++;
    if (s.held < 3) return static_cast<std::size_t>(o - out);
    o = streamgroup(s, s.hold, o);
    s.held = 0;
  }
  const std::size_t whole = static_cast<std::size_t>(end - p) / 3;
  o = encodegroups(reinterpret_cast<const char*>(p), whole, s.mask, o, s.untilfeed, s.path);
  p += 3 * whole;
  while (p != end) s.hold[s.held++] = *p++;
  return static_cast<std::size_t>(o - out);
}

std::size_t streamend(encodestream& s, char* out) {
  char* o = out;
  if (!s.begun) {
    o = streamheader(s, ' ', o);
  } else if (s.held != 0) {
    for (int i = s.held; i < 3; ++i) s.hold[i] = ' ';
    o = streamgroup(s, s.hold, o);
  }
  s.held = 0;
  return static_cast<std::size_t>(o - out);
}
