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

// Appends the cipher of the group of the bytes `a`, `b`, `c` (`a` highest) XOR `key` as
// "%x " formats it (lowercase hex, no leading zeros, one space), exactly as push would
// append that text: no byte past its terminator is touched.
void putgroup(char a, char b, char c, unsigned key, char* buf, int& cursor, int bound);

// The bounded append: stores each byte of `src` at `dst`[`cursor`], advancing `cursor` while
// it is below `bound`, then a NUL at `dst`[`cursor`], where `cursor` rests. At `bound`,
// further bytes replace one another in that cell.
//
// Needs: `dst` of `bound` + 1 bytes (unless the text is known to end earlier); `cursor` not
// negative.
void push(const char* src, char* dst, int& cursor, int bound);

// An encoding made piece by piece, for texts of any length: streamstart, then streamfeed any
// number of times, then streamend. What the calls write, joined in order, is byte for byte
// what svcencode gives for the whole text (no terminator). A plain value, the caller's,
// holding no memory: dropped half way, it needs no cleanup.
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

// Returns: the bytes streamfeed of a piece of `n` bytes may touch at its out, whatever the
// state: 10 a number it can write (the header's five included), and kMostSlack for any
// kernel's wide stores past the end; streamroom(0) for streamend. 873,934 for 256 KiB.
// Valid for `n` up to SIZE_MAX / 4.
constexpr std::size_t streamroom(std::size_t n) { return 10 * (n / 3 + 6) + kMostSlack; }

// Starts an encoding in `s` under `key`, its unsigned 32-bit pattern, on the kernel in use
// (currentkernel). Writes nothing.
//
// Returns: false when the process is being traced (IsDebuggerPresent): nothing of the text
// may then be encoded, and the caller reports it before writing anything.
bool streamstart(encodestream& s, int key);

// Encodes the `n` bytes at `piece` after those fed before and writes at `out` every number
// they complete. The first non-empty piece writes the key group and the four header groups
// first (the text's first byte rides in the fifth); up to two bytes of an unfinished group
// wait in `s`. Every byte is taken as it is, NUL too (svcencode would stop there: callers
// that stand for text refuse it before feeding). No length limit.
//
// Returns: the bytes written. `out` needs streamroom(`n`) bytes, any of which may be
// overwritten past that count. `n` may be 0, and `piece` then null.
//
// Errors: none.
std::size_t streamfeed(encodestream& s, const char* piece, std::size_t n, char* out);

// Ends the encoding: writes at `out` (streamroom(0) bytes) the pending group padded with
// spaces, or, when no byte was ever fed, the key group and the header whose fifth number
// carries "}  ". `s` must be started again before further use.
//
// Returns: the bytes written; 0 when the text ended on a whole group.
std::size_t streamend(encodestream& s, char* out);

// The expected length of the encoding of `textbytes` bytes under `key`, for reserving the
// output's space: its numbers, each with the digits a cipher value spread evenly below the
// modulus has on average once masked with the key, a space, and a line feed every tenth
// (about 7.4 bytes a number for the default settings).
//
// Returns: the bytes; a real encoding differs by well under 1% past a few thousand numbers,
// either way. UINT64_MAX where the estimate passes it (some 2^61 text bytes or more).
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
