/*
 * Checks the processor on the first call to Cpu and keeps the answer; the function's static makes
 * concurrent first calls wait for it.
 */
#include "platform/pixels/cpu.h"

namespace Vartel::Platform::Pixels {
namespace {

CpuFeatures Detect() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  f.ssse3 = __builtin_cpu_supports("ssse3");
  f.avx2 = __builtin_cpu_supports("avx2");
#endif
  return f;
}

}  // namespace

const CpuFeatures& Cpu() {
  static const CpuFeatures features = Detect();
  return features;
}

}  // namespace Vartel::Platform::Pixels
