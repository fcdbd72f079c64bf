// The cipher's reference for its tests and benchmarks: the literal double-precision
// algorithm. The cipher of a block of groups is a stage of the kernels (kernels/kernels.h).
#ifndef ENCODING_CIPHER_CCRYPT_INTERNAL_H
#define ENCODING_CIPHER_CCRYPT_INTERNAL_H

#include "encoding/cipher/ccrypt.h"

// The same function computed literally in double precision, with no faster exact path:
// the reference that ccrypt must equal for every argument.
unsigned ccryptplain(unsigned base, unsigned exponent, unsigned modulus);

#endif
