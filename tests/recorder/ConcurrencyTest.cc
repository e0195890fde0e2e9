// Host threads calling every operation at once, with the capture thread
// running: each round ends in a state a recorder can be in, and every file
// left in the folder is a complete AVI file.
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "recorder/RecorderTestUtil.h"
#include "support/Frames.h"
#include "support/RiffReader.h"

namespace Vartel::Testing {
namespace {

TEST(ConcurrencyTest, HostThreadsAndTheCaptureThreadLeaveAConsistentRecorder) {
  TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kRounds = 60;
  constexpr int kCallsPerThread = 40;
  // 64 x 64 frames of 12 KiB roll a 1 MiB file over every few dozen frames.
  const std::vector<uint8_t> frame = MakeFrame(64, 64, 24, 5);
  Avi rec;
  AviInspector look(rec);
  ASSERT_EQ(rec.InitAvi(dir.WFile("r.avi").c_str(), 25, 64, 64, 24, nullptr, nullptr, 1, true, false), AVIERR_OK);
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::minstd_rand random(static_cast<unsigned>(round * kThreads + t));
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < kCallsPerThread; ++i) {
          const std::string name = "r" + std::to_string(random() % 3) + ".avi";
          switch (random() % 6) {
            case 0:
              rec.StartRec(dir.WFile(name));
              break;
            case 1:
              rec.StartRec(L"");
              break;
            case 2:
              rec.StopRec();
              break;
            case 3:
              rec.PauseRec();
              break;
            case 4:
              rec.InitAvi(dir.WFile(name).c_str(), 25, 64, 64, 24, nullptr, nullptr, 1, true, false);
              break;
            default:
              rec.AddBitmap(static_cast<int>(frame.size()), const_cast<uint8_t*>(frame.data()));
              break;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    const AviInspector::State state = look.LockedState();
    // Idle, ready, recording or paused: capture cycles only ever run into an open file.
    ASSERT_TRUE(!state.recording || state.fileOpen) << "round " << round << ": recording with no file open";
  }
  rec.StopRec();
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    AviInfo info;
    EXPECT_EQ(ReadAvi(path, &info), "");
    // A file a rollover opened is removed again unless it got a frame.
    if (path.find('(') != std::string::npos) {
      EXPECT_FALSE(info.index.empty());
    }
  }
}

}  // namespace
}  // namespace Vartel::Testing
