// A host process of its own for the tests that end the host while its dialog
// is open: asks the chooser once, titled by its first argument, and prints
// "chosen HANDLER" or "nothing".
#include <cstdio>

#include <vartel/platform/vfw.h>

int main(int argc, char** argv) {
  COMPVARS cv{};
  cv.cbSize = sizeof cv;
  cv.lQ = static_cast<LONG>(ICQUALITY_DEFAULT);
  const BOOL chosen = ICCompressorChoose(nullptr, 0, nullptr, nullptr, &cv, argc > 1 ? argv[1] : nullptr);
  if (chosen) {
    std::printf("chosen %.4s\n", reinterpret_cast<const char*>(&cv.fccHandler));
    ICCompressorFree(&cv);
  } else {
    std::printf("nothing\n");
  }
  return 0;
}
