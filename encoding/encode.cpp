// How an encoding is made. svcencode sizes its buffer once for the text's length (9 bytes a
// number, a line feed every ten), writes the key group, checks for a tracer, then writes the
// four header groups, the fourth carrying the text's first byte. The text's whole groups go
// by blocks of kBlock through the kernel's three stages (pack, cipher, format), each block
// cut to the numbers that fit before the bound, so that no block meets it; the walk, one
// group at a time through the bounded append, takes what is left. The stream runs the same
// block core on each piece, holding up to two bytes of an unfinished group between pieces
// and the count to the next line feed, so its pieces join into svcencode's bytes.
#include "encoding/encode.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "encoding/cipher/ccrypt.h"
#include "encoding/encode_internal.h"
#include "encoding/kernels/digits.h"
#include "encoding/kernels/kernels.h"
#include "encoding/settings.h"
#include "encoding/tracer.h"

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

// Groups packed, ciphered, then formatted, at a time.
constexpr int kBlock = 512;
// The core that svcencode and the stream share: the n whole groups at p (3n bytes, read as
// unsigned bytes) packed, ciphered under mask and formatted by blocks at out by the kernel,
// continuing the line feeds from untilfeed. Returns the end of what it wrote; touches up to
// the kernel's slack bytes past it, which it leaves zero, so out needs 10n + slack bytes.
char* encodegroups(const char* text, std::size_t n, unsigned mask, char* out, int& untilfeed,
                   const encodekernel& kernel) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  unsigned values[kBlock];
  while (n != 0) {
    const int block = static_cast<int>(std::min<std::size_t>(kBlock, n));
    kernel.pack(p, block, values);
    kernel.cipher(values, values, static_cast<std::size_t>(block), mask);
    out = kernel.format(values, block, out, untilfeed);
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

namespace {

// The encoding of text under key: whole groups by blocks through kernel (none: the walk
// alone), the rest through the walk.
char* encode(const char* text, int key, const encodekernel* kernel) {
  if (text == nullptr) text = "";
  const std::size_t length = std::strlen(text);
  if (length > kMaxEncodeLength) return nullptr;
  const unsigned mask = static_cast<unsigned>(key);
  int cursor, bound;
  bool done;
  char* buf = begin(text, length, mask, cursor, bound, done);
  if (buf == nullptr || done) return buf;

  // Whole groups go by blocks, each cut to the numbers that fit before the bound at ten
  // bytes a number (eight digits, the space, a line feed) with the kernel's slack and the
  // terminator to spare: no block reaches the bound, so each comes out as the walk would
  // write it. The walk takes the rest: the groups once that room runs out, and the padded
  // last group (one or two bytes) when there is one.
  const char* p = text + 1;
  std::size_t whole = kernel != nullptr ? (length - 1) / 3 : 0;
  int groups = 5;
  int untilfeed = 10 - groups % 10;
  bool blocked = false;
  while (whole != 0) {
    const long long room = (static_cast<long long>(bound) - cursor - kernel->slack - 1) / 10;
    if (room <= 0) break;
    const std::size_t n = std::min<std::size_t>({kBlock, whole, static_cast<std::size_t>(room)});
    cursor = static_cast<int>(encodegroups(p, n, mask, buf + cursor, untilfeed, *kernel) - buf);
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

char* svcencode(const char* text, int key) { return svcencode(currentkernel(), text, key); }

char* svcencode(const encodekernel& kernel, const char* text, int key) {
  return encode(text, key, &kernel);
}

int svcfree(char* text) {
  std::free(text);
  return 0;
}

namespace {

// Writes the key group and the four header groups, the fifth carrying first, at out.
char* writeheader(encodestream& s, unsigned char first, char* out) {
  unsigned values[5] = {0, 0x7B2045, 0x4E434F, 0x444520, 0x7D2000u | first};
  s.kernel->cipher(values + 1, values + 1, 4, s.mask);
  values[0] = ccrypt(s.mask, ENCODE_EXPONENT, ENCODE_MODULUS);  // unmasked
  s.begun = true;
  return s.kernel->format(values, 5, out, s.untilfeed);
}

// Writes the one group of the three bytes at p.
char* writegroup(encodestream& s, const unsigned char* p, char* out) {
  unsigned value = packgroup(p);
  s.kernel->cipher(&value, &value, 1, s.mask);
  return s.kernel->format(&value, 1, out, s.untilfeed);
}

}  // namespace

bool streamstart(encodestream& s, int key) { return streamstart(s, key, currentkernel()); }

bool streamstart(encodestream& s, int key, const encodekernel& kernel) {
  s = encodestream{static_cast<unsigned>(key), &kernel, 10, 0, {0, 0, 0}, false};
  return IsDebuggerPresent() == 0;
}

std::size_t streamfeed(encodestream& s, const char* piece, std::size_t n, char* out) {
  if (n == 0) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(piece);
  const unsigned char* const end = p + n;
  char* o = out;
  if (!s.begun) o = writeheader(s, *p++, o);
  if (s.held != 0) {
    while (s.held < 3 && p != end) s.hold[s.held++] = *p++;
    if (s.held < 3) return static_cast<std::size_t>(o - out);
    o = writegroup(s, s.hold, o);
    s.held = 0;
  }
  const std::size_t whole = static_cast<std::size_t>(end - p) / 3;
  o = encodegroups(reinterpret_cast<const char*>(p), whole, s.mask, o, s.untilfeed, *s.kernel);
  p += 3 * whole;
  while (p != end) s.hold[s.held++] = *p++;
  return static_cast<std::size_t>(o - out);
}

std::size_t streamend(encodestream& s, char* out) {
  char* o = out;
  if (!s.begun) {
    o = writeheader(s, ' ', o);
  } else if (s.held != 0) {
    for (int i = s.held; i < 3; ++i) s.hold[i] = ' ';
    o = writegroup(s, s.hold, o);
  }
  s.held = 0;
  return static_cast<std::size_t>(o - out);
}

std::uint64_t expectedsize(std::uint64_t textbytes, int key) {
  const std::uint64_t numbers = 5 + (textbytes == 0 ? 0 : (textbytes - 1 + 2) / 3);
  // A number's digits: 1, and one more for each power of 16 it reaches. For v even below the
  // modulus N, v ^ mask stays below 16^k exactly where v lies in the block of 16^k values
  // that starts at mask with its low 4k bits cleared.
  const std::uint64_t n = encodesettings::kModulus;
  const std::uint64_t mask = static_cast<std::uint32_t>(key);
  double digits = 1;
  for (int k = 1; k < 8; ++k) {
    const std::uint64_t block = std::uint64_t{1} << (4 * k);
    const std::uint64_t start = mask & ~(block - 1);
    const std::uint64_t below = start >= n ? 0 : std::min(block, n - start);
    digits += 1 - static_cast<double>(below) / static_cast<double>(n);
  }
  // A text of more than some 2^61 bytes has more expected bytes than the result holds.
  const double bytes =
      static_cast<double>(numbers) * (digits + 1) + static_cast<double>(numbers / 10);
  return bytes < 0x1p64 ? static_cast<std::uint64_t>(bytes) : UINT64_MAX;
}
