/*
 * Builds each path byte's shown text in a small scratch buffer and copies it out only once its
 * whole length is known to fit.
 */
#include "encoding/escapepath.h"

#include <cstring>

namespace {

// Writes the text of byte c into text (kEscapedByte bytes of room); returns its length.
std::size_t escapebyte(unsigned char c, char* text) {
  if (c >= 0x20 && c != 0x7F && c != '\\') {
    text[0] = static_cast<char>(c);
    return 1;
  }
  text[0] = '\\';
  if (c == '\\' || c == '\n' || c == '\t') {
    text[1] = c == '\\' ? '\\' : c == '\n' ? 'n' : 't';
    return 2;
  }
  // Three bits a digit, highest first: 0x7F gives 1, 7, 7, shown as \177.
  text[1] = static_cast<char>('0' + (c >> 6));
  text[2] = static_cast<char>('0' + ((c >> 3) & 7));
  text[3] = static_cast<char>('0' + (c & 7));
  return 4;
}

}  // namespace

std::size_t escapepath(char* out, std::size_t room, const char* path, std::size_t n,
                       std::size_t* taken) {
  std::size_t written = 0;
  std::size_t i = 0;
  for (; i < n; ++i) {
    char text[kEscapedByte];
    const std::size_t length = escapebyte(static_cast<unsigned char>(path[i]), text);
    // written never passes room, so this unsigned difference cannot wrap.
    if (length > room - written) break;
    std::memcpy(out + written, text, length);
    written += length;
  }
  *taken = i;
  return written;
}
