// The CPU features a kernel may need beyond its architecture's baseline, and the one check
// of them, in a source compiled without any target flags so that it runs on every CPU.
#ifndef ENCODING_KERNELS_CPU_H
#define ENCODING_KERNELS_CPU_H

// One bit a feature. What a listed feature implies on every CPU that has it is not listed
// (AVX, SSE4.2 and POPCNT under AVX2; FMA and F16C under AVX-512 F). A kernel whose target
// flags turn on a feature missing here needs its bit here and its check in cpu.cpp.
enum cpufeature : unsigned {
  kAvx2 = 1u << 0,
  kBmi2 = 1u << 1,
  kLzcnt = 1u << 2,
  kAvx512f = 1u << 3,
  kAvx512bw = 1u << 4,
  kAvx512vl = 1u << 5,
  kAvx512cd = 1u << 6,
  kAvx512vbmi = 1u << 7,
  kAvx512vbmi2 = 1u << 8,
  kBmi1 = 1u << 9,
};
constexpr unsigned kAllCpuFeatures = (1u << 10) - 1;

// True when this CPU runs every feature in the mask, the operating system's consent to the
// registers included (0: true on every CPU). The x86 features are false on other
// architectures, and so is any bit outside kAllCpuFeatures.
bool cpuhas(unsigned features);

// The features above that the target flags of the source being compiled turn on (a header
// constant, so each source sees its own flags). A kernel's entry takes them as the features
// it needs: the CPU is asked for exactly what its source was compiled to use.
constexpr unsigned kTargetFeatures = 0u
#if defined(__AVX2__)
                                     | kAvx2
#endif
#if defined(__BMI2__)
                                     | kBmi2
#endif
#if defined(__LZCNT__)
                                     | kLzcnt
#endif
#if defined(__AVX512F__)
                                     | kAvx512f
#endif
#if defined(__AVX512BW__)
                                     | kAvx512bw
#endif
#if defined(__AVX512VL__)
                                     | kAvx512vl
#endif
#if defined(__AVX512CD__)
                                     | kAvx512cd
#endif
#if defined(__AVX512VBMI__)
                                     | kAvx512vbmi
#endif
#if defined(__AVX512VBMI2__)
                                     | kAvx512vbmi2
#endif
#if defined(__BMI__)
                                     | kBmi1
#endif
    ;

#endif
