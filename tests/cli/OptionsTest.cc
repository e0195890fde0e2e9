// The command line's pure rules: option values, outputs, the names of the
// files a recording writes, compression options and the status line.
#include <gtest/gtest.h>

#include <algorithm>

#include <vartel/platform/codec_settings.h>

#include "Options.h"
#include "Status.h"

namespace Avirec {
namespace {

// ParseWindowId takes an id in decimal or in hex behind 0x or 0X and accepts 1 to 0xFFFFFFFF. The
// bounds are tested from both sides: 4294967295 is accepted and 4294967296 refused, where a parser
// that wrapped at 32 bits would read the latter as 0.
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
    // The parsed id is compared only for accepted texts; a refused row checks the return value
    // alone.
    if (c.ok) {
      EXPECT_EQ(id, c.id);
    }
  }
  // The text form is lower-case hex with its prefix, the same spelling the second row parses, so
  // an id written this way can be given back to ParseWindowId.
  EXPECT_EQ(WindowIdText(0x3a00007), "0x3a00007");
}

// ParseSize returns an empty string on success and otherwise a message, of which each refused row
// names a telling part. The form is judged before the range: 99999999999x2 is told about
// WIDTHxHEIGHT, not about the 8192 limit. 0x480 is not taken for a hex number: it splits at the x
// into 0 and 480 and is refused for its side of 0.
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
    // Seven is a value no row expects, so a result that was left alone can be told from one that
    // was written.
    Size size{7, 7};
    const std::string problem = ParseSize(c.text, &size);
    // A width of 0 in the table marks a refusal, which is why the zero-height row also gives 0 for
    // both sides.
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

// EvenSize clears an odd side's last pixel, so 641x481 gives 640x480 and 1279 gives 1278. A side
// of 1 would become 0 that way, so it is raised to 2 instead.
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

// ParseFourcc raises letters to upper case and pads short codes with spaces on the right, so "DIB"
// and "DIB " give the same code. One to four characters are accepted, and a space may not come
// first.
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
    // Zero can mark a refusal because no accepted text yields it: each position of an accepted
    // code holds a letter, a digit or a padding space.
    if (c.fourcc == 0) {
      EXPECT_NE(problem, "");
    } else {
      EXPECT_EQ(problem, "");
      EXPECT_EQ(fourcc, c.fourcc);
    }
  }
  // FourccName drops the padding again: the code for 'D', 'I', 'B', ' ' is named with three
  // letters.
  EXPECT_EQ(FourccName(mmioFOURCC('D', 'I', 'B', ' ')), "DIB");
  EXPECT_EQ(FourccName(mmioFOURCC('Z', 'M', 'B', 'V')), "ZMBV");
}

// MakeCompressOptions scales a quality of 0 to 100 by 100, so 55 becomes 5500. A quality of -1
// means none was given and becomes ICQUALITY_DEFAULT, which keeps it apart from 0, the lowest. A
// key frame interval above 0 is copied and sets AVICOMPRESSF_KEYFRAMES; with 0 the flag stays
// clear.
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
    // The handler is the same for every row, since the table varies only quality and key frames;
    // the check below wants it passed through as it is.
    request.handler = mmioFOURCC('H', '2', '6', '4');
    request.quality = c.quality;
    request.keyEvery = c.keyEvery;
    const AVICOMPRESSOPTIONS options = MakeCompressOptions(request);
    EXPECT_EQ(options.fccType, streamtypeVIDEO);
    EXPECT_EQ(options.fccHandler, request.handler);
    EXPECT_EQ(options.dwQuality, c.dwQuality);
    EXPECT_EQ(options.dwKeyFrameEvery, c.dwKeyFrameEvery);
    EXPECT_EQ(options.dwFlags, c.dwFlags);
    // No format parameters go with these options, so pointer and length must agree on nothing. The
    // compressor's own settings are built separately, by MakeSettingsBlock.
    EXPECT_EQ(options.lpParms, nullptr);
    EXPECT_EQ(options.cbParms, 0u);
  }
}

// MakeSettingsBlock turns the settings given on the command line into the bytes of the chosen
// compressor's settings structure. It refuses values out of range, settings that exclude each
// other and settings that belong to another compressor. Blocks are compared byte for byte, header
// included, so a changed default or structure version shows up here as well.
TEST(OptionsTest, SettingsBlocks) {
  constexpr FOURCC kH264 = mmioFOURCC('H', '2', '6', '4');
  constexpr FOURCC kMjpg = mmioFOURCC('M', 'J', 'P', 'G');
  constexpr FOURCC kZmbv = mmioFOURCC('Z', 'M', 'B', 'V');
  // Builds a request from the defaults plus one change, so that a row spells out only the settings
  // it is about.
  auto with = [](auto change) {
    CodecSettingsRequest s;
    change(s);
    return s;
  };
  // The block expected when a single H264 setting is given: everything not asked for keeps these
  // values. The rows below apply their differences to a copy, so a new default in
  // MakeSettingsBlock has to be matched here.
  const H264SETTINGS h264Default{{kH264, H264SETTINGS_VERSION, sizeof(H264SETTINGS)},
                                 H264_MODE_YUV420,
                                 H264_PRESET_VERYFAST,
                                 H264_RC_CRF,
                                 23,
                                 23,
                                 8000,
                                 0};
  // Applies a row's change to a copy of the default block and returns its bytes, so one row's
  // change can't reach the next.
  auto h264 = [&](auto change) {
    H264SETTINGS h = h264Default;
    change(h);
    const auto* b = reinterpret_cast<const uint8_t*>(&h);
    return std::vector<uint8_t>(b, b + sizeof h);
  };
  auto mjpg = [&](DWORD subsampling) {
    MJPGSETTINGS m{{kMjpg, MJPGSETTINGS_VERSION, sizeof(MJPGSETTINGS)}, subsampling, 0};
    const auto* b = reinterpret_cast<const uint8_t*>(&m);
    return std::vector<uint8_t>(b, b + sizeof m);
  };
  // Only the level varies between the ZMBV rows; the last two fields keep 1 and 300 in each of
  // them.
  auto zmbv = [&](DWORD level) {
    ZMBVSETTINGS z{{kZmbv, ZMBVSETTINGS_VERSION, sizeof(ZMBVSETTINGS)}, level, 1, 300};
    const auto* b = reinterpret_cast<const uint8_t*>(&z);
    return std::vector<uint8_t>(b, b + sizeof z);
  };
  const struct {
    const char* description;
    FOURCC handler;
    // A request without any setting yields no block at all, rather than a block full of defaults,
    // which leaves the compressor to its own.
    CodecSettingsRequest settings;
    // -1 when no quality is given. The quality never shows in the block: the preset row with 70
    // and the tune row with 54 expect just their preset or tune to differ. It matters here because
    // it can't be combined with lossless.
    int quality;
    std::vector<uint8_t> block;  // when accepted
    const char* problem;         // "" when accepted
  } cases[] = {
      {"nothing given: the compressor's defaults", kH264, {}, -1, {}, ""},
      {"nothing given, with a quality", kMjpg, {}, 80, {}, ""},
      {"a CRF", kH264, with([](auto& s) { s.crf = 18; }), -1, h264([](auto& h) { h.dwCrf = 18; }), ""},
      {"a QP", kH264, with([](auto& s) { s.qp = 0; }), -1,
       h264([](auto& h) { h.dwRateControl = H264_RC_QP, h.dwQp = 0; }), ""},
      {"a bit rate in Mbit/s", kH264, with([](auto& s) { s.bitrate = "8M"; }), -1,
       h264([](auto& h) { h.dwRateControl = H264_RC_BITRATE, h.dwKbps = 8000; }), ""},
      {"lossless", kH264, with([](auto& s) { s.lossless = true; }), -1,
       h264([](auto& h) { h.dwMode = H264_MODE_LOSSLESS_RGB; }), ""},
      {"a preset with a quality", kH264, with([](auto& s) { s.preset = "slower"; }), 70,
       h264([](auto& h) { h.dwPreset = H264_PRESET_SLOWER; }), ""},
      {"the fastest and slowest presets", kH264, with([](auto& s) { s.preset = "placebo", s.crf = 51; }), -1,
       h264([](auto& h) { h.dwPreset = H264_PRESET_PLACEBO, h.dwCrf = 51; }), ""},
      {"the zerolatency tune, with a quality", kH264, with([](auto& s) { s.tune = "zerolatency"; }), 54,
       h264([](auto& h) { h.dwTune = H264_TUNE_ZEROLATENCY; }), ""},
      {"the tune none, as by default", kH264, with([](auto& s) { s.tune = "none"; }), -1, h264([](auto&) {}), ""},
      {"an unknown tune", kH264, with([](auto& s) { s.tune = "film"; }), -1, {}, "none, zerolatency"},
      {"H264's tune for MJPG",
       kMjpg,
       with([](auto& s) { s.tune = "zerolatency"; }),
       -1,
       {},
       "--tune is a setting of H264"},
      {"MJPG 4:4:4", kMjpg, with([](auto& s) { s.chroma = "444"; }), 90, mjpg(MJPG_SUBSAMPLING_444), ""},
      {"MJPG 4:2:2 written with colons", kMjpg, with([](auto& s) { s.chroma = "4:2:2"; }), -1,
       mjpg(MJPG_SUBSAMPLING_422), ""},
      {"ZMBV's zlib level", kZmbv, with([](auto& s) { s.zlibLevel = 9; }), -1, zmbv(9), ""},
      {"ZMBV without compression", kZmbv, with([](auto& s) { s.zlibLevel = 0; }), -1, zmbv(0), ""},
      {"a CRF past 51", kH264, with([](auto& s) { s.crf = 52; }), -1, {}, "CRF runs from 0"},
      {"an unknown preset", kH264, with([](auto& s) { s.preset = "Fast"; }), -1, {}, "not one of H264's"},
      {"a CRF and a bit rate", kH264, with([](auto& s) { s.crf = 20, s.bitrate = "900"; }), -1, {}, "give one"},
      {"lossless with a quality", kH264, with([](auto& s) { s.lossless = true; }), 50, {}, "--quality and --lossless"},
      {"a bit rate past a gigabit", kH264, with([](auto& s) { s.bitrate = "1001M"; }), -1, {}, "1000000 kbit/s"},
      {"H264's settings for MJPG", kMjpg, with([](auto& s) { s.qp = 10; }), -1, {}, "--qp is a setting of H264"},
      {"MJPG's for ZMBV", kZmbv, with([](auto& s) { s.chroma = "444"; }), -1, {}, "--chroma is a setting of MJPG"},
      {"ZMBV's for H264", kH264, with([](auto& s) { s.zlibLevel = 3; }), -1, {}, "--zlib-level is a setting of ZMBV"},
      {"a chroma subsampling MJPG lacks", kMjpg, with([](auto& s) { s.chroma = "411"; }), -1, {}, "not 420"},
      {"a zlib level past 9", kZmbv, with([](auto& s) { s.zlibLevel = 10; }), -1, {}, "0 (none) to 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // The block starts with leftover bytes so that the rows without settings prove it is emptied;
    // an untouched block would still hold 1, 2, 3 and fail the comparison.
    std::vector<uint8_t> block = {1, 2, 3};
    const std::string problem = MakeSettingsBlock(c.handler, c.settings, c.quality, &block);
    if (c.problem[0] != '\0') {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      // Refused rows stop here: what the block holds after a refusal is not part of this test.
      continue;
    }
    EXPECT_EQ(problem, "");
    EXPECT_EQ(block, c.block);
  }
}

// ParseBitrate yields kbit/s. A bare number or one with k or K is taken as it is, and M multiplies
// by 1000, not 1024: 8M is 8000. The range is 1 to 1000000, so 1000M is the largest and 1001M is
// refused. The suffix must follow its digits directly.
TEST(OptionsTest, BitRates) {
  const struct {
    const char* text;
    bool ok;
    uint32_t kbps;
  } cases[] = {
      {"8000", true, 8000},     {"800k", true, 800}, {"800K", true, 800}, {"8M", true, 8000},
      {"1000M", true, 1000000}, {"1001M", false, 0}, {"0", false, 0},     {"", false, 0},
      {"k", false, 0},          {"8G", false, 0},    {"-5", false, 0},    {"8 M", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at 7, which no row expects, so the last check also shows that a refusal leaves the
    // result unwritten.
    uint32_t kbps = 7;
    EXPECT_EQ(ParseBitrate(c.text, &kbps), c.ok);
    EXPECT_EQ(kbps, c.ok ? c.kbps : 7u);
  }
}

// ParseRegion checks the form, the corner and the side limits without knowing the screen;
// CheckInsideScreen, in the second table, does the rest. Minus signs are treated by place: a
// negative corner gets a message of its own, while a negative width or height is reported as bad
// form.
TEST(OptionsTest, Regions) {
  const struct {
    const char* description;
    const char* text;
    Area area;            // when accepted
    const char* problem;  // "" when accepted
  } cases[] = {
      {"plain", "10,20,640,480", {10, 20, 640, 480}, ""},
      {"at the origin", "0,0,1,1", {0, 0, 1, 1}, ""},
      {"three numbers", "0,0,640", {}, "is not X,Y,WIDTH,HEIGHT"},
      {"five numbers", "0,0,640,480,1", {}, "is not X,Y,WIDTH,HEIGHT"},
      {"a size written as WxH", "0,0,640x480", {}, "is not X,Y,WIDTH,HEIGHT"},
      {"spaces", "0, 0, 640, 480", {}, "is not X,Y,WIDTH,HEIGHT"},
      {"a negative corner", "-10,0,640,480", {}, "starts left of or above"},
      {"a negative size", "0,0,-640,480", {}, "is not X,Y,WIDTH,HEIGHT"},
      {"a side of 0", "0,0,640,0", {}, "has a side of 0"},
      {"too large", "0,0,9000,10", {}, "larger than 8192"},
      {"empty", "", {}, "is not X,Y,WIDTH,HEIGHT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Area area{7, 7, 7, 7};
    const std::string problem = ParseRegion(c.text, &area);
    if (c.problem[0] != '\0') {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      EXPECT_EQ(area.x, 7) << "a refused region leaves the result alone";
      continue;
    }
    EXPECT_EQ(problem, "");
    EXPECT_EQ(area.x, c.area.x);
    EXPECT_EQ(area.y, c.area.y);
    EXPECT_EQ(area.width, c.area.width);
    EXPECT_EQ(area.height, c.area.height);
  }
  const struct {
    const char* description;
    Area area;
    bool inside;
  } screen[] = {
      {"the whole screen", {0, 0, 1280, 720}, true},    {"its bottom right pixel", {1279, 719, 1, 1}, true},
      {"one pixel too wide", {0, 0, 1281, 720}, false}, {"one pixel too low", {100, 1, 100, 720}, false},
      {"wholly outside", {2000, 2000, 10, 10}, false},
  };
  for (const auto& c : screen) {
    SCOPED_TRACE(c.description);
    // Both far edges may touch the screen's but not pass them: x 1279 with width 1 ends at 1280
    // and fits, while y 1 with height 720 ends at 721 and doesn't.
    const std::string problem = CheckInsideScreen(c.area, 1280, 720);
    EXPECT_EQ(problem.empty(), c.inside) << problem;
    if (!c.inside) {
      // The message has to give the screen's size, so the user can see what a region must fit
      // into.
      EXPECT_NE(problem.find("1280x720"), std::string::npos) << problem;
    }
  }
}

// ClassifyOutput decides between a folder to fill with named files and one given file. A trailing
// slash or an existing folder means folder mode, and that is settled before the extension is
// looked at: "clips.avi" as an existing folder is a folder. Otherwise the name must have something
// before .avi, in any case.
TEST(OptionsTest, Outputs) {
  const struct {
    const char* description;
    const char* argument;
    // Whether the argument names an existing folder is passed in, so the rows need nothing on
    // disk.
    bool isFolder;
    const char* problem;  // "" when accepted
    bool folderMode;
    // The folder ends in a slash in every accepted row, "./" when the argument has no folder part,
    // so a file name can be appended to it directly.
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
    // The recorder is handed the folder in folder mode and otherwise the file as the user wrote
    // it: "out.avi" does not gain the "./" of its folder.
    EXPECT_EQ(RecorderName(target), c.folderMode ? std::string(c.folder) : std::string(c.file));
  }
}

// BelongsToRecording tells a recording's own files from others beside them. In folder mode a name
// is eight digits, a dash and six digits, with an optional number in parentheses; for a given file
// it is that name, or its stem with one number from 1 up. Names are passed without their folder.
TEST(OptionsTest, FilesOfARecording) {
  OutputTarget folder;
  // Asserted, not expected: the rows point at these two targets, and their results would mean
  // nothing if either had not been filled in.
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

// WrittenBefore compares the numbers in names as numbers. Plain string order would put
// "cam(1).avi" before "cam.avi", since '(' sorts below '.', and "cam(10).avi" before "cam(2).avi".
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

// WideToUtf8 has no way to report a failure, so a lone surrogate becomes U+FFFD, the bytes EF BF
// BD. The four-byte row keeps its code point in one element and so counts on a 32-bit wchar_t.
TEST(OptionsTest, WideNamesAsUtf8) {
  const struct {
    const char* description;
    std::wstring wide;
    const char* utf8;
  } cases[] = {
      {"ASCII", L"rec/out.avi", "rec/out.avi"},
      {"two bytes", L"caf\u00e9.avi", "caf\xC3\xA9.avi"},
      {"three bytes", L"\u20ac", "\xE2\x82\xAC"},
      {"four bytes", std::wstring(1, static_cast<wchar_t>(0x1F600)), "\xF0\x9F\x98\x80"},
      {"a lone surrogate", std::wstring(1, static_cast<wchar_t>(0xD800)), "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
    std::wstring back;
    // The surrogate row is left out of the round trip: its replacement character decodes to
    // U+FFFD, not to the 0xD800 it came from. The size is tested first, so longer names are never
    // judged by their first element.
    if (c.wide.size() != 1 || c.wide[0] != 0xD800) {
      EXPECT_TRUE(Utf8ToWide(WideToUtf8(c.wide), &back));
      EXPECT_EQ(back, c.wide);
    }
  }
}

// Utf8ToWide is strict where WideToUtf8 substitutes: one bad sequence refuses the whole text. C0
// AF would decode to '/' in two bytes where one suffices, ED A0 80 to the surrogate D800, and F4
// 90 80 80 to 0x110000, one past the last code point.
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
    // Preset so that a refusal can be seen to leave it alone, and so that the empty text, which is
    // accepted, can be seen to clear it.
    std::wstring wide = L"unchanged";
    EXPECT_EQ(Utf8ToWide(c.text, &wide), c.ok);
    EXPECT_EQ(wide, c.ok ? c.wide : std::wstring(L"unchanged"));
  }
}

// Each StatusInfo is a copy of an earlier one with a few fields changed, so a change to the first
// reaches nearly all the rows. FormatStatus picks its parts from what is set, which is why the
// rows also list texts that must be missing.
TEST(StatusTest, Lines) {
  StatusInfo pattern;
  pattern.elapsed = 3.6;
  pattern.positions = 36;
  pattern.framesIn = 30;
  // The frame rate is taken over the active time, not the elapsed time: 30 frames in 3.0 s give
  // 10.0 fps, where 3.6 s would give 8.3.
  pattern.activeSeconds = 3.0;
  pattern.file = "20261222-183151.avi";
  pattern.fileBytes = 7100000;
  pattern.totalBytes = 7100000;
  pattern.files = 1;
  pattern.keys = true;
  StatusInfo paused = pattern;
  paused.paused = true;
  StatusInfo window = pattern;
  // -1 means there is no count of incoming frames. The line then shows a data rate in place of
  // frames and fps: 6000000 bytes in 3.0 active seconds are 2.0 MB/s.
  window.framesIn = -1;
  window.totalBytes = 6000000;
  window.files = 2;
  // Without keys the pause hint is gone, and stopping is explained by Ctrl-C.
  window.keys = false;
  StatusInfo slow = window;
  slow.totalBytes = 45000;  // H.264 of a calm screen: 15 kB a second
  // Left at its defaults, as before anything was recorded: no active time to divide by, so no
  // rate, and no file, so no size.
  StatusInfo starting;
  StatusInfo written = window;
  written.pictures = 250;
  written.repeated = 3;
  StatusInfo failed = written;
  // Once a write has failed, FAILED takes the place of REC, and the failure's text and the count
  // are shown; the row before expects no mention of failures.
  failed.failedWrites = 2;
  failed.failure = "a write failed";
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
      {"a window compressed to a few kilobytes a second", &slow, {"REC", "15 kB/s"}, {"MB/s"}},
      {"before any file shows, and too early for a rate", &starting, {"REC", "0:00:00", "positions 0"}, {"MB", "fps"}},
      {"what reached the files", &written, {"REC", "pictures 250", "repeated 3"}, {"failed"}},
      {"a write failed", &failed, {"FAILED", "a write failed, stopping", "pictures 250", "failed writes 2"}, {"REC"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // A width of 0 asks for the whole line, uncut, so that the parts can be searched for wherever
    // they stand.
    const std::string line = FormatStatus(*c.info, 0);
    for (const std::string& h : c.holds) EXPECT_NE(line.find(h), std::string::npos) << line << " lacks " << h;
    for (const std::string& l : c.lacks) EXPECT_EQ(line.find(l), std::string::npos) << line << " holds " << l;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // A line shorter than the width keeps its length and is not padded.
    EXPECT_EQ(FormatStatus(*c.info, 20).size(), std::min<size_t>(20, line.size())) << "cut to the width";
  }
}

// FormatSummary joins its parts with commas, fits singular and plural to each count and cuts
// fractions of a second, so 61.2 s reads 0:01:01. Megabytes are of 1000000 bytes: 123400000 gives
// 123.4 MB.
TEST(StatusTest, Summaries) {
  StatusInfo info;
  info.elapsed = 61.2;
  info.pictures = 600;
  info.repeated = 12;
  // Unlike the status line, the summary states a count of 0 failed writes.
  info.failedWrites = 0;
  info.files = 2;
  info.totalBytes = 123400000;
  EXPECT_EQ(FormatSummary(info),
            "recorded 0:01:01: 600 pictures, 12 repeated positions, 0 failed writes, 2 files, 123.4 MB");
  info.files = 1;
  // -1 means the number of pictures is unknown, and that part is dropped, not printed as a number.
  info.pictures = -1;
  info.failedWrites = 1;
  EXPECT_EQ(FormatSummary(info), "recorded 0:01:01: 12 repeated positions, 1 failed write, 1 file, 123.4 MB");
}

// Seconds are cut, not rounded: 59.9 stays 0:00:59. Hours come from the total, so 3661.5 gives
// 1:01:01, and a negative time shows as zero.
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
