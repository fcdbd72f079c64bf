// The mask key as the command line gives it: read as strtol reads it in base 0, its low 32
// bits kept, with what the reading left out said, so that the driver can tell the user.
#ifndef ENCODING_KEY_H
#define ENCODING_KEY_H

// How a key's text was read. A text that is not wholly a number still gives a key, as the
// format's lenient reading has it; the form says what that reading made of it.
enum class keyform {
  kNumber,      // a number, white space around it allowed, within 32 bits (below)
  kNoNumber,    // no digits where the number should begin: the key is 0
  kPartly,      // a number followed by other text, which is left out: the key is the number's
  kOutOfRange,  // a whole number beyond 32 bits: the key is its low 32 bits (of the 64-bit
                // limit nearer to it, for a number beyond 64 bits)
};

struct keyvalue {
  int key;       // the mask key: the low 32 bits of the number read
  keyform form;  // how the text was read
};

// Reads `text` (non-null, NUL-terminated) as the mask key: optional white space, an
// optional sign, then decimal digits, hexadecimal after 0x or 0X, or octal after a leading
// 0. The reading stops at the first character that does not fit, a "0b" prefix included
// (the number 0, then other text). A number beyond 64 bits is first clamped to the nearer
// limit.
//
// Returns: the key and how the text was read (keyform). Within 32 bits means from -2^31 to
// 2^32 - 1, every signed value and every unsigned pattern: 0xffffffff is -1.
//
// Errors: none.
keyvalue readkey(const char* text);

#endif
