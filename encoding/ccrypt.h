// The group cipher: modular exponentiation as the encoded format defines it, in double
// precision, including the rounding that the format has always carried for large bases.
#ifndef ENCODING_CCRYPT_H
#define ENCODING_CCRYPT_H

// Returns base raised to exponent, reduced by modulus, computed by a left-to-right
// square-and-multiply whose every product is an IEEE double. While every product stays
// below 2^53 this is the exact modular power; beyond that (a base of 2^28 or more with a
// 25-bit modulus) a product is rounded once before its remainder is taken, and the rounded
// result is returned: stored files depend on it. The result is below the modulus.
// Exponent 0 gives 1 % modulus. A modulus of 0 gives 0. Exponents above 2^31 are handled
// (the starting bit stops at 2^31). No state, no allocation, no failure.
unsigned ccrypt(unsigned base, unsigned exponent, unsigned modulus);

// The same function computed literally in double precision, with no faster exact path:
// the reference that ccrypt must equal for every argument.
unsigned ccryptplain(unsigned base, unsigned exponent, unsigned modulus);

#include <cstddef>

#include "encoding/cpupath.h"

// The configured cipher (ENCODE_EXPONENT, ENCODE_MODULUS) of n group values, each below 2^24,
// XOR mask: out[i] = ccrypt(groups[i], ENCODE_EXPONENT, ENCODE_MODULUS) ^ mask, the same
// values as ccrypt gives, for a block at once. groups and out may be the same array. path
// must run on this CPU (cpupathruns).
void ccryptgroups(const unsigned* groups, unsigned* out, std::size_t n, unsigned mask,
                  CpuPath path = fastestcpupath());

#endif
