// The text encoder: turns a text and a mask key into the encoded format, lowercase hex
// numbers each followed by a space, a line feed after every tenth number.
#ifndef ENCODING_ENCODE_H
#define ENCODING_ENCODE_H

#include <cstddef>
#include <cstdint>

#include "encoding/kernels/kernels.h"  // the hot loops below the encoder, and kMostSlack
#include "include/encode/svcencode.h"  // svcencode and svcfree, with their contracts

// Longest text svcencode accepts: beyond it the buffer size no longer fits a 32-bit int.
constexpr std::size_t kMaxEncodeLength = 650752604;

// Encrypts the group of the three bytes a, b, c (a highest), XORs it with key and appends
// the number as "%x " formats it (lowercase hex, no leading zeros, one space) through the
// bounded append, exactly as push would append that text: no byte past its terminator is
// touched.
void putgroup(char a, char b, char c, unsigned key, char* buf, int& cursor, int bound);

// The bounded append: stores each byte of src at dst[cursor], advancing the cursor while it
// is below bound, then stores a NUL at dst[cursor]. The cursor rests on the terminator, and
// once it reaches bound further bytes replace one another in that cell, so dst must hold
// bound + 1 bytes unless the text is known to end earlier. cursor must not be negative.
void push(const char* src, char* dst, int& cursor, int bound);

// Non-zero when a tracer is attached to this process at this call (a non-zero TracerPid in
// /proc/self/status); 0 when there is none or the status cannot be read. The status is read
// anew at every call, through a descriptor kept open from the first (close-on-exec; one a
// process: a forked child opens its own), so a tracer attached between two calls is seen.
int IsDebuggerPresent();

// An encoding made piece by piece, for texts of any length: streamstart, then streamfeed any
// number of times, then streamend. Everything the calls write, joined in order, is the
// encoded format of the whole text, byte for byte what svcencode gives for it (no
// terminator). The state is a plain value owned by the caller; it holds no memory, so
// dropping it half way needs no cleanup.
struct encodestream {
  unsigned mask;               // the key's unsigned 32-bit pattern: the key group's base and the
                               // mask of every other number
  const encodekernel* kernel;  // the hot loops; runs on this CPU
  int untilfeed;               // numbers still to come before the next line feed: 1 to 10
  int held;                    // bytes of an unfinished group waiting for the next piece: 0 to 2
  unsigned char hold[3];       // those bytes, in text order
  bool begun;                  // the key group and the four header groups are written (a first
                               // byte has been fed)
};

// Bytes of room that streamfeed of a piece of n bytes may touch at out, whatever the state:
// 10 for each number it can write (the five of the header included), and kMostSlack for
// the wide stores of any kernel past the end. streamend needs streamroom(0). Valid for n up
// to SIZE_MAX / 4; for pieces of 256 KiB it is 873,934 bytes, of 1 MiB 3,495,374.
constexpr std::size_t streamroom(std::size_t n) { return 10 * (n / 3 + 6) + kMostSlack; }

// Starts an encoding under key, whose unsigned 32-bit pattern is used, on the kernel in use
// (kernelinuse: the fastest this CPU runs unless usekernel named another). Writes
// nothing. Returns false when the process is being traced: then nothing of the text may be
// encoded, and the caller reports it before writing anything.
bool streamstart(encodestream& s, int key);

// Encodes the n bytes at piece (n may be 0, piece may then be null) after those fed before,
// writes at out every number they complete, and returns how many bytes it wrote; out must
// have streamroom(n) bytes, any of which may be overwritten beyond the returned count. The
// first byte of the text rides in the fifth number, so the first non-empty piece writes the
// key group and the four header groups before its own; up to two bytes of an unfinished
// group wait in s for the next piece. Every byte is taken unchanged, a NUL as the byte 0: a
// text with a NUL is not one svcencode sees whole (it stops there), and callers that stand
// for text refuse it before feeding. No length limit: the state counts nothing that grows
// (the line feeds by a countdown). No failure.
std::size_t streamfeed(encodestream& s, const char* piece, std::size_t n, char* out);

// Ends the encoding: writes at out what is pending, the last group padded with spaces, or,
// when no byte was ever fed, the key group and the header whose fifth number carries "}  ";
// returns how many bytes it wrote (0 when the text ended on a whole group). out must have
// streamroom(0) bytes. s must be started again before further use.
std::size_t streamend(encodestream& s, char* out);

// The expected length in bytes of the encoding of a text of textbytes bytes under key: its
// numbers (5 + ceil((textbytes - 1) / 3), 5 for the empty text), each with the digits that a
// cipher value spread evenly below the modulus has on average once masked with the key, a
// space, and a line feed after every tenth. About 7.4 bytes a number for the default
// settings. An estimate for reserving the output's space: a real encoding differs from it by
// well under 1% past a few thousand numbers, and can be shorter or longer. UINT64_MAX where
// the estimate passes it (a text of some 2^61 bytes or more).
std::uint64_t expectedsize(std::uint64_t textbytes, int key);

// What became of an encoding, for a caller that reports it: svcencode's empty text and
// streamstart's false are kTraced, svcencode's null pointer (or a stream's buffers that
// cannot be had) kNoMemory.
enum class encoderesult {
  kOk,        // encoded: the whole text, or the stream started with its buffers
  kTraced,    // a tracer is attached: nothing of the text may be encoded
  kNoMemory,  // no memory to encode into
};

#endif
