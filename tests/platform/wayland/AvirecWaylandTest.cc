// `avirec record` on Wayland, run as a user runs it, inside the session that
// run_as_user.sh makes: through the real xdg-desktop-portal frontend over the
// test backend (portal_backend.py) and the test source (pw_test_source), and
// from headless sway with the colour client on its output. Every file is read
// back by the RIFF reader, ffprobe, ffmpeg (the decoded colours against the
// source's schedule) and mpv; the portal's permission is kept for the next
// recording; each way a cast cannot start says so in one line; a cast that
// ends during the recording ends it with a complete file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/wayland/CastRecording.h"
#include "platform/wayland/Palette.h"
#include "platform/wayland/WaylandStack.h"
#include "support/RiffReader.h"
#include "support/Tools.h"

namespace Vartel::Testing {
namespace {

// The sources change colour every kPeriodMs; recordings run at 10 fps.
constexpr int kPeriodMs = 500;
constexpr double kPicturesPerPeriod = kPeriodMs / 100.0;

#define AVIREC_PORTAL_REQUIRE()                                                                            \
  WAYLAND_REQUIRE(SessionBin("avirec"), "pipewire", "wireplumber", "pw-cli", "dbus-send", "ffmpeg", "mpv", \
                  "/usr/bin/python3", "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-permission-store")
#define AVIREC_SWAY_REQUIRE() WAYLAND_REQUIRE(SessionBin("avirec"), "sway", "swaymsg", "ffmpeg", "mpv")

CommandResult Avirec(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {SessionBin("avirec")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string StateFolder() { return std::string(std::getenv("XDG_STATE_HOME")) + "/avirec"; }
std::string MonitorToken() { return StateFolder() + "/portal-monitor.token"; }

void SetEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// What a recording holds, as the independent readers see it.
struct ReadBack {
  std::string problem;  // the first reader that refused it, and why; empty when all read it
  int width = 0, height = 0;
  std::string codec;         // ffprobe's codec_name
  int pictures = 0;          // the pictures ffprobe reads
  size_t positions = 0;      // positions of the time line (index entries)
  std::vector<int> colours;  // the palette colour at the centre of each picture ffmpeg decodes, or -1
};

ReadBack Read(const std::string& path) {
  ReadBack b;
  AviInfo info;
  if (std::string problem = ReadAvi(path, &info); !problem.empty()) {
    b.problem = "the RIFF reader: " + problem;
    return b;
  }
  b.positions = info.index.size();
  const auto stream = ProbeStream(path);
  if (stream.empty() || stream.count("width") == 0 || stream.count("nb_read_frames") == 0) {
    b.problem = "ffprobe cannot read it";
    return b;
  }
  b.width = std::stoi(stream.at("width"));
  b.height = std::stoi(stream.at("height"));
  b.codec = stream.at("codec_name");
  b.pictures = std::stoi(stream.at("nb_read_frames"));
  std::vector<uint8_t> decoded;
  if (!DecodeFrames(path, "rgb24", &decoded)) {
    b.problem = "ffmpeg cannot decode it";
    return b;
  }
  const size_t frame = static_cast<size_t>(b.width) * static_cast<size_t>(b.height) * 3;
  for (size_t f = 0; f + frame <= decoded.size(); f += frame) {
    const uint8_t* p = decoded.data() + f + (static_cast<size_t>(b.height / 2) * b.width + b.width / 2) * 3;
    b.colours.push_back(PaletteIndex(p[0], p[1], p[2]));
  }
  // mpv plays every picture, without complaint from its decoder.
  // (FFmpeg's MJPEG decoder warns of a missing EOI in pictures of one colour
  // that end with one, its own included: only its errors count.)
  const CommandResult mpv =
      RunCommand({"mpv", "--no-config", "--untimed", "--vo=null", "--ao=null", "--msg-level=ffmpeg=error",
                  "--frames=" + std::to_string(b.pictures), "--term-status-msg=", path});
  const std::string size = std::to_string(b.width) + "x" + std::to_string(b.height);
  if (mpv.exitCode != 0 || mpv.out.find("VO: [null] " + size) == std::string::npos ||
      (mpv.out + mpv.err).find("[ffmpeg/") != std::string::npos) {
    b.problem = "mpv: " + mpv.out + mpv.err;
  }
  return b;
}

class AvirecWaylandTest : public testing::Test {
 protected:
  void SetUp() override { ::unsetenv("DISPLAY"); }

  void TearDown() override {
    client.reset();
    sway.reset();
  }

  bool StartPortal(const std::string& mode, const std::vector<std::string>& sourceArgs) {
    std::string error;
    if (StartPortalStack(pipewire, portal, mode, sourceArgs, &error)) return true;
    ADD_FAILURE() << error;
    return false;
  }

  // Headless sway with the colour client fullscreen on its output; sway
  // sets WAYLAND_DISPLAY.
  bool StartSway(int width, int height) {
    std::string error;
    if (StartSwayWithColourClient(width, height, kPeriodMs, &sway, &client, &error)) return true;
    ADD_FAILURE() << error;
    return false;
  }

  PipeWireStack pipewire;
  PortalStack portal;
  std::unique_ptr<SwayServer> sway;
  std::unique_ptr<ChildProcess> client;
};

// The first recording asks (the portal's dialog), keeps the permission in a
// private state folder, and the next one, with nothing named in a Wayland
// session, records the monitor again without asking; --ask asks again.
TEST_F(AvirecWaylandTest, RecordsThePortalsMonitorAndKeepsThePermission) {
  AVIREC_PORTAL_REQUIRE();
  ASSERT_TRUE(StartPortal("ok", {"--size", "320x240", "--fps", "30", "--period", std::to_string(kPeriodMs)}));
  const std::string first = SessionWork("monitor.avi");
  const CommandResult r = Avirec({"record", "--portal", "--codec", "MJPG", "--fps", "10", "--duration", "3", first});
  ASSERT_EQ(r.exitCode, 0) << r.err << "\n" << portal.BackendLog();
  EXPECT_EQ(r.out, first + "\n");
  EXPECT_EQ(r.err, "");
  const ReadBack b = Read(first);
  ASSERT_EQ(b.problem, "");
  EXPECT_EQ(b.codec, "mjpeg");
  EXPECT_EQ(b.width, 320);  // the cast's size
  EXPECT_EQ(b.height, 240);
  EXPECT_GE(b.positions, 21u);  // 3 s at 10 fps, less what a loaded machine may skip
  EXPECT_GE(b.pictures, static_cast<int>(b.positions / 2));
  EXPECT_EQ(ScheduleProblem(b.colours, kPicturesPerPeriod), "");

  // The permission: a token of the portal's, readable by the user alone.
  EXPECT_EQ(ModeOf(StateFolder()), 0700u);
  EXPECT_EQ(ModeOf(MonitorToken()), 0600u);
  EXPECT_GT(ReadFile(MonitorToken()).size(), 1u);
  std::string log = portal.BackendLog();
  EXPECT_EQ(Count(log, "start dialog"), 1u) << log;
  EXPECT_NE(log.find("persist=2"), std::string::npos) << log;

  const std::string firstToken = ReadFile(MonitorToken());
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  const std::string second = SessionWork("again.avi");
  const CommandResult again = Avirec({"record", "--codec", "DIB", "--fps", "10", "--duration", "2", second});
  ASSERT_EQ(again.exitCode, 0) << again.err << "\n" << portal.BackendLog();
  EXPECT_EQ(again.err, "");
  const ReadBack b2 = Read(second);
  ASSERT_EQ(b2.problem, "");
  EXPECT_EQ(b2.codec, "rawvideo");
  EXPECT_EQ(b2.width, 320);
  EXPECT_EQ(b2.height, 240);
  EXPECT_EQ(ScheduleProblem(b2.colours, kPicturesPerPeriod), "");
  log = portal.BackendLog();
  EXPECT_EQ(Count(log, "start dialog"), 1u) << "the second recording asked again:\n" << log;
  EXPECT_EQ(Count(log, "start restored"), 1u) << log;
  // The token the portal gave back is kept for next time.
  EXPECT_EQ(ModeOf(MonitorToken()), 0600u);
  EXPECT_GT(ReadFile(MonitorToken()).size(), 1u);

  const std::string third = SessionWork("asked.avi");
  const CommandResult asked =
      Avirec({"record", "--portal", "--ask", "--no-cursor", "--codec", "DIB", "--duration", "1", third});
  ASSERT_EQ(asked.exitCode, 0) << asked.err;
  EXPECT_EQ(Read(third).problem, "");
  log = portal.BackendLog();
  EXPECT_EQ(Count(log, "start dialog"), 2u) << log;
  // The pointer was asked for embedded (2) by default, and hidden (1) here.
  EXPECT_EQ(Count(log, "cursor=2"), 2u) << log;
  EXPECT_EQ(Count(log, "cursor=1"), 1u) << log;
  // The new choice's token replaces the old one.
  EXPECT_NE(ReadFile(MonitorToken()), firstToken);
  EXPECT_EQ(ModeOf(MonitorToken()), 0600u);
}

// A kept token that the portal does not know (stale) or no longer honours
// (refused) costs the user nothing but the dialog: the recording goes ahead,
// and the new token replaces the old.
TEST_F(AvirecWaylandTest, AStaleOrRefusedPermissionAsksAgain) {
  AVIREC_PORTAL_REQUIRE();
  struct Row {
    const char* description;
    const char* mode;
    bool plantStale;   // a token the portal never gave, kept before the recording
    const char* says;  // what avirec says on standard error, or "" for nothing
    size_t dialogs;    // dialogs shown in the end, the first recording's included
  };
  const Row rows[] = {
      {"a token the portal does not know", "ok", true, "", 1},
      {"a token the desktop no longer honours", "deny-restored", false, "asking again", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    std::filesystem::remove_all(StateFolder());
    ASSERT_TRUE(StartPortal(row.mode, {"--size", "64x48", "--period", "60000"}));
    const std::string out = SessionWork("again.avi");
    std::string before;
    if (row.plantStale) {
      std::filesystem::create_directories(StateFolder());
      std::ofstream(MonitorToken()) << "0b7f3c52-0000-4000-8000-000000000000\n";
      before = ReadFile(MonitorToken());
    } else {
      // A first recording gets the token that the desktop will refuse.
      const CommandResult first = Avirec({"record", "--portal", "--codec", "DIB", "--duration", "1", "-y", out});
      ASSERT_EQ(first.exitCode, 0) << first.err;
      before = ReadFile(MonitorToken());
      ASSERT_NE(before, "");
    }
    const CommandResult r = Avirec({"record", "--portal", "--codec", "DIB", "--duration", "1", "-y", out});
    ASSERT_EQ(r.exitCode, 0) << r.err << "\n" << portal.BackendLog();
    if (row.says[0] == '\0') {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
      EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    }
    const ReadBack b = Read(out);
    EXPECT_EQ(b.problem, "");
    ASSERT_FALSE(b.colours.empty());
    EXPECT_EQ(b.colours.front(), 0);
    const std::string log = portal.BackendLog();
    EXPECT_EQ(Count(log, "start dialog"), row.dialogs) << log;
    const std::string after = ReadFile(MonitorToken());
    EXPECT_NE(after, "");
    EXPECT_NE(after, before) << "the old token is replaced";
    EXPECT_EQ(ModeOf(MonitorToken()), 0600u);
  }
}

// Without --size the frame is the cast's size, rounded down only where the
// compressor needs it (H264's 4:2:0 takes even sides); --size still sets it.
TEST_F(AvirecWaylandTest, TheFrameIsTheCastsSize) {
  AVIREC_PORTAL_REQUIRE();
  struct Row {
    const char* description;
    std::vector<std::string> args;
    int width, height;
    const char* codec;
  };
  const Row rows[] = {
      {"uncompressed frames of any size", {"--codec", "DIB"}, 161, 121, "rawvideo"},
      {"MJPG takes any size", {"--codec", "MJPG"}, 161, 121, "mjpeg"},
      {"H264 takes even sides", {"--codec", "H264"}, 160, 120, "h264"},
      {"H264 lossless takes any size", {"--codec", "H264", "--lossless"}, 161, 121, "h264"},
      {"--size still sets it", {"--codec", "MJPG", "--size", "80x60"}, 80, 60, "mjpeg"},
  };
  ASSERT_TRUE(StartPortal("ok", {"--size", "161x121", "--period", "60000"}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    const std::string out = SessionWork("sized.avi");
    std::vector<std::string> args = {"record", "--portal", "--duration", "1", "-y", out};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const CommandResult r = Avirec(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const ReadBack b = Read(out);
    ASSERT_EQ(b.problem, "");
    EXPECT_EQ(b.codec, row.codec);
    EXPECT_EQ(b.width, row.width);
    EXPECT_EQ(b.height, row.height);
    ASSERT_FALSE(b.colours.empty());
    EXPECT_EQ(b.colours.back(), 0);
  }
}

// An output of sway by its name; and with nothing named and no portal in the
// session, the compositor's first output, saying so.
TEST_F(AvirecWaylandTest, RecordsASwayOutput) {
  AVIREC_SWAY_REQUIRE();
  ASSERT_TRUE(StartSway(320, 240));
  const std::string out = SessionWork("output.avi");
  const CommandResult r =
      Avirec({"record", "--wlr-output", "HEADLESS-1", "--codec", "MJPG", "--fps", "10", "--duration", "3", out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, out + "\n");
  EXPECT_EQ(r.err, "");
  const ReadBack b = Read(out);
  ASSERT_EQ(b.problem, "");
  EXPECT_EQ(b.codec, "mjpeg");
  EXPECT_EQ(b.width, 320);
  EXPECT_EQ(b.height, 240);
  EXPECT_GE(b.positions, 21u);
  EXPECT_EQ(ScheduleProblem(b.colours, kPicturesPerPeriod), "");
  EXPECT_FALSE(Exists(StateFolder())) << "screencopy has no permission to keep";

  // This session bus has no portal: the default falls back to screencopy.
  const std::string fallback = SessionWork("default.avi");
  const CommandResult d = Avirec({"record", "--codec", "DIB", "--duration", "1", fallback});
  ASSERT_EQ(d.exitCode, 0) << d.err;
  EXPECT_EQ(Lines(d.err).size(), 1u) << d.err;
  EXPECT_NE(d.err.find("screencopy"), std::string::npos) << d.err;
  const ReadBack f = Read(fallback);
  ASSERT_EQ(f.problem, "");
  EXPECT_EQ(f.width, 320);
  EXPECT_EQ(f.height, 240);
  for (int c : f.colours) EXPECT_GE(c, 0);
}

// However the cast ends during the recording, avirec says so, stops, and
// the file is complete (as for a window that is gone).
TEST_F(AvirecWaylandTest, ACastThatEndsEndsTheRecording) {
  AVIREC_PORTAL_REQUIRE();
  AVIREC_SWAY_REQUIRE();
  enum class End { ByItself, PortalCloses, PipeWireKilled, SwayKilled };
  struct Row {
    const char* description;
    End end;
    const char* says;
  };
  // PipeWire killed comes last of the portal's rows: the stack is not made again after it.
  const Row rows[] = {
      {"the shared window closes", End::ByItself, "the window was closed"},
      {"the portal ends the session", End::PortalCloses, "the sharing was stopped"},
      {"PipeWire is killed", End::PipeWireKilled, "went away"},
      {"sway is killed", End::SwayKilled, "went away"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    std::vector<std::string> args = {"record", "--codec", "DIB", "--fps", "10", "--duration", "30", "-y"};
    if (row.end == End::SwayKilled) {
      ASSERT_TRUE(StartSway(160, 120));
      args.insert(args.end(), {"--wlr-output", "HEADLESS-1"});
    } else {
      std::vector<std::string> source = {"--size", "160x120", "--period", std::to_string(kPeriodMs)};
      if (row.end == End::ByItself) source.insert(source.end(), {"--duration", "2000"});
      ASSERT_TRUE(StartPortal("ok", source));
      args.push_back("--portal");
    }
    const std::string out = SessionWork("ended.avi");
    args.push_back(out);
    ::unlink(out.c_str());
    CommandResult r;
    std::thread run([&] { r = Avirec(args); });
    // Once a few pictures are in the file (30 s is only the bound of a run
    // that never notices), the cast is ended.
    constexpr uintmax_t kFewPictures = 8192 + 5 * 160 * 120 * 3;
    EXPECT_TRUE(WaitUntil([&] {
      std::error_code ec;
      const uintmax_t size = std::filesystem::file_size(out, ec);
      return !ec && size > kFewPictures;
    }));
    if (row.end == End::PortalCloses) portal.CloseSessions();
    if (row.end == End::PipeWireKilled) pipewire.pipewire().Kill(SIGKILL);
    if (row.end == End::SwayKilled) sway->process().Kill(SIGKILL);
    run.join();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, out + "\n");
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("the screen cast ended"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the recording ends"), std::string::npos) << r.err;
    const ReadBack b = Read(out);
    EXPECT_EQ(b.problem, "");
    EXPECT_GE(b.pictures, 5);
    for (int c : b.colours) EXPECT_GE(c, 0);
    // Sway is made afresh by its row; the portal's rows share one PipeWire.
    if (row.end == End::SwayKilled) sway.reset();
  }
}

// Each way a cast cannot start gives one line that says why, a failure's
// exit code, and no file and no kept permission.
TEST_F(AvirecWaylandTest, ACastThatCannotStartSaysWhyInOneLine) {
  AVIREC_PORTAL_REQUIRE();
  AVIREC_SWAY_REQUIRE();
  enum class Stack { Nothing, Portal, Sway };
  struct Row {
    const char* description;
    Stack stack;
    const char* mode;  // the portal backend's mode
    std::optional<std::string> waylandDisplay;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> says;
  };
  // The rows that need nothing running come first: a portal, once started,
  // stays on the bus.
  const Row rows[] = {
      {"no portal on the bus", Stack::Nothing, "", std::nullopt, {"--portal"}, 1, {"no screen-cast portal"}},
      {"no compositor at WAYLAND_DISPLAY",
       Stack::Nothing,
       "",
       "wayland-none",
       {"--wlr-output", "HEADLESS-1"},
       1,
       {"no Wayland compositor", "wayland-none"}},
      {"by default, neither a portal nor a compositor",
       Stack::Nothing,
       "",
       "wayland-none",
       {},
       1,
       {"no screen-cast portal", "no Wayland compositor"}},
      {"a portal without a screen-cast backend",
       Stack::Portal,
       "none",
       std::nullopt,
       {"--portal", "monitor"},
       1,
       {"no screen-cast portal"}},
      {"the portal refuses", Stack::Portal, "deny", std::nullopt, {"--portal"}, 1, {"refused"}},
      {"the user cancels the dialog", Stack::Portal, "cancel", std::nullopt, {"--portal", "window"}, 1, {"cancelled"}},
      {"an output the compositor does not have",
       Stack::Sway,
       "",
       std::nullopt,
       {"--wlr-output", "HDMI-A-9"},
       2,
       {"no output named \"HDMI-A-9\""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    std::string error;
    if (row.stack == Stack::Portal) {
      ASSERT_TRUE(portal.Start(row.mode, {"--size", "64x48"}, &error)) << error;
    }
    if (row.stack == Stack::Sway) {
      ASSERT_TRUE(StartSway(64, 48));
    }
    if (row.stack != Stack::Sway) SetEnv("WAYLAND_DISPLAY", row.waylandDisplay);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    const std::string out = SessionWork("never.avi");
    std::vector<std::string> args = {"record", "--codec", "DIB"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.push_back(out);
    const CommandResult r = Avirec(args);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("avirec: ", 0), 0u) << lines[0];
    for (const std::string& s : row.says) EXPECT_NE(lines[0].find(s), std::string::npos) << lines[0];
    EXPECT_FALSE(Exists(out));
    EXPECT_FALSE(Exists(MonitorToken()));
  }
}

// `avirec windows` in a Wayland session without DISPLAY says which casts
// the session offers, the outputs --wlr-output takes, and that windows are
// X11's, and succeeds.
TEST_F(AvirecWaylandTest, WindowsSaysWhatWaylandOffers) {
  AVIREC_PORTAL_REQUIRE();
  AVIREC_SWAY_REQUIRE();
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "a portal and sway" : "nothing running");
    if (running) {
      ASSERT_TRUE(StartPortal("ok", {"--size", "64x48"}));
      ASSERT_TRUE(StartSway(64, 48));
    } else {
      ::setenv("WAYLAND_DISPLAY", "wayland-none", 1);
    }
    const CommandResult r = Avirec({"windows"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("(no X11 windows: this Wayland session has no DISPLAY"), std::string::npos) << r.out;
    // The names --wlr-output takes: headless sway's one output, where sway runs.
    EXPECT_EQ(r.out.find("\n--wlr-output takes: HEADLESS-1\n") != std::string::npos, running) << r.out;
    for (const char* option : {"--portal monitor", "--portal window", "--wlr-output NAME"}) {
      bool listed = false;
      for (const std::string& line : Lines(r.out)) {
        if (line.rfind(option, 0) != 0) continue;
        listed = true;
        EXPECT_EQ(line.size() >= 9 && line.compare(line.size() - 9, 9, "available") == 0, running) << line;
      }
      EXPECT_TRUE(listed) << option << " in:\n" << r.out;
    }
  }
}

}  // namespace
}  // namespace Vartel::Testing
