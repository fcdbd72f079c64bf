// The stream on arbitrary bytes under an arbitrary key, fed in pieces of sizes drawn from the
// input (empty ones among them), through every kernel that runs here: the same bytes as one whole
// feed, as svcencode when the text has no NUL, and decoded back to the marker and the text. Each
// feed writes into a buffer of exactly the room streamroom asks, so that the sanitizer sees any
// overrun.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "encoding/encode.h"
#include "encoding/encode_internal.h"
#include "encoding/kernels/kernels.h"
#include "tests/decoder.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "stream: %s\n", what);
  std::abort();
}

// text fed in pieces whose sizes come from seed (a small generator), or whole when seed is 0.
std::string streamed(const std::string& text, int key, const encodekernel& kernel,
                     std::uint32_t seed) {
  encodestream s;
  if (!streamstart(s, key, kernel)) fail("refused to start");
  std::string out;
  std::size_t at = 0;
  do {
    std::size_t n = text.size() - at;
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      // Mostly short pieces, sometimes one across several blocks of the core.
      const std::size_t size = (seed >> 16) % 8 == 0 ? (seed >> 8) % 5000 : (seed >> 12) % 8;
      if (size < n) n = size;
    }
    const std::unique_ptr<char[]> room(new char[streamroom(n)]);
    out.append(room.get(), streamfeed(s, text.data() + at, n, room.get()));
    at += n;
  } while (at < text.size());
  const std::unique_ptr<char[]> room(new char[streamroom(0)]);
  out.append(room.get(), streamend(s, room.get()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint32_t pattern, seed;
  std::memcpy(&pattern, data, 4);
  std::memcpy(&seed, data + 4, 4);
  const int key = static_cast<int>(pattern);
  const std::string text(reinterpret_cast<const char*>(data) + 8, size - 8);

  const std::string whole = streamed(text, key, kGenericKernel, 0);
  for (const encodekernel* kernel : allkernels()) {
    if (!kernel->runshere()) continue;
    if (streamed(text, key, *kernel, 0) != whole) fail("kernels differ on one whole feed");
    if (streamed(text, key, *kernel, seed | 1) != whole) fail("pieces differ from one whole feed");
  }
  if (text.find('\0') == std::string::npos) {
    char* encoded = svcencode(text.c_str(), key);
    if (encoded == nullptr || whole != encoded) fail("differs from svcencode");
    std::free(encoded);
  }
  std::string plain, why;
  if (!testdecoder::decode(whole, key, &plain, &why)) fail(why.c_str());
  if (plain != testdecoder::expectedplain(text)) fail("decoded to other text");
  return 0;
}
