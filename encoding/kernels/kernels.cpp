// The kernel table and the choice among its entries. Each entry is a constant defined in its
// kernel's own source (compiled with that kernel's target flags), so that nothing of a kernel
// runs before it is chosen; this source, compiled with none, holds the table and asks the
// CPU which entries run. The fastest is found once, the last runnable entry; usekernel
// replaces it for the rest of the process.
#include "encoding/kernels/kernels.h"

#include <cstring>

#include "encoding/kernels/cpu.h"

// The entries, each defined in its own source, compiled with its own target flags.
extern const encodekernel kAvx2Kernel, kAvx512Kernel;

namespace {

// The table: one row a kernel, slowest first. The x86 kernels exist only on x86-64.
const encodekernel* const kTable[] = {
    &kGenericKernel,
#if defined(__x86_64__)
    &kAvx2Kernel,
    &kAvx512Kernel,
#endif
};

const encodekernel* inuse = nullptr;  // by usekernel; null until it accepts a name

}  // namespace

bool encodekernel::runshere() const { return cpuhas(features); }

kernellist allkernels() { return {kTable, sizeof kTable / sizeof kTable[0]}; }

const encodekernel& fastestkernel() {
  static const encodekernel* const kFastest = [] {
    const encodekernel* best = kTable[0];
    for (const encodekernel* k : allkernels())
      if (k->runshere()) best = k;
    return best;
  }();
  return *kFastest;
}

kernelchoice usekernel(const char* name) {
  if (name == nullptr || *name == '\0') {
    inuse = &fastestkernel();
    return kernelchoice::kChosen;
  }
  for (const encodekernel* k : allkernels()) {
    if (std::strcmp(k->name, name) != 0) continue;
    if (!k->runshere()) return kernelchoice::kNotHere;
    inuse = k;
    return kernelchoice::kChosen;
  }
  return kernelchoice::kUnknown;
}

const encodekernel& currentkernel() { return inuse != nullptr ? *inuse : fastestkernel(); }
