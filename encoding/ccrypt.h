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

#endif
