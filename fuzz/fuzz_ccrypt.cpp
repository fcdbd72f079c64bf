// The fast cipher against the plain double algorithm on arbitrary base, exponent and
// modulus, and on the configured settings with an arbitrary base.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoding/cipher/ccrypt.h"
#include "encoding/cipher/ccrypt_internal.h"
#include "encoding/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  unsigned v[3];
  std::memcpy(v, data, sizeof v);
  const unsigned base = v[0], exponent = v[1], modulus = v[2] >> (size > 12 ? data[12] % 32 : 0);
  if (ccrypt(base, exponent, modulus) != ccryptplain(base, exponent, modulus) ||
      ccrypt(base, ENCODE_EXPONENT, ENCODE_MODULUS) !=
          ccryptplain(base, ENCODE_EXPONENT, ENCODE_MODULUS)) {
    std::fprintf(stderr, "ccrypt(%u, %u, %u) differs from the plain algorithm\n", base, exponent,
                 modulus);
    std::abort();
  }
  return 0;
}
