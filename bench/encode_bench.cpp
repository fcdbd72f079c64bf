// Speed of the group cipher (exact fast path and the plain double algorithm) and of the
// encoder on the largest text the tool accepts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "encoding/ccrypt.h"
#include "encoding/ccrypt_internal.h"
#include "encoding/encode.h"
#include "encoding/encode_internal.h"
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

// The encoder on the largest text: the block path, and the group-by-group walk it replaced
// (the reference it must equal), in the same run so that their ratio is the speed-up.
template <char* (*Encode)(const char*, int)>
void encodelargest(benchmark::State& state) {
  const std::string text = largesttext();
  for (auto _ : state) {
    char* out = Encode(text.c_str(), ENCODE_DEFAULT_KEY);
    benchmark::DoNotOptimize(out);
    svcfree(out);
  }
  const std::int64_t groups = static_cast<std::int64_t>(text.size() + 1) / 3;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["ns_per_group"] = benchmark::Counter(
      static_cast<double>(groups * state.iterations()) * 1e-9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
char* encodegeneric(const char* text, int key) {
  return svcencodeon(CpuPath::kGeneric, text, key);
}
BENCHMARK(encodelargest<svcencode>)->Name("svcencode/65526")->Unit(benchmark::kMicrosecond);
BENCHMARK(encodelargest<encodegeneric>)
    ->Name("svcencode/generic/65526")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(encodelargest<svcencodeplain>)
    ->Name("svcencodeplain/65526")
    ->Unit(benchmark::kMicrosecond);

// The parts of the block path, per group: the cipher of a block, and each formatter.
void cipherblock(benchmark::State& state) {
  const CpuPath path = static_cast<CpuPath>(state.range(0));
  if (!cpupathruns(path)) {
    state.SkipWithError("this CPU does not run the path");
    return;
  }
  const std::vector<unsigned> values = groupvalues();
  std::vector<unsigned> out(values.size());
  for (auto _ : state) {
    ccryptgroups(values.data(), out.data(), values.size(), ENCODE_DEFAULT_KEY, path);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(cipherblock)->Name("ccryptgroups/generic")->Arg(static_cast<int>(CpuPath::kGeneric));
BENCHMARK(cipherblock)->Name("ccryptgroups/avx2")->Arg(static_cast<int>(CpuPath::kAvx2));

void formatblock(benchmark::State& state) {
  const CpuPath path = static_cast<CpuPath>(state.range(0));
  if (!cpupathruns(path)) {
    state.SkipWithError("this CPU does not run the path");
    return;
  }
  std::vector<unsigned> values = groupvalues();
  ccryptgroups(values.data(), values.data(), values.size(), ENCODE_DEFAULT_KEY);
  std::vector<char> out(values.size() * 10 + 16);
  for (auto _ : state) {
    int feed = 5;
    benchmark::DoNotOptimize(
        formatnumbers(values.data(), static_cast<int>(values.size()), out.data(), feed, path));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(formatblock)->Name("formatnumbers/generic")->Arg(static_cast<int>(CpuPath::kGeneric));
BENCHMARK(formatblock)->Name("formatnumbers/avx2")->Arg(static_cast<int>(CpuPath::kAvx2));

// The stream on a text of 64 MiB (the largest text, repeated), fed in pieces of 1 MiB as the
// driver reads them, each written into the same buffer of streamroom(1 MiB): the encoder's
// whole share of a streamed run, bar the reads and writes themselves.
void streamtext(benchmark::State& state) {
  const CpuPath path = static_cast<CpuPath>(state.range(0));
  if (!cpupathruns(path)) {
    state.SkipWithError("this CPU does not run the path");
    return;
  }
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  static const std::string text = [] {
    const std::string largest = largesttext();
    std::string t;
    while (t.size() < (std::size_t{64} << 20)) t += largest;
    t.resize(std::size_t{64} << 20);
    return t;
  }();
  std::vector<char> out(streamroom(kPiece));
  std::size_t written = 0;
  for (auto _ : state) {
    encodestream s;
    streamstart(s, ENCODE_DEFAULT_KEY, path);
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
      written += streamfeed(s, text.data() + at, std::min(kPiece, text.size() - at), out.data());
      benchmark::ClobberMemory();
    }
    written += streamend(s, out.data());
  }
  benchmark::DoNotOptimize(written);
  const std::int64_t groups = static_cast<std::int64_t>(text.size() + 1) / 3;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["ns_per_group"] =
      benchmark::Counter(static_cast<double>(groups * state.iterations()) * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(streamtext)
    ->Name("stream/generic/64MiB")
    ->Arg(static_cast<int>(CpuPath::kGeneric))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(streamtext)
    ->Name("stream/avx2/64MiB")
    ->Arg(static_cast<int>(CpuPath::kAvx2))
    ->Unit(benchmark::kMillisecond);

void tracercheck(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(IsDebuggerPresent());
}
BENCHMARK(tracercheck)->Name("IsDebuggerPresent")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
