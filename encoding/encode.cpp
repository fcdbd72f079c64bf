#include "encoding/encode.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoding/ccrypt.h"
#include "encoding/settings.h"

namespace {

// Writes v as "%x " would (lowercase hex, no leading zeros, one space) and a NUL into out,
// which holds at least 10 bytes.
void formatnumber(unsigned v, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  int n = 1;
  for (unsigned rest = v >> 4; rest != 0; rest >>= 4) ++n;
  out[n] = ' ';
  out[n + 1] = '\0';
  for (int i = n - 1; i >= 0; --i, v >>= 4) out[i] = kDigits[v & 0xF];
}

}  // namespace

void push(const char* src, char* dst, int& cursor, int bound) {
  for (; *src != '\0'; ++src) {
    dst[cursor] = *src;
    if (cursor < bound) ++cursor;
  }
  dst[cursor] = '\0';
}

void putgroup(char a, char b, char c, unsigned key, char* buf, int& cursor, int bound) {
  const unsigned group = static_cast<unsigned>(static_cast<unsigned char>(a)) << 16 |
                         static_cast<unsigned>(static_cast<unsigned char>(b)) << 8 |
                         static_cast<unsigned>(static_cast<unsigned char>(c));
  char scratch[24];
  formatnumber(ccrypt(group, ENCODE_EXPONENT, ENCODE_MODULUS) ^ key, scratch);
  push(scratch, buf, cursor, bound);
}

int IsDebuggerPresent() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  int traced = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      traced = std::strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(f);
  return traced;
}

char* svcencode(const char* text, int key) {
  if (text == nullptr) text = "";
  const std::size_t length = std::strlen(text);
  if (length > kMaxEncodeLength) return nullptr;

  // Room for 9 bytes a number, a line feed every ten and the terminator, for any length.
  const int bound = static_cast<int>((33 * static_cast<std::uint64_t>(length) + 495) / 10);
  char* buf = static_cast<char*>(std::calloc((bound + 3) / 4, 4));
  if (buf == nullptr) return nullptr;
  int cursor = 0;
  const unsigned mask = static_cast<unsigned>(key);

  char scratch[24];
  formatnumber(ccrypt(mask, ENCODE_EXPONENT, ENCODE_MODULUS), scratch);
  push(scratch, buf, cursor, bound);

  if (IsDebuggerPresent()) {
    buf[0] = '\0';
    return buf;
  }

  putgroup('{', ' ', 'E', mask, buf, cursor, bound);
  putgroup('N', 'C', 'O', mask, buf, cursor, bound);
  putgroup('D', 'E', ' ', mask, buf, cursor, bound);
  putgroup('}', ' ', length != 0 ? text[0] : ' ', mask, buf, cursor, bound);
  int groups = 5;
  if (length == 0) return buf;

  for (const char* p = text + 1; *p != '\0'; p += 3) {
    const char a = p[0];
    char b = p[1];
    char c = ' ';
    bool last = false;
    if (b == '\0') {
      b = ' ';
      last = true;
    } else {
      c = p[2];
      if (c == '\0') {
        c = ' ';
        last = true;
      }
    }
    putgroup(a, b, c, mask, buf, cursor, bound);
    if (++groups % 10 == 0) push("\n", buf, cursor, bound);
    if (last) break;
  }
  return buf;
}

int svcfree(char* text) {
  std::free(text);
  return 0;
}
