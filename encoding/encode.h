// The text encoder: turns a text and a mask key into the encoded format, lowercase hex
// numbers each followed by a space, a line feed after every tenth number.
#ifndef ENCODING_ENCODE_H
#define ENCODING_ENCODE_H

#include <cstddef>

#include "encoding/cpupath.h"

// Longest text svcencode accepts: beyond it the buffer size no longer fits a 32-bit int.
constexpr std::size_t kMaxEncodeLength = 650752604;

// Encodes text (read up to its first NUL; a null pointer reads as the empty text) under the
// mask key, whose unsigned 32-bit pattern is used. The result is a NUL-terminated text from
// the general heap, owned by the caller, who releases it with svcfree or free. Number 1 is
// the key's cipher, unmasked; then the groups of "{ ENCODE } " followed by the text, three
// bytes each (the last one padded with spaces), each cipher XOR the key. A text of L bytes
// gives 5 + ceil((L - 1) / 3) numbers (5 for the empty text). Bytes above 0x7F, CR, LF and
// tab are taken as they are.
// When the process is being traced the result is the empty text. When the buffer cannot be
// allocated, or the text is longer than kMaxEncodeLength, the result is a null pointer.
char* svcencode(const char* text, int key);

// The same text as svcencode, every group appended one by one through putgroup as the
// format defines the walk: the reference that svcencode's block path must equal, buffer and
// all.
char* svcencodeplain(const char* text, int key);

// svcencode on the given path of its hot loops (which must run on this CPU): the same
// result on every path, exposed so that each can be tested and measured.
char* svcencodeon(CpuPath path, const char* text, int key);

// Releases a text returned by svcencode (null is allowed). Returns 0.
int svcfree(char* text);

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

// Non-zero when a tracer is attached to this process (a non-zero TracerPid in
// /proc/self/status); 0 when there is none or the status cannot be read.
int IsDebuggerPresent();

// The block formatter of svcencode's fast path, exposed so that its paths can be tested
// against each other: it writes values[0..n) at out as "%x " formats each, with a line feed after every number that
// runs untilfeed (1 to 10, reset to 10) out, and returns the end of what it wrote; no
// terminator. It may touch up to 8 bytes past that end, so out needs 10n + 8 bytes of room.
// path must run on this CPU (cpupathruns).
char* formatnumbers(const unsigned* values, int n, char* out, int& untilfeed,
                    CpuPath path = fastestcpupath());

#endif
