// The code paths of the encoder's hot loops: one that every x86-64 CPU runs, and one for
// CPUs with AVX2, BMI2 and LZCNT, chosen at run time so that the binary runs everywhere.
#ifndef ENCODING_CPUPATH_H
#define ENCODING_CPUPATH_H

enum class CpuPath {
  kGeneric,  // every CPU
  kAvx2,     // AVX2, BMI2 and LZCNT (x86-64 only)
};

// True when this CPU runs path.
bool cpupathruns(CpuPath path);

// The widest path this CPU runs, found once.
CpuPath fastestcpupath();

#endif
