// The table of hot-loop kernels below the encoder and the cipher: one entry an instruction
// set, each with the CPU features it needs and one function for each stage of a block.
#ifndef ENCODING_KERNELS_KERNELS_H
#define ENCODING_KERNELS_KERNELS_H

#include <cstddef>

// Most bytes past the end of what it wrote that any kernel's format stage may touch (each
// entry's slack is at most this): streamroom gives every piece this much room past its
// numbers. svcencode's bound check takes the slack of the kernel in use.
constexpr int kMostSlack = 64;

// One kernel: the CPU features it needs and the three stages of a block of groups, all
// computing the same values as the plain walk (pack and cipher as the format defines a
// group, format as "%x " does). Each is defined in its own source, compiled with its own
// target flags, as a constant (so that nothing of it runs before it is chosen).
struct encodekernel {
  // Takes every member, so that an entry missing a stage does not compile.
  constexpr encodekernel(const char* n, unsigned needs,
                         void (*p)(const unsigned char*, int, unsigned*),
                         void (*c)(const unsigned*, unsigned*, std::size_t, unsigned),
                         char* (*f)(const unsigned*, int, char*, int&), int s)
      : name(n), features(needs), pack(p), cipher(c), format(f), slack(s) {}

  // True when this CPU runs the kernel's instructions: cpuhas(features). Defined out of
  // line, in a source compiled without target flags.
  bool runshere() const;

  const char* name;   // "generic", "avx2", "avx512": the instruction set, for ENCODE_KERNEL
                      // and the test and benchmark names
  unsigned features;  // the CPU features its stages use (cpu.h's bits); 0 for none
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

// The kernels built into this binary (kernels.cpp's table), the generic one first, then
// wider ones; a range for loops. Entries that do not run on this CPU are listed too:
// callers ask runshere.
struct kernellist {
  const encodekernel* const* first;
  std::size_t count;
  const encodekernel* const* begin() const { return first; }
  const encodekernel* const* end() const { return first + count; }
};
kernellist allkernels();

// The kernel every CPU runs, first in the table: plain 64-bit arithmetic.
extern const encodekernel kGenericKernel;

// The last listed kernel that runs on this CPU, found once; the generic one at worst.
const encodekernel& fastestkernel();

// What usekernel made of a name.
enum class kernelchoice {
  kChosen,   // the kernel is the one used from now on
  kUnknown,  // no kernel of that name is built into this binary
  kNotHere,  // the kernel is built in, but this CPU does not run its instructions
};

// Makes the kernel called `name` (exactly as its entry spells it) the one svcencode and
// streamstart use from now on; a null or empty `name` makes it the fastest. For the start
// of a run (the driver's ENCODE_KERNEL), before any encoding: encodings running meanwhile
// in other threads are not made safe from the change.
//
// Returns: kChosen. Errors: kUnknown, kNotHere; the kernel in use then stays as it was.
kernelchoice usekernel(const char* name);

// The kernel svcencode and streamstart use: the last one usekernel accepted, else the
// fastest.
const encodekernel& currentkernel();

#endif
