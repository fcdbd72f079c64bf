#include "encoding/key.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

// Whether p holds nothing but white space.
bool onlyspace(const char* p) {
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  return *p == '\0';
}

}  // namespace

keyvalue readkey(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' || *p == '-') ++p;
  // strtol of a newer C library reads "0b101" as binary; the key's reading predates that.
  if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) return {0, keyform::kPartly};
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 0);
  const bool clamped = errno == ERANGE;
  const int key = static_cast<int>(static_cast<std::uint32_t>(value));
  if (end == text) return {key, keyform::kNoNumber};
  if (!onlyspace(end)) return {key, keyform::kPartly};
  if (clamped || value < INT32_MIN || value > static_cast<long>(UINT32_MAX))
    return {key, keyform::kOutOfRange};
  return {key, keyform::kNumber};
}
