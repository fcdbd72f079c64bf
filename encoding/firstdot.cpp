/*
 * Searches forward for the first dot and the slash after it, then walks back to where that
 * folder's name begins.
 */
#include "encoding/firstdot.h"

#include <cstring>

pathpart dotfolder(const char* path, std::size_t n) {
  const void* dot = std::memchr(path, '.', n);
  if (dot == nullptr) return {};
  const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(dot) - path);
  const void* slash = std::memchr(path + at, '/', n - at);
  if (slash == nullptr) return {};
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(slash) - path) + 1;
  std::size_t start = at;
  while (start > 0 && path[start - 1] != '/') --start;
  // For a/b.c/d, at is 3, end is 6 and start stops at 2: length 4.
  return {start, end - start};
}
