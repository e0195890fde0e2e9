// avirec recording windows of an X server of the test's own (Xvfb), made by
// the test with known colours and titles: the files show the windows'
// pictures; titles and ids that match nothing, or too much, are refused.
#include <signal.h>

#include <cstdio>

#include "cli/CliTest.h"
#include "cli/XServer.h"
#include "support/Tools.h"

namespace Vartel::Testing::Cli {
namespace {

constexpr Quadrants kColours{{220, 30, 30}, {30, 200, 60}, {40, 60, 220}, {230, 220, 40}};

class WindowTest : public CliTest {
 protected:
  void SetUp() override {
    if (!Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    m_server = std::make_unique<Xvfb>();
    ASSERT_TRUE(m_server->ok()) << m_server->error();
    m_client = std::make_unique<XClient>(m_server->display());
    ASSERT_TRUE(m_client->ok());
  }

  EnvChanges XEnv() const {
    EnvChanges env = Env();
    env["DISPLAY"] = m_server->display();
    return env;
  }
  XClient& X() { return *m_client; }

 private:
  std::unique_ptr<Xvfb> m_server;
  std::unique_ptr<XClient> m_client;
};

// Checks the colours at the centres of the quadrants of the window's area,
// which lies at (x, y) with the given size in the picture.
void ExpectQuadrants(const Picture& p, int x, int y, int width, int height, int tolerance) {
  const struct {
    const char* name;
    int cx, cy;
    Colour colour;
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
    EXPECT_NEAR(r, s.colour.r, tolerance);
    EXPECT_NEAR(g, s.colour.g, tolerance);
    EXPECT_NEAR(b, s.colour.b, tolerance);
  }
}

TEST_F(WindowTest, RecordsTheWindowsPicture) {
  enum class By { Decimal, Hex, Title, PartOfTitle, Root };
  const struct {
    const char* description;
    By by;
    int width, height;          // of the window
    const char* size;           // --size, or null
    const char* codec;          // --codec, or null
    int fileWidth, fileHeight;  // of the recording
    int tolerance;
  } cases[] = {
      {"by its id in decimal", By::Decimal, 200, 120, nullptr, nullptr, 200, 120, 0},
      {"by its id in hex", By::Hex, 200, 120, nullptr, nullptr, 200, 120, 0},
      {"by its exact title", By::Title, 240, 160, nullptr, nullptr, 240, 160, 0},
      {"by part of its title in another case", By::PartOfTitle, 240, 160, nullptr, nullptr, 240, 160, 0},
      {"an odd-sized window records at even sides", By::Hex, 201, 121, nullptr, nullptr, 200, 120, 0},
      {"scaled to the size given", By::Hex, 200, 120, "100x60", nullptr, 100, 60, 0},
      {"compressed losslessly", By::Hex, 200, 120, nullptr, "ZMBV", 200, 120, 0},
      {"compressed as JPEG pictures", By::Hex, 200, 120, nullptr, "MJPG", 200, 120, 24},
      {"the whole screen", By::Root, 200, 120, nullptr, nullptr, 1280, 720, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    if (c.codec != nullptr && !CodecInstalled(c.codec)) continue;
    const int index = n++;
    const std::string title = "Quadrants For Avirec " + std::to_string(index);
    const int x = 100, y = 80;
    const uint32_t window = X().CreateWindow(x, y, c.width, c.height, kColours, title);
    ASSERT_NE(window, 0u);
    const std::string out = File("window" + std::to_string(index) + ".avi");
    std::vector<std::string> args = {"record", "--fps", "10", "--duration", "1.5"};
    switch (c.by) {
      case By::Decimal:
        args.insert(args.end(), {"--window", std::to_string(window)});
        break;
      case By::Hex: {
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
    X().DestroyWindow(window);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, out + "\n");
    EXPECT_EQ(CheckComplete(out, 3), "");
    const auto stream = ProbeStream(out);
    EXPECT_EQ(stream.at("width"), std::to_string(c.fileWidth));
    EXPECT_EQ(stream.at("height"), std::to_string(c.fileHeight));
    Picture last;
    ASSERT_TRUE(DecodePicture(out, c.fileWidth, c.fileHeight, -1, &last));
    if (c.by == By::Root) {
      ExpectQuadrants(last, x, y, c.width, c.height, c.tolerance);
    } else {
      ExpectQuadrants(last, 0, 0, c.fileWidth, c.fileHeight, c.tolerance);
    }
  }
}

TEST_F(WindowTest, TitlesAndIdsThatDoNotNameOneWindow) {
  const uint32_t a = X().CreateWindow(10, 10, 100, 80, kColours, "Twin");
  const uint32_t b = X().CreateWindow(300, 10, 100, 80, kColours, "Twin");
  const uint32_t lone = X().CreateWindow(10, 300, 100, 80, kColours, "Lone");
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
    std::vector<std::string> says;
  } cases[] = {
      {"two windows of one title", {"--window-name", "Twin"}, {"2 windows match", idA, idB, "--window ID"}},
      {"a part of two titles", {"--window-name", "twi"}, {"2 windows match", idA, idB}},
      {"a title nobody has", {"--window-name", "Nobody Has This"}, {"no window is titled \"Nobody Has This\""}},
      {"an empty title", {"--window-name", ""}, {"empty"}},
      {"an id no window has", {"--window", "0x1fffff0"}, {"there is no window 0x1fffff0"}},
      {"an id that is not a number", {"--window", "Lone"}, {"not a number"}},
      {"an odd size for H.264", {"--window", idLone, "--codec", "H264", "--size", "101x80"}, {"even"}},
  };
  const std::vector<std::string> before = ListFolder(Dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<std::string> args = {"record"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(o);
    const Result r = RunAvirec(args, XEnv());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    for (const std::string& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << r.err << " lacks " << s;
    EXPECT_EQ(ListFolder(Dir()), before) << "no file left behind";
  }
}

TEST_F(WindowTest, WindowsListsTitledWindows) {
  const uint32_t window = X().CreateWindow(50, 50, 222, 111, kColours, "Listed Window");
  ASSERT_NE(window, 0u);
  const Result r = RunAvirec({"windows"}, XEnv());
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
  const uint32_t window = X().CreateWindow(0, 0, 160, 120, kColours, "Short-lived");
  ASSERT_NE(window, 0u);
  const std::string out = File("gone.avi");
  Background run;
  ASSERT_TRUE(run.Start({"record", "--window", std::to_string(window), "--fps", "10", out}, XEnv()));
  ASSERT_TRUE(WaitFor([&] { return FileSize(out) > 8192 + 3 * 160 * 120 * 3 || !run.Running(); }));
  ASSERT_TRUE(run.Running()) << run.Wait().err;
  X().DestroyWindow(window);
  const Result r = run.Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("is gone"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, out + "\n");
  EXPECT_EQ(CheckComplete(out, 3), "");
}

TEST_F(WindowTest, SignalCompletesAWindowRecording) {
  const uint32_t window = X().CreateWindow(0, 0, 160, 120, kColours, "Signalled");
  ASSERT_NE(window, 0u);
  const std::string out = File("signalled.avi");
  Background run;
  ASSERT_TRUE(run.Start({"record", "--window", std::to_string(window), "--codec", "DIB", out}, XEnv()));
  ASSERT_TRUE(WaitFor([&] { return FileSize(out) > 8192 + 3 * 160 * 120 * 3 || !run.Running(); }));
  ASSERT_TRUE(run.Running()) << run.Wait().err;
  run.Signal(SIGINT);
  const Result r = run.Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(CheckComplete(out, 3), "");
  Picture last;
  ASSERT_TRUE(DecodePicture(out, 160, 120, -1, &last));
  ExpectQuadrants(last, 0, 0, 160, 120, 0);
}

}  // namespace
}  // namespace Vartel::Testing::Cli
