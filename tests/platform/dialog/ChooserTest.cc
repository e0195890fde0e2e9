// The compressor chooser in the terminal, driven through a pseudo-terminal as
// a user would drive it: keys go in on the master side, the screens come out
// there. The terminal's chooser is asked for, so that a display in the
// environment does not bring up the window instead.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <vartel/platform/codec_settings.h>
#include <vartel/platform/vfw.h>

#include "platform/codecs/registry.h"
#include "platform/dialog/DialogTestSupport.h"
#include "support/TempDir.h"

namespace Vartel::Testing {
namespace {

constexpr FOURCC kMjpg = mmioFOURCC('M', 'J', 'P', 'G');
constexpr FOURCC kH264 = mmioFOURCC('H', '2', '6', '4');
constexpr FOURCC kZmbv = mmioFOURCC('Z', 'M', 'B', 'V');

const char kDown[] = "\x1b[B";
const char kUp[] = "\x1b[A";
const char kRight[] = "\x1b[C";
const char kLeft[] = "\x1b[D";

class ChooserTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_pty.ok()) << "no pseudo-terminal"; }
  ScopedChooser m_chooser{VARTEL_CHOOSER_TERMINAL};
  Pty m_pty;
};

TEST_F(ChooserTest, ListsCompressorsWithUncompressedFirst) {
  COMPVARS cv = FreshVars();
  std::future<BOOL> result = StartChooser(&cv);
  ASSERT_TRUE(m_pty.WaitFor("Esc or q: cancel"));
  m_pty.Type("q");
  EXPECT_EQ(result.get(), FALSE);
  const std::string out = m_pty.Output();
  EXPECT_NE(out.find("Test recording"), std::string::npos);
  const size_t dib = out.find("1. Full Frames (Uncompressed)");
  const size_t mjpg = out.find("2. Motion JPEG");
  const size_t h264 = out.find("3. H.264");
  const size_t zmbv = out.find("4. Zip Motion Blocks Video");
  ASSERT_NE(dib, std::string::npos);
  EXPECT_LT(dib, mjpg);
  EXPECT_LT(mjpg, h264);
  EXPECT_LT(h264, zmbv);
  EXPECT_NE(zmbv, std::string::npos);
}

// Choosing MJPG, raising the quality two steps and picking 4:2:2: the record
// says so, the block is MJPG's, and the options made from it record a file.
TEST_F(ChooserTest, ChoosesCompressorQualityAndSetting) {
  COMPVARS cv = FreshVars();
  std::future<BOOL> result = StartChooser(&cv);
  ASSERT_TRUE(m_pty.WaitFor("Esc or q: cancel"));
  m_pty.Type("2\r");  // Motion JPEG, by its number
  ASSERT_TRUE(m_pty.WaitFor("Chroma subsampling: 4:2:0"));
  m_pty.Type(std::string(kRight) + kRight + kDown + kRight + kUp + kDown + "\r");
  ASSERT_EQ(result.get(), TRUE);
  EXPECT_TRUE(Cooked(m_pty.slave()));
  EXPECT_EQ(cv.fccHandler, kMjpg);
  EXPECT_EQ(cv.lQ, 9500);  // 85 and two steps of 5
  EXPECT_EQ(cv.lKey, 0);
  EXPECT_EQ(cv.lDataRate, 0);
  EXPECT_EQ(SettingsOf(cv), (std::vector<uint32_t>{MJPG_SUBSAMPLING_422, 0}));  // threads left automatic
  EXPECT_TRUE(m_pty.WaitFor("JPEG quality 95"));

  // The selection works as the recorder uses it.
  TempDir dir;
  AVIFileInit();
  PAVIFILE file = nullptr;
  const std::wstring path = dir.WFile("chosen.avi");
  ASSERT_EQ(AVIFileOpenW(&file, path.c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_OK);
  AVISTREAMINFOW info{};
  info.fccType = streamtypeVIDEO;
  info.dwScale = 1;
  info.dwRate = 10;
  PAVISTREAM stream = nullptr, compressed = nullptr;
  ASSERT_EQ(AVIFileCreateStreamW(file, &stream, &info), AVIERR_OK);
  AVICOMPRESSOPTIONS options{};
  options.fccType = streamtypeVIDEO;
  options.fccHandler = cv.fccHandler;
  options.dwQuality = static_cast<DWORD>(cv.lQ);
  options.lpParms = cv.lpState;
  options.cbParms = static_cast<DWORD>(cv.cbState);
  EXPECT_EQ(AVIMakeCompressedStream(&compressed, stream, &options, nullptr), AVIERR_OK);
  if (compressed != nullptr) AVIStreamRelease(compressed);
  AVIStreamRelease(stream);
  AVIFileRelease(file);
  AVIFileExit();

  ICCompressorFree(&cv);
  EXPECT_EQ(cv.lpState, nullptr);
  EXPECT_EQ(cv.cbState, 0);
}

// With no earlier choice the list starts on the compressor a recording uses
// by default: Enter opens H.264's settings (MJPG's where libavcodec is
// missing), and Enter again takes it with its defaults.
TEST_F(ChooserTest, StartsOnTheDefaultCompressor) {
  const bool h264 = Platform::Codecs::FindCompressor(kH264) != nullptr;
  COMPVARS cv = FreshVars();
  std::future<BOOL> result = StartChooser(&cv);
  ASSERT_TRUE(m_pty.WaitFor("Esc or q: cancel"));
  m_pty.Type("\r");
  ASSERT_TRUE(m_pty.WaitFor(h264 ? "Preset: veryfast" : "Chroma subsampling: 4:2:0"));
  m_pty.Type("\r");
  ASSERT_EQ(result.get(), TRUE);
  EXPECT_EQ(cv.fccHandler, h264 ? kH264 : kMjpg);
  EXPECT_EQ(cv.lQ, static_cast<LONG>(ICQUALITY_DEFAULT));
  ICCompressorFree(&cv);
}

TEST_F(ChooserTest, EnterOnUncompressedTakesItAtOnce) {
  COMPVARS cv = FreshVars();
  cv.fccHandler = kMjpg;  // a previous choice; the list starts there
  std::future<BOOL> result = StartChooser(&cv);
  ASSERT_TRUE(m_pty.WaitFor("Esc or q: cancel"));
  m_pty.Type(std::string(kUp) + "\r");
  ASSERT_EQ(result.get(), TRUE);
  EXPECT_EQ(cv.fccHandler, comptypeDIB);
  EXPECT_EQ(cv.lQ, static_cast<LONG>(ICQUALITY_DEFAULT));
  EXPECT_EQ(cv.lpState, nullptr);
  EXPECT_EQ(cv.cbState, 0);
  EXPECT_TRUE(Cooked(m_pty.slave()));
}

// A number picks the entry; a setting left alone and the quality untouched
// give the defaults (ICQUALITY_DEFAULT); Backspace goes back to the list.
TEST_F(ChooserTest, NumbersBackspaceAndDefaults) {
  COMPVARS cv = FreshVars();
  std::future<BOOL> result = StartChooser(&cv);
  ASSERT_TRUE(m_pty.WaitFor("Esc or q: cancel"));
  m_pty.Type("4\r");
  ASSERT_TRUE(m_pty.WaitFor("Motion search range: 1"));
  m_pty.Type("\x7f");  // back to the list
  m_pty.Type("3\r");
  ASSERT_TRUE(m_pty.WaitFor("Preset: veryfast"));
  m_pty.Type(std::string(kDown) + kDown + kRight + "\r");  // Mode -> Preset: faster
  ASSERT_EQ(result.get(), TRUE);
  EXPECT_EQ(cv.fccHandler, kH264);
  EXPECT_EQ(cv.lQ, static_cast<LONG>(ICQUALITY_DEFAULT));
  std::vector<uint32_t> expected = Platform::Codecs::DefaultSettings(*Platform::Codecs::FindCompressor(kH264));
  expected[1] = H264_PRESET_FASTER;
  EXPECT_EQ(SettingsOf(cv), expected);
  ICCompressorFree(&cv);
}

// The previous choice (handler and block) is where the chooser starts, and
// confirming it unchanged gives the same settings back.
TEST_F(ChooserTest, StartsFromThePreviousChoice) {
  ZMBVSETTINGS previous = {{kZmbv, ZMBVSETTINGS_VERSION, sizeof previous}, 9, 4, 50};
  COMPVARS cv = FreshVars();
  cv.fccHandler = kZmbv;
  cv.lpState = &previous;
  cv.cbState = sizeof previous;
  std::future<BOOL> result = StartChooser(&cv);
  ASSERT_TRUE(m_pty.WaitFor("Esc or q: cancel"));
  m_pty.Type("\r");
  ASSERT_TRUE(m_pty.WaitFor("zlib level: 9"));
  m_pty.Type(std::string(kLeft) + "\r");  // zlib level 8
  ASSERT_EQ(result.get(), TRUE);
  EXPECT_EQ(cv.fccHandler, kZmbv);
  EXPECT_NE(cv.lpState, static_cast<void*>(&previous));
  EXPECT_EQ(SettingsOf(cv), (std::vector<uint32_t>{8, 4, 50}));
  ICCompressorFree(&cv);
  // The caller's own block is never freed by ICCompressorFree.
  COMPVARS own = FreshVars();
  own.lpState = &previous;
  own.cbState = sizeof previous;
  ICCompressorFree(&own);
  EXPECT_EQ(own.lpState, static_cast<void*>(&previous));
}

// The key-frame interval of a compressor that takes one: the previous one is
// where it starts, Left/Right change it by 10, and a compressor without one
// gets 0.
TEST_F(ChooserTest, KeyFrameInterval) {
  COMPVARS cv = FreshVars();
  cv.fccHandler = kH264;
  cv.lKey = 50;
  std::future<BOOL> result = StartChooser(&cv);
  ASSERT_TRUE(m_pty.WaitFor("Esc or q: cancel"));
  m_pty.Type("\r");
  ASSERT_TRUE(m_pty.WaitFor("Key frame every: 50 frames"));
  // Quality, Mode, Preset, Rate control, Bit rate, Threads, Tune, then the interval.
  m_pty.Type(std::string(kDown) + kDown + kDown + kDown + kDown + kDown + kDown + kLeft + "\r");
  ASSERT_EQ(result.get(), TRUE);
  EXPECT_EQ(cv.fccHandler, kH264);
  EXPECT_EQ(cv.lKey, 40);
  EXPECT_EQ(cv.lQ, static_cast<LONG>(ICQUALITY_DEFAULT));

  result = StartChooser(&cv);
  ASSERT_TRUE(m_pty.WaitFor("Esc or q: cancel"));
  m_pty.Type(std::string(kUp) + "\r");
  ASSERT_TRUE(m_pty.WaitFor("Motion JPEG:"));
  m_pty.Type("\r");
  ASSERT_EQ(result.get(), TRUE);
  EXPECT_EQ(cv.fccHandler, kMjpg);
  EXPECT_EQ(cv.lKey, 0);
  ICCompressorFree(&cv);
}

// Every way to cancel returns FALSE, leaves the caller's record as it was and
// restores the terminal.
TEST(ChooserCancelTest, CancelLeavesTheRecordAndTheTerminal) {
  struct Case {
    const char* name;
    std::string keys;  // empty: hang up instead
    const char* waitFor;
  };
  const Case cases[] = {
      {"Escape in the list", "\x1b", "Esc or q: cancel"},
      {"q in the list", "q", "Esc or q: cancel"},
      {"Ctrl-C in the list", "\x03", "Esc or q: cancel"},
      {"Ctrl-D in the list", "\x04", "Esc or q: cancel"},
      {"Escape in the settings, after changes", std::string("2\r") + kRight + kRight + "\x1b", "Esc or q: cancel"},
      {"q in the settings", "3\rq", "Esc or q: cancel"},
      {"end of input", "", "Esc or q: cancel"},
      {"end of input in the settings", "2\r", "Chroma subsampling"},
  };
  ScopedChooser terminal(VARTEL_CHOOSER_TERMINAL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    COMPVARS cv = FreshVars();
    cv.fccHandler = kMjpg;
    cv.lQ = 1234;
    const COMPVARS before = cv;
    std::future<BOOL> result = StartChooser(&cv);
    ASSERT_TRUE(pty.WaitFor("Esc or q: cancel"));
    if (!c.keys.empty()) pty.Type(c.keys);
    const bool hangUp = c.keys.empty() || std::string(c.waitFor) != "Esc or q: cancel";
    if (hangUp) {
      ASSERT_TRUE(pty.WaitFor(c.waitFor));
      pty.CloseMaster();
    }
    EXPECT_EQ(result.get(), FALSE);
    EXPECT_EQ(std::memcmp(&cv, &before, sizeof cv), 0);
    // After a hang-up there is no terminal left to restore.
    if (!hangUp) {
      EXPECT_TRUE(Cooked(pty.slave()));
    }
  }
}

TEST(ChooserNoTerminalTest, ReturnsFalseAtOnce) {
  struct Case {
    const char* name;
    const char* tty;
  };
  const Case cases[] = {
      {"no such device", "/nonexistent/tty"},
      {"not a terminal", "/dev/null"},
  };
  // And no display: nothing can be shown.
  ScopedVariable display("DISPLAY", std::nullopt);
  ScopedVariable wayland("WAYLAND_DISPLAY", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("VARTEL_CHOOSER_TTY", c.tty, 1);
    COMPVARS cv = FreshVars();
    const COMPVARS before = cv;
    EXPECT_EQ(ICCompressorChoose(nullptr, 0, nullptr, nullptr, &cv, nullptr), FALSE);
    EXPECT_EQ(std::memcmp(&cv, &before, sizeof cv), 0);
    ::unsetenv("VARTEL_CHOOSER_TTY");
  }
  // A record of the wrong size or none at all is refused before any terminal is opened.
  COMPVARS wrong = FreshVars();
  wrong.cbSize = 12;
  EXPECT_EQ(ICCompressorChoose(nullptr, 0, nullptr, nullptr, &wrong, nullptr), FALSE);
  EXPECT_EQ(ICCompressorChoose(nullptr, 0, nullptr, nullptr, nullptr, nullptr), FALSE);
}

}  // namespace
}  // namespace Vartel::Testing
