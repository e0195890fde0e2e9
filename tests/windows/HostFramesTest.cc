// Frames handed in by the host, recorded by the DLL through the platform's
// own AVI library: pixel bytes, DIB sections and run-length bytes, the file
// names, rollover, pause and restarts. The recorder runs on the test's time
// (RecorderTime), and every file is read back on Linux (check_files.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include <vartel/multimedia/video/Avi.h>

#include "support/Expectations.h"
#include "support/Frames.h"
#include "support/ImportHook.h"
#include "support/Windows.h"

namespace Vartel::Testing {
namespace {

using Vartel::Multimedia::Video::Avi;

// What a file of host frames must hold: these pictures, decoded, at these
// packet timestamps.
Expectation Pictures(const std::string& file, int width, int height, std::vector<int64_t> pts,
                     std::vector<std::vector<uint8_t>> pictures, int bits = 24) {
  Expectation e;
  e.file = file;
  e.width = width, e.height = height, e.bits = bits;
  e.checkPts = true;
  e.pts = std::move(pts);
  e.pictures = std::move(pictures);
  return e;
}

class HostFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(clock.ok()) << "the recorder DLL's imports could not be replaced";
    ASSERT_FALSE(TestFolder().empty()) << "VARTEL_WINDOWS_OUT names no folder";
  }

  // Sets up a recording of host frames into the test's folder.
  static HRESULT Init(Avi& rec, const std::wstring& name, int width, int height, int bits, int limitMB = 100,
                      bool givenName = true, bool utc = false) {
    return rec.InitAvi(name.c_str(), 10, width, height, bits, nullptr, nullptr, limitMB, givenName, utc);
  }

  static HRESULT Add(Avi& rec, std::vector<uint8_t>& frame) {
    return rec.AddBitmap(static_cast<int>(frame.size()), frame.data());
  }

  // Milliseconds on the recorder's clock since the test's start.
  void At(DWORD ms) { clock.SetMs(kT0 + ms); }

  static constexpr DWORD kT0 = 5000;
  RecorderTime clock{kT0};
};

// Each position holds the first frame handed in for it, and the capture thread
// repeats the last frame at a position the host left empty; at each depth, and
// at an odd width whose rows are padded.
TEST_F(HostFramesTest, PixelBytesAtEachDepth) {
  struct Case {
    int bits, width, height;
  };
  const Case cases[] = {{16, 64, 24}, {24, 64, 24}, {32, 64, 24}, {16, 33, 17}, {24, 33, 17}, {32, 33, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.width << " x " << c.height);
    const std::string file = "pixels-" + std::to_string(c.bits) + "-" + std::to_string(c.width) + ".avi";
    std::vector<std::vector<uint8_t>> f;
    for (int seed = 1; seed <= 6; ++seed) f.push_back(MakeFrame(c.width, c.height, c.bits, seed));
    {
      Avi rec;
      At(0);
      ASSERT_EQ(Init(rec, TestFile(file), c.width, c.height, c.bits), AVIERR_OK);
      ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
      ASSERT_TRUE(clock.WaitForPause());
      ASSERT_EQ(Add(rec, f[0]), AVIERR_OK);  // position 0
      At(50);
      ASSERT_EQ(Add(rec, f[1]), AVIERR_OK);  // still 0: kept only
      At(100);
      ASSERT_EQ(Add(rec, f[2]), AVIERR_OK);  // 1
      At(300);
      ASSERT_TRUE(clock.Step());  // 2 ended with no frame: the capture thread repeats f[2] there
      At(500);
      ASSERT_EQ(Add(rec, f[3]), AVIERR_OK);  // 5; 4 ended with no frame and repeats f[2]
      At(520);
      ASSERT_EQ(Add(rec, f[4]), AVIERR_OK);  // still 5
      At(600);
      ASSERT_EQ(Add(rec, f[5]), AVIERR_OK);  // 6
      EXPECT_EQ(rec.StopRec(), AVIERR_OK);
    }
    ASSERT_TRUE(WriteExpectation(
        Pictures(file, c.width, c.height, {0, 1, 2, 4, 5, 6}, {f[0], f[2], f[2], f[2], f[3], f[5]}, c.bits)));
  }
}

// DIB sections made by the platform's CreateDIBSection, handed in as bitmaps.
TEST_F(HostFramesTest, DibSections) {
  for (int bits : {16, 24, 32}) {
    SCOPED_TRACE(testing::Message() << bits << " bits");
    const int width = 33, height = 17;
    const std::string file = "dib-" + std::to_string(bits) + ".avi";
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = width;
    bmi.bmiHeader.biHeight = height;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = static_cast<WORD>(bits);
    bmi.bmiHeader.biCompression = BI_RGB;
    void* pixels = nullptr;
    HBITMAP section = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &pixels, nullptr, 0);
    ASSERT_NE(section, nullptr);
    std::vector<std::vector<uint8_t>> frames;
    {
      Avi rec;
      At(0);
      ASSERT_EQ(Init(rec, TestFile(file), width, height, bits), AVIERR_OK);
      ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
      ASSERT_TRUE(clock.WaitForPause());
      for (DWORD n = 0; n < 3; ++n) {
        At(100 * n);
        frames.push_back(MakeFrame(width, height, bits, static_cast<int>(n) + 20));
        std::memcpy(pixels, frames.back().data(), frames.back().size());
        ASSERT_EQ(rec.AddBitmap(section), AVIERR_OK);
      }
      EXPECT_EQ(rec.StopRec(), AVIERR_OK);
    }
    // The bitmap stays the host's.
    EXPECT_TRUE(DeleteObject(section));
    ASSERT_TRUE(WriteExpectation(Pictures(file, width, height, {0, 1, 2}, frames, bits)));
  }
}

// A top-down section would play upside down in the file's bottom-up frames:
// it is refused, though the platform reports its height as positive. A
// bottom-up one of the same pictures is taken.
TEST_F(HostFramesTest, ATopDownSectionIsRefused) {
  const int width = 32, height = 48;
  auto section = [&](int h, void** pixels) {
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = width;
    bmi.bmiHeader.biHeight = h;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 24;
    bmi.bmiHeader.biCompression = BI_RGB;
    return CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, pixels, nullptr, 0);
  };
  void* topBits = nullptr;
  void* bottomBits = nullptr;
  HBITMAP topDown = section(-height, &topBits), bottomUp = section(height, &bottomBits);
  ASSERT_NE(topDown, nullptr);
  ASSERT_NE(bottomUp, nullptr);
  std::vector<uint8_t> frame = MakeFrame(width, height, 24, 9);
  std::memcpy(topBits, frame.data(), frame.size());
  std::memcpy(bottomBits, frame.data(), frame.size());
  {
    Avi rec;
    At(0);
    ASSERT_EQ(Init(rec, TestFile("topdown.avi"), width, height, 24), AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    ASSERT_TRUE(clock.WaitForPause());
    EXPECT_EQ(rec.AddBitmap(topDown), AVIERR_BADPARAM);
    At(100);
    EXPECT_EQ(rec.AddBitmap(bottomUp), AVIERR_OK);
    EXPECT_EQ(rec.StopRec(), AVIERR_OK);
  }
  EXPECT_TRUE(DeleteObject(topDown));
  EXPECT_TRUE(DeleteObject(bottomUp));
  ASSERT_TRUE(WriteExpectation(Pictures("topdown.avi", width, height, {0}, {frame})));
}

// Host frames at the frame rate, each handed in at some point of its own
// interval after the capture thread's pass at the interval's start (or, at
// the start itself, before it): every frame is at its own position.
TEST_F(HostFramesTest, EachFrameAtItsOwnPosition) {
  struct Case {
    int rate;
    DWORD offsetMs;
    bool passAfter;
  };
  const Case cases[] = {{10, 0, false},  {10, 0, true},   {10, 1, false},  {10, 5, false},
                        {10, 50, false}, {10, 90, false}, {25, 0, false},  {25, 0, true},
                        {25, 1, false},  {25, 5, false},  {25, 20, false}, {25, 36, false}};
  constexpr int kFrames = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " fps, " << c.offsetMs << " ms in"
                                    << (c.passAfter ? ", the pass after the frame" : ""));
    const std::string file =
        "timing-" + std::to_string(c.rate) + "-" + std::to_string(c.offsetMs) + (c.passAfter ? "-after" : "") + ".avi";
    const DWORD interval = 1000 / static_cast<DWORD>(c.rate);
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int64_t> pts;
    {
      Avi rec;
      At(0);
      ASSERT_EQ(rec.InitAvi(TestFile(file).c_str(), c.rate, 32, 16, 24, nullptr, nullptr, 100, true, false), AVIERR_OK);
      ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
      ASSERT_TRUE(clock.WaitForPause());
      for (int k = 0; k < kFrames; ++k) {
        At(static_cast<DWORD>(k) * interval);
        if (!c.passAfter) {
          ASSERT_TRUE(clock.Step());
        }
        At(static_cast<DWORD>(k) * interval + c.offsetMs);
        frames.push_back(MakeFrame(32, 16, 24, k + 1));
        pts.push_back(k);
        ASSERT_EQ(Add(rec, frames.back()), AVIERR_OK);
        if (c.passAfter) {
          ASSERT_TRUE(clock.Step());
        }
      }
      At(static_cast<DWORD>(kFrames) * interval);
      ASSERT_TRUE(clock.Step());
      EXPECT_EQ(rec.StopRec(), AVIERR_OK);
    }
    Expectation e = Pictures(file, 32, 16, pts, frames);
    e.rate = c.rate;
    ASSERT_TRUE(WriteExpectation(e));
  }
}

// A file being recorded is not opened for writing again, by another
// recorder or by another spelling of its name: the second setup fails with
// the AVI library's open error and the first recording goes on whole.
TEST_F(HostFramesTest, AFileBeingRecordedIsNotRecordedAgain) {
  const std::wstring name = TestFile("twice.avi");
  std::wstring upper = name;
  for (size_t i = upper.rfind(L'\\') + 1; i < upper.size(); ++i) upper[i] = static_cast<wchar_t>(towupper(upper[i]));
  std::vector<std::vector<uint8_t>> frames;
  {
    Avi first;
    At(0);
    ASSERT_EQ(Init(first, name, 32, 16, 24), AVIERR_OK);
    ASSERT_EQ(first.StartRec(L""), AVIERR_OK);
    ASSERT_TRUE(clock.WaitForPause());
    frames.push_back(MakeFrame(32, 16, 24, 1));
    ASSERT_EQ(Add(first, frames.back()), AVIERR_OK);
    for (const std::wstring& other : {name, upper}) {
      Avi second;
      EXPECT_EQ(Init(second, other, 32, 16, 24), AVIERR_FILEOPEN);
    }
    At(100);
    frames.push_back(MakeFrame(32, 16, 24, 2));
    ASSERT_EQ(Add(first, frames.back()), AVIERR_OK);
    EXPECT_EQ(first.StopRec(), AVIERR_OK);
  }
  ASSERT_TRUE(WriteExpectation(Pictures("twice.avi", 32, 16, {0, 1}, frames)));
}

// StartRec with another spelling of the current file (a path through ".",
// other letter case) goes on in it: nothing recorded is replaced.
TEST_F(HostFramesTest, AnotherSpellingOfTheCurrentFileKeepsIt) {
  const std::wstring name = TestFile("spelling.avi");
  const size_t slash = name.rfind(L'\\');
  ASSERT_NE(slash, std::wstring::npos);
  std::wstring upper = name;
  for (size_t i = slash + 1; i < upper.size(); ++i) upper[i] = static_cast<wchar_t>(towupper(upper[i]));
  const std::wstring spellings[] = {name.substr(0, slash) + L"\\.\\" + name.substr(slash + 1), upper};
  std::vector<std::vector<uint8_t>> frames;
  std::vector<int64_t> pts;
  {
    Avi rec;
    At(0);
    ASSERT_EQ(Init(rec, name, 32, 16, 24), AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    ASSERT_TRUE(clock.WaitForPause());
    DWORD position = 0;
    auto add = [&] {
      frames.push_back(MakeFrame(32, 16, 24, static_cast<int>(position) + 1));
      pts.push_back(position++);
      return Add(rec, frames.back());
    };
    ASSERT_EQ(add(), AVIERR_OK);
    for (const std::wstring& other : spellings) {
      // A start on the same file goes on right after its last position.
      At(100 * position);
      ASSERT_EQ(rec.StartRec(other), AVIERR_OK);
      ASSERT_EQ(add(), AVIERR_OK);
    }
    EXPECT_EQ(rec.StopRec(), AVIERR_OK);
  }
  ASSERT_TRUE(WriteExpectation(Pictures("spelling.avi", 32, 16, pts, frames)));
}

// AddRLEBitmap writes the data library's run-length bytes, which unpack to
// the frames handed in: a frame of long runs and one with none.
TEST_F(HostFramesTest, RunLengthBytes) {
  const int width = 64, height = 24;
  std::vector<uint8_t> runs(static_cast<size_t>(DibStride(width, 24)) * height);
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<uint8_t>(i / 50);
  std::vector<std::vector<uint8_t>> frames = {runs, MakeFrame(width, height, 24, 3), runs};
  {
    Avi rec;
    At(0);
    ASSERT_EQ(Init(rec, TestFile("rle.avi"), width, height, 24), AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    ASSERT_TRUE(clock.WaitForPause());
    for (DWORD n = 0; n < frames.size(); ++n) {
      At(100 * n);
      ASSERT_EQ(rec.AddRLEBitmap(static_cast<int>(frames[n].size()), frames[n].data()), AVIERR_OK);
    }
    EXPECT_EQ(rec.StopRec(), AVIERR_OK);
  }
  EXPECT_LT(FileSize(TestFile("rle.avi")), static_cast<long long>(runs.size()) * 2);
  Expectation e = Pictures("rle.avi", width, height, {0, 1, 2}, frames);
  e.content = "runlength";
  ASSERT_TRUE(WriteExpectation(e));
}

// The exact name given, and names made from the date and time: in a folder
// (everything up to the last '\'), after a prefix (a name without one), in
// UTC and local time, and with "(1)" for a name already taken in the same
// second. Frames handed in before any StartRec land at 0.
TEST_F(HostFramesTest, GivenAndTimestampedNames) {
  const std::time_t now = 1767225600 + 3 * 3600 + 25 * 60 + 7;  // 2026-01-01 03:25:07 UTC
  clock.SetCalendar(now);
  auto stamp = [&](bool utc) {
    std::tm parts{};
    if (utc) {
      gmtime_s(&parts, &now);
    } else {
      localtime_s(&parts, &now);
    }
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return std::string(text);
  };
  struct Case {
    const char* description;
    std::wstring given;
    bool useGivenName, utc;
    std::string file;  // expected, within the test's folder
  };
  // The prefix is a name in the current folder.
  ASSERT_TRUE(SetCurrentDirectoryW(TestFolder().c_str()));
  const Case cases[] = {
      {"the name given", TestFile("given.avi"), true, false, "given.avi"},
      {"a folder, in UTC", TestFolder(), false, true, stamp(true) + ".avi"},
      {"the same second again", TestFolder(), false, true, stamp(true) + "(1).avi"},
      {"and once more", TestFolder(), false, true, stamp(true) + "(2).avi"},
      {"a folder and a name: only the folder counts", TestFile("cam"), false, true, stamp(true) + "(3).avi"},
      {"a prefix, in local time", L"cam", false, false, "cam" + stamp(false) + ".avi"},
  };
  int seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<uint8_t> frame = MakeFrame(32, 16, 24, ++seed);
    {
      Avi rec;
      ASSERT_EQ(rec.InitAvi(c.given.c_str(), 10, 32, 16, 24, nullptr, nullptr, 100, c.useGivenName, c.utc), AVIERR_OK);
      ASSERT_EQ(Add(rec, frame), AVIERR_OK);
      EXPECT_EQ(rec.StopRec(), AVIERR_OK);
    }
    ASSERT_GT(FileSize(TestFile(c.file)), 0) << c.file;
    ASSERT_TRUE(WriteExpectation(Pictures(c.file, 32, 16, {0}, {frame})));
  }
}

// A recording that passes its size limit goes on in cam(1).avi, cam(2).avi,
// ...: a frame that would take the file past the limit opens the next file
// (the check runs before each frame is written, and after each pass of the
// capture thread), so no file passes it. A file that a rollover opened and
// that never got a frame is removed when the recording ends. The files a
// rollover leaves behind complete on a thread of the recorder's own;
// StopRec, or the recorder's end, waits for them.
TEST_F(HostFramesTest, NumberedRollover) {
  struct Case {
    const char* description;
    std::string base;  // file n is base(n).avi
    bool stop;         // StopRec ends the recording, else the recorder's end
  };
  const Case cases[] = {
      {"stopped", "cam", true},
      {"the recorder destroyed without a stop", "gone", false},
  };
  const int width = 320, height = 240;  // 230400 bytes a frame: four fill most of 1 MiB
  constexpr int kFrames = 14;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    auto name = [&](int n) { return n == 0 ? c.base + ".avi" : c.base + "(" + std::to_string(n) + ").avi"; };
    std::vector<Expectation> files(1);
    std::vector<std::vector<DWORD>> positions(1);
    {
      Avi rec;
      At(0);
      ASSERT_EQ(Init(rec, TestFile(name(0)), width, height, 24, 1), AVIERR_OK);
      ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
      ASSERT_TRUE(clock.WaitForPause());
      auto rolledOver = [&] { return FileSize(TestFile(name(static_cast<int>(files.size())))) >= 0; };
      for (int n = 0; n < kFrames; ++n) {
        const DWORD position = static_cast<DWORD>(n);
        At(100 * position);
        std::vector<uint8_t> frame = MakeFrame(width, height, 24, n + 1);
        ASSERT_EQ(Add(rec, frame), AVIERR_OK);
        // Rolled over before this frame was written: it opened the next file.
        if (rolledOver()) {
          files.emplace_back();
          positions.emplace_back();
        }
        files.back().pictures.push_back(frame);
        positions.back().push_back(position);
        ASSERT_TRUE(clock.Step());  // the capture thread's pass and size check
        if (rolledOver()) {
          // While a file is written its headers wait beside it.
          EXPECT_GT(FileSize(TestFile(name(static_cast<int>(files.size())) + ".hdrl")), 0);
          files.emplace_back();
          positions.emplace_back();
        }
      }
      if (c.stop) {
        EXPECT_EQ(rec.StopRec(), AVIERR_OK);
      }
    }
    ASSERT_GE(files.size(), 3u) << "two rollovers within " << kFrames << " frames of 230400 bytes at 1 MiB";
    // Complete, each file keeps no recovery header.
    for (size_t n = 0; n < files.size(); ++n) {
      EXPECT_EQ(FileSize(TestFile(name(static_cast<int>(n)) + ".hdrl")), -1)
          << "completed: " << name(static_cast<int>(n));
    }
    if (files.back().pictures.empty()) {
      EXPECT_EQ(FileSize(TestFile(name(static_cast<int>(files.size()) - 1))), -1)
          << "the last rollover's file got no frame";
      files.pop_back();
      positions.pop_back();
    }
    for (size_t i = 0; i < files.size(); ++i) {
      Expectation& e = files[i];
      e.file = name(static_cast<int>(i));
      EXPECT_LE(FileSize(TestFile(e.file)), 1048576) << e.file << " passed the limit";
      e.width = width, e.height = height;
      e.checkPts = true;
      // Each file's positions count from its first frame (see the README).
      const DWORD first = positions[i].front();
      e.streamStart = 0;
      for (DWORD p : positions[i]) e.pts.push_back(p - first);
      ASSERT_TRUE(WriteExpectation(e));
    }
  }
}

// While paused the capture thread writes nothing; frames the host hands in
// are still written; after the resume the time line has gone on.
// Above 25 frames a second the capture thread sleeps until the next
// position's start, 10 ms at most at a time, instead of 10 ms each pass; one
// host frame is repeated at every position.
TEST_F(HostFramesTest, SixtyFramesASecondWakeAtEachPositionsStart) {
  // The first millisecond of position k, by the recorder's own arithmetic.
  auto due = [](DWORD k) {
    DWORD t = 0;
    while (static_cast<DWORD>((static_cast<double>(t) / 1000.0) * 60) < k) ++t;
    return t;
  };
  std::vector<uint8_t> a = MakeFrame(32, 16, 24, 3);
  constexpr DWORD kPositions = 30;
  {
    Avi rec;
    At(0);
    ASSERT_EQ(rec.SetMaxFrameRate(60), AVIERR_OK);
    ASSERT_EQ(rec.InitAvi(TestFile("sixty.avi").c_str(), 60, 32, 16, 24, nullptr, nullptr, 100, true, false),
              AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    ASSERT_TRUE(clock.WaitForPause());
    ASSERT_EQ(Add(rec, a), AVIERR_OK);  // 0
    DWORD now = 0;
    for (DWORD k = 1; k <= kPositions; ++k) {
      while (now < due(k)) {
        const DWORD wait = std::min<DWORD>(due(k) - now, 10);
        ASSERT_EQ(clock.LastSleep(), wait) << "at " << now << " ms, position " << k << " due at " << due(k);
        now += wait;
        At(now);
        ASSERT_TRUE(clock.Step());  // at due(k): a repeated at k - 1
      }
    }
    EXPECT_EQ(rec.StopRec(), AVIERR_OK);
  }
  std::vector<int64_t> pts;
  for (DWORD k = 0; k < kPositions; ++k) pts.push_back(k);
  Expectation e = Pictures("sixty.avi", 32, 16, pts, std::vector<std::vector<uint8_t>>(kPositions, a));
  e.rate = 60;
  ASSERT_TRUE(WriteExpectation(e));
}

TEST_F(HostFramesTest, PauseStopsRepeatsNotHostFrames) {
  std::vector<uint8_t> a = MakeFrame(32, 16, 24, 1), b = MakeFrame(32, 16, 24, 2);
  {
    Avi rec;
    At(0);
    ASSERT_EQ(Init(rec, TestFile("pause.avi"), 32, 16, 24), AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    ASSERT_TRUE(clock.WaitForPause());
    ASSERT_EQ(Add(rec, a), AVIERR_OK);  // 0
    At(100);
    ASSERT_TRUE(clock.Step());
    At(200);
    ASSERT_TRUE(clock.Step());  // 1 ended with no frame: a repeated there
    ASSERT_EQ(rec.PauseRec(), AVIERR_OK);
    At(300);
    ASSERT_TRUE(clock.Step());          // paused: nothing at 2, which ended while paused
    ASSERT_EQ(Add(rec, b), AVIERR_OK);  // 3, while paused
    At(400);
    ASSERT_TRUE(clock.Step());             // nothing at 3
    ASSERT_EQ(rec.PauseRec(), AVIERR_OK);  // resumes during 4
    At(500);
    ASSERT_TRUE(clock.Step());  // b repeated at 4
    At(600);
    ASSERT_TRUE(clock.Step());  // and at 5
    EXPECT_EQ(rec.StopRec(), AVIERR_OK);
  }
  ASSERT_TRUE(WriteExpectation(Pictures("pause.avi", 32, 16, {0, 1, 3, 4, 5}, {a, a, b, b, b})));
}

// StartRec with a new name completes the current file under its own name and
// goes on in the new one, whose time line starts at 0; the kept frame goes on
// being repeated there.
TEST_F(HostFramesTest, StartRecWithANewName) {
  std::vector<uint8_t> a = MakeFrame(32, 16, 24, 1), b = MakeFrame(32, 16, 24, 2), c = MakeFrame(32, 16, 24, 3),
                       d = MakeFrame(32, 16, 24, 4);
  {
    Avi rec;
    At(0);
    ASSERT_EQ(Init(rec, TestFile("first.avi"), 32, 16, 24), AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    ASSERT_TRUE(clock.WaitForPause());
    ASSERT_EQ(Add(rec, a), AVIERR_OK);  // first: 0
    At(100);
    ASSERT_EQ(Add(rec, b), AVIERR_OK);  // first: 1
    At(2000);
    ASSERT_EQ(rec.StartRec(TestFile("second.avi")), AVIERR_OK);
    ASSERT_GT(FileSize(TestFile("first.avi")), 0);
    At(2000);
    ASSERT_TRUE(clock.Step());  // b repeated at second's 0
    At(2100);
    ASSERT_EQ(Add(rec, c), AVIERR_OK);  // second: 1
    At(2200);
    ASSERT_EQ(Add(rec, d), AVIERR_OK);  // second: 2
    EXPECT_EQ(rec.StopRec(), AVIERR_OK);
  }
  ASSERT_TRUE(WriteExpectation(Pictures("first.avi", 32, 16, {0, 1}, {a, b})));
  ASSERT_TRUE(WriteExpectation(Pictures("second.avi", 32, 16, {0, 1, 2}, {b, c, d})));
}

// A frame handed in before the first StartRec lands at position 0, and
// StartRec on a file that holds frames goes on right after the last one
// written, whether the file was started before or not.
TEST_F(HostFramesTest, StartsGoOnAfterTheLastPosition) {
  std::vector<uint8_t> a = MakeFrame(32, 16, 24, 1), b = MakeFrame(32, 16, 24, 2), c = MakeFrame(32, 16, 24, 3),
                       d = MakeFrame(32, 16, 24, 4);
  {
    Avi rec;
    At(0);
    ASSERT_EQ(Init(rec, TestFile("starts.avi"), 32, 16, 24), AVIERR_OK);
    At(700);
    ASSERT_EQ(Add(rec, a), AVIERR_OK);  // before the start: 0
    At(1000);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);  // the time line goes on at 1
    ASSERT_TRUE(clock.WaitForPause());        // whose first pass writes nothing: 0 is written
    ASSERT_EQ(Add(rec, b), AVIERR_OK);        // 1
    At(1100);
    ASSERT_EQ(Add(rec, c), AVIERR_OK);  // 2
    At(5000);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);  // goes on at 3, not at 42
    ASSERT_EQ(Add(rec, d), AVIERR_OK);        // 3
    At(5100);
    ASSERT_TRUE(clock.Step());
    At(5200);
    ASSERT_TRUE(clock.Step());  // 4 ended with no frame: d repeated there
    EXPECT_EQ(rec.StopRec(), AVIERR_OK);
  }
  ASSERT_TRUE(WriteExpectation(Pictures("starts.avi", 32, 16, {0, 1, 2, 3, 4}, {a, b, c, d, d})));
}

// A new setup repeats nothing of the recording before it.
TEST_F(HostFramesTest, SetupDiscardsTheKeptFrame) {
  std::vector<uint8_t> a = MakeFrame(32, 16, 24, 1), b = MakeFrame(32, 16, 24, 2);
  {
    Avi rec;
    At(0);
    ASSERT_EQ(Init(rec, TestFile("before.avi"), 32, 16, 24), AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    ASSERT_TRUE(clock.WaitForPause());
    ASSERT_EQ(Add(rec, a), AVIERR_OK);
    At(1000);
    ASSERT_EQ(Init(rec, TestFile("after.avi"), 32, 16, 24), AVIERR_OK);  // completes before.avi
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    At(1100);
    ASSERT_TRUE(clock.Step());  // nothing kept: nothing at 1
    At(1200);
    ASSERT_EQ(Add(rec, b), AVIERR_OK);  // 2
    EXPECT_EQ(rec.StopRec(), AVIERR_OK);
  }
  ASSERT_TRUE(WriteExpectation(Pictures("before.avi", 32, 16, {0}, {a})));
  Expectation after = Pictures("after.avi", 32, 16, {0}, {b});  // its first frame, at position 2, starts the file
  after.streamStart = 0;
  ASSERT_TRUE(WriteExpectation(after));
}

}  // namespace
}  // namespace Vartel::Testing
