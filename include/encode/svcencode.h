/* The encoder of libencode, for C and C++ alike: a text and a mask key in, the encoded
 * format out, whole (svcencode) or piece by piece (svcstreamstart, feed, end). */
#ifndef ENCODE_SVCENCODE_H
#define ENCODE_SVCENCODE_H

#include <stddef.h>

#if defined(__GNUC__)
#define ENCODE_PUBLIC __attribute__((visibility("default")))
#else
#define ENCODE_PUBLIC
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The encoded format: lowercase hex numbers, each followed by one space, a line feed after
 * every tenth. Number 1 is the cipher of the key's unsigned 32-bit pattern, unmasked; then
 * one number for each group of three bytes of "{ ENCODE } " followed by the text (the last
 * group padded with spaces), its cipher XOR the key. The cipher raises a group to a fixed
 * exponent modulo a fixed modulus, both set when the library is built (svcexponent,
 * svcmodulus below): two libraries built with other settings write other numbers.
 *
 * Threads: every function may run at once in several threads, each on its own stream
 * state; one state must not be used by two threads at once. Nothing here prints, exits or
 * keeps memory between calls beyond the states it hands out.
 *
 * The tracer refusal: while a tracer (a debugger) is attached to the process, nothing of a
 * text is encoded. The process's status is read afresh at each svcencode and
 * svcstreamstart call, so a tracer attached between two calls is seen by the second. */

/* svcencode: encodes `text` (read up to its first NUL; NULL reads as the empty text) under
 * `key`, whose unsigned 32-bit pattern is used (any value, negative ones included).
 *
 * Returns: a NUL-terminated text from the heap (malloc's), owned by the caller, who
 *   releases it with svcfree or free. A text of L bytes gives 5 + ceil((L - 1) / 3)
 *   numbers, 5 for the empty text. Every byte but NUL is taken as it is: bytes above 0x7F,
 *   CR, LF and tab included.
 * Traced: the empty text (still to be released).
 * Errors: NULL when the result cannot be allocated, or `text` is longer than 650,752,604
 *   bytes (its buffer's size would not fit an int); use the stream for longer texts. */
ENCODE_PUBLIC char* svcencode(const char* text, int key);

/* svcfree: releases `text`, a result of svcencode; NULL is allowed. Returns 0. */
ENCODE_PUBLIC int svcfree(char* text);

/* The stream: the same encoding made piece by piece, for a text of any length, that need
 * not be held whole. Everything svcstreamfeed and svcstreamend write, joined in order, is
 * byte for byte what svcencode gives for the whole text (without its terminator), however
 * the text is cut into pieces. The state is opaque and owned by the caller from
 * svcstreamstart until svcstreamend or svcstreamdrop. */
typedef struct svcstream svcstream;

/* svcstreamstart: a new state for a text encoded under `key` (its unsigned 32-bit pattern).
 * Writes nothing.
 * Returns: the state, released by svcstreamend or svcstreamdrop.
 * Traced: NULL with errno EPERM; nothing of the text may then be encoded.
 * Errors: NULL with errno ENOMEM when the state cannot be allocated. */
ENCODE_PUBLIC svcstream* svcstreamstart(int key);

/* svcstreamroom: the bytes of room an `out` buffer needs for svcstreamfeed of a piece of
 * `n` bytes, whatever the state (svcstreamroom(0) for svcstreamend): 10 for each number the
 * piece can complete, the five of the header included, and room for wide stores past the
 * end. A little over 10 / 3 of `n`. SIZE_MAX for an `n` above SIZE_MAX / 4, for which no
 * buffer can be had. */
ENCODE_PUBLIC size_t svcstreamroom(size_t n);

/* svcstreamfeed: encodes the `n` bytes at `piece` after those fed before (`n` may be 0,
 * `piece` may then be NULL), writes at `out` every number they complete, and returns how
 * many bytes it wrote. `out` must have svcstreamroom(n) bytes, any of which may be
 * overwritten beyond the returned count; no terminator is written. The first non-empty
 * piece also writes the key's number and the header's four; up to two bytes of an
 * unfinished group wait in `s` for the next piece.
 * Every byte is taken as it is, NUL as the byte 0: a text with a NUL is not one svcencode
 * sees whole (it stops at the first), so a caller that wants svcencode's result feeds only
 * the bytes before it.
 * Errors: none. `s` is a started state, not yet ended or dropped. */
ENCODE_PUBLIC size_t svcstreamfeed(svcstream* s, const char* piece, size_t n, char* out);

/* svcstreamend: writes at `out` what is pending (the last group padded with spaces, or,
 * when no byte was fed, the key's number and the header for the empty text), releases `s`
 * and returns how many bytes it wrote (0 when the text ended on a whole group). `out` must
 * have svcstreamroom(0) bytes. `s` is a started state; it is gone afterwards.
 * Errors: none. */
ENCODE_PUBLIC size_t svcstreamend(svcstream* s, char* out);

/* svcstreamdrop: releases `s` without ending the encoding, at any point after its start
 * (the numbers written so far are then not a whole encoded text); NULL is allowed. */
ENCODE_PUBLIC void svcstreamdrop(svcstream* s);

/* The build settings this library was built with: the cipher's exponent and modulus (two
 * 25-bit numbers, the modulus the product of two distinct primes, the exponent coprime with
 * lcm(p - 1, q - 1)), and the mask key the encode tool takes when its command line gives
 * none. The functions of this header never use the default key themselves: every call
 * names its key. */
ENCODE_PUBLIC unsigned svcexponent(void);
ENCODE_PUBLIC unsigned svcmodulus(void);
ENCODE_PUBLIC int svcdefaultkey(void);

#ifdef __cplusplus
}
#endif

#endif
