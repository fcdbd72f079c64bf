// The C stream of the public header over the encoder's own stream (encode.h): the state
// lives on the heap so that its layout stays the library's, and every call forwards.
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "encoding/encode.h"
#include "encoding/settings.h"
#include "include/encode/svcencode.h"

struct svcstream {
  encodestream stream;
};

svcstream* svcstreamstart(int key) {
  svcstream* s = static_cast<svcstream*>(std::malloc(sizeof(svcstream)));
  if (s == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!streamstart(s->stream, key)) {
    std::free(s);
    errno = EPERM;
    return nullptr;
  }
  return s;
}

size_t svcstreamroom(size_t n) { return n > SIZE_MAX / 4 ? SIZE_MAX : streamroom(n); }

size_t svcstreamfeed(svcstream* s, const char* piece, size_t n, char* out) {
  return streamfeed(s->stream, piece, n, out);
}

size_t svcstreamend(svcstream* s, char* out) {
  const std::size_t written = streamend(s->stream, out);
  std::free(s);
  return written;
}

void svcstreamdrop(svcstream* s) { std::free(s); }

unsigned svcexponent(void) { return static_cast<unsigned>(encodesettings::kExponent); }

unsigned svcmodulus(void) { return static_cast<unsigned>(encodesettings::kModulus); }

int svcdefaultkey(void) { return static_cast<int>(encodesettings::kDefaultKey); }
