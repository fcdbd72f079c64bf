// rkstring: the system's growable string, a heap buffer of NUL-terminated bytes with a 16-bit
// length and capacity, plus the free text functions (hashing, case) that go with it.
#ifndef STRINGS_RKSTRINGS_H
#define STRINGS_RKSTRINGS_H

#include <cstdint>

// Longest text a string can hold: its buffer is at most 65,528 bytes. create, resize, copy
// and substr refuse anything longer and leave the string unchanged.
constexpr int kMaxStringLength = 65527;
// Longest text the push operations build: they ask for room for one byte more.
constexpr int kMaxPushLength = 65526;

// One string, owning its buffer.
//
// Buffers: multiples of 8 bytes; a request for room for m characters gets the smallest
// multiple of 8 above m. Fresh buffers are zero-filled, and so are the new bytes when a
// buffer grows. No operation shrinks a buffer. Positions count from 1.
//
// Errors: an operation that would need more than the limits above, or a buffer the heap
// cannot supply, leaves the string exactly as it was: no partial result, no truncation, and
// no report. Callers who need to know check len (or the limits) themselves.
//
// NUL bytes: a string may hold them among its len characters (create and resize make them,
// and push of '\0' adds one). Appending always writes at len, and copying or appending
// another string takes all of its len bytes.
//
// Aliasing: the source of copy, push, substr or stopstring may be the string itself (or a
// text inside its own buffer); the result is as if a copy of the source had been taken
// before the call.
//
// Ownership: copy assignment is copy, and moving (construction and assignment) is move, so
// no two strings ever own the same buffer.
class rkstring {
 public:
  std::uint16_t len;  // number of characters; buf[len] is NUL
  std::uint16_t cap;  // buffer size minus one; 0 when the string owns no buffer
  char* buf;          // the heap buffer of cap + 1 bytes, or null when cap is 0

  static int org;     // always 1, for callers that read it; no operation does
  static int offset;  // always 0, for callers that read it; no operation does

  // create(`n`, `size`): an 8-byte buffer, cap 7, empty text for (0, 0); `n` NUL characters
  // for `n`.
  explicit rkstring(int n = 0, int size = 0);
  // Same capacity as `other`, same characters; a copy of a string owning nothing gets cap 7.
  rkstring(const rkstring& other);
  // The characters of `text`; a null `text` gives the empty string with an 8-byte buffer.
  rkstring(const char* text);  // NOLINT(google-explicit-constructor): a text is a string
  rkstring(rkstring&& other) noexcept;
  rkstring& operator=(const rkstring& other);
  rkstring& operator=(rkstring&& other) noexcept;
  ~rkstring();

  // Frees the buffer; afterwards the string is empty and owns nothing. Harmless when repeated.
  void release();
  // A fresh zero-filled buffer with room for max(`n`, `size`) characters, len `n`, NUL at
  // `n`. A buffer owned before is released once the new one is in place. `n` must not be
  // negative. Returns: this string.
  rkstring& create(int n, int size);
  // Grows the buffer to room for max(`n`, `size`) characters unless cap is already above
  // that, then sets len to `n` and writes a NUL at `n`: the text is cut, or the bytes between
  // the old and new length are exposed (zero where the buffer grew). `n` must not be
  // negative. Returns: this string.
  rkstring& resize(int n, int size);

  // Makes this string the same characters as `src` (all len of them). Grows only when cap is
  // not above `src`.len; a `src` owning nothing gives the empty text, with a fresh buffer.
  // Returns: this string.
  rkstring& copy(const rkstring& src);
  // Makes this string the characters of `text`. A null `text` gives the empty text and
  // allocates nothing. Grows only when the length reaches cap. Returns: this string.
  rkstring& copy(const char* text);
  // Takes `src`'s buffer, freeing this string's own; `src` is left empty, owning nothing.
  // Moving a string into itself changes nothing. Returns: this string.
  rkstring& move(rkstring& src);

  // The push operations append at len and return this string.
  //
  // Appends the len characters of `s`; an empty `s` changes nothing. Grows as soon as the
  // new length reaches cap.
  rkstring& push(const rkstring& s);
  // Appends the characters of `text`; grows as soon as the new length reaches cap, so even
  // an empty `text` grows a full string (or gives one owning nothing a buffer). A null
  // `text` does nothing.
  rkstring& push(const char* text);
  // Appends the one character `c`.
  rkstring& push(char c);
  // Removes the last character. Returns: it; 0, with no change, on an empty string.
  char pop();
  // Sets each of the len characters to `c`. Returns: this string.
  rkstring& fill(char c);

  // Becomes the `count` characters of `src` from position `start` (from 1), fewer where
  // `src` ends first. A `start` beyond `src`'s length gives the empty text and allocates
  // nothing. A `start` below 1 counts as 1, a negative `count` as 0. Returns: this string.
  rkstring& substr(const rkstring& src, int start, int count);
  // Becomes the part of `src` from `start` up to, not including, the first character that is
  // in `stops` (or `src`'s end), as substr does. A null `stops` is the empty set. Returns:
  // the new length; 0 when `start` lies beyond `src`.
  int stopstring(const rkstring& src, int start, const char* stops);

  // The compare operations return a negative, zero or positive value as this string sorts
  // before, equal to or after the other text.
  //
  // A shorter string sorts first (exactly -1 or +1); equal lengths compare bytewise,
  // unsigned, up to len. A string owning no buffer reads as the empty text.
  int compare(const rkstring& other) const;
  // Bytewise, unsigned, as NUL-terminated texts; a null `text` reads as the empty text.
  int compare(const char* text) const;
  // As compare, but equal lengths compare without regard to the case of ASCII letters.
  int compareul(const rkstring& other) const;
  // The texts compared without regard to the case of ASCII letters.
  int compareul(const char* text) const;

  // Returns: h = (h << 1) ^ c over the len characters (unsigned bytes, 32 bits), then
  // h ^ (h >> 16). Only the last 32 characters count. 0 for the empty string.
  unsigned hashfn() const;
  // The same with each step h = (h << 1) ^ `seed` ^ c.
  unsigned hashfn(unsigned seed) const;

  // Lower-cases (upper-cases) the text in place; length and capacity do not change. Only the
  // ASCII letters change; bytes above 0x7F are left as they are. Returns: this string.
  rkstring& lostring();
  rkstring& upstring();

 private:
  bool reserve(int m);                 // room for m characters; false and unchanged if not
  bool holds(const char* text) const;  // text lies inside this string's buffer
};

// The string hashes (rkstring::hashfn), over `text` up to its NUL, of any length. Returns: 0
// for an empty or null `text`.
unsigned hashfn(const char* text);
unsigned hashfn(const char* text, unsigned seed);

// Convert `text` in place, up to its NUL, through tolower/toupper of each unsigned byte; in
// the default locale only ASCII letters change. Returns: `text` (null stays null).
char* strlwr(char* text);
char* strupr(char* text);

#endif
