// The table of hot-loop kernels below the encoder and the cipher: one entry an instruction
// set, each with a "runs here" test and one function for each stage of a block of groups.
#ifndef ENCODING_KERNELS_KERNELS_H
#define ENCODING_KERNELS_KERNELS_H

#include <cstddef>

// Most bytes past the end of what it wrote that any kernel's format stage may touch; the
// room callers give a block (streamroom, the encoder's bound check) is sized by it.
constexpr int kMostSlack = 64;

// One kernel: the three stages of a block of groups, all computing the same values as the
// plain walk (pack and cipher as the format defines a group, format as "%x " does).
struct encodekernel {
  // Takes every member, so that an entry missing a stage does not compile.
  constexpr encodekernel(const char* n, bool (*r)(),
                         void (*p)(const unsigned char*, int, unsigned*),
                         void (*c)(const unsigned*, unsigned*, std::size_t, unsigned),
                         char* (*f)(const unsigned*, int, char*, int&), int s)
      : name(n), runshere(r), pack(p), cipher(c), format(f), slack(s) {}

  const char* name;  // "generic", "avx2", "avx512": the instruction set, for test and
                     // benchmark names
  // True when this CPU runs the kernel's instructions. Compiled without its target flags.
  bool (*runshere)();
  // The group values of the n whole groups at text, which holds exactly 3n bytes, read as
  // unsigned bytes, the first of each group highest. n >= 0.
  void (*pack)(const unsigned char* text, int n, unsigned* values);
  // The configured cipher (ENCODE_EXPONENT, ENCODE_MODULUS) of n group values, each below
  // 2^24, XOR mask: out[i] = ccrypt(groups[i], ENCODE_EXPONENT, ENCODE_MODULUS) ^ mask.
  // groups and out may be the same array; nothing past out[n - 1] is written.
  void (*cipher)(const unsigned* groups, unsigned* out, std::size_t n, unsigned mask);
  // Writes values[0..n) at out as "%x " formats each, with a line feed after every number
  // that runs untilfeed (1 to 10, reset to 10 when it runs out) out, and returns the end of
  // what it wrote; no terminator. It may touch up to slack bytes past that end, which it
  // leaves zero, so out needs 10n + slack bytes of room.
  char* (*format)(const unsigned* values, int n, char* out, int& untilfeed);
  int slack;  // bytes past the end the format stage may touch: at most kMostSlack
};

// The kernels built into this binary, the generic one first, then wider ones; a range for
// loops. Entries that do not run on this CPU are listed too: callers ask runshere.
struct kernellist {
  const encodekernel* const* first;
  std::size_t count;
  const encodekernel* const* begin() const { return first; }
  const encodekernel* const* end() const { return first + count; }
};
kernellist allkernels();

// The last listed kernel that runs on this CPU, found once; the generic one at worst.
const encodekernel& fastestkernel();

// The entries, each defined in its own source compiled with its own target flags. The x86
// ones exist only on x86-64.
extern const encodekernel kGenericKernel;
#if defined(__x86_64__)
extern const encodekernel kAvx2Kernel;
extern const encodekernel kAvx512Kernel;
#endif

#endif
