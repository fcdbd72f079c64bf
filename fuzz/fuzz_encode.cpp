// svcencode on arbitrary bytes under an arbitrary key, against the plain walk through every
// kernel that runs here:
// the format is checked to the byte and
// the numbers are decoded back, with the private exponent, to the marker and the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encoding/cipher/ccrypt.h"
#include "encoding/cipher/ccrypt_internal.h"
#include "encoding/encode.h"
#include "encoding/encode_internal.h"
#include "encoding/kernels/kernels.h"
#include "encoding/settings.h"
#include "tests/decoder.h"

namespace {

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "svcencode: %s %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t pattern;
  std::memcpy(&pattern, data, 4);
  const int key = static_cast<int>(pattern);
  const std::string bytes(reinterpret_cast<const char*>(data) + 4, size - 4);
  const std::string text(bytes.c_str());  // the encoder reads up to the first NUL

  char* out = svcencode(bytes.c_str(), key);
  if (out == nullptr) fail("returned null", "");
  const std::string encoded(out);
  svcfree(out);
  // Every kernel's block encoder writes what the group-by-group walk writes.
  char* walked = svcencodeplain(bytes.c_str(), key);
  if (walked == nullptr || encoded != walked) fail("differs from the plain walk", "");
  svcfree(walked);
  for (const encodekernel* kernel : allkernels()) {
    if (!kernel->runshere()) continue;
    char* through = svcencode(*kernel, bytes.c_str(), key);
    if (through == nullptr || encoded != through)
      fail("differs from the plain walk:", kernel->name);
    svcfree(through);
  }

  std::vector<std::uint32_t> numbers;
  std::string why;
  if (!testdecoder::parse(encoded, &numbers, &why)) fail("format:", why);
  const std::size_t groups = text.empty() ? 0 : (text.size() + 1) / 3;
  if (numbers.size() != 5 + groups) fail("number count", std::to_string(numbers.size()));
  if (encoded.size() >= (33 * text.size() + 495) / 10) fail("overran its bound", "");
  if (numbers[0] != ccryptplain(pattern, ENCODE_EXPONENT, ENCODE_MODULUS)) fail("key group", "");
  std::string plain;
  if (!testdecoder::decode(encoded, key, &plain, &why)) fail("decode:", why);
  if (plain != testdecoder::expectedplain(text)) fail("decoded to other text", "");
  return 0;
}
