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

#if defined(ENCODE_CPU_FROM_LIBC)
// The C library has asked the CPU at start-up (a static binary too) and says what is usable,
// the operating system's consent to the registers included. Asking again through the
// compiler's checks costs CPUID instructions, each a trap to the hypervisor on a virtual
// machine.
bool runs(cpufeature f) {
  switch (f) {
    case kAvx2:
      return CPU_FEATURE_ACTIVE(AVX2);
    case kBmi2:
      return CPU_FEATURE_ACTIVE(BMI2);
    case kLzcnt:
      return CPU_FEATURE_ACTIVE(LZCNT);
    case kAvx512f:
      return CPU_FEATURE_ACTIVE(AVX512F);
    case kAvx512bw:
      return CPU_FEATURE_ACTIVE(AVX512BW);
    case kAvx512vl:
      return CPU_FEATURE_ACTIVE(AVX512VL);
    case kAvx512cd:
      return CPU_FEATURE_ACTIVE(AVX512CD);
    case kAvx512vbmi:
      return CPU_FEATURE_ACTIVE(AVX512_VBMI);
    case kAvx512vbmi2:
      return CPU_FEATURE_ACTIVE(AVX512_VBMI2);
    case kBmi1:
      return CPU_FEATURE_ACTIVE(BMI1);
  }
  return false;
}
#elif defined(__x86_64__)
// LZCNT, which the compilers' feature checks do not name alike.
bool haslzcnt() {
  unsigned a, b, c, d;
  return __get_cpuid(0x80000001, &a, &b, &c, &d) != 0 && (c & bit_LZCNT) != 0;
}

// The compilers' checks include the operating system's consent (XCR0) to the registers.
bool runs(cpufeature f) {
  switch (f) {
    case kAvx2:
      return __builtin_cpu_supports("avx2");
    case kBmi2:
      return __builtin_cpu_supports("bmi2");
    case kLzcnt:
      return haslzcnt();
    case kAvx512f:
      return __builtin_cpu_supports("avx512f");
    case kAvx512bw:
      return __builtin_cpu_supports("avx512bw");
    case kAvx512vl:
      return __builtin_cpu_supports("avx512vl");
    case kAvx512cd:
      return __builtin_cpu_supports("avx512cd");
    case kAvx512vbmi:
      return __builtin_cpu_supports("avx512vbmi");
    case kAvx512vbmi2:
      return __builtin_cpu_supports("avx512vbmi2");
    case kBmi1:
      return __builtin_cpu_supports("bmi");
  }
  return false;
}
#else
bool runs(cpufeature) { return false; }  // every feature listed is an x86 one
#endif

}  // namespace

bool cpuhas(unsigned features) {
  if ((features & ~kAllCpuFeatures) != 0) return false;
  for (unsigned bit = 1; (bit & kAllCpuFeatures) != 0; bit <<= 1)
    if ((features & bit) != 0 && !runs(static_cast<cpufeature>(bit))) return false;
  return true;
}
