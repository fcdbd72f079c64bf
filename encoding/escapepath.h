// How the messages show a path: its control characters escaped, so that a name holding a
// line feed cannot forge a line of the report, and its backslashes doubled, so that an
// escape cannot be mistaken for the name's own text.
#ifndef ENCODING_ESCAPEPATH_H
#define ENCODING_ESCAPEPATH_H

#include <cstddef>

// The most bytes escapepath writes for one byte of a path: a backslash and three digits.
constexpr std::size_t kEscapedByte = 4;

// Writes path[0, n) into out (room bytes, no terminator) as the messages show it: a line feed
// as \n, a tab as \t, every other byte below 0x20 and DEL (0x7F) as a backslash and three
// octal digits (ESC as \033), a backslash as \\, and every other byte as it is: those of 0x80
// and above too, so that UTF-8 names read as they are. A path without such bytes shows as
// itself. Only whole escapes are written: it stops before the first byte whose text does not
// fit, so that a caller can write out what it has and go on from there (with room of
// kEscapedByte or more it takes at least one byte). Returns the bytes written; *taken is set
// to the bytes of path they show.
std::size_t escapepath(char* out, std::size_t room, const char* path, std::size_t n,
                       std::size_t* taken);

#endif
