// The recorder's public operations in any order with any arguments, on hand-run
// clocks and without a capture thread (each capture-loop pass is the fuzzer's),
// so that an input always does the same. Whatever happens, nothing crashes,
// every AVIFileInit is balanced by an AVIFileExit once the recorder is gone,
// and every file left behind is complete by the strict reader of the tests.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include <vartel/multimedia/video/Avi.h>

#include "FuzzFiles.h"
#include "support/FaultEnv.h"
#include "support/RiffReader.h"

namespace Vartel::Multimedia::Video {

// The recorder's test door: one pass of its capture loop.
class AviInspector {
 public:
  static void Poll(Avi& avi) { avi.Poll(); }
};

}  // namespace Vartel::Multimedia::Video

namespace {

using Vartel::Multimedia::Video::Avi;
using Vartel::Multimedia::Video::AviInspector;
using Vartel::Testing::FaultEnv;
using Vartel::Testing::Op;

constexpr int kMaxOps = 48;
constexpr int kMaxSide = 48;

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring PickName(FuzzedDataProvider& p) {
  const std::string dir = Fuzz::ScratchDir();
  switch (p.ConsumeIntegralInRange(0, 5)) {
    case 0:
      return Wide(dir + "/a.avi");
    case 1:
      return Wide(dir + "/b.avi");
    case 2:
      return Wide(dir) + L"\\";  // a folder: names from the date and time
    case 3:
      return Wide(dir + "/pre");  // a prefix of such names
    case 4:
      return Wide(dir + "/missing/c.avi");
    default:
      return L"";
  }
}

// The recorder borrows the pointers inside the options it was given for as
// long as it records: every block handed out stays alive for the whole input.
struct Options {
  AVICOMPRESSOPTIONS options{};
  MJPGSETTINGS mjpg{};
  std::list<std::vector<uint8_t>> parms;
};

AVICOMPRESSOPTIONS* PickOptions(FuzzedDataProvider& p, Options* o) {
  o->options = AVICOMPRESSOPTIONS{};
  o->options.fccType = ICTYPE_VIDEO;
  o->options.dwQuality = p.ConsumeBool() ? ICQUALITY_DEFAULT : p.ConsumeIntegralInRange<DWORD>(0, 10001);
  o->options.dwFlags = p.ConsumeIntegralInRange<DWORD>(0, 15);
  o->options.dwKeyFrameEvery = p.ConsumeIntegralInRange<DWORD>(0, 5);
  o->options.dwBytesPerSecond = p.ConsumeIntegral<uint16_t>();
  switch (p.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return nullptr;
    case 1:
      o->options.fccHandler = comptypeDIB;
      break;
    case 2:
      o->options.fccHandler = mmioFOURCC('M', 'J', 'P', 'G');
      o->mjpg = {{mmioFOURCC('M', 'J', 'P', 'G'), MJPGSETTINGS_VERSION, sizeof(MJPGSETTINGS)},
                 p.ConsumeIntegralInRange<DWORD>(0, 3)};
      if (p.ConsumeBool()) {
        o->options.lpParms = &o->mjpg;
        o->options.cbParms = sizeof o->mjpg;
      }
      break;
    case 3:
      o->options.fccHandler = p.ConsumeIntegral<uint32_t>();  // most likely no such compressor
      break;
    default:
      o->options.fccHandler = mmioFOURCC('M', 'J', 'P', 'G');
      o->parms.push_back(p.ConsumeBytes<uint8_t>(p.ConsumeIntegralInRange(0, 24)));
      o->options.lpParms = o->parms.back().data();
      o->options.cbParms = static_cast<DWORD>(o->parms.back().size());
      break;
  }
  return &o->options;
}

void CheckFilesComplete() {
  DIR* d = ::opendir(Fuzz::ScratchDir().c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".avi") continue;
    Vartel::Testing::AviInfo info;
    const std::string error = Vartel::Testing::ReadAvi(Fuzz::ScratchDir() + "/" + name, &info);
    if (!error.empty()) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
      std::abort();
    }
  }
  ::closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No screen: the recorder runs on host frames only, and nothing waits for a server.
  ::unsetenv("DISPLAY");
  // An empty or relative name records into the current folder: make that the
  // scratch folder, which is checked and cleared after every input. (libFuzzer
  // is given absolute corpus and artifact paths by run.sh.)
  if (::chdir(Fuzz::ScratchDir().c_str()) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  Fuzz::ClearScratch();
  FaultEnv env;
  env.UseManualClocks(p.ConsumeIntegral<uint32_t>(), p.ConsumeIntegral<int32_t>(),
                      1767225600 + p.ConsumeIntegralInRange(0, 1000));
  env.FailAlways(Op::RunThread, 1);
  if (p.ConsumeBool()) {
    // One operation of the platform fails once, somewhere.
    const auto op = static_cast<Op>(p.ConsumeIntegralInRange(0, static_cast<int>(Op::Count) - 1));
    if (op != Op::RunThread) env.FailNth(op, p.ConsumeIntegralInRange(1, 8), AVIERR_ERROR);
  }
  {
    Vartel::Platform::ScopedEnv guard(&env);
    std::vector<uint8_t> pixels(kMaxSide * kMaxSide * 4 + 16);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 31);
    HBITMAP dib = nullptr;
    Options options;
    {
      Avi rec;
      for (int ops = 0; ops < kMaxOps && p.remaining_bytes() > 0; ++ops) {
        switch (p.ConsumeIntegralInRange(0, 11)) {
          case 0: {
            const std::wstring name = PickName(p);
            const int rate = p.ConsumeIntegralInRange(-1, 30);
            const int width = p.ConsumeIntegralInRange(-1, kMaxSide);
            const int height = p.ConsumeIntegralInRange(-1, kMaxSide);
            const int depths[] = {0, 8, 15, 16, 24, 32};
            const int depth = depths[p.ConsumeIntegralInRange(0, 5)];
            AVICOMPRESSOPTIONS* o = PickOptions(p, &options);
            const int maxMB = p.ConsumeIntegralInRange(-1, 2);
            const bool given = p.ConsumeBool();
            rec.InitAvi(p.ConsumeBool() ? name.c_str() : nullptr, rate, width, height, depth, nullptr, o, maxMB, given,
                        p.ConsumeBool());
            break;
          }
          case 1:
            rec.StartRec(p.ConsumeBool() ? L"" : PickName(p));
            break;
          case 2:
            rec.PauseRec();
            break;
          case 3:
            rec.StopRec();
            break;
          case 4:
          case 5: {
            const int n = p.ConsumeIntegralInRange<int>(-2, static_cast<int>(pixels.size()));
            rec.AddBitmap(n, p.ConsumeBool() ? pixels.data() : nullptr);
            break;
          }
          case 6: {
            const int n = p.ConsumeIntegralInRange<int>(-2, static_cast<int>(pixels.size()));
            rec.AddRLEBitmap(n, p.ConsumeBool() ? pixels.data() : nullptr);
            break;
          }
          case 7: {
            if (dib == nullptr) {
              BITMAPINFO bmi{};
              bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
              bmi.bmiHeader.biWidth = p.ConsumeIntegralInRange(1, kMaxSide);
              bmi.bmiHeader.biHeight = p.ConsumeIntegralInRange(-kMaxSide, kMaxSide);
              bmi.bmiHeader.biPlanes = 1;
              const WORD depths[] = {16, 24, 32};
              bmi.bmiHeader.biBitCount = depths[p.ConsumeIntegralInRange(0, 2)];
              void* bits = nullptr;
              dib = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
            }
            rec.AddBitmap(p.ConsumeBool() ? dib : nullptr);
            break;
          }
          case 8:
            env.AdvanceMs(p.ConsumeIntegralInRange<uint32_t>(0, 250));
            break;
          case 9:
            AviInspector::Poll(rec);
            break;
          case 10:
            rec.ChooseCompression(nullptr);  // the chooser itself needs a terminal
            break;
          default:
            // A long step of the clock: the time line jumps ahead.
            env.AdvanceMs(p.ConsumeIntegralInRange<uint32_t>(0, 60000));
            AviInspector::Poll(rec);
            break;
        }
      }
    }
    if (dib != nullptr) DeleteObject(dib);
  }
  if (env.Calls(Op::AVIFileInit) != env.Calls(Op::AVIFileExit)) std::abort();
  CheckFilesComplete();
  return 0;
}
