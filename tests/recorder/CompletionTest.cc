// Completing the files a rollover leaves behind, on real threads: a host
// feeds frames while the capture thread rolls the recording over, on a disk
// that is slow to complete each file. The recording goes on in the next file
// meanwhile, every position gets its picture, the files complete in the order
// they were made, and whatever ends the recording returns with all of them
// complete.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vartel/platform/avi_writes.h>

#include "recorder/RecorderTestUtil.h"
#include "support/Frames.h"
#include "support/RiffReader.h"
#include "support/Tools.h"

namespace Vartel::Testing {
namespace {

constexpr int kRate = 10;
constexpr uint32_t kIntervalMs = 1000 / kRate;
constexpr uint32_t kStartMs = 1000;
constexpr int64_t kJan2026 = 1767225600;

// The recording's clock, moved on one interval at a time, each time once the
// position it is at has a picture in a file (as the write reports say). Time
// thus runs as fast as the recorder keeps up and never faster, so that a
// position is left empty only when nothing could write it while its interval
// lasted. A step that waits in vain (a guard against a hang, far beyond any
// machine's delay) moves on all the same, leaving the position empty; the
// steps after it no longer wait. Steps may come from several threads.
class SteppedClock {
 public:
  explicit SteppedClock(FaultEnv& env) : m_env(env) {
    m_env.UseManualClocks(kStartMs + kIntervalMs / 2, 0, kJan2026);
    m_cookie = VartelSubscribeAviWrites(VARTEL_AVI_WRITE_SAMPLES, &SteppedClock::OnWrite, this);
  }
  ~SteppedClock() { VartelUnsubscribeAviWrites(m_cookie); }
  SteppedClock(const SteppedClock&) = delete;
  SteppedClock& operator=(const SteppedClock&) = delete;

  bool subscribed() const { return m_cookie != 0; }

  void Step() {
    std::unique_lock lock(m_mutex);
    if (!m_missed) {
      m_missed = !m_written.wait_for(lock, std::chrono::seconds(10), [&] { return m_highest >= m_position; });
    }
    ++m_position;
    m_env.AdvanceMs(kIntervalMs);
  }
  bool missed() {
    std::lock_guard lock(m_mutex);
    return m_missed;
  }

 private:
  static void OnWrite(const VARTEL_AVI_WRITE* w, void* context) {
    auto* self = static_cast<SteppedClock*>(context);
    if (w->cbSample == 0) return;
    {
      std::lock_guard lock(self->m_mutex);
      self->m_highest = std::max<int64_t>(self->m_highest, w->lPosition);
    }
    self->m_written.notify_all();
  }

  FaultEnv& m_env;
  DWORD m_cookie = 0;
  std::mutex m_mutex;
  std::condition_variable m_written;
  int64_t m_highest = -1;  // guarded by m_mutex: the highest position with a picture
  int64_t m_position = 0;  // guarded by m_mutex: where the clock is
  bool m_missed = false;   // guarded by m_mutex
};

TEST(CompletionTest, RolloversOnASlowDiskMissNoPositionAndEveryEndCompletesTheChain) {
  enum class End { StopRec, StartRecWithANewName, NewSetup, Destruction };
  struct Case {
    const char* description;
    End end;
  };
  const Case cases[] = {
      {"StopRec", End::StopRec},
      {"StartRec with a new name", End::StartRecWithANewName},
      {"a new setup", End::NewSetup},
      {"destroying the recorder", End::Destruction},
  };
  // 230400 bytes a frame: a 1 MiB file rolls over after its fourth frame.
  constexpr int kWidth = 320, kHeight = 240;
  const std::vector<uint8_t> frame = MakeFrame(kWidth, kHeight, 24, 7);
  constexpr int kSteps = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    ScopedFaultEnv env;
    TempDir dir;
    SteppedClock clock(env.env());
    ASSERT_TRUE(clock.subscribed());
    const std::string base = dir.File("slow.avi"), other = dir.File("other.avi");
    auto chainFile = [&](int n) { return n == 0 ? base : dir.File("slow(" + std::to_string(n) + ").avi"); };

    // The disk takes three intervals of the recording to complete a file
    // (its last flush); once the recording is ending, 300 ms of real time.
    std::mutex syncMutex;
    std::vector<std::string> syncs;  // the file of every flush, in order
    std::atomic<bool> ending{false};
    std::atomic<int> slowSteps{0};  // hooks stepping the clock now
    env->SetFileHook([&](FileOp op, const std::string& path) {
      if (op != FileOp::Sync) return;
      ++slowSteps;
      if (!ending) {
        for (int i = 0; i < 3; ++i) clock.Step();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      --slowSteps;
      std::lock_guard lock(syncMutex);
      syncs.push_back(path);
    });

    auto rec = std::make_unique<Avi>();
    ASSERT_EQ(rec->InitAvi(Widen(base).c_str(), kRate, kWidth, kHeight, 24, nullptr, nullptr, 1, true, true),
              AVIERR_OK);
    ASSERT_EQ(rec->StartRec(L""), AVIERR_OK);
    std::atomic<bool> hostDone{false};
    std::thread host([&] {
      while (!hostDone) {
        rec->AddBitmap(static_cast<int>(frame.size()), const_cast<uint8_t*>(frame.data()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    for (int i = 0; i < kSteps; ++i) clock.Step();
    // No flush steps the clock from here on; the ones stepping it finish
    // while frames still land.
    ending = true;
    while (slowSteps > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    hostDone = true;
    host.join();
    EXPECT_FALSE(clock.missed()) << "a position found no writer while a file was completed";

    bool otherOpen = false;
    switch (c.end) {
      case End::StopRec:
        EXPECT_EQ(rec->StopRec(), AVIERR_OK);
        break;
      case End::StartRecWithANewName:
        EXPECT_EQ(rec->StartRec(Widen(other)), AVIERR_OK);
        otherOpen = true;
        break;
      case End::NewSetup:
        EXPECT_EQ(rec->InitAvi(Widen(other).c_str(), kRate, kWidth, kHeight, 24, nullptr, nullptr, 1, true, true),
                  AVIERR_OK);
        otherOpen = true;
        break;
      case End::Destruction:
        rec.reset();
        break;
    }

    // Every file of the chain is complete now, and together they hold every
    // position from 0 to the last, each once.
    std::vector<std::string> files;
    for (int n = 0; std::filesystem::exists(chainFile(n)); ++n) files.push_back(chainFile(n));
    ASSERT_GE(files.size(), 4u) << "a rollover every four positions";
    EXPECT_FALSE(std::filesystem::exists(chainFile(static_cast<int>(files.size()) + 1)));
    int64_t next = 0;
    for (const std::string& file : files) {
      SCOPED_TRACE(file);
      AviInfo info;
      ASSERT_EQ(ReadAvi(file, &info), "");
      size_t pictures = 0;
      for (size_t i = 0; i < info.index.size(); ++i) {
        if (info.index[i].size == 0) continue;
        EXPECT_EQ(info.start + i, next) << "the position after the last picture";
        next = static_cast<int64_t>(info.start + i) + 1;
        ++pictures;
      }
      EXPECT_EQ(pictures, info.index.size()) << "no position is empty";
      EXPECT_EQ(ProbePackets(file).size(), pictures);
    }
    // Each file completed before the next one: its last flush came first.
    {
      std::lock_guard lock(syncMutex);
      size_t lastSync = 0;
      for (const std::string& file : files) {
        SCOPED_TRACE(file);
        size_t at = syncs.size();
        for (size_t i = 0; i < syncs.size(); ++i) {
          if (syncs[i] == file) at = i;
        }
        ASSERT_LT(at, syncs.size()) << "never flushed";
        EXPECT_GE(at, lastSync);
        lastSync = at;
      }
    }
    EXPECT_EQ(env->Calls(Op::AVIFileInit) - env->Calls(Op::AVIFileExit), otherOpen ? 1 : 0);
    rec.reset();
    env->SetFileHook(nullptr);
  }
}

}  // namespace
}  // namespace Vartel::Testing
