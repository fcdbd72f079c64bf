// Speed of the group cipher (exact fast path and the plain double algorithm), of each
// kernel's stages, and of the encoder and the stream through each kernel that runs here,
// against the plain walk. Every figure a group carries ns_per_group.
#include <benchmark/benchmark.h>

#include <algorithm>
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
#include "encoding/tracer.h"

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

// Reports groups a run as ns_per_group, and bytes a run as the rate.
void pergroup(benchmark::State& state, std::size_t groups, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["ns_per_group"] =
      benchmark::Counter(static_cast<double>(groups * state.iterations()) * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The encoder on the largest text through a kernel, or through the group-by-group walk
// (the reference every kernel must equal, null here), in the same run so that their ratio is
// the speed-up. The result is checked against the walk once, before timing.
void encodelargest(benchmark::State& state, const encodekernel* kernel) {
  const std::string text = largesttext();
  char* walked = svcencodeplain(text.c_str(), ENCODE_DEFAULT_KEY);
  char* through = kernel != nullptr ? svcencode(*kernel, text.c_str(), ENCODE_DEFAULT_KEY)
                                    : svcencodeplain(text.c_str(), ENCODE_DEFAULT_KEY);
  const bool same = walked != nullptr && through != nullptr && std::strcmp(walked, through) == 0;
  svcfree(walked);
  svcfree(through);
  if (!same) {
    state.SkipWithError("differs from the plain walk");
    return;
  }
  for (auto _ : state) {
    char* out = kernel != nullptr ? svcencode(*kernel, text.c_str(), ENCODE_DEFAULT_KEY)
                                  : svcencodeplain(text.c_str(), ENCODE_DEFAULT_KEY);
    benchmark::DoNotOptimize(out);
    svcfree(out);
  }
  pergroup(state, (text.size() + 1) / 3, text.size());
}

// Each stage of a kernel on 4,096 groups (12 KiB of text, 16 KiB of values), the size that
// stays in the first-level cache as the encoder's blocks do.
void packblock(benchmark::State& state, const encodekernel* kernel) {
  const std::string text = largesttext().substr(0, 3 * 4096);
  std::vector<unsigned> values(4096);
  for (auto _ : state) {
    kernel->pack(reinterpret_cast<const unsigned char*>(text.data()), 4096, values.data());
    benchmark::DoNotOptimize(values.data());
    benchmark::ClobberMemory();
  }
  pergroup(state, 4096, text.size());
}

void cipherblock(benchmark::State& state, const encodekernel* kernel) {
  const std::vector<unsigned> values = groupvalues();
  std::vector<unsigned> out(values.size());
  for (auto _ : state) {
    kernel->cipher(values.data(), out.data(), values.size(), ENCODE_DEFAULT_KEY);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  pergroup(state, values.size(), 3 * values.size());
}

void formatblock(benchmark::State& state, const encodekernel* kernel) {
  std::vector<unsigned> values = groupvalues();
  kGenericKernel.cipher(values.data(), values.data(), values.size(), ENCODE_DEFAULT_KEY);
  std::vector<char> out(values.size() * 10 + kMostSlack);
  for (auto _ : state) {
    int feed = 5;
    benchmark::DoNotOptimize(
        kernel->format(values.data(), static_cast<int>(values.size()), out.data(), feed));
    benchmark::ClobberMemory();
  }
  pergroup(state, values.size(), 3 * values.size());
}

// The stream on a text of 64 MiB (the largest text, repeated), fed in pieces of the given
// size as the driver reads them, each written into the same buffer of streamroom(piece):
// the encoder's whole share of a streamed run, bar the reads and writes themselves.
void streamtext(benchmark::State& state, const encodekernel* kernel, std::size_t piece) {
  static const std::string kText = [] {
    const std::string largest = largesttext();
    std::string t;
    while (t.size() < (std::size_t{64} << 20)) t += largest;
    t.resize(std::size_t{64} << 20);
    return t;
  }();
  std::vector<char> out(streamroom(piece));
  std::size_t written = 0;
  for (auto _ : state) {
    encodestream s;
    streamstart(s, ENCODE_DEFAULT_KEY, *kernel);
    for (std::size_t at = 0; at < kText.size(); at += piece) {
      written += streamfeed(s, kText.data() + at, std::min(piece, kText.size() - at), out.data());
      benchmark::ClobberMemory();
    }
    written += streamend(s, out.data());
  }
  benchmark::DoNotOptimize(written);
  pergroup(state, (kText.size() + 1) / 3, kText.size());
}

void tracercheck(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(IsDebuggerPresent());
}
BENCHMARK(tracercheck)->Name("IsDebuggerPresent")->Unit(benchmark::kMicrosecond);

// The yardstick of the in-memory ratio (bench/ratio.sh memory): the numbers of the largest
// text's encoding, each written by snprintf("%x ") after the one before, with a line feed
// after every tenth, into a buffer of the encoding's size.
void yardstick(benchmark::State& state) {
  const std::string text = largesttext();
  char* encoded = svcencodeplain(text.c_str(), ENCODE_DEFAULT_KEY);
  std::vector<unsigned> numbers;
  for (char* p = encoded; *p != '\0';) {
    char* end;
    numbers.push_back(static_cast<unsigned>(std::strtoul(p, &end, 16)));
    p = end + 1 + (end[1] == '\n');
  }
  std::vector<char> out(std::strlen(encoded) + 16);
  svcfree(encoded);
  for (auto _ : state) {
    char* o = out.data();
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      o += std::snprintf(o, 16, "%x ", numbers[i]);
      if (i % 10 == 9) *o++ = '\n';
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  pergroup(state, (text.size() + 1) / 3, text.size());
}
BENCHMARK(yardstick)->Name("yardstick/snprintf/65526")->Unit(benchmark::kMicrosecond);

// The parts of a svcencode call on the largest text besides the tracer check: its buffer
// (calloc of the bound's size and free) and its blocks (the kernel's stages and their
// joins, through the stream on a started state into a warm buffer, so without the check).
void bufferpart(benchmark::State& state) {
  const std::size_t bound = (33 * std::size_t{65526} + 495) / 10;
  for (auto _ : state) {
    void* buf = std::calloc((bound + 3) / 4, 4);
    benchmark::DoNotOptimize(buf);
    std::free(buf);
  }
}
BENCHMARK(bufferpart)->Name("svcencode/part:buffer/65526")->Unit(benchmark::kMicrosecond);

void blockspart(benchmark::State& state, const encodekernel* kernel) {
  const std::string text = largesttext();
  std::vector<char> out(streamroom(text.size()));
  encodestream started;
  streamstart(started, ENCODE_DEFAULT_KEY, *kernel);
  for (auto _ : state) {
    encodestream s = started;
    std::size_t n = streamfeed(s, text.data(), text.size(), out.data());
    n += streamend(s, out.data() + n);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  pergroup(state, (text.size() + 1) / 3, text.size());
}

// One benchmark a stage and a kernel, for every kernel that runs here: a kernel added to
// the table is measured without a line here.
void registerkernels() {
  benchmark::RegisterBenchmark("svcencodeplain/65526", encodelargest, nullptr)
      ->Unit(benchmark::kMicrosecond);
  for (const encodekernel* k : allkernels()) {
    if (!k->runshere()) continue;
    const std::string name = k->name;
    benchmark::RegisterBenchmark(("svcencode/" + name + "/65526").c_str(), encodelargest, k)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("svcencode/part:blocks/" + name + "/65526").c_str(), blockspart,
                                 k)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("pack/" + name).c_str(), packblock, k);
    benchmark::RegisterBenchmark(("cipher/" + name).c_str(), cipherblock, k);
    benchmark::RegisterBenchmark(("format/" + name).c_str(), formatblock, k);
    for (std::size_t kib : {64, 128, 256, 512, 1024})
      benchmark::RegisterBenchmark(
          ("stream/" + name + "/64MiB/piece:" + std::to_string(kib) + "KiB").c_str(), streamtext, k,
          kib << 10)
          ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerkernels();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
