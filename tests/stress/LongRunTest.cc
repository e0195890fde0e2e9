// One hour of recording at 25 frames per second on hand-run clocks, through
// the capture loop's passes, with a rollover every megabyte: every position of
// the time line is in exactly one file of the chain, each file starting where
// the one before ended, and memory stays flat apart from each file's index.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <new>

#include "recorder/RecorderTestUtil.h"
#include "support/Frames.h"
#include "support/RiffReader.h"

namespace {

// Bytes the process holds through operator new, the libraries' included.
std::atomic<long long> g_liveBytes{0};

}  // namespace

// The replacements pair malloc with free throughout; the compiler cannot see
// that across the inlined allocations of the test library.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return operator new(size, std::nothrow); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace Vartel::Testing {
namespace {

constexpr uint32_t kFrames = 60 * 60 * 25;
constexpr int kWidth = 16, kHeight = 8;  // 384 bytes a frame

TEST_F(RecorderTest, StressLongRunAnHourOfRolloversKeepsEveryPositionOnceInFlatMemory) {
  const std::string base = dir.File("hour.avi");
  long long firstMinutesPeak = 0, laterPeak = 0;
  {
    Avi rec;
    AviInspector look(rec);
    ASSERT_EQ(rec.InitAvi(Widen(base).c_str(), 25, kWidth, kHeight, 24, nullptr, nullptr, 1, true, false), 0);
    ASSERT_EQ(rec.StartRec(L""), 0);
    // Half an interval in, so that every pass lands in the middle of its position.
    env->AdvanceMs(20);
    std::vector<uint8_t> frame = MakeFrame(kWidth, kHeight, 24, 0);
    ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), 0);
    const long long start = g_liveBytes.load();
    for (uint32_t n = 1; n < kFrames; ++n) {
      // The test Env logs every counted call; its log must not grow with the hour.
      if (n % 1000 == 0) env->ResetCounts();
      env->AdvanceMs(40);
      if (n % 250 == 0) {
        // Now and then the host hands in a new picture; the loop repeats it.
        frame = MakeFrame(kWidth, kHeight, 24, static_cast<int>(n));
        ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), 0);
      } else {
        look.Poll();
      }
      const long long live = g_liveBytes.load() - start;
      if (n < 10 * 60 * 25) {
        firstMinutesPeak = std::max(firstMinutesPeak, live);
      } else {
        laterPeak = std::max(laterPeak, live);
      }
    }
    // The last position ends, and is filled too.
    env->AdvanceMs(40);
    look.Poll();
    ASSERT_EQ(rec.StopRec(), 0);
  }
  std::cout << "held beyond the start: at most " << firstMinutesPeak << " bytes in the first 10 minutes, " << laterPeak
            << " in the 50 after\n";
  // Each file holds about 2700 frames; its index starts with room for 16384 entries (256 KiB).
  EXPECT_LE(laterPeak, firstMinutesPeak + 64 * 1024) << "memory grows with the recording";

  // The chain: hour.avi, hour(1).avi, hour(2).avi, ...
  uint32_t next = 0;
  int files = 0;
  for (;; ++files) {
    const std::string name = files == 0 ? base : dir.File("hour(" + std::to_string(files) + ").avi");
    if (!std::filesystem::exists(name)) break;
    SCOPED_TRACE(name);
    AviInfo info;
    ASSERT_EQ(ReadAvi(name, &info), "");
    EXPECT_EQ(info.start, next) << "the file starts where the one before ended";
    for (const AviIndexEntry& e : info.index) EXPECT_GT(e.size, 0u) << "no position was skipped";
    next = info.start + static_cast<uint32_t>(info.index.size());
    EXPECT_LE(info.fileSize, 1100000u);
  }
  std::cout << files << " files\n";
  EXPECT_EQ(next, kFrames) << "every position of the hour is in the chain";
  EXPECT_GT(files, 20);
}

}  // namespace
}  // namespace Vartel::Testing
