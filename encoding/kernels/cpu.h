// The CPU checks of the kernels' "runs here" tests: in a source compiled without any
// target flags, so that a check runs on every CPU, including those it rejects.
#ifndef ENCODING_KERNELS_CPU_H
#define ENCODING_KERNELS_CPU_H

// Always true.
bool cpuruns();

// AVX2, BMI2 and LZCNT; false on other architectures.
bool cpurunsavx2();

// AVX-512 F, BW, VL, CD, VBMI and VBMI2 (with the operating system saving the registers);
// false on other architectures.
bool cpurunsavx512();

#endif
