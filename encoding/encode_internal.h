// The encoder's entry points for its tests and benchmarks: the plain walk that every kernel
// must equal, and the encoder and the stream on a chosen kernel. Not for callers.
#ifndef ENCODING_ENCODE_INTERNAL_H
#define ENCODING_ENCODE_INTERNAL_H

#include "encoding/encode.h"
#include "encoding/kernels/kernels.h"

// The same text as svcencode, every group appended one by one through putgroup as the
// format defines the walk: the reference that every kernel's block path must equal, buffer
// and all.
char* svcencodeplain(const char* text, int key);

// svcencode through the given kernel (which must run on this CPU): the same result through
// every kernel, exposed so that each can be tested and measured.
char* svcencode(const encodekernel& kernel, const char* text, int key);

// streamstart through the given kernel (which must run on this CPU).
bool streamstart(encodestream& s, int key, const encodekernel& kernel);

#endif
