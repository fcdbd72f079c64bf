/*
 * Tests the CPU's features for the AVX2 path and keeps the resulting choice for later calls.
 */
#include "encoding/cpupath.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

#if defined(__x86_64__)
// LZCNT, which the compilers' feature checks do not name alike.
bool haslzcnt() {
  unsigned a, b, c, d;
  // __get_cpuid returns 0 when the CPU lacks this leaf, so c is read only after it succeeds.
  return __get_cpuid(0x80000001, &a, &b, &c, &d) != 0 && (c & bit_LZCNT) != 0;
}
#endif

}  // namespace

bool cpupathruns(CpuPath path) {
#if defined(__x86_64__)
  if (path == CpuPath::kAvx2)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && haslzcnt();
#endif
  return path == CpuPath::kGeneric;
}

CpuPath fastestcpupath() {
  static const CpuPath path = cpupathruns(CpuPath::kAvx2) ? CpuPath::kAvx2 : CpuPath::kGeneric;
  return path;
}
