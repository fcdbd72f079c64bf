/*
 * Keeps text in a heap buffer that the string owns, with cap as the sign of ownership: while cap
 * is 0, buf is null and len is 0. A buffer comes from create, which takes a fresh one, or from
 * reserve, which the growing operations call before they write, so a refusal leaves the old text
 * whole. Reads of a string that may own nothing go through textof or are bounded by len, so the
 * null buf is not touched. The free functions work on plain NUL-terminated text and share
 * hashbytes with the class.
 */
#include "strings/rkstrings.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

int rkstring::org = 1;
int rkstring::offset = 0;

namespace {

// Bytes of the buffer that holds m characters: the smallest multiple of 8 above m.
std::size_t buffersize(int m) { return (static_cast<std::size_t>(m) + 8) & ~std::size_t{7}; }

// The characters of a string as a text: one owning no buffer reads as the empty text.
const char* textof(const rkstring& s) { return s.cap != 0 ? s.buf : ""; }

// Each step shifts earlier bytes up one bit, so a byte has left the 32-bit value after 32 more.
// For "ab" with seed 0, h is 97, then 194 ^ 98 = 160, and the final fold changes nothing because h
// >> 16 is 0. The cast to unsigned char keeps bytes above 0x7F from setting the high bits through
// sign extension.
unsigned hashbytes(const char* p, std::size_t n, unsigned seed) {
  unsigned h = 0;
  for (std::size_t i = 0; i < n; ++i) h = (h << 1) ^ seed ^ static_cast<unsigned char>(p[i]);
  return h ^ (h >> 16);
}

}  // namespace

// The members must be zeroed before create runs, because create calls release, which would
// otherwise free a garbage pointer.
rkstring::rkstring(int n, int size) : len(0), cap(0), buf(nullptr) { create(n, size); }

rkstring::rkstring(const rkstring& other) : len(0), cap(0), buf(nullptr) {
  create(other.len, other.cap);
  copy(other);
}

rkstring::rkstring(const char* text) : len(0), cap(0), buf(nullptr) {
  // The clamp keeps a huge length from wrapping to a small or negative int. Anything above
  // kMaxStringLength is then refused by both create and copy, which leaves a string owning
  // nothing.
  create(
      text != nullptr ? static_cast<int>(std::min<std::size_t>(std::strlen(text), INT32_MAX)) : 0,
      0);
  copy(text);
}

rkstring::rkstring(rkstring&& other) noexcept : len(0), cap(0), buf(nullptr) { move(other); }

rkstring& rkstring::operator=(const rkstring& other) { return copy(other); }

rkstring& rkstring::operator=(rkstring&& other) noexcept { return move(other); }

rkstring::~rkstring() { release(); }

void rkstring::release() {
  if (cap != 0) std::free(buf);
  buf = nullptr;
  len = 0;
  cap = 0;
}

// Both ends count, so the terminating NUL at buf + cap is inside too. std::less_equal gives a
// defined order even for pointers into unrelated objects, which the plain operators do not.
bool rkstring::holds(const char* text) const {
  return cap != 0 && std::less_equal<const char*>()(buf, text) &&
         std::less_equal<const char*>()(text, buf + cap);
}

// Makes room for m characters, keeping the text; false (and nothing changed) when m is past
// the limit or the heap has no room.
bool rkstring::reserve(int m) {
  if (m < 0 || m > kMaxStringLength) return false;
  if (cap != 0 && cap >= m) return true;
  const std::size_t size = buffersize(m);
  char* grown;
  if (cap == 0) {
    grown = static_cast<char*>(std::calloc(size, 1));
  } else {
    // When realloc fails the old block stays valid, and buf is assigned only after the null check
    // below, so the string keeps its text.
    grown = static_cast<char*>(std::realloc(buf, size));
    // The old block had cap + 1 bytes; growing from 8 to 16 clears bytes 8 to 15.
    if (grown != nullptr) std::memset(grown + cap + 1, 0, size - cap - 1);
  }
  if (grown == nullptr) return false;
  buf = grown;
  // The largest size is 65,528, so size - 1 still fits in 16 bits.
  cap = static_cast<std::uint16_t>(size - 1);
  return true;
}

rkstring& rkstring::create(int n, int size) {
  const int m = std::max(n, size);
  if (n < 0 || m > kMaxStringLength) return *this;
  // The new buffer is obtained before the old one is released, so a failed allocation loses
  // nothing. Its zero bytes serve as the n characters and the NUL after them.
  char* fresh = static_cast<char*>(std::calloc(buffersize(m), 1));
  if (fresh == nullptr) return *this;
  release();
  buf = fresh;
  cap = static_cast<std::uint16_t>(buffersize(m) - 1);
  len = static_cast<std::uint16_t>(n);
  return *this;
}

rkstring& rkstring::resize(int n, int size) {
  if (n < 0 || !reserve(std::max(n, size))) return *this;
  // Bytes past a cut stay in the buffer: "abcdef" resized to 3 and then back to 6 reads as "abc",
  // a NUL, "ef".
  len = static_cast<std::uint16_t>(n);
  buf[n] = '\0';
  return *this;
}

rkstring& rkstring::copy(const rkstring& src) {
  // A copy of itself changes nothing, unless the string owns nothing: then, as from any
  // string owning nothing, it gets the empty text in a fresh buffer.
  if (&src == this && cap != 0) return *this;
  // With cap equal to src.len, reserve succeeds without growing, since the buffer has one byte
  // more than cap for the NUL.
  if (cap <= src.len && !reserve(src.len)) return *this;
  std::memcpy(buf, textof(src), src.len);
  buf[src.len] = '\0';
  len = src.len;
  return *this;
}

rkstring& rkstring::copy(const char* text) {
  if (text == nullptr) {
    len = 0;
    if (cap != 0) buf[0] = '\0';
    return *this;
  }
  const std::size_t n = std::strlen(text);
  if (n > static_cast<std::size_t>(kMaxStringLength)) return *this;
  // A text inside this buffer already fits in it: shift it down in place.
  const bool inside = holds(text);
  if (!inside && n >= cap && !reserve(static_cast<int>(n))) return *this;
  std::memmove(buf, text, n);
  buf[n] = '\0';
  len = static_cast<std::uint16_t>(n);
  return *this;
}

rkstring& rkstring::move(rkstring& src) {
  // Without this test, release would free the very buffer about to be taken over.
  if (&src == this) return *this;
  release();
  len = src.len;
  cap = src.cap;
  buf = src.buf;
  src.len = 0;
  src.cap = 0;
  src.buf = nullptr;
  return *this;
}

rkstring& rkstring::push(const rkstring& s) {
  if (s.len == 0) return *this;
  const int old = len;
  const int added = s.len;  // s may be this string: read it before the buffer moves
  const int n = old + added;
  // Asking for n + 1 grows one character before the buffer is full: 5 + 2 characters with cap 7
  // call reserve(8), which gives 16 bytes and cap 15.
  if (n >= cap && !reserve(n + 1)) return *this;
  // s.buf is read only after reserve, so a string appended to itself is copied from the buffer's
  // new place.
  std::memmove(buf + old, s.buf, static_cast<std::size_t>(added));
  buf[n] = '\0';
  len = static_cast<std::uint16_t>(n);
  return *this;
}

rkstring& rkstring::push(const char* text) {
  if (text == nullptr) return *this;
  const std::size_t added = std::strlen(text);
  // Bounding the length first keeps the conversion to int and the sum below from overflowing.
  if (added > static_cast<std::size_t>(kMaxPushLength)) return *this;
  const int old = len;
  const int n = old + static_cast<int>(added);
  // The text may lie inside this buffer: keep its offset, since growing can move the buffer.
  const bool inside = holds(text);
  const std::ptrdiff_t at = inside ? text - buf : 0;
  if (n >= cap && !reserve(n + 1)) return *this;
  std::memmove(buf + old, inside ? buf + at : text, added);
  buf[n] = '\0';
  len = static_cast<std::uint16_t>(n);
  return *this;
}

rkstring& rkstring::push(char c) {
  const int old = len;
  if (old + 1 >= cap && !reserve(old + 2)) return *this;
  buf[old] = c;
  buf[old + 1] = '\0';
  len = static_cast<std::uint16_t>(old + 1);
  return *this;
}

char rkstring::pop() {
  if (len == 0) return '\0';
  --len;
  const char c = buf[len];
  buf[len] = '\0';
  return c;
}

rkstring& rkstring::fill(char c) {
  if (len != 0) std::memset(buf, c, len);
  return *this;
}

rkstring& rkstring::substr(const rkstring& src, int start, int count) {
  start = std::max(start, 1);
  count = std::max(count, 0);
  if (start > src.len) {
    len = 0;
    if (cap != 0) buf[0] = '\0';
    return *this;
  }
  // From "abcdef", start 3 and count 10 give min(10, 6 - 3 + 1) = 4 characters, "cdef".
  const int n = std::min(count, src.len - start + 1);
  // When src is this string, n never exceeds cap, so the buffer below stays where it is.
  if (cap <= n && !reserve(n)) return *this;
  std::memmove(buf, src.buf + start - 1, static_cast<std::size_t>(n));
  buf[n] = '\0';
  len = static_cast<std::uint16_t>(n);
  return *this;
}

int rkstring::stopstring(const rkstring& src, int start, const char* stops) {
  start = std::max(start, 1);
  int span = 0;
  if (start <= src.len) {
    // The span is measured before substr writes, so src and stops may both lie in this string's
    // buffer. For "key=val" from 1 with stops "=", it is 3.
    const std::size_t upto = std::strcspn(src.buf + start - 1, stops != nullptr ? stops : "");
    span = static_cast<int>(std::min<std::size_t>(upto, src.len - start + 1));
  }
  substr(src, start, span);
  return span;
}

int rkstring::compare(const rkstring& other) const {
  // Length decides first, so "b" sorts before "aa" here, while the overload taking a text puts
  // "aa" first.
  if (len != other.len) return len < other.len ? -1 : 1;
  if (len == 0) return 0;
  return std::strncmp(buf, other.buf, len);
}

int rkstring::compare(const char* text) const {
  return std::strcmp(textof(*this), text != nullptr ? text : "");
}

int rkstring::compareul(const rkstring& other) const {
  if (len != other.len) return len < other.len ? -1 : 1;
  return strcasecmp(textof(*this), textof(other));
}

int rkstring::compareul(const char* text) const {
  return strcasecmp(textof(*this), text != nullptr ? text : "");
}

unsigned rkstring::hashfn() const { return hashbytes(buf, len, 0); }

unsigned rkstring::hashfn(unsigned seed) const { return hashbytes(buf, len, seed); }

rkstring& rkstring::lostring() {
  if (len != 0) strlwr(buf);
  return *this;
}

rkstring& rkstring::upstring() {
  if (len != 0) strupr(buf);
  return *this;
}

unsigned hashfn(const char* text) { return hashfn(text, 0); }

unsigned hashfn(const char* text, unsigned seed) {
  if (text == nullptr) return 0;
  return hashbytes(text, std::strlen(text), seed);
}

char* strlwr(char* text) {
  if (text == nullptr) return nullptr;
  // The cast to unsigned char is required: tolower is undefined for negative values other than
  // EOF, which a signed char could produce.
  for (char* p = text; *p != '\0'; ++p)
    *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return text;
}

char* strupr(char* text) {
  if (text == nullptr) return nullptr;
  for (char* p = text; *p != '\0'; ++p)
    *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return text;
}
