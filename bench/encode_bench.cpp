// Speed of the group cipher (exact fast path and the plain double algorithm) and of the
// encoder on the largest text the tool accepts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "encoding/ccrypt.h"
#include "encoding/encode.h"
#include "encoding/settings.h"

namespace {

std::vector<unsigned> groupvalues() {
  std::vector<unsigned> v(4096);
  unsigned x = 12345;
  for (unsigned& g : v) {
    x = x * 1103515245u + 12345u;
    g = x >> 8;  // 24 bits
  }
  return v;
}

template <unsigned (*Cipher)(unsigned, unsigned, unsigned)>
void cipher(benchmark::State& state) {
  const std::vector<unsigned> values = groupvalues();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Cipher(values[i], ENCODE_EXPONENT, ENCODE_MODULUS));
    i = (i + 1) % values.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(3 * state.iterations());
}
BENCHMARK(cipher<ccrypt>)->Name("ccrypt/fast");
BENCHMARK(cipher<ccryptplain>)->Name("ccrypt/plain");

// The largest accepted input: 65,526 characters of words and line feeds.
std::string largesttext() {
  static const char* const kWords[] = {"the",    "encode", "of",   "text", "file", "group",
                                       "cipher", "number", "line", "and",  "a",    "to"};
  std::string text;
  unsigned x = 1;
  while (text.size() < 65526) {
    x = x * 1103515245u + 12345u;
    text += kWords[(x >> 16) % 12];
    text += (x >> 8) % 10 == 0 ? '\n' : ' ';
  }
  text.resize(65526);
  return text;
}

void svcencodelargest(benchmark::State& state) {
  const std::string text = largesttext();
  for (auto _ : state) {
    char* out = svcencode(text.c_str(), ENCODE_DEFAULT_KEY);
    benchmark::DoNotOptimize(out);
    svcfree(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(svcencodelargest)->Name("svcencode/65526")->Unit(benchmark::kMicrosecond);

void tracercheck(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(IsDebuggerPresent());
}
BENCHMARK(tracercheck)->Name("IsDebuggerPresent")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
