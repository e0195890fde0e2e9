// The processor's features that the pixel kernels choose between, asked once
// for the process.
#pragma once

namespace Vartel::Platform::Pixels {

struct CpuFeatures {
  bool ssse3 = false;
  bool avx2 = false;
};

// What the processor has: asked the first time (after the compiler's
// processor check is initialised: the library may be loaded, and this asked
// from a static initialiser, before the compiler's own start-up code has run
// it), the same answer after. None on processors other than x86. Safe to call
// from any thread and from static initialisation.
const CpuFeatures& Cpu();

}  // namespace Vartel::Platform::Pixels
