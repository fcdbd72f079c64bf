// The encoder's entry points for its tests and benchmarks: the plain walk that the block
// path must equal, the encoder on a chosen path, and the block formatter. Not for callers.
#ifndef ENCODING_ENCODE_INTERNAL_H
#define ENCODING_ENCODE_INTERNAL_H

#include "encoding/cpupath.h"
#include "encoding/encode.h"

// The same text as svcencode, every group appended one by one through putgroup as the
// format defines the walk: the reference that svcencode's block path must equal, buffer and
// all.
char* svcencodeplain(const char* text, int key);

// svcencode on the given path of its hot loops (which must run on this CPU): the same
// result on every path, exposed so that each can be tested and measured.
char* svcencodeon(CpuPath path, const char* text, int key);

// The block formatter of the encoder's fast path, exposed so that its paths can be tested
// against each other: it writes values[0..n) at out as "%x " formats each, with a line feed
// after every number that runs untilfeed (1 to 10, reset to 10) out, and returns the end of
// what it wrote; no terminator. It may touch up to 16 bytes past that end, which it leaves
// zero, so out needs 10n + 16 bytes of room. path must run on this CPU (cpupathruns).
char* formatnumbers(const unsigned* values, int n, char* out, int& untilfeed,
                    CpuPath path = fastestcpupath());

#endif
