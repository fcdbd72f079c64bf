#include "encoding/kernels/kernels.h"
#include "encoding/kernels/cpu.h"

#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
// The C library's header is written in C and names the boolean type as C does, which clang's
// C++ does not take (g++'s does).
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#define ENCODE_CPU_FROM_LIBC 1
#elif defined(__x86_64__)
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

#if defined(__x86_64__) && !defined(ENCODE_CPU_FROM_LIBC)
// LZCNT, which the compilers' feature checks do not name alike.
bool haslzcnt() {
  unsigned a, b, c, d;
  return __get_cpuid(0x80000001, &a, &b, &c, &d) != 0 && (c & bit_LZCNT) != 0;
}
#endif

}  // namespace

bool cpuruns() { return true; }

// The C library has asked the CPU at start-up (a static binary too) and says what is usable,
// the operating system's consent to the registers included. Asking again through the
// compiler's checks costs a few dozen CPUID instructions, each a trap to the hypervisor on a
// virtual machine: a tenth of a millisecond, a twentieth of a small run.
bool cpurunsavx2() {
#if defined(ENCODE_CPU_FROM_LIBC)
  return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI2) && CPU_FEATURE_ACTIVE(LZCNT);
#elif defined(__x86_64__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && haslzcnt();
#else
  return false;
#endif
}

bool cpurunsavx512() {
#if defined(ENCODE_CPU_FROM_LIBC)
  return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
         CPU_FEATURE_ACTIVE(AVX512VL) && CPU_FEATURE_ACTIVE(AVX512CD) &&
         CPU_FEATURE_ACTIVE(AVX512_VBMI) && CPU_FEATURE_ACTIVE(AVX512_VBMI2) && cpurunsavx2();
#elif defined(__x86_64__)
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
