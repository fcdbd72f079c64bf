#include "encoding/kernels/kernels.h"
#include "encoding/kernels/cpu.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

const encodekernel* const kList[] = {
    &kGenericKernel,
#if defined(__x86_64__)
    &kAvx2Kernel,
    &kAvx512Kernel,
#endif
};

#if defined(__x86_64__)
// LZCNT, which the compilers' feature checks do not name alike.
bool haslzcnt() {
  unsigned a, b, c, d;
  return __get_cpuid(0x80000001, &a, &b, &c, &d) != 0 && (c & bit_LZCNT) != 0;
}
#endif

}  // namespace

bool cpuruns() { return true; }

bool cpurunsavx2() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && haslzcnt();
#else
  return false;
#endif
}

bool cpurunsavx512() {
#if defined(__x86_64__)
  // The compilers' checks include the operating system's consent (XCR0) to the registers.
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512cd") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
         cpurunsavx2();
#else
  return false;
#endif
}

kernellist allkernels() { return {kList, sizeof kList / sizeof kList[0]}; }

const encodekernel& fastestkernel() {
  static const encodekernel* const chosen = [] {
    const encodekernel* best = kList[0];
    for (const encodekernel* k : allkernels())
      if (k->runshere()) best = k;
    return best;
  }();
  return *chosen;
}
