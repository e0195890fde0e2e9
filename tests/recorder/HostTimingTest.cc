// Host frames at the frame rate, each handed in at some point of its own
// interval: every frame lands at its own position whatever the capture loop
// does meanwhile, in one file and across rollovers, on hand-run clocks in
// either order of the loop's pass and the host's call, and on real threads.
#include <filesystem>
#include <map>
#include <thread>

#include "recorder/RecorderTestUtil.h"
#include "support/Files.h"
#include "support/Frames.h"
#include "support/RiffReader.h"
#include "support/Tools.h"

namespace Vartel::Testing {
namespace {

struct Timing {
  const char* description;
  int rate;
  uint32_t offsetMs;  // into each interval
  int frames;
  int width, height;  // 320 x 240 frames with a 1 MiB limit roll over every few frames
  int limitMB;
};

const Timing kTimings[] = {
    {"10 fps, at the interval's start", 10, 0, 30, 32, 16, 100},
    {"10 fps, 1 ms in", 10, 1, 30, 32, 16, 100},
    {"10 fps, 5 ms in", 10, 5, 30, 32, 16, 100},
    {"10 fps, halfway", 10, 50, 30, 32, 16, 100},
    {"10 fps, near the end", 10, 90, 30, 32, 16, 100},
    {"25 fps, at the interval's start", 25, 0, 50, 32, 16, 100},
    {"25 fps, 1 ms in", 25, 1, 50, 32, 16, 100},
    {"25 fps, 5 ms in", 25, 5, 50, 32, 16, 100},
    {"25 fps, halfway", 25, 20, 50, 32, 16, 100},
    {"25 fps, near the end", 25, 36, 50, 32, 16, 100},
    {"10 fps, halfway, rolling over", 10, 50, 20, 320, 240, 1},
    {"10 fps, at the start, rolling over", 10, 0, 20, 320, 240, 1},
    {"25 fps, near the end, rolling over", 25, 36, 30, 320, 240, 1},
};

// The files of a given-name chain: base, base(1), base(2), ...
std::vector<std::string> ChainFiles(const std::string& folder, const std::string& stem) {
  std::vector<std::string> files;
  for (int n = 0;; ++n) {
    const std::string name = folder + "/" + stem + (n == 0 ? "" : "(" + std::to_string(n) + ")") + ".avi";
    if (!std::filesystem::exists(name)) break;
    files.push_back(name);
  }
  return files;
}

// The picture written at each position of the recording's time line, over
// every file of the chain. A position that two files hold fails the test.
std::map<uint32_t, std::vector<uint8_t>> ChainPictures(const std::vector<std::string>& files) {
  std::map<uint32_t, std::vector<uint8_t>> pictures;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    AviInfo info;
    EXPECT_EQ(ReadAvi(file, &info), "");
    EXPECT_EQ(info.chunks.size(), info.index.size()) << "a chunk that the index does not name";
    if (info.chunks.size() != info.index.size()) continue;
    EXPECT_GT(info.index.empty() ? 0u : info.index.front().size, 0u) << "the file does not open with a picture";
    for (size_t i = 0; i < info.index.size(); ++i) {
      if (info.index[i].size == 0) continue;
      const uint32_t position = info.start + static_cast<uint32_t>(i);
      EXPECT_EQ(pictures.count(position), 0u) << "position " << position << " is in two files";
      pictures[position] = ChunkBytes(file, info.chunks[i]);
    }
  }
  return pictures;
}

// Checks a recording of frames[k] handed in for position expected[k] (-1: not
// known, the call straddled an interval's end): each known frame is at its
// position, and every other picture repeats the frame before it.
void CheckPlacement(const std::vector<std::string>& files, const std::vector<std::vector<uint8_t>>& frames,
                    const std::vector<int64_t>& expected) {
  const auto pictures = ChainPictures(files);
  std::map<uint32_t, size_t> frameAt;
  for (size_t k = 0; k < frames.size(); ++k) {
    if (expected[k] < 0) continue;
    const auto it = pictures.find(static_cast<uint32_t>(expected[k]));
    ASSERT_NE(it, pictures.end()) << "frame " << k << ": position " << expected[k] << " is empty";
    size_t held = 0;
    while (held < frames.size() && frames[held] != it->second) ++held;
    EXPECT_TRUE(it->second == frames[k]) << "frame " << k << " is not at its position " << expected[k]
                                         << ", which holds frame " << held;
  }
  // Whatever else the chain holds is a frame handed in, in the order handed in.
  size_t last = 0;
  for (const auto& [position, bytes] : pictures) {
    size_t k = last;
    while (k < frames.size() && frames[k] != bytes) ++k;
    ASSERT_LT(k, frames.size()) << "position " << position << " holds no frame handed in at or after frame " << last;
    last = k;
  }
}

class HostTimingTest : public RecorderTest {};

// The capture thread's passes every 10 ms and the host's calls, both driven
// by the test on one thread: when a pass and a call fall on the same
// millisecond, each order is tried.
TEST_F(HostTimingTest, EachFrameLandsAtItsOwnPositionOnHandRunClocks) {
  for (const bool passFirst : {true, false}) {
    for (const Timing& t : kTimings) {
      SCOPED_TRACE(testing::Message() << t.description << (passFirst ? ", the pass first" : ", the host first"));
      const std::string folder = dir.File(std::string(passFirst ? "p" : "h") + std::to_string(&t - kTimings));
      std::filesystem::create_directory(folder);
      const uint32_t interval = 1000 / static_cast<uint32_t>(t.rate);
      std::vector<std::vector<uint8_t>> frames;
      std::vector<int64_t> expected;
      {
        Avi rec;
        AviInspector look(rec);
        ASSERT_EQ(rec.InitAvi(Widen(folder + "/rec.avi").c_str(), t.rate, t.width, t.height, 24, nullptr, nullptr,
                              t.limitMB, true, false),
                  AVIERR_OK);
        ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
        const uint32_t end = static_cast<uint32_t>(t.frames) * interval + 20;
        for (uint32_t ms = 0, k = 0; ms <= end; ++ms) {
          const bool frameDue = k < static_cast<uint32_t>(t.frames) && ms == k * interval + t.offsetMs;
          const bool passDue = ms % 10 == 0;
          if (passDue && passFirst) look.Poll();
          if (frameDue) {
            frames.push_back(MakeFrame(t.width, t.height, 24, static_cast<int>(k) + 1));
            expected.push_back(k);
            ASSERT_EQ(rec.AddBitmap(static_cast<int>(frames.back().size()), frames.back().data()), AVIERR_OK);
            ++k;
          }
          if (passDue && !passFirst) look.Poll();
          env->AdvanceMs(1);
        }
        ASSERT_EQ(rec.StopRec(), AVIERR_OK);
      }
      const std::vector<std::string> files = ChainFiles(folder, "rec");
      if (t.limitMB == 1) {
        EXPECT_GT(files.size(), 2u) << "the recording did not roll over";
      }
      CheckPlacement(files, frames, expected);
    }
  }
}

// As a host does it: a thread of its own per recording, the recorder's
// capture thread running, real clocks. The host reads the millisecond
// counter before and after each call; a frame whose call straddled the end of
// an interval (a busy machine, a file completed meanwhile) could belong to
// either and is not judged, nor a frame whose interval an earlier one may
// have had too (a host thread that woke late).
TEST(HostTimingRealThreadsTest, EachFrameLandsAtItsOwnPosition) {
  TempDir dir;
  struct Result {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int64_t> expected;
    HRESULT init = AVIERR_ERROR, start = AVIERR_ERROR, stop = AVIERR_ERROR;
    int judged = 0;
  };
  std::vector<Result> results(std::size(kTimings));
  std::vector<std::thread> hosts;
  for (size_t i = 0; i < std::size(kTimings); ++i) {
    std::filesystem::create_directory(dir.File("r" + std::to_string(i)));
    hosts.emplace_back([&, i] {
      const Timing& t = kTimings[i];
      Result& r = results[i];
      const DWORD interval = 1000 / static_cast<DWORD>(t.rate);
      // The interval a call falls in, counted in whole milliseconds.
      const auto position = [&](DWORD elapsedMs) { return static_cast<int64_t>(elapsedMs / interval); };
      Avi rec;
      r.init = rec.InitAvi(dir.WFile("r" + std::to_string(i) + "/rec.avi").c_str(), t.rate, t.width, t.height, 24,
                           nullptr, nullptr, t.limitMB, true, false);
      if (r.init != AVIERR_OK) return;
      const DWORD beforeStart = timeGetTime();
      r.start = rec.StartRec(L"");
      const DWORD started = timeGetTime();
      if (r.start != AVIERR_OK) return;
      int64_t previousLatest = -1;
      for (int k = 0; k < t.frames; ++k) {
        const DWORD due = started + static_cast<DWORD>(k) * interval + t.offsetMs;
        while (static_cast<int32_t>(timeGetTime() - due) < -2)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (static_cast<int32_t>(timeGetTime() - due) < 0) std::this_thread::yield();
        r.frames.push_back(MakeFrame(t.width, t.height, 24, k + 1));
        const DWORD before = timeGetTime();
        if (rec.AddBitmap(static_cast<int>(r.frames.back().size()), r.frames.back().data()) != AVIERR_OK) return;
        const DWORD after = timeGetTime();
        // The recorder's clock started between beforeStart and started.
        const int64_t earliest = position(before - started), latest = position(after - beforeStart);
        // Judged when its interval is certain and no frame before it may have
        // had the same one (a host that woke late hands in two frames in one
        // interval: the first is written there).
        const bool known = earliest == latest && earliest > previousLatest;
        previousLatest = latest;
        r.expected.push_back(known ? earliest : -1);
        r.judged += known ? 1 : 0;
      }
      // The last position ends, so that the capture loop's repeats are done.
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * interval));
      r.stop = rec.StopRec();
    });
  }
  for (std::thread& h : hosts) h.join();
  // A slow machine (a sanitizer's build) may straddle every call of a row
  // whose frames come near their intervals' ends, but not of every row.
  int judged = 0;
  for (const Result& r : results) judged += r.judged;
  EXPECT_GT(judged, 0) << "every call straddled an interval's end";
  for (size_t i = 0; i < std::size(kTimings); ++i) {
    const Timing& t = kTimings[i];
    const Result& r = results[i];
    SCOPED_TRACE(t.description);
    ASSERT_EQ(r.init, AVIERR_OK);
    ASSERT_EQ(r.start, AVIERR_OK);
    ASSERT_EQ(r.frames.size(), static_cast<size_t>(t.frames)) << "a frame was refused";
    EXPECT_EQ(r.stop, AVIERR_OK);
    const std::vector<std::string> files = ChainFiles(dir.File("r" + std::to_string(i)), "rec");
    if (t.limitMB == 1) {
      EXPECT_GT(files.size(), 2u) << "the recording did not roll over";
    }
    CheckPlacement(files, r.frames, r.expected);
  }
}

}  // namespace
}  // namespace Vartel::Testing
