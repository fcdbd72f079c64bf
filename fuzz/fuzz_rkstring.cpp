// Reads its input as a sequence of operations on a few strings and checks every result,
// byte for byte, against a model of the storage rules; a difference aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "strings/rkstrings.h"
#include "tests/rkstring_model.h"

namespace {

struct bytesource {
  const std::uint8_t* data;
  std::size_t size;

  bool empty() const { return size == 0; }
  unsigned byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  int pick(int n) {
    unsigned v = byte();
    if (n > 256) v = v << 16 | byte() << 8 | byte();
    return static_cast<int>(v % static_cast<unsigned>(n));
  }
  std::string text() {
    const int n = pick(40);
    std::string t;
    for (int i = 0; i < n && !empty(); ++i) {
      const char c = static_cast<char>(byte());
      t.push_back(c == '\0' ? 'x' : c);
    }
    return t;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bytesource source{data, size};
  rkstring s[rkmodel::kStrings];
  rkmodel::stringmodel m[rkmodel::kStrings];
  for (rkmodel::stringmodel& model : m) model = rkmodel::stringmodel::constructed(0, 0);
  while (!source.empty()) {
    const std::string why = rkmodel::step(source.pick(rkmodel::kOperations), source, s, m);
    if (!why.empty()) {
      std::fprintf(stderr, "rkstring differs from its model: %s\n", why.c_str());
      std::abort();
    }
  }
  return 0;
}
