// Construction and destruction: what a recorder holds and releases.
#include <thread>

#include "recorder/RecorderTestUtil.h"
#include "support/RiffReader.h"

namespace Vartel::Testing {
namespace {

using LifecycleTest = RecorderTest;

TEST_F(LifecycleTest, ANeverUsedRecorderReleasesNothingOfTheAviLibrary) {
  env->ResetCounts();
  { Avi rec; }
  EXPECT_TRUE(env->Log().empty());
}

TEST_F(LifecycleTest, DestroyingARecordingRecorderCompletesTheFile) {
  // The fixture makes every CreateThread call fail; lifting that lets StartRec start the loop
  // whose sleeps are awaited below.
  env->ClearFaults();  // with a real capture thread
  const std::string path = dir.File("destroy.avi");
  {
    // No StopRec is called: leaving this scope runs the destructor, which alone must complete the
    // file before ReadAvi opens it.
    Avi rec;
    ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    EXPECT_TRUE(WaitForSleeps(env.env(), 1)) << "the capture thread does not run";
    std::vector<uint8_t> frame(32 * 16 * 3, 4);
    ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
  }
  // COM-style pairing: each AVIFileInit needs its own AVIFileExit, so the counts match only once
  // the recorder is gone.
  EXPECT_EQ(env->Calls(Op::AVIFileInit), env->Calls(Op::AVIFileExit));
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  // A lower bound, as the capture thread's cycles are not run by the test.
  EXPECT_GE(info.index.size(), 1u);
}

TEST_F(LifecycleTest, SetUpButNeverStartedHasNoThread) {
  env->ClearFaults();
  Avi rec;
  ASSERT_EQ(rec.InitAvi(dir.WFile("idle.avi").c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
  EXPECT_EQ(env->Calls(Op::CreateThread), 0);
}

TEST_F(LifecycleTest, EachRecorderJoinsTheConstructingThreadToCom) {
  // A fresh thread has no COM state left by other tests' recorders, so S_FALSE can only come from
  // this one.
  std::thread host([] {
    { Avi rec; }
    // The recorder's own initialisation stays: a further one is not the first.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  });
  host.join();
}

}  // namespace
}  // namespace Vartel::Testing
