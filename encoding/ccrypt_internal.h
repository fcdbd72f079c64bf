// The cipher's entry points for the encoder's block path, its tests and benchmarks: the
// literal double-precision reference and the configured cipher of a block of groups.
#ifndef ENCODING_CCRYPT_INTERNAL_H
#define ENCODING_CCRYPT_INTERNAL_H

#include <cstddef>

#include "encoding/ccrypt.h"
#include "encoding/cpupath.h"

// The same function computed literally in double precision, with no faster exact path:
// the reference that ccrypt must equal for every argument.
unsigned ccryptplain(unsigned base, unsigned exponent, unsigned modulus);

// The configured cipher (ENCODE_EXPONENT, ENCODE_MODULUS) of n group values, each below 2^24,
// XOR mask: out[i] = ccrypt(groups[i], ENCODE_EXPONENT, ENCODE_MODULUS) ^ mask, the same
// values as ccrypt gives, for a block at once. groups and out may be the same array. path
// must run on this CPU (cpupathruns).
void ccryptgroups(const unsigned* groups, unsigned* out, std::size_t n, unsigned mask,
                  CpuPath path = fastestcpupath());

#endif
