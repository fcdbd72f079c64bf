// The group cipher: modular exponentiation as the encoded format defines it, in double
// precision, including the rounding that the format carries for large bases.
#ifndef ENCODING_CIPHER_CCRYPT_H
#define ENCODING_CIPHER_CCRYPT_H

// Returns `base` raised to `exponent`, reduced by `modulus`, as a left-to-right
// square-and-multiply whose every product is an IEEE double computes it.
//
// Exact range: while every product stays below 2^53 (a `modulus` of at most 2^26 and
// `base` * (`modulus` - 1) below 2^53) this is the exact modular power, and exact integer
// arithmetic computes it: the power tables of the configured settings where they apply,
// otherwise Montgomery multiplication (powers.h).
//
// Beyond it (a `base` of 2^28 or more with a 25-bit `modulus`): a product is rounded once
// before its remainder is taken, and the rounded result is returned; stored files depend on
// it, so the double algorithm itself runs.
//
// Returns: a value below `modulus`; 1 % `modulus` for an `exponent` of 0; 0 for a `modulus`
// of 0. Every `exponent` is handled, those above 2^31 included (the starting bit is at most
// 2^31, the highest there is).
//
// Errors: none. No state, no allocation.
unsigned ccrypt(unsigned base, unsigned exponent, unsigned modulus);

#endif
