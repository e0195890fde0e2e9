// avirec recording windows of an X server of the test's own (Xvfb), made by
// the test with known colours and titles: the files show the windows'
// pictures; titles and ids that match nothing, or too much, are refused.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>

#include "cli/CliTest.h"
#include "support/Files.h"
#include "support/RiffReader.h"
#include "support/Tools.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace Vartel::Testing::Cli {
namespace {

// Runs avirec against an X server of the test's own, then decodes the files and looks for known
// colours where a window should lie in the picture. The windows have four quadrants of different
// colours, so a shifted, mirrored or wrongly cropped picture shows up in ExpectQuadrants. Most
// tests create a window, let RunAvirec finish, and compare its exit code, its messages and the
// file. Those that must act during a run use Background, and first wait until the growing file or
// the grabbed pointer proves that avirec has got that far.
constexpr Quadrants kColours{{220, 30, 30}, {30, 200, 60}, {40, 60, 220}, {230, 220, 40}};

// A window placed exactly where asked, with a title, made once the screen shows it.
WindowOptions Titled(const std::string& title) {
  WindowOptions options;
  options.title = title;
  // Without this wait a recording started right afterwards could grab the place before the
  // window's colours are drawn there.
  options.waitUntilShown = true;
  return options;
}

// Each test gets a server and a client connection of its own, so windows left over from one test
// cannot be found by title or id in another.
class WindowTest : public CliTest {
 protected:
  // The server has to be up before the client can connect to its display. A skip or a failed
  // assertion here keeps the test's body from running, so the bodies may rely on both.
  void SetUp() override {
    if (!XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    m_server = std::make_unique<XvfbServer>();
    ASSERT_TRUE(m_server->ok()) << m_server->error();
    m_client = std::make_unique<XTestClient>(m_server->display());
    ASSERT_TRUE(m_client->ok());
  }

  // Adds the display to a copy of the usual changes. Only the avirec started with them sees the
  // test's server; the environment of the test itself is not touched.
  EnvChanges XEnv() const {
    EnvChanges env = Env();
    env["DISPLAY"] = m_server->display();
    return env;
  }
  // Valid only after SetUp has got through, which holds in every test body.
  XTestClient& X() { return *m_client; }

 private:
  // Declared before the client on purpose: members are destroyed in reverse order, so the client's
  // connection closes while its server still exists.
  std::unique_ptr<XvfbServer> m_server;
  std::unique_ptr<XTestClient> m_client;
};

// Checks the colours at the centres of the quadrants of the window's area,
// which lies at (x, y) with the given size in the picture.
void ExpectQuadrants(const Picture& p, int x, int y, int width, int height, int tolerance) {
  // The centres lie as far as possible from the seams between colours, where scaling and
  // compression mix them. For a 200x120 area at (0, 0) they are (50, 30), (150, 30), (50, 90) and
  // (150, 90).
  const struct {
    const char* name;
    int cx, cy;
    Rgb colour;
  } spots[] = {
      {"top left", x + width / 4, y + height / 4, kColours.topLeft},
      {"top right", x + 3 * width / 4, y + height / 4, kColours.topRight},
      {"bottom left", x + width / 4, y + 3 * height / 4, kColours.bottomLeft},
      {"bottom right", x + 3 * width / 4, y + 3 * height / 4, kColours.bottomRight},
  };
  for (const auto& s : spots) {
    SCOPED_TRACE(s.name);
    int r, g, b;
    p.At(s.cx, s.cy, &r, &g, &b);
    // A tolerance of 0 asks for the exact colour. Larger values are for compressors that change
    // colours a little.
    EXPECT_NEAR(r, s.colour.r, tolerance);
    EXPECT_NEAR(g, s.colour.g, tolerance);
    EXPECT_NEAR(b, s.colour.b, tolerance);
  }
}

TEST_F(WindowTest, RecordsTheWindowsPicture) {
  // The ways to name what is recorded. Each one leads to different arguments in the switch below,
  // while the checks afterwards are shared.
  enum class By { Decimal, Hex, Title, PartOfTitle, Root };
  const struct {
    const char* description;
    By by;
    int width, height;          // of the window
    const char* size;           // --size, or null
    const char* codec;          // --codec, or null
    // Differs from the window's size when --size is given, when a side is odd (201x121 becomes
    // 200x120), and for the whole screen, which is 1280x720.
    int fileWidth, fileHeight;  // of the recording
    // 0 where the pixels must come back unchanged, uncompressed or ZMBV, and 24 for JPEG pictures
    // and the default compressor.
    int tolerance;
  } cases[] = {
      {"by its id in decimal", By::Decimal, 200, 120, nullptr, "DIB", 200, 120, 0},
      {"by its id in hex", By::Hex, 200, 120, nullptr, "DIB", 200, 120, 0},
      {"by its exact title", By::Title, 240, 160, nullptr, "DIB", 240, 160, 0},
      {"by part of its title in another case", By::PartOfTitle, 240, 160, nullptr, "DIB", 240, 160, 0},
      {"an odd-sized window records at even sides", By::Hex, 201, 121, nullptr, "DIB", 200, 120, 0},
      {"scaled to the size given", By::Hex, 200, 120, "100x60", "DIB", 100, 60, 0},
      {"with the default compressor", By::Hex, 200, 120, nullptr, nullptr, 200, 120, 24},
      {"compressed losslessly", By::Hex, 200, 120, nullptr, "ZMBV", 200, 120, 0},
      {"compressed as JPEG pictures", By::Hex, 200, 120, nullptr, "MJPG", 200, 120, 24},
      {"the whole screen", By::Root, 200, 120, nullptr, "DIB", 1280, 720, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // A missing compressor drops only its own cases, and the number is raised after this test, so
    // the files and titles are still counted without gaps.
    if (c.codec != nullptr && !CodecInstalled(c.codec)) continue;
    const int index = n++;
    const std::string title = "Quadrants For Avirec " + std::to_string(index);
    const int x = 100, y = 80;
    const uint32_t window = X().CreateWindow(x, y, c.width, c.height, kColours, Titled(title));
    ASSERT_NE(window, 0u);
    const std::string out = File("window" + std::to_string(index) + ".avi");
    std::vector<std::string> args = {"record", "--fps", "10", "--duration", "1.5"};
    switch (c.by) {
      case By::Decimal:
        args.insert(args.end(), {"--window", std::to_string(window)});
        break;
      case By::Hex: {
        // The longest text, "0x" with eight digits and the closing zero, takes 11 bytes.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", window);
        args.insert(args.end(), {"--window", hex});
        break;
      }
      case By::Title:
        args.insert(args.end(), {"--window-name", title});
        break;
      case By::PartOfTitle:
        args.insert(args.end(), {"--window-name", "quadrants for avirec " + std::to_string(index)});
        break;
      case By::Root:
        args.push_back("--root");
        break;
    }
    if (c.size != nullptr) args.insert(args.end(), {"--size", c.size});
    if (c.codec != nullptr) args.insert(args.end(), {"--codec", c.codec});
    args.push_back(out);
    const Result r = RunAvirec(args, XEnv());
    // Taken away before any check and before the next round puts its window at the same place, so
    // a title or a picture never meets two of them.
    X().DestroyWindow(window);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, out + "\n");
    EXPECT_EQ(CheckComplete(out, 3), "");
    const auto stream = ProbeStream(out);
    EXPECT_EQ(stream.at("width"), std::to_string(c.fileWidth));
    EXPECT_EQ(stream.at("height"), std::to_string(c.fileHeight));
    Picture last;
    ASSERT_TRUE(DecodePicture(out, c.fileWidth, c.fileHeight, -1, &last));
    // Only in the whole-screen case does the window keep its place on the screen, with its top
    // left quadrant centred at (150, 110). In the others it fills the picture, and the picture's
    // own size, scaled or rounded, gives the centres.
    if (c.by == By::Root) {
      ExpectQuadrants(last, x, y, c.width, c.height, c.tolerance);
    } else {
      ExpectQuadrants(last, 0, 0, c.fileWidth, c.fileHeight, c.tolerance);
    }
  }
}

// By default the frame is the area the recorder grabs: the window's rectangle
// held to the screen (1280 x 720 here) by the recorder's own clamp, which lets
// an edge lie one pixel past the screen's, then rounded down to even sides.
TEST_F(WindowTest, TheDefaultSizeIsTheAreaTheRecorderGrabs) {
  const struct {
    const char* description;
    int x, y;
    // The window is 200x120 in each case. From 1181 its right edge would be 1381, is held to 1281
    // and leaves 100. From -51 its right edge is 149 and the left is held to -1, which leaves 150.
    // From 661 the bottom would be 781, is held to 721 and leaves 60.
    int fileWidth, fileHeight;
  } cases[] = {
      {"wholly on the screen", 100, 80, 200, 120},
      {"past the right edge: 1181 to 1281", 1181, 80, 100, 120},
      {"past the left edge: -1 to 149", -51, 80, 150, 120},
      {"past the bottom edge: 661 to 721", 100, 661, 200, 60},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const uint32_t window = X().CreateWindow(c.x, c.y, 200, 120, kColours, Titled("Edge " + std::to_string(n)));
    ASSERT_NE(window, 0u);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", window);
    // The number is raised only here, so the title above and the file's name carry the same one.
    const std::string out = File("edge" + std::to_string(n++) + ".avi");
    const Result r =
        RunAvirec({"record", "--window", hex, "--codec", "DIB", "--no-cursor", "--duration", "1", out}, XEnv());
    X().DestroyWindow(window);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto stream = ProbeStream(out);
    // Only the size is compared. With a part of the window cut off, the picture's quadrants are no
    // longer the window's.
    EXPECT_EQ(stream.at("width"), std::to_string(c.fileWidth));
    EXPECT_EQ(stream.at("height"), std::to_string(c.fileHeight));
  }
}

TEST_F(WindowTest, TitlesAndIdsThatDoNotNameOneWindow) {
  // Two windows share a title on purpose, so that a search by name has more than one answer; the
  // third has a title of its own and gives a valid id for the cases that fail for other reasons.
  const uint32_t a = X().CreateWindow(10, 10, 100, 80, kColours, Titled("Twin"));
  const uint32_t b = X().CreateWindow(300, 10, 100, 80, kColours, Titled("Twin"));
  const uint32_t lone = X().CreateWindow(10, 300, 100, 80, kColours, Titled("Lone"));
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_NE(lone, 0u);
  char idA[16], idB[16], idLone[16];
  std::snprintf(idA, sizeof idA, "0x%x", a);
  std::snprintf(idB, sizeof idB, "0x%x", b);
  std::snprintf(idLone, sizeof idLone, "0x%x", lone);
  const std::string o = File("o.avi");
  const struct {
    const char* description;
    std::vector<std::string> args;
    // Every piece must be found in the message. For the twins that includes both ids, so that the
    // user can go on with --window.
    std::vector<std::string> says;
  } cases[] = {
      {"two windows of one title", {"--window-name", "Twin"}, {"2 windows match", idA, idB, "--window ID"}},
      {"a part of two titles", {"--window-name", "twi"}, {"2 windows match", idA, idB}},
      {"a title nobody has", {"--window-name", "Nobody Has This"}, {"no window is titled \"Nobody Has This\""}},
      {"an empty title", {"--window-name", ""}, {"empty"}},
      {"an id no window has", {"--window", "0x1fffff0"}, {"there is no window 0x1fffff0"}},
      {"an id that is not a number", {"--window", "Lone"}, {"not a number"}},
      {"an odd size for H.264", {"--window", idLone, "--codec", "H264", "--size", "101x80"}, {"even"}},
      {"a region reaching past the screen", {"--region", "1200,700,100,100"}, {"reaches past the screen", "1280x720"}},
      {"a monitor of no such name", {"--monitor", "HDMI-9"}, {"there is no monitor \"HDMI-9\"", "0 screen"}},
      {"a monitor of no such number", {"--monitor", "7"}, {"there is no monitor \"7\""}},
  };
  // Taken once, before the first case. Since no case may add a file, the same list holds for all
  // of them, and they can share one output name.
  const std::vector<std::string> before = ListFolder(Dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<std::string> args = {"record"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(o);
    const Result r = RunAvirec(args, XEnv());
    // Requests that cannot be carried out end with 2, unlike a choice cancelled by the user or a
    // recording that fails, which end with 1.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    // One line only: the reason is given without a usage text or a second message after it.
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    for (const std::string& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << r.err << " lacks " << s;
    EXPECT_EQ(ListFolder(Dir()), before) << "no file left behind";
  }
}

TEST_F(WindowTest, WindowsListsTitledWindows) {
  const uint32_t window = X().CreateWindow(50, 50, 222, 111, kColours, Titled("Listed Window"));
  ASSERT_NE(window, 0u);
  // A window manager's frame around a client: the list gives the size a
  // recording grabs, frame included (left 2, right 2, top 20, bottom 4).
  const uint32_t framed = X().CreateWindow(400, 300, 200, 100, kColours, Titled("Framed Window"));
  ASSERT_NE(framed, 0u);
  // The frame adds 2 + 2 to the width of 200 and 20 + 4 to the height of 100, so the list has to
  // say 204x124.
  X().SetCardinals(framed, "_NET_FRAME_EXTENTS", {2, 2, 20, 4});
  // A helper window of one pixel, as openbox keeps one, is nothing to record.
  WindowOptions tiny;  // too small to wait for its pixels
  tiny.title = "Tiny Helper";
  // This window really exists and has a title, so only its size can keep it off the list.
  const uint32_t helper = X().CreateWindow(700, 10, 1, 1, kColours, tiny);
  ASSERT_NE(helper, 0u);
  const Result r = RunAvirec({"windows"}, XEnv());
  EXPECT_EQ(r.out.find("Tiny Helper"), std::string::npos) << r.out;
  char framedId[16];
  std::snprintf(framedId, sizeof framedId, "0x%x", framed);
  bool framedListed = false;
  for (const std::string& line : Lines(r.out)) {
    // The line must begin with the id, and the space after it keeps a longer id that starts with
    // the same digits from matching.
    if (line.rfind(std::string(framedId) + " ", 0) == 0) {
      framedListed = true;
      EXPECT_NE(line.find("204x124"), std::string::npos) << line;
    }
  }
  // Needed besides the check in the loop, which is not reached at all when the window's line is
  // missing.
  EXPECT_TRUE(framedListed) << r.out;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  char id[16];
  std::snprintf(id, sizeof id, "0x%x", window);
  bool found = false;
  for (const std::string& line : Lines(r.out)) {
    if (line.rfind(std::string(id) + " ", 0) == 0) {
      found = true;
      EXPECT_NE(line.find("222x111"), std::string::npos) << line;
      EXPECT_NE(line.find("Listed Window"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(found) << r.out;
  char root[16];
  std::snprintf(root, sizeof root, "0x%x", X().Root());
  EXPECT_NE(r.out.find(std::string(root) + " "), std::string::npos) << "the root is listed for --root";
}

TEST_F(WindowTest, RecordingEndsWhenTheWindowGoes) {
  const uint32_t window = X().CreateWindow(0, 0, 160, 120, kColours, Titled("Short-lived"));
  ASSERT_NE(window, 0u);
  const std::string out = File("gone.avi");
  Background run;
  // No duration is given, so the recording can end well only because the window goes.
  ASSERT_TRUE(run.Start({"record", "--window", std::to_string(window), "--codec", "DIB", "--fps", "10", out}, XEnv()));
  // Waits until the file is larger than three uncompressed frames of 57600 bytes plus 8192. The
  // second condition ends the wait at once if avirec stops early, and the next line then shows
  // what it said.
  ASSERT_TRUE(WaitFor([&] { return FileSize(out) > 8192 + 3 * 160 * 120 * 3 || !run.Running(); }));
  ASSERT_TRUE(run.Running()) << run.Wait().err;
  X().DestroyWindow(window);
  const Result r = run.Wait();
  // A window that closes is an ordinary end with code 0, although stderr mentions it; losing the
  // whole display ends with 1.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("is gone"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, out + "\n");
  EXPECT_EQ(CheckComplete(out, 3), "");
}

// The X server goes away during a recording: avirec says so in one line,
// stops, completes the file with what it grabbed before, and fails. No
// picture is made up once the screen cannot be read: every one in the file
// shows the window as it was.
TEST_F(WindowTest, RecordingStopsWhenTheDisplayGoesAway) {
  constexpr int kSide = 160;
  const struct {
    const char* description;
    bool root;
  } cases[] = {{"a window", false}, {"the whole screen", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // A server of its own for each round, since it is killed in the middle; the fixture's server
    // is left alone.
    XvfbServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    XTestClient client(server.display());  // its window lives as long as its connection: until the server dies
    ASSERT_TRUE(client.ok());
    const uint32_t window = client.CreateWindow(0, 0, kSide, kSide, kColours, Titled("Doomed"));
    ASSERT_NE(window, 0u);
    const std::string out = File(c.root ? "root.avi" : "window.avi");
    // The whole screen (1280x720) scaled to 320x180: the window lies in its top left 40x40.
    const int width = c.root ? 320 : kSide, height = c.root ? 180 : kSide;
    // The quadrants are looked for in this square only: 160 / 4 = 40 pixels in the scaled screen,
    // and the full 160 when the window itself is recorded.
    const int windowSide = c.root ? kSide / 4 : kSide;
    std::vector<std::string> args = {"record", "--codec", "DIB", "--fps", "10", out};
    if (c.root) {
      // Inserted directly after "record", so the output file stays the last argument.
      args.insert(args.begin() + 1, {"--root", "--size", "320x180"});
    } else {
      args.insert(args.begin() + 1, {"--window", std::to_string(window)});
    }
    EnvChanges env = Env();
    env["DISPLAY"] = server.display();
    Background run;
    ASSERT_TRUE(run.Start(args, env));
    const long long frameBytes = static_cast<long long>(width) * height * 3;
    // By now more than three frames' worth of data has been written, so there is something to
    // complete when the server dies. For the window a frame is 76800 bytes, for the scaled screen
    // 172800.
    ASSERT_TRUE(WaitFor([&] { return FileSize(out) > 8192 + 3 * frameBytes || !run.Running(); }));
    ASSERT_TRUE(run.Running()) << run.Wait().err;
    ASSERT_TRUE(server.Kill());
    const Result r = run.Wait();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // The whole of stderr is compared, so further complaints from failing X requests would be
    // noticed.
    EXPECT_EQ(r.err, "avirec: the display " + server.display() + " went away; the recording stops\n");
    EXPECT_EQ(r.out, out + "\n");
    EXPECT_EQ(CheckComplete(out, 3), "");
    std::vector<uint8_t> frames;
    // All pictures are decoded, not just the last, because one made up after the server died could
    // be followed by others or stand anywhere near the end.
    ASSERT_TRUE(DecodeFrames(out, "bgr24", &frames));
    const size_t bytes = static_cast<size_t>(frameBytes);
    // The raw pictures follow each other without gaps, so the total must divide evenly before it
    // is cut into frames.
    ASSERT_EQ(frames.size() % bytes, 0u);
    for (size_t i = 0; i < frames.size() / bytes; ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      Picture p{width, height, {}};
      // Picture i takes the bytes from i times the frame size up to the start of the next one.
      p.bgr.assign(frames.begin() + static_cast<ptrdiff_t>(i * bytes),
                   frames.begin() + static_cast<ptrdiff_t>((i + 1) * bytes));
      ExpectQuadrants(p, 0, 0, windowSide, windowSide, 0);
    }
  }
}

std::string Hex(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", id);
  return text;
}

TEST_F(WindowTest, ThePointerIsRecordedUnlessAskedNotTo) {
  // Unlike any of the four quadrant colours, so one pixel is enough to tell whether the pointer is
  // in the picture.
  const Rgb pointer{250, 250, 250};
  constexpr int kPointer = 12;  // pixels a side, its hot spot at the top left
  const struct {
    const char* description;
    std::vector<std::string> args;
    int fileWidth, fileHeight;
    bool shown;
  } cases[] = {
      {"by default", {}, 200, 120, true},
      {"with --cursor", {"--cursor"}, 200, 120, true},
      {"with --no-cursor", {"--no-cursor"}, 200, 120, false},
      {"scaled with the picture", {"--size", "100x60"}, 100, 60, true},
  };
  const int x = 300, y = 200;
  const uint32_t window = X().CreateWindow(x, y, 200, 120, kColours, Titled("Under The Pointer"));
  ASSERT_NE(window, 0u);
  // The cursor belongs to this window and shows while the pointer is over it. All cases share the
  // window and the resting pointer and differ only in avirec's arguments.
  X().SetSolidCursor(window, pointer, kPointer);
  // The pointer's top left corner at (10, 8) of the window, in its top-left
  // quadrant and away from the quadrants' centres.
  X().MovePointer(x + 10, y + 8);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string out = File("pointer" + std::to_string(n++) + ".avi");
    std::vector<std::string> args = {"record", "--window", Hex(window), "--codec", "DIB", "--duration", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(out);
    const Result r = RunAvirec(args, XEnv());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Picture last;
    ASSERT_TRUE(DecodePicture(out, c.fileWidth, c.fileHeight, -1, &last));
    // The middle of the pointer's square, in the picture's scale.
    const double scale = c.fileWidth / 200.0;
    // The pointer covers 12 pixels from (10, 8), so its middle is at (16, 14), or (8, 7) in the
    // picture at half size. Testing the middle keeps clear of edges blurred by the scaling.
    const int px = static_cast<int>((10 + kPointer / 2) * scale), py = static_cast<int>((8 + kPointer / 2) * scale);
    int r8, g8, b8;
    last.At(px, py, &r8, &g8, &b8);
    // Without the pointer the same spot has to show the quadrant below it, so the option is
    // checked in both directions.
    const Rgb& want = c.shown ? pointer : kColours.topLeft;
    EXPECT_EQ(r8, want.r);
    EXPECT_EQ(g8, want.g);
    EXPECT_EQ(b8, want.b);
    // Beside it the window's own picture, pointer or not.
    last.At(static_cast<int>(60 * scale), static_cast<int>(10 * scale), &r8, &g8, &b8);
    // The spot (60, 10) lies in the same rows as the pointer, 8 to 19, but to the right of its
    // last column, 21. A pointer drawn too large or stretched sideways would be seen here.
    EXPECT_EQ(r8, kColours.topLeft.r);
    ExpectQuadrants(last, 0, 0, c.fileWidth, c.fileHeight, 0);  // the quadrants' centres lie away from the pointer
  }
  X().DestroyWindow(window);
}

TEST_F(WindowTest, RegionsAndMonitorsRecordTheirAreaOfTheScreen) {
  const int x = 100, y = 80, width = 200, height = 120;
  const uint32_t window = X().CreateWindow(x, y, width, height, kColours, Titled("Under A Region"));
  ASSERT_NE(window, 0u);
  const struct {
    const char* description;
    std::vector<std::string> args;
    int fileWidth, fileHeight;
    // Window position minus region position: 100 - 50 = 50 and 80 - 40 = 40 for the larger region.
    // For the one inside the window it is 100 - 150 = -50 and 80 - 110 = -30, so the window begins
    // outside the picture.
    int wx, wy, ww, wh;  // where the window's quadrants lie in the picture
  } cases[] = {
      {"a region the window fills", {"--region", "100,80,200,120"}, 200, 120, 0, 0, 200, 120},
      {"a region around the window's middle", {"--region", "150,110,100,60"}, 100, 60, -50, -30, 200, 120},
      {"a region larger than the window", {"--region", "50,40,300,200"}, 300, 200, 50, 40, 200, 120},
      {"an odd-sized region records at even sides, scaled", {"--region", "100,80,201,121"}, 200, 120, 0, 0, 200, 120},
      {"the monitor by its number", {"--monitor", "0"}, 1280, 720, x, y, width, height},
      {"the monitor by its name", {"--monitor", "screen"}, 1280, 720, x, y, width, height},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string out = File("area" + std::to_string(n++) + ".avi");
    std::vector<std::string> args = {"record", "--codec", "DIB", "--no-cursor", "--duration", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(out);
    const Result r = RunAvirec(args, XEnv());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto stream = ProbeStream(out);
    EXPECT_EQ(stream.at("width"), std::to_string(c.fileWidth));
    EXPECT_EQ(stream.at("height"), std::to_string(c.fileHeight));
    Picture last;
    ASSERT_TRUE(DecodePicture(out, c.fileWidth, c.fileHeight, -1, &last));
    // A negative offset marks the region inside the window. Its middle, (150 + 50, 110 + 30), is
    // the window's own middle (200, 140), so each quarter of the picture falls into the matching
    // quadrant.
    if (c.wx >= 0) {
      ExpectQuadrants(last, c.wx, c.wy, c.ww, c.wh, 0);
    } else {
      // Around the window's middle: the region's own quadrants are the window's.
      ExpectQuadrants(last, 0, 0, c.fileWidth, c.fileHeight, 0);
    }
  }
  // The monitors are listed for --monitor.
  const Result list = RunAvirec({"windows"}, XEnv());
  ASSERT_EQ(list.exitCode, 0) << list.err;
  bool listed = false;
  for (const std::string& line : Lines(list.out)) {
    // Number, size and name must stand in the same line, as they belong to one monitor; the number
    // comes first because --monitor accepts it.
    if (line.rfind("0 ", 0) == 0 && line.find("1280x720") != std::string::npos &&
        line.find("screen") != std::string::npos) {
      listed = true;
    }
  }
  EXPECT_TRUE(listed) << list.out;
  X().DestroyWindow(window);
}

// --pick records the window clicked, --select the area dragged over, as the
// pointer moved by XTest chooses them while avirec holds it grabbed; another
// button cancels and writes nothing.
TEST_F(WindowTest, PickAndSelectRecordWhatThePointerChooses) {
  const int x = 100, y = 80, width = 200, height = 120;
  const uint32_t window = X().CreateWindow(x, y, width, height, kColours, Titled("Under The Pointer"));
  ASSERT_NE(window, 0u);
  // One action of the scripted hand on the mouse, in screen coordinates. With button 0 only the
  // move happens, and press then has no effect.
  struct Step {
    int x, y;    // the pointer moves here first
    int button;  // then this button is pressed (0: none)
    bool press;
  };
  const struct {
    const char* description;
    const char* option;
    std::vector<Step> steps;
    // 0 for a recording, 1 when the user cancels, and 2 when the chosen area is too small to
    // record.
    int exitCode;
    // A drag from (100, 80) to (300, 200) gives 300 - 100 = 200 by 200 - 80 = 120, exactly the
    // window's area, whichever corner it starts from.
    int fileWidth, fileHeight;  // of the recording
    int wx, wy, ww, wh;         // where the window's quadrants lie in the picture
    const char* says;           // on stderr after the prompt, for a failure
  } cases[] = {
      {"a click picks the window under the pointer",
       "--pick",
       {{150, 100, 1, true}, {150, 100, 1, false}},
       0,
       width,
       height,
       0,
       0,
       width,
       height,
       nullptr},
      {"a click where no window is picks the whole screen",
       "--pick",
       {{900, 600, 1, true}, {900, 600, 1, false}},
       0,
       1280,
       720,
       x,
       y,
       width,
       height,
       nullptr},
      {"another button cancels the pick",
       "--pick",
       {{150, 100, 3, true}, {150, 100, 3, false}},
       1,
       0,
       0,
       0,
       0,
       0,
       0,
       "no window was chosen: the choice was cancelled"},
      {"a drag from corner to corner selects that area",
       "--select",
       {{100, 80, 1, true}, {200, 140, 0, false}, {300, 200, 1, false}},
       0,
       width,
       height,
       0,
       0,
       width,
       height,
       nullptr},
      {"a drag upwards selects the same area",
       "--select",
       {{300, 200, 1, true}, {300, 200, 0, false}, {100, 80, 1, false}},
       0,
       width,
       height,
       0,
       0,
       width,
       height,
       nullptr},
      {"another button cancels the selection",
       "--select",
       {{100, 80, 1, true}, {200, 140, 3, true}, {200, 140, 3, false}, {200, 140, 1, false}},
       1,
       0,
       0,
       0,
       0,
       0,
       0,
       "no area was chosen: the choice was cancelled"},
      {"a click without a drag selects nothing",
       "--select",
       {{100, 80, 1, true}, {100, 80, 1, false}},
       2,
       0,
       0,
       0,
       0,
       0,
       0,
       "too small to record"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string out = File("pointer" + std::to_string(n++) + ".avi");
    // Parks the pointer outside the window, which spans 100 to 300 by 80 to 200, so the choice
    // comes from the steps and not from where the last case left the pointer.
    X().MovePointer(640, 700);
    Background run;
    ASSERT_TRUE(run.Start({"record", c.option, "--codec", "DIB", "--no-cursor", "--duration", "1", out}, XEnv()));
    // Clicks sent before the grab would go to whatever lies under the pointer, and avirec would
    // wait for a choice that never comes. An early exit of avirec ends the wait too.
    ASSERT_TRUE(WaitFor([&] { return X().PointerGrabbed() || !run.Running(); })) << "avirec grabs the pointer";
    for (const Step& step : c.steps) {
      // The move comes before the button, so a press or release happens at the step's own
      // position.
      X().MovePointer(step.x, step.y);
      if (step.button != 0) X().Button(step.button, step.press);
    }
    const Result r = run.Wait();
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // The server may read avirec's last requests after the test's own.
    EXPECT_TRUE(WaitFor([&] { return !X().PointerGrabbed(); })) << "the grab ends with avirec's choice";
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_GE(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(std::string(c.option) == "--pick" ? "click the window" : "drag over the area"),
              std::string::npos)
        << r.err;
    if (c.exitCode != 0) {
      // The prompt and the reason, nothing else; the first line was checked above and the second
      // is compared here.
      ASSERT_EQ(lines.size(), 2u) << r.err;
      EXPECT_NE(lines[1].find(c.says), std::string::npos) << r.err;
      EXPECT_FALSE(ListFolder(Dir()).size() > static_cast<size_t>(n - 1)) << "nothing written";
      // The checks below need a recorded file, which a cancelled or refused choice does not have.
      continue;
    }
    EXPECT_EQ(r.out, out + "\n");
    EXPECT_EQ(CheckComplete(out, 3), "");
    const auto stream = ProbeStream(out);
    EXPECT_EQ(stream.at("width"), std::to_string(c.fileWidth));
    EXPECT_EQ(stream.at("height"), std::to_string(c.fileHeight));
    Picture last;
    ASSERT_TRUE(DecodePicture(out, c.fileWidth, c.fileHeight, -1, &last));
    ExpectQuadrants(last, c.wx, c.wy, c.ww, c.wh, 0);
    // The rectangle shown while dragging ran along the area's edges: it is
    // gone before the recording grabs them.
    int r0, g0, b0;
    // The area's outermost corner pixel, where a rectangle still on the screen would have replaced
    // the window's colour. The centres checked above would not notice it.
    last.At(c.wx, c.wy, &r0, &g0, &b0);
    EXPECT_EQ((std::vector<int>{r0, g0, b0}),
              (std::vector<int>{kColours.topLeft.r, kColours.topLeft.g, kColours.topLeft.b}));
  }
  X().DestroyWindow(window);
}

TEST_F(WindowTest, AMinimisedWindowIsFoundAndSaidToBeMinimised) {
  const uint32_t window = X().CreateWindow(100, 100, 160, 120, kColours, Titled("Minimised Window"));
  ASSERT_NE(window, 0u);
  // The window still exists with its title and id, so it can be found, but its pixels are no
  // longer on the screen.
  X().Minimise(window);
  const Result list = RunAvirec({"windows"}, XEnv());
  ASSERT_EQ(list.exitCode, 0) << list.err;
  bool listed = false;
  for (const std::string& line : Lines(list.out)) {
    if (line.rfind(Hex(window) + " ", 0) == 0) {
      listed = true;
      // The mark follows the title after two spaces, so the text shows both that the title is
      // known and that the state is recognised.
      EXPECT_NE(line.find("Minimised Window  (minimised)"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(listed) << list.out;
  const struct {
    const char* description;
    std::vector<std::string> args;
  } cases[] = {
      {"by its title", {"--window-name", "Minimised Window"}},
      {"by part of its title", {"--window-name", "minimised"}},
      {"by its id", {"--window", Hex(window)}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string out = File("minimised" + std::to_string(n++) + ".avi");
    std::vector<std::string> args = {"record", "--codec", "DIB", "--no-cursor", "--duration", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(out);
    const Result r = RunAvirec(args, XEnv());
    // Recording a minimised window is allowed: the run succeeds, and the single line on stderr is
    // a notice, not an error.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("the window " + Hex(window) + " is minimised"), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    // Nothing is on the screen in its place but the root's black.
    Picture last;
    ASSERT_TRUE(DecodePicture(out, 160, 120, -1, &last));
    int r8, g8, b8;
    // This is the centre of the top left quadrant of a 160x120 window, which would be (220, 30,
    // 30) if the window were showing. The sum is 0 only when all three parts are 0.
    last.At(40, 30, &r8, &g8, &b8);
    EXPECT_EQ(r8 + g8 + b8, 0);
  }
  X().DestroyWindow(window);
}

TEST_F(WindowTest, ScreenGrabsAt32BitsAreOpaqueAndHostFramesAreAsGiven) {
  const uint32_t window = X().CreateWindow(0, 0, 64, 48, kColours, Titled("Opaque"));
  ASSERT_NE(window, 0u);
  const struct {
    const char* description;
    std::vector<std::string> source;
    // Grabbed pixels must come out opaque whatever the screen delivers there, while frames handed
    // in have to keep the byte they came with.
    uint8_t fourth;  // the fourth byte of every pixel in the file
  } cases[] = {
      {"a window grabbed by the recorder", {"--window", Hex(window)}, 0xFF},
      {"the screen grabbed, scaled", {"--root", "--size", "320x180"}, 0xFF},
      {"the test pattern handed in by avirec, its fourth bytes 0", {"--pattern", "--size", "64x48"}, 0x00},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string out = File("bits32-" + std::to_string(n++) + ".avi");
    std::vector<std::string> args = {"record", "--codec", "DIB", "--bits", "32", "--duration", "1"};
    args.insert(args.end(), c.source.begin(), c.source.end());
    args.push_back(out);
    const Result r = RunAvirec(args, XEnv());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    AviInfo avi;
    ASSERT_EQ(ReadAvi(out, &avi), "");
    const std::vector<uint8_t> bytes = ReadFileBytes(out);
    size_t checked = 0, other = 0;
    // Index entries and chunks run in parallel, so the same i names both. Repeated positions have
    // size 0 and hold no pixels to look at.
    for (size_t i = 0; i < avi.index.size(); ++i) {
      if (avi.index[i].size == 0) continue;
      const std::vector<uint8_t> chunk = ChunkBody(bytes, avi.chunks[i].offset, avi.chunks[i].size);
      // Starting at 3 and going on by 4 visits the fourth byte of each pixel; a 64x48 picture of
      // 12288 bytes adds 3072 to checked.
      for (size_t at = 3; at < chunk.size(); at += 4, ++checked) other += chunk[at] != c.fourth ? 1 : 0;
    }
    // Without this, a file in which every position is empty would pass with no wrong pixel found.
    EXPECT_GT(checked, 0u);
    EXPECT_EQ(other, 0u) << "of " << checked << " pixels";
  }
  X().DestroyWindow(window);
}

// A tmpfs of the given size over a folder, unmounted when it goes.
class SmallDisk {
 public:
  // Mounting usually needs privileges the test may not have. Failure is only remembered, so the
  // caller can ask mounted() and skip.
  SmallDisk(const std::string& at, const std::string& size) : m_at(at) {
    m_mounted = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    // Unmounts only what was mounted here. MNT_DETACH takes the folder out of the tree at once,
    // even if some process still has a file open on it.
    if (m_mounted) ::umount2(m_at.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same folder a second time when it goes.
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return m_mounted; }

 private:
  std::string m_at;
  bool m_mounted;
};

TEST_F(WindowTest, AFullDiskStopsTheRecordingAndSaysSo) {
  const uint32_t window = X().CreateWindow(0, 0, 320, 240, kColours, Titled("Filling The Disk"));
  ASSERT_NE(window, 0u);
  const struct {
    const char* description;
    std::vector<std::string> source;
    // Chooses between PtyRun and RunAvirec: on a terminal the status line is checked as well, off
    // it the plain listing of the file.
    bool terminal;
  } cases[] = {
      {"frames grabbed by the recorder's capture thread", {"--window", Hex(window)}, false},
      {"frames handed in by avirec", {"--pattern", "--size", "320x240"}, false},
      {"on a terminal, the status line says so", {"--window", Hex(window)}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string mountAt = File("disk" + std::to_string(n++));
    // The folder must exist before something can be mounted over it, and each round has its own.
    ASSERT_EQ(::mkdir(mountAt.c_str(), 0755), 0);
    // 2 MiB take 8 uncompressed frames of 320x240: the disk fills in about a second.
    SmallDisk disk(mountAt, "2m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    const std::string out = mountAt + "/full.avi";
    // Thirty seconds at 10 fps would need 300 frames of 230400 bytes, about 66 MiB, so the disk is
    // full long before the duration could end the recording.
    std::vector<std::string> args = {"record", "--codec", "DIB", "--fps", "10", "--duration", "30"};
    args.insert(args.end(), c.source.begin(), c.source.end());
    args.push_back(out);
    Result r;
    if (c.terminal) {
      PtyRun run;
      ASSERT_TRUE(run.Start(args, XEnv()));
      r = run.Wait();
      EXPECT_NE(r.out.find("FAILED"), std::string::npos) << r.out;
      // One failed write is enough to stop the recording; trying on with the following frames
      // would raise the count.
      EXPECT_NE(r.out.find("failed writes 1"), std::string::npos) << r.out;
      // The messages are looked for in r.err below, so the terminal's text is put there and both
      // kinds of run share the checks.
      r.err = r.out;  // one terminal for both
    } else {
      r = RunAvirec(args, XEnv());
      EXPECT_EQ(r.out, out + "\n") << "the file is listed";
    }
    // Comes before the other checks because a run that never ended has no exit code or final
    // message worth comparing.
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("writing " + out + " failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the disk is full"), std::string::npos) << r.err;
    // The file holds what was written before the disk filled, whole, or
    // else avirec says how to mend it.
    std::string sound = out;
    if (r.err.find("avirec repair") != std::string::npos) {
      // The repaired file goes to the test's own folder, since the small disk has no room left for
      // it.
      sound = File("repaired" + std::to_string(n) + ".avi");
      const Result repaired = RunAvirec({"repair", out, sound}, Env());
      ASSERT_EQ(repaired.exitCode, 0) << repaired.err;
    }
    // Checks the recording itself, or its repaired copy when avirec asked for a repair; either way
    // the frames written before the disk filled must be usable.
    EXPECT_EQ(CheckComplete(sound, 3), "");
  }
  X().DestroyWindow(window);
}

TEST_F(WindowTest, SignalCompletesAWindowRecording) {
  const uint32_t window = X().CreateWindow(0, 0, 160, 120, kColours, Titled("Signalled"));
  ASSERT_NE(window, 0u);
  const std::string out = File("signalled.avi");
  Background run;
  // There is no duration here, so the signal is what ends the recording.
  ASSERT_TRUE(run.Start({"record", "--window", std::to_string(window), "--codec", "DIB", out}, XEnv()));
  // Again waits for more than three frames of 57600 bytes, so that the signal hits a recording
  // under way and not avirec's start.
  ASSERT_TRUE(WaitFor([&] { return FileSize(out) > 8192 + 3 * 160 * 120 * 3 || !run.Running(); }));
  ASSERT_TRUE(run.Running()) << run.Wait().err;
  run.Signal(SIGINT);
  const Result r = run.Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(CheckComplete(out, 3), "");
  Picture last;
  ASSERT_TRUE(DecodePicture(out, 160, 120, -1, &last));
  // The last picture must be whole and exact, which shows that the signal did not cut off a frame
  // that was being written.
  ExpectQuadrants(last, 0, 0, 160, 120, 0);
}

}  // namespace
}  // namespace Vartel::Testing::Cli
