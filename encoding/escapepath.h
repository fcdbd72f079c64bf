// How the messages show a path: its control characters escaped, so that a name holding a
// line feed cannot forge a line of the report, and its backslashes doubled, so that an
// escape cannot be mistaken for the name's own text.
#ifndef ENCODING_ESCAPEPATH_H
#define ENCODING_ESCAPEPATH_H

#include <cstddef>

// The most bytes escapepath writes for one byte of a path: a backslash and three digits.
constexpr std::size_t kEscapedByte = 4;

// Writes the `n` bytes at `path` into `out` (`room` bytes; no terminator) as the messages
// show them:
//   a line feed as \n, a tab as \t, a backslash as \\;
//   every other byte below 0x20, and DEL (0x7F), as a backslash and three octal digits
//   (ESC as \033);
//   every other byte as it is, those of 0x80 and above included, so that UTF-8 names read
//   as they are. A path without such bytes shows as itself.
//
// Only whole escapes are written: it stops before the first byte whose text does not fit,
// so that a caller can write out what it has and go on from there. With a `room` of
// kEscapedByte or more it takes at least one byte (when `n` is not 0).
//
// Returns: the bytes written to `out`; `*taken` is set to the bytes of `path` they show
// (`n` when the whole path fits). `path` may hold NUL bytes (each shown as \000): `n` says
// where it ends. `taken` must not be null.
//
// Errors: none; it allocates nothing.
std::size_t escapepath(char* out, std::size_t room, const char* path, std::size_t n,
                       std::size_t* taken);

#endif
