#include "encoding/cpupath.h"

bool cpupathruns(CpuPath path) {
#if defined(__x86_64__)
  if (path == CpuPath::kAvx2)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("abm");
#endif
  return path == CpuPath::kGeneric;
}

CpuPath fastestcpupath() {
  static const CpuPath path = cpupathruns(CpuPath::kAvx2) ? CpuPath::kAvx2 : CpuPath::kGeneric;
  return path;
}
