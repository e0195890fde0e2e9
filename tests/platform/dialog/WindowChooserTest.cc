// The compressor chooser's window, as a user meets it: the real dialog program
// on an Xvfb server of the tests' own, driven with XTest key events (xdotool)
// and found by its title; its answers read back from the record, and its
// picture taken with FFmpeg's x11grab. Also which chooser is shown for each
// environment and setting, and that no window or process outlives the host.
//
// The suite needs Xvfb, xdotool and ffmpeg; without them it is skipped, except
// under CI, where they are installed and a skip would hide a failure.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <vartel/platform/chooser.h>
#include <vartel/platform/codec_settings.h>
#include <vartel/platform/vfw.h>

#include "platform/codecs/registry.h"
#include "platform/dialog/DialogTestSupport.h"
#include "platform/x11/xcb_util.h"
#include "support/TempDir.h"
#include "support/Tools.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace Vartel::Testing {
namespace {

namespace Codecs = Platform::Codecs;
namespace X11 = Platform::X11;
using Clock = std::chrono::steady_clock;

constexpr FOURCC kMjpg = mmioFOURCC('M', 'J', 'P', 'G');
constexpr FOURCC kH264 = mmioFOURCC('H', '2', '6', '4');
constexpr FOURCC kZmbv = mmioFOURCC('Z', 'M', 'B', 'V');

// A bound against a hang only: a window that has not come or gone by then
// never will.
constexpr auto kDeadline = std::chrono::seconds(60);

bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && ci[0] != '\0';
}

// xdotool on the display DISPLAY names, or on another one. The display is
// passed in the tool's own environment: this process's must not change while
// a chooser reads it.
CommandResult Xdotool(const std::vector<std::string>& args, const std::string& display = "") {
  const char* current = std::getenv("DISPLAY");
  std::vector<std::string> argv = {"env", "DISPLAY=" + (display.empty() && current != nullptr ? current : display),
                                   "xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

// The top-level window with exactly this title, mapped; 0 when there is none.
uint32_t FindWindow(const std::string& title, const std::string& display = "") {
  const CommandResult r = Xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}, display);
  if (r.exitCode != 0) return 0;
  return static_cast<uint32_t>(std::strtoul(r.out.c_str(), nullptr, 10));
}

// Waits until the window with the title is shown, or until stop() holds.
uint32_t WaitForWindow(
    const std::string& title, const std::function<bool()>& stop = [] { return false; }) {
  const auto deadline = Clock::now() + kDeadline;
  while (Clock::now() < deadline) {
    if (const uint32_t w = FindWindow(title)) return w;
    if (stop()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

bool WaitGone(const std::string& title) {
  const auto deadline = Clock::now() + kDeadline;
  while (FindWindow(title) != 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Gives the window the keyboard and presses the keys (X key names) in turn.
void Press(uint32_t window, const std::vector<std::string>& keys, const std::string& display = "") {
  std::vector<std::string> argv = {"windowfocus", std::to_string(window), "key", "--delay", "20"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  const CommandResult r = Xdotool(argv, display);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

pid_t WindowPid(uint32_t window) {
  const CommandResult r = Xdotool({"getwindowpid", std::to_string(window)});
  return r.exitCode == 0 ? static_cast<pid_t>(std::atoi(r.out.c_str())) : -1;
}

// Asks the window to close, as a window manager's close button does.
void RequestClose(uint32_t window) {
  const X11::Connection connection = X11::ConnectToScreen(nullptr);
  ASSERT_NE(connection, nullptr);
  xcb_connection_t* c = connection.get();
  auto atom = [c](const char* name) {
    const auto r =
        X11::TakeReply(c, xcb_intern_atom_reply, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name));
    return r != nullptr ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  };
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // Checked: the server must have taken the request in before this
  // connection closes. A server that sees the connection's end before it has
  // read the last request drops the request with the connection.
  std::free(xcb_request_check(
      c, xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event))));
}

// Takes a picture of a rectangle of the screen (or of one window) into a PNG
// file, and tells whether it shows anything: text on a background, not one
// flat colour.
bool Screenshot(const std::string& path, uint32_t window, const RECT* rect = nullptr) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-draw_mouse", "0"};
  std::string input = std::getenv("DISPLAY");
  if (rect != nullptr) {
    argv.insert(argv.end(), {"-video_size", std::to_string(rect->right - rect->left) + "x" +
                                                std::to_string(rect->bottom - rect->top)});
    input += "+" + std::to_string(rect->left) + "," + std::to_string(rect->top);
  } else {
    argv.insert(argv.end(), {"-window_id", std::to_string(window)});
  }
  argv.insert(argv.end(), {"-i", input, "-frames:v", "1", path});
  if (RunCommand(argv).exitCode != 0) return false;
  std::vector<uint8_t> rgb;
  if (!DecodeFrames(path, "rgb24", &rgb) || rgb.size() < 3) return false;
  std::set<uint32_t> colours;
  bool dark = false, light = false;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    colours.insert(static_cast<uint32_t>(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]));
    const int sum = rgb[i] + rgb[i + 1] + rgb[i + 2];
    dark = dark || sum < 150;
    light = light || sum > 600;
  }
  return dark && light && colours.size() >= 16;
}

// The state block's header and fields, checked against the compressor's own
// layout.
void ExpectBlock(const COMPVARS& cv, const std::vector<uint32_t>& settings) {
  const Codecs::CompressorInfo* info = Codecs::FindCompressor(cv.fccHandler);
  ASSERT_NE(info, nullptr);
  if (settings.empty()) {
    EXPECT_EQ(cv.lpState, nullptr);
    EXPECT_EQ(cv.cbState, 0);
    return;
  }
  ASSERT_NE(cv.lpState, nullptr);
  ASSERT_EQ(static_cast<size_t>(cv.cbState), sizeof(CODECSETTINGSHEADER) + 4 * settings.size());
  CODECSETTINGSHEADER hdr{};
  std::memcpy(&hdr, cv.lpState, sizeof hdr);
  EXPECT_EQ(hdr.fccHandler, cv.fccHandler);
  EXPECT_EQ(hdr.dwVersion, info->settingsVersion);
  EXPECT_EQ(hdr.cbSize, static_cast<DWORD>(cv.cbState));
  std::vector<uint32_t> fields(settings.size());
  std::memcpy(fields.data(), static_cast<const uint8_t*>(cv.lpState) + sizeof hdr, 4 * fields.size());
  EXPECT_EQ(fields, settings);
}

std::future<BOOL> Open(COMPVARS* cv, const std::string& title) {
  return std::async(std::launch::async,
                    [cv, title] { return ICCompressorChoose(nullptr, 0, nullptr, nullptr, cv, title.c_str()); });
}

// The call's result, once it returns; a dialog still open at the deadline is
// killed first, so that a failing test ends.
BOOL Result(std::future<BOOL>& call, uint32_t window) {
  if (call.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "the chooser did not return";
    if (const pid_t pid = WindowPid(window); pid > 0) ::kill(pid, SIGKILL);
  }
  return call.get();
}

class WindowChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "ffmpeg"}) {
      if (HaveProgram(tool)) continue;
      if (UnderCi()) FAIL() << tool << " is not installed: scripts/setup.sh installs it";
      GTEST_SKIP() << tool << " is not installed";
    }
    XvfbServer& server = SharedXvfb("1280x800x24");
    ASSERT_TRUE(server.ok()) << server.error();
    char path[4096];
    ASSERT_GT(VartelCompressorDialogPath(path, sizeof path), 0u) << "the dialog program was not built";
  }

  // Only the window: a terminal around the test must not answer instead.
  ScopedChooser m_chooser{VARTEL_CHOOSER_WINDOW};
  ScopedVariable m_wayland{"WAYLAND_DISPLAY", std::nullopt};
  ScopedVariable m_program{"VARTEL_COMPRESSOR_DIALOG", std::nullopt};
};

// Each compressor chosen with the keyboard alone, and what the record says.
TEST_F(WindowChooserTest, ChoosesEachCompressor) {
  struct Case {
    const char* description;
    FOURCC previous;  // the caller's previous choice, 0 for none
    std::vector<std::string> keys;
    FOURCC handler;
    LONG quality;
    LONG keyFrames;
    std::vector<uint32_t> settings;  // the block's fields; empty for no block
  };
  const LONG kDefault = static_cast<LONG>(ICQUALITY_DEFAULT);
  // With no previous choice the list starts on the default compressor (H.264
  // where installed, else MJPG); Home goes to the top, uncompressed frames.
  const FOURCC kDefaultHandler = Codecs::FindCompressor(kH264) != nullptr ? kH264 : kMjpg;
  const std::vector<uint32_t> defaultSettings = Codecs::DefaultSettings(*Codecs::FindCompressor(kDefaultHandler));
  const Case cases[] = {
      {"the default compressor, Enter at once", 0, {"Return"}, kDefaultHandler, kDefault, 0, defaultSettings},
      {"uncompressed, the first of the list", 0, {"Home", "Return"}, comptypeDIB, kDefault, 0, {}},
      {"Motion JPEG: the quality two up, 4:2:2, one thread",
       0,
       {"Home", "Down", "Tab", "Right", "Right", "Tab", "Down", "Tab", "Up", "Return"},
       kMjpg,
       8700,
       0,
       {MJPG_SUBSAMPLING_422, 1}},
      {"H.264: lossless, the faster preset, zerolatency, a key frame every 25 typed in",
       0,
       {"Home", "Down", "Down", "Tab", "Tab", "Down", "Tab", "Down", "Tab", "Tab", "Tab", "Tab", "Down", "Tab", "2",
        "5", "Return"},
       kH264,
       kDefault,
       25,
       {H264_MODE_LOSSLESS_RGB, H264_PRESET_FASTER, H264_RC_CRF, 23, 23, 8000, 0, H264_TUNE_ZEROLATENCY}},
      {"Zip Motion Blocks: zlib level 5, motion range 2, a key frame every 2",
       0,
       {"Home", "Down", "Down", "Down", "Tab", "Down", "Tab", "Up", "Tab", "Tab", "Up", "Up", "Return"},
       kZmbv,
       kDefault,
       2,
       {5, 2, 300}},
      {"the previous choice kept with Enter", kMjpg, {"Return"}, kMjpg, 4000, 0, {MJPG_SUBSAMPLING_444, 3}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    if (Codecs::FindCompressor(c.handler) == nullptr) {
      if (UnderCi()) ADD_FAILURE() << "the compressor is not installed";
      continue;
    }
    MJPGSETTINGS previous = {{kMjpg, MJPGSETTINGS_VERSION, sizeof previous}, MJPG_SUBSAMPLING_444, 3};
    COMPVARS cv = FreshVars();
    if (c.previous != 0) {
      cv.fccHandler = c.previous;
      cv.lQ = 4000;
      cv.lpState = &previous;
      cv.cbState = sizeof previous;
    }
    const std::string title = "Choose " + std::to_string(n++);
    std::future<BOOL> call = Open(&cv, title);
    const uint32_t window = WaitForWindow(title);
    ASSERT_NE(window, 0u) << "no window titled " << title;
    Press(window, c.keys);
    ASSERT_EQ(Result(call, window), TRUE);
    EXPECT_TRUE(WaitGone(title));
    EXPECT_EQ(cv.fccHandler, c.handler);
    EXPECT_EQ(cv.fccType, ICTYPE_VIDEO);
    EXPECT_NE(cv.dwFlags & ICMF_COMPVARS_VALID, 0u);
    EXPECT_EQ(cv.lQ, c.quality);
    EXPECT_EQ(cv.lKey, c.keyFrames);
    EXPECT_NE(cv.lpState, static_cast<void*>(&previous));
    ExpectBlock(cv, c.settings);
    ICCompressorFree(&cv);
    EXPECT_EQ(cv.lpState, nullptr);
    EXPECT_EQ(cv.cbState, 0);
  }
}

// Every way to cancel gives FALSE, and the record stays exactly as it was,
// its caller's own block included.
TEST_F(WindowChooserTest, CancelLeavesTheRecord) {
  struct Case {
    const char* description;
    std::vector<std::string> keys;  // empty: close the window instead
  };
  const Case cases[] = {
      {"Escape in the list", {"Escape"}},
      {"Escape after changing values", {"Tab", "Right", "Tab", "Down", "Escape"}},
      {"Enter on the Cancel button", {"Up", "Tab", "Return"}},
      {"the window closed", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    MJPGSETTINGS own = {{kMjpg, MJPGSETTINGS_VERSION, sizeof own}, MJPG_SUBSAMPLING_422, 2};
    COMPVARS cv = FreshVars();
    cv.fccHandler = kMjpg;
    cv.lQ = 1234;
    cv.lKey = 7;
    cv.lpState = &own;
    cv.cbState = sizeof own;
    const COMPVARS before = cv;
    const std::string title = "Cancel " + std::to_string(n++);
    std::future<BOOL> call = Open(&cv, title);
    const uint32_t window = WaitForWindow(title);
    ASSERT_NE(window, 0u);
    if (c.keys.empty()) {
      // GTK drops a close request that comes in the instant the window is
      // mapped, before it has taken in the map; a user whose click went
      // unheeded clicks again.
      const auto deadline = Clock::now() + kDeadline;
      do {
        RequestClose(window);
      } while (call.wait_for(std::chrono::seconds(1)) != std::future_status::ready && Clock::now() < deadline);
    } else {
      Press(window, c.keys);
    }
    EXPECT_EQ(Result(call, window), FALSE);
    EXPECT_EQ(std::memcmp(&cv, &before, sizeof cv), 0);
    EXPECT_TRUE(WaitGone(title));
  }
}

// The dialog program killed while its window is open: FALSE, the record as it
// was, and the program reaped.
TEST_F(WindowChooserTest, KilledDialogGivesNothingAndLeavesNoZombie) {
  COMPVARS cv = FreshVars();
  cv.fccHandler = kMjpg;
  const COMPVARS before = cv;
  std::future<BOOL> call = Open(&cv, "Killed");
  const uint32_t window = WaitForWindow("Killed");
  ASSERT_NE(window, 0u);
  Press(window, {"Down", "Tab", "Right"});  // half-way through a choice
  const pid_t pid = WindowPid(window);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(Result(call, window), FALSE);
  EXPECT_EQ(std::memcmp(&cv, &before, sizeof cv), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);  // not a child of this process any more
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(::access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0) << "the program is still there";
  EXPECT_TRUE(WaitGone("Killed"));
}

// A host killed while its dialog is open leaves neither the window nor the
// program behind.
TEST_F(WindowChooserTest, DialogEndsWithItsHost) {
  // This process adopts the orphaned program, so that it can tell when it ends.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ChildProcess host;
  ASSERT_TRUE(host.Start({CHOOSER_HOST_PATH, "Orphaned"})) << host.error();
  const uint32_t window = WaitForWindow("Orphaned");
  ASSERT_NE(window, 0u) << host.Log();
  const pid_t pid = WindowPid(window);
  ASSERT_GT(pid, 0);
  host.Kill(SIGKILL);
  int status = 0;
  pid_t reaped = 0;
  const auto deadline = Clock::now() + kDeadline;
  while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(reaped, pid) << "the dialog program outlived its host";
  EXPECT_TRUE(WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL));
  EXPECT_TRUE(WaitGone("Orphaned"));
}

// Which chooser shows for each environment and setting: the window where a
// display is named and the program is there, else the terminal, else none.
TEST_F(WindowChooserTest, WhichChooserIsShown) {
  enum class Shown { Window, Terminal, None };
  enum class Display { Xvfb, Unset, Unopenable, UnopenableWayland };
  struct Case {
    const char* description;
    DWORD chooser;
    Display display;
    bool program;   // false: VARTEL_COMPRESSOR_DIALOG names a missing file
    bool terminal;  // false: no terminal to open
    Shown shown;
  };
  const DWORD kAuto = VARTEL_CHOOSER_AUTO, kWindow = VARTEL_CHOOSER_WINDOW, kTerminal = VARTEL_CHOOSER_TERMINAL,
              kNone = VARTEL_CHOOSER_NONE;
  const Case cases[] = {
      {"a display and a terminal", kAuto, Display::Xvfb, true, true, Shown::Window},
      {"a display, no terminal", kAuto, Display::Xvfb, true, false, Shown::Window},
      {"a terminal, no display", kAuto, Display::Unset, true, true, Shown::Terminal},
      {"a display without the program", kAuto, Display::Xvfb, false, true, Shown::Terminal},
      {"a display that cannot be opened", kAuto, Display::Unopenable, true, true, Shown::Terminal},
      {"a Wayland display that cannot be opened", kAuto, Display::UnopenableWayland, true, true, Shown::Terminal},
      {"neither", kAuto, Display::Unset, true, false, Shown::None},
      {"a display without the program, no terminal", kAuto, Display::Xvfb, false, false, Shown::None},
      {"the window asked for", kWindow, Display::Xvfb, true, true, Shown::Window},
      {"the window asked for, no display", kWindow, Display::Unset, true, true, Shown::None},
      {"the window asked for, no program", kWindow, Display::Xvfb, false, true, Shown::None},
      {"the window asked for, a display that cannot be opened", kWindow, Display::Unopenable, true, true, Shown::None},
      {"the terminal asked for, with a display", kTerminal, Display::Xvfb, true, true, Shown::Terminal},
      {"the terminal asked for, no terminal", kTerminal, Display::Xvfb, true, false, Shown::None},
      {"none asked for", kNone, Display::Xvfb, true, true, Shown::None},
  };
  const std::string xvfb = std::getenv("DISPLAY");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    ScopedChooser chooser(c.chooser);
    std::optional<std::string> display, wayland;
    if (c.display == Display::Xvfb) display = xvfb;
    if (c.display == Display::Unopenable) display = ":vartel-no-such-display";
    if (c.display == Display::UnopenableWayland) wayland = "vartel-no-such-compositor";
    ScopedVariable displayVar("DISPLAY", display);
    ScopedVariable waylandVar("WAYLAND_DISPLAY", wayland);
    std::optional<std::string> program;
    if (!c.program) program = "/nonexistent/vartel-compressor-dialog";
    ScopedVariable programVar("VARTEL_COMPRESSOR_DIALOG", program);
    Pty pty;  // names itself in VARTEL_CHOOSER_TTY
    ASSERT_TRUE(pty.ok());
    std::optional<ScopedVariable> noTerminal;
    if (!c.terminal) noTerminal.emplace("VARTEL_CHOOSER_TTY", "/nonexistent/tty");

    COMPVARS cv = FreshVars();
    const COMPVARS before = cv;
    const std::string title = "Shown " + std::to_string(n++);
    std::future<BOOL> call = Open(&cv, title);
    // Whichever comes first: the window (on the Xvfb server, whatever DISPLAY
    // says now), the terminal's screen, or the call's return.
    Shown shown = Shown::None;
    uint32_t window = 0;
    const auto deadline = Clock::now() + kDeadline;
    for (;;) {
      window = FindWindow(title, xvfb);
      if (window != 0) {
        shown = Shown::Window;
        break;
      }
      if (pty.Output().find(title) != std::string::npos) {
        shown = Shown::Terminal;
        break;
      }
      if (call.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) break;
      ASSERT_LT(Clock::now(), deadline) << "nothing was shown and the call did not return";
    }
    EXPECT_EQ(shown, c.shown);
    if (shown == Shown::Window) {
      Press(window, {"Escape"}, xvfb);
    } else if (shown == Shown::Terminal) {
      pty.Type("q");
    }
    EXPECT_EQ(Result(call, window), FALSE);
    EXPECT_EQ(std::memcmp(&cv, &before, sizeof cv), 0);
  }
}

// The window as a user sees it, under a window manager (openbox): framed with
// its title, text drawn, and still driven by the keyboard alone. With
// VARTEL_DIALOG_SCREENSHOT set, its picture is also written there (see
// tests/platform/dialog/screenshot.sh).
TEST_F(WindowChooserTest, UnderAWindowManager) {
  if (!HaveProgram("openbox")) {
    if (UnderCi()) FAIL() << "openbox is not installed";
    GTEST_SKIP() << "openbox is not installed";
  }
  XvfbServer server("1024x768x24");
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir dir;
  const std::string ready = dir.File("ready");
  std::vector<std::string> argv = {"openbox", "--sm-disable", "--startup", "touch " + ready};
  if (::access("/etc/xdg/openbox/rc.xml", R_OK) == 0) {
    argv.insert(argv.end(), {"--config-file", "/etc/xdg/openbox/rc.xml"});
  }
  ChildProcess openbox;
  ASSERT_TRUE(openbox.Start(argv)) << openbox.error();
  XTestClient client;
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.WaitUntil([&] { return ::access(ready.c_str(), F_OK) == 0 && client.ManagerRunning(); }))
      << openbox.Log();

  COMPVARS cv = FreshVars();
  std::future<BOOL> call = Open(&cv, "Video Compression");
  const uint32_t window = WaitForWindow("Video Compression");
  ASSERT_NE(window, 0u);
  // H.264, the richest page, with its quality moved up three steps.
  Press(window, {"Home", "Down", "Down", "Tab", "Right", "Right", "Right"});
  RECT frame{};
  ASSERT_TRUE(client.WaitUntil([&] { return client.TopLevelRect(window, &frame) && frame.left != frame.right; }));
  EXPECT_GT(frame.right - frame.left, 0);
  RECT inner{};
  ASSERT_TRUE(client.RectOnRoot(window, &inner));
  EXPECT_GT(inner.top, frame.top) << "the window has no title bar";
  // The picture, once the description of the new quality has come back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string picture = dir.File("dialog.png");
  EXPECT_TRUE(Screenshot(picture, window, &frame)) << "the window shows nothing";
  if (const char* keep = std::getenv("VARTEL_DIALOG_SCREENSHOT")) {
    std::ifstream in(picture, std::ios::binary);
    std::ofstream out(keep, std::ios::binary);
    out << in.rdbuf();
    EXPECT_TRUE(out.good()) << "cannot write " << keep;
  }
  Press(window, {"Return"});
  ASSERT_EQ(Result(call, window), TRUE);
  EXPECT_EQ(cv.fccHandler, kH264);
  EXPECT_EQ(cv.lQ, 5800);  // the default shown as 55, three steps up
  ICCompressorFree(&cv);
}

}  // namespace
}  // namespace Vartel::Testing
