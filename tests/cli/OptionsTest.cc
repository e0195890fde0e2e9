// The command line's pure rules: option values, outputs, the names of the
// files a recording writes, compression options and the status line.
#include <gtest/gtest.h>

#include <algorithm>

#include <vartel/platform/codec_settings.h>

#include "Options.h"
#include "Status.h"

namespace Avirec {
namespace {

TEST(OptionsTest, WindowIds) {
  const struct {
    const char* description;
    const char* text;
    bool ok;
    uint32_t id;
  } cases[] = {
      {"decimal", "12345", true, 12345},
      {"hex as xwininfo prints it", "0x3a00007", true, 0x3a00007},
      {"upper-case X and digits", "0X1F", true, 31},
      {"the largest 32-bit id", "4294967295", true, 0xFFFFFFFFu},
      {"the largest hex id", "0xffffffff", true, 0xFFFFFFFFu},
      {"zero is no window", "0", false, 0},
      {"hex zero is no window", "0x0", false, 0},
      {"prefix without digits", "0x", false, 0},
      {"negative", "-5", false, 0},
      {"decimal with letters", "12ab", false, 0},
      {"hex with a non-hex letter", "0x12g", false, 0},
      {"past 32 bits, decimal", "4294967296", false, 0},
      {"past 32 bits, hex", "0x100000000", false, 0},
      {"empty", "", false, 0},
      {"leading space", " 12", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    uint32_t id = 0;
    EXPECT_EQ(ParseWindowId(c.text, &id), c.ok);
    if (c.ok) {
      EXPECT_EQ(id, c.id);
    }
  }
  EXPECT_EQ(WindowIdText(0x3a00007), "0x3a00007");
}

TEST(OptionsTest, Sizes) {
  const struct {
    const char* description;
    const char* text;
    int width, height;  // 0 when refused
    const char* problem;
  } cases[] = {
      {"plain", "640x480", 640, 480, ""},
      {"upper-case X", "640X480", 640, 480, ""},
      {"odd sides are sizes too", "641x481", 641, 481, ""},
      {"the largest", "8192x8192", 8192, 8192, ""},
      {"one pixel", "1x1", 1, 1, ""},
      {"zero width", "0x480", 0, 0, "side of 0"},
      {"zero height", "640x0", 0, 0, "side of 0"},
      {"too wide", "8193x100", 0, 0, "larger than 8192"},
      {"no height", "640", 0, 0, "WIDTHxHEIGHT"},
      {"empty width", "x480", 0, 0, "WIDTHxHEIGHT"},
      {"empty height", "640x", 0, 0, "WIDTHxHEIGHT"},
      {"a sign", "-640x480", 0, 0, "WIDTHxHEIGHT"},
      {"a third part", "640x480x24", 0, 0, "WIDTHxHEIGHT"},
      {"a huge number", "99999999999x2", 0, 0, "WIDTHxHEIGHT"},
      {"empty", "", 0, 0, "WIDTHxHEIGHT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Size size{7, 7};
    const std::string problem = ParseSize(c.text, &size);
    if (c.width == 0) {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      EXPECT_EQ(size.width, 7) << "a refused size leaves the result alone";
    } else {
      EXPECT_EQ(problem, "");
      EXPECT_EQ(size.width, c.width);
      EXPECT_EQ(size.height, c.height);
    }
  }
}

TEST(OptionsTest, EvenSizesForWindows) {
  const struct {
    const char* description;
    int width, height, evenWidth, evenHeight;
  } cases[] = {
      {"even stays", 640, 480, 640, 480},
      {"odd rounds down", 641, 481, 640, 480},
      {"a one-pixel window still gives a picture", 1, 1, 2, 2},
      {"mixed", 1279, 720, 1278, 720},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const Size even = EvenSize(c.width, c.height);
    EXPECT_EQ(even.width, c.evenWidth);
    EXPECT_EQ(even.height, c.evenHeight);
  }
}

TEST(OptionsTest, FourCharacterCodes) {
  const struct {
    const char* description;
    const char* text;
    FOURCC fourcc;  // 0 when refused
  } cases[] = {
      {"three letters are padded", "DIB", mmioFOURCC('D', 'I', 'B', ' ')},
      {"lower case is raised", "mjpg", mmioFOURCC('M', 'J', 'P', 'G')},
      {"digits", "h264", mmioFOURCC('H', '2', '6', '4')},
      {"with its space", "DIB ", mmioFOURCC('D', 'I', 'B', ' ')},
      {"one letter", "X", mmioFOURCC('X', ' ', ' ', ' ')},
      {"empty", "", 0},
      {"too long", "MJPEG", 0},
      {"punctuation", "a-b", 0},
      {"leading space", " AB", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    FOURCC fourcc = 0;
    const std::string problem = ParseFourcc(c.text, &fourcc);
    if (c.fourcc == 0) {
      EXPECT_NE(problem, "");
    } else {
      EXPECT_EQ(problem, "");
      EXPECT_EQ(fourcc, c.fourcc);
    }
  }
  EXPECT_EQ(FourccName(mmioFOURCC('D', 'I', 'B', ' ')), "DIB");
  EXPECT_EQ(FourccName(mmioFOURCC('Z', 'M', 'B', 'V')), "ZMBV");
}

TEST(OptionsTest, CompressOptions) {
  const struct {
    const char* description;
    int quality, keyEvery;
    DWORD dwQuality, dwKeyFrameEvery, dwFlags;
  } cases[] = {
      {"defaults", -1, 0, ICQUALITY_DEFAULT, 0, 0},
      {"lowest quality", 0, 0, 0, 0, 0},
      {"highest quality", 100, 0, 10000, 0, 0},
      {"middle quality", 55, 0, 5500, 0, 0},
      {"key frames", -1, 5, ICQUALITY_DEFAULT, 5, AVICOMPRESSF_KEYFRAMES},
      {"both", 80, 25, 8000, 25, AVICOMPRESSF_KEYFRAMES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    CodecRequest request;
    request.handler = mmioFOURCC('H', '2', '6', '4');
    request.quality = c.quality;
    request.keyEvery = c.keyEvery;
    const AVICOMPRESSOPTIONS options = MakeCompressOptions(request);
    EXPECT_EQ(options.fccType, streamtypeVIDEO);
    EXPECT_EQ(options.fccHandler, request.handler);
    EXPECT_EQ(options.dwQuality, c.dwQuality);
    EXPECT_EQ(options.dwKeyFrameEvery, c.dwKeyFrameEvery);
    EXPECT_EQ(options.dwFlags, c.dwFlags);
    EXPECT_EQ(options.lpParms, nullptr);
    EXPECT_EQ(options.cbParms, 0u);
  }
}

TEST(OptionsTest, WhichCompressorsNeedEvenSizes) {
  H264SETTINGS lossless{{mmioFOURCC('H', '2', '6', '4'), H264SETTINGS_VERSION, sizeof(H264SETTINGS)},
                        H264_MODE_LOSSLESS_RGB,
                        H264_PRESET_VERYFAST,
                        H264_RC_CRF,
                        23,
                        23,
                        8000,
                        0};
  H264SETTINGS yuv = lossless;
  yuv.dwMode = H264_MODE_YUV420;
  const struct {
    const char* description;
    FOURCC handler;
    void* block;
    DWORD size;
    bool even;
  } cases[] = {
      {"H264 with its defaults is 4:2:0", mmioFOURCC('H', '2', '6', '4'), nullptr, 0, true},
      {"H264 4:2:0 chosen", mmioFOURCC('H', '2', '6', '4'), &yuv, sizeof yuv, true},
      {"H264 lossless RGB takes any size", mmioFOURCC('H', '2', '6', '4'), &lossless, sizeof lossless, false},
      {"MJPG takes any size", mmioFOURCC('M', 'J', 'P', 'G'), nullptr, 0, false},
      {"ZMBV takes any size", mmioFOURCC('Z', 'M', 'B', 'V'), nullptr, 0, false},
      {"uncompressed takes any size", mmioFOURCC('D', 'I', 'B', ' '), nullptr, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    AVICOMPRESSOPTIONS options{};
    options.fccHandler = c.handler;
    options.lpParms = c.block;
    options.cbParms = c.size;
    EXPECT_EQ(NeedsEvenSize(options), c.even);
  }
}

TEST(OptionsTest, Outputs) {
  const struct {
    const char* description;
    const char* argument;
    bool isFolder;
    const char* problem;  // "" when accepted
    bool folderMode;
    const char* folder;
    const char* file;
  } cases[] = {
      {"a file here", "out.avi", false, "", false, "./", "out.avi"},
      {"a file in a folder, any case of .avi", "dir/out.AVI", false, "", false, "dir/", "dir/out.AVI"},
      {"an absolute file", "/rec/cam.avi", false, "", false, "/rec/", "/rec/cam.avi"},
      {"a folder by its trailing slash", "out/", false, "", true, "out/", ""},
      {"an existing folder without the slash", "out", true, "", true, "out/", ""},
      {"an existing folder that looks like a file", "clips.avi", true, "", true, "clips.avi/", ""},
      {"neither a folder nor .avi", "out", false, "must end in .avi", false, "", ""},
      {"only the extension", ".avi", false, "must end in .avi", false, "", ""},
      {"only the extension in a folder", "dir/.avi", false, "must end in .avi", false, "", ""},
      {"a backslash", "a\\b.avi", false, "backslash", false, "", ""},
      {"a backslash in a folder", "a\\b/", false, "backslash", false, "", ""},
      {"empty", "", false, "empty", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    OutputTarget target;
    const std::string problem = ClassifyOutput(c.argument, c.isFolder, &target);
    if (c.problem[0] != '\0') {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      continue;
    }
    EXPECT_EQ(problem, "");
    EXPECT_EQ(target.folderMode, c.folderMode);
    EXPECT_EQ(target.folder, c.folder);
    EXPECT_EQ(target.file, c.file);
    EXPECT_EQ(RecorderName(target), c.folderMode ? std::string(c.folder) : std::string(c.file));
  }
}

TEST(OptionsTest, FilesOfARecording) {
  OutputTarget folder;
  ASSERT_EQ(ClassifyOutput("rec/", false, &folder), "");
  OutputTarget given;
  ASSERT_EQ(ClassifyOutput("rec/cam.avi", false, &given), "");
  const struct {
    const char* description;
    const OutputTarget* target;
    const char* name;
    bool belongs;
  } cases[] = {
      {"a timestamped name", &folder, "20261222-183151.avi", true},
      {"a timestamped name taken twice in a second", &folder, "20261222-183151(2).avi", true},
      {"a timestamped name numbered past 9", &folder, "20261222-183151(10).avi", true},
      {"another extension's case", &folder, "20261222-183151.AVI", false},
      {"a date one digit short", &folder, "2026122-183151.avi", false},
      {"no dash", &folder, "20261222_183151.avi", false},
      {"letters in the number", &folder, "20261222-183151(x).avi", false},
      {"an empty number", &folder, "20261222-183151().avi", false},
      {"another file", &folder, "notes.txt", false},
      {"the given name", &given, "cam.avi", true},
      {"the first rollover", &given, "cam(1).avi", true},
      {"a later rollover", &given, "cam(12).avi", true},
      {"a number the recorder never makes", &given, "cam(0).avi", false},
      {"a number on a number", &given, "cam(1)(1).avi", false},
      {"a longer name", &given, "camera.avi", false},
      {"a timestamped name beside a given one", &given, "20261222-183151.avi", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(BelongsToRecording(*c.target, c.name), c.belongs);
  }
}

TEST(OptionsTest, FilesAreOrderedAsWritten) {
  const struct {
    const char* description;
    std::vector<std::string> names, ordered;
  } cases[] = {
      {"numbered given names",
       {"cam(10).avi", "cam(2).avi", "cam.avi", "cam(1).avi"},
       {"cam.avi", "cam(1).avi", "cam(2).avi", "cam(10).avi"}},
      {"timestamped names within and across seconds",
       {"20261222-100001.avi", "20261222-100000(1).avi", "20261222-100000.avi"},
       {"20261222-100000.avi", "20261222-100000(1).avi", "20261222-100001.avi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<std::string> names = c.names;
    std::sort(names.begin(), names.end(), WrittenBefore);
    EXPECT_EQ(names, c.ordered);
  }
}

TEST(OptionsTest, Utf8Names) {
  const struct {
    const char* description;
    const char* text;
    bool ok;
    std::wstring wide;
  } cases[] = {
      {"ASCII", "rec/out.avi", true, L"rec/out.avi"},
      {"two bytes", "caf\xC3\xA9.avi", true, L"caf\u00e9.avi"},
      {"three bytes", "\xE2\x82\xAC", true, L"\u20ac"},
      {"four bytes", "\xF0\x9F\x98\x80", true, std::wstring(1, static_cast<wchar_t>(0x1F600))},
      {"empty", "", true, L""},
      {"cut short", "a\xC3", false, L""},
      {"cut short in the middle", "\xE2\x82x", false, L""},
      {"overlong", "\xC0\xAF", false, L""},
      {"a surrogate", "\xED\xA0\x80", false, L""},
      {"past Unicode", "\xF4\x90\x80\x80", false, L""},
      {"a stray continuation byte", "\x80", false, L""},
      {"not a lead byte", "\xFF", false, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::wstring wide = L"unchanged";
    EXPECT_EQ(Utf8ToWide(c.text, &wide), c.ok);
    EXPECT_EQ(wide, c.ok ? c.wide : std::wstring(L"unchanged"));
  }
}

TEST(StatusTest, Lines) {
  StatusInfo pattern;
  pattern.elapsed = 3.6;
  pattern.positions = 36;
  pattern.framesIn = 30;
  pattern.activeSeconds = 3.0;
  pattern.file = "20261222-183151.avi";
  pattern.fileBytes = 7100000;
  pattern.totalBytes = 7100000;
  pattern.files = 1;
  pattern.keys = true;
  StatusInfo paused = pattern;
  paused.paused = true;
  StatusInfo window = pattern;
  window.framesIn = -1;
  window.totalBytes = 6000000;
  window.files = 2;
  window.keys = false;
  StatusInfo starting;
  const struct {
    const char* description;
    const StatusInfo* info;
    std::vector<std::string> holds;
    std::vector<std::string> lacks;
  } cases[] = {
      {"host frames: frames and frames per second",
       &pattern,
       {"REC", "0:00:03", "positions 36", "frames 30", "10.0 fps", "20261222-183151.avi 7.1 MB", "Space: pause"},
       {"PAUSED", "MB/s", "(file"}},
      {"paused", &paused, {"PAUSED", "Space: resume"}, {"REC"}},
      {"a window: no frame count, the data rate, the file's number",
       &window,
       {"REC", "2.0 MB/s", "(file 2)", "Ctrl-C: stop"},
       {"frames", "fps", "Space"}},
      {"before any file shows, and too early for a rate", &starting, {"REC", "0:00:00", "positions 0"}, {"MB", "fps"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string line = FormatStatus(*c.info, 0);
    for (const std::string& h : c.holds) EXPECT_NE(line.find(h), std::string::npos) << line << " lacks " << h;
    for (const std::string& l : c.lacks) EXPECT_EQ(line.find(l), std::string::npos) << line << " holds " << l;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(FormatStatus(*c.info, 20).size(), std::min<size_t>(20, line.size())) << "cut to the width";
  }
}

TEST(StatusTest, ElapsedTimes) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{0, "0:00:00"}, {59.9, "0:00:59"}, {61, "0:01:01"}, {3661.5, "1:01:01"}, {-2, "0:00:00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatElapsed(c.seconds), c.text);
  }
  EXPECT_EQ(FormatMegabytes(82900000), "82.9 MB");
}

}  // namespace
}  // namespace Avirec
