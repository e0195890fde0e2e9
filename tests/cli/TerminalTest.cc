// avirec on a pseudo-terminal: the live status line, Space to pause, the
// ways to stop, the terminal's modes afterwards, and the compressor chooser.
#include <signal.h>

#include <cctype>
#include <set>

#include "cli/CliTest.h"
#include "support/RiffReader.h"
#include "support/Tools.h"

namespace Vartel::Testing::Cli {
namespace {

// Drives avirec through PtyRun as a person at a terminal would, and judges both the text it shows
// and the state it leaves the terminal in. The tests start a recording and, where they must act in
// the middle of it, use ReadUntil to wait for a telling piece of output before they type keys or
// send a signal. Wait then gives the exit code and the whole output, and only after it are the
// terminal's modes checked for having been put back. StatusLines and NumberAfter turn the raw
// output into status lines and their counts, so that one moment can be compared with another.
class TerminalTest : public CliTest {};

// The status lines shown so far: the text between carriage returns that
// holds a status.
std::vector<std::string> StatusLines(const std::string& shown) {
  // Output still arriving is handled too: the text after the last line break counts as a segment,
  // so the last line may be one that is only partly there.
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < shown.size()) {
    // Either character ends a segment. The pair "\r\n" therefore gives an empty segment between
    // its two characters, which the search for "positions " drops.
    size_t end = shown.find_first_of("\r\n", at);
    if (end == std::string::npos) end = shown.size();
    std::string segment = shown.substr(at, end - at);
    const size_t erase = segment.find("\x1b[K");
    // Everything from the erase sequence on is cut. A segment that begins with it, such as the
    // file name listed after the line is cleared, becomes empty and is not taken for a status.
    if (erase != std::string::npos) segment.resize(erase);
    if (segment.find("positions ") != std::string::npos) lines.push_back(segment);
    at = end + 1;
  }
  return lines;
}

// The number after word in a status line, or -1.
long long NumberAfter(const std::string& line, const std::string& word) {
  // For "positions 12  frames 9" and the word "positions", at is 0, from is 10 and to is 12, so
  // the result is 12. Exactly one space may stand between the word and its number; with more, to
  // equals from and the result is -1.
  const size_t at = line.find(word + " ");
  if (at == std::string::npos) return -1;
  const size_t from = at + word.size() + 1;
  const size_t to = line.find_first_not_of("0123456789", from);
  if (to == from) return -1;
  return std::stoll(line.substr(from, to - from));
}

// Raw and Cooked are not opposites: with just one of the two flags set, both are false. A terminal
// that is only half changed or half restored therefore fails either check.
bool Raw(const termios& modes) { return (modes.c_lflag & (ICANON | ECHO)) == 0; }
bool Cooked(const termios& modes) { return (modes.c_lflag & ICANON) != 0 && (modes.c_lflag & ECHO) != 0; }

// One recording is taken through running, paused, running again and stopped. Each stage is
// measured against counts kept from the stage before, so the order of the blocks matters.
TEST_F(TerminalTest, StatusLineUpdatesAndSpacePauses) {
  const std::string out = File("term.avi");
  PtyRun run;
  ASSERT_TRUE(run.Start({"record", "--pattern", "--size", "320x240", "--fps", "10", out}, Env()));

  // The line appears and changes as the recording goes on.
  ASSERT_TRUE(run.ReadUntil([](const std::string& shown) {
    const std::vector<std::string> lines = StatusLines(shown);
    // The set leaves out lines that are redrawn unchanged, so three entries prove that the text
    // really moves. The size test also comes first so that back() is not called on an empty list.
    return std::set<std::string>(lines.begin(), lines.end()).size() >= 3 &&
           lines.back().find("term.avi") != std::string::npos && lines.back().find(" fps") != std::string::npos;
  })) << run.shown();
  const std::string recording = StatusLines(run.shown()).back();
  for (const char* part : {"REC", "positions", "frames", "fps", "term.avi", "MB", "Space: pause"}) {
    EXPECT_NE(recording.find(part), std::string::npos) << recording << " lacks " << part;
  }
  EXPECT_TRUE(Raw(run.Modes())) << "keys are read one at a time without echo";

  // Space: the status says paused, and stays paused while the time goes on.
  run.Send(" ");
  // Set inside the predicate below and used after it. The predicate scans all the output from the
  // start on each call, so this stays the index of the first paused line.
  size_t pausedFrom = 0;
  ASSERT_TRUE(run.ReadUntil([&](const std::string& shown) {
    const std::vector<std::string> lines = StatusLines(shown);
    size_t paused = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("PAUSED", 0) == 0) {
        if (paused == 0) pausedFrom = i;
        ++paused;
      }
    }
    // Several updates while paused, far enough apart for positions to pass.
    return paused >= 3 && NumberAfter(lines.back(), "positions") > NumberAfter(lines[pausedFrom], "positions") + 2;
  })) << run.shown();
  std::vector<std::string> lines = StatusLines(run.shown());
  const long long framesAtPause = NumberAfter(lines[pausedFrom], "frames");
  // From the first paused line on, a single line that does not begin with PAUSED fails the test,
  // so the state may not flicker back while nobody presses a key.
  for (size_t i = pausedFrom; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("PAUSED", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find("Space: resume"), std::string::npos);
    EXPECT_EQ(NumberAfter(lines[i], "frames"), framesAtPause) << "no frames are handed in while paused";
  }
  EXPECT_GT(NumberAfter(lines.back(), "repeated"), NumberAfter(lines[pausedFrom], "repeated"))
      << "the positions that pass while paused are counted as repeated as they pass";

  // Space again: recording goes on.
  const size_t seen = lines.size();
  // The list was taken before this key is sent, so its size marks where the old lines end. At
  // least two newer lines are asked for, since the first one may still show the pause.
  run.Send(" ");
  ASSERT_TRUE(run.ReadUntil([&](const std::string& shown) {
    const std::vector<std::string> now = StatusLines(shown);
    return now.size() > seen + 1 && now.back().rfind("REC", 0) == 0 &&
           NumberAfter(now.back(), "frames") > framesAtPause;
  })) << run.shown();

  run.Send("q");
  const Result r = run.Wait();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The carriage return and the erase sequence must stand directly before the path, or the remains
  // of the longer status line would be left behind the file's name.
  EXPECT_NE(r.out.find("\r\x1b[K" + out + "\r\n"), std::string::npos) << "the line is cleared, then the file is listed";
  EXPECT_TRUE(Cooked(run.Modes())) << "the terminal's modes are back";
  EXPECT_EQ(CheckComplete(out, 3), "");
  AviInfo avi;
  ASSERT_EQ(ReadAvi(out, &avi), "");
  size_t empty = 0;
  // A position without a new picture is an index entry of size 0. These entries are the repeated
  // positions that the summary has to agree with.
  for (const AviIndexEntry& e : avi.index) empty += e.size == 0 ? 1 : 0;
  EXPECT_GE(empty, 2u) << "the paused span stays empty on the time line";
  // The closing summary counts what the file holds.
  const std::string summary = std::to_string(avi.index.size() - empty) + " pictures, " + std::to_string(empty) +
                              " repeated positions, 0 failed writes, 1 file, ";
  // The seconds are left open, as they depend on how long the waits above took.
  EXPECT_NE(r.out.find("avirec: recorded 0:00:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(summary), std::string::npos) << r.out << "\nwanted " << summary;
  // Keeps the last REC line of the whole output, which is the state shown just before the end.
  // Later text such as the summary does not begin with REC and cannot replace it.
  std::string last;
  for (const std::string& line : StatusLines(r.out)) {
    if (line.rfind("REC", 0) == 0) last = line;
  }
  EXPECT_NE(last.find("  pictures "), std::string::npos) << last;
  EXPECT_NE(last.find("  repeated "), std::string::npos) << last;
}

// Whichever way the recording ends, the same is asked of it: exit code 0, the terminal cooked
// again, the file listed and complete.
TEST_F(TerminalTest, EveryWayOutRestoresTheTerminal) {
  const struct {
    const char* description;
    // Each case uses one way out: a key, a signal or the duration. Ctrl-C is typed as the byte 3,
    // so the case covers what avirec and the terminal make of it together, unlike a signal sent
    // straight to the process.
    const char* keys;  // typed, or null
    int signal;        // sent, or 0
    bool duration;     // the recording ends by itself
  } cases[] = {
      {"q", "q", 0, false},
      {"Q", "Q", 0, false},
      {"Ctrl-C typed at the terminal", "\x03", 0, false},
      {"SIGTERM", nullptr, SIGTERM, false},
      {"SIGHUP", nullptr, SIGHUP, false},
      {"the duration ends", nullptr, 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // Each round has a file of its own, so a file completed by an earlier round cannot satisfy the
    // checks of this one.
    const std::string out = File("way" + std::to_string(n++) + ".avi");
    std::vector<std::string> args = {"record", "--pattern", "--size", "160x120", "--fps", "10"};
    if (c.duration) args.insert(args.end(), {"--duration", "1.5"});
    args.push_back(out);
    PtyRun run;
    ASSERT_TRUE(run.Start(args, Env()));
    // The first status line shows that avirec is up and recording. Without this wait a key or
    // signal could arrive before it is ready to handle it, and the modes might not have been
    // changed yet.
    ASSERT_TRUE(run.ReadUntil([](const std::string& shown) { return !StatusLines(shown).empty(); })) << run.shown();
    EXPECT_TRUE(Raw(run.Modes()));
    if (c.keys != nullptr) run.Send(c.keys);
    if (c.signal != 0) run.Signal(c.signal);
    const Result r = run.Wait();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(Cooked(run.Modes()));
    // The terminal turns the newline into "\r\n"; off a terminal the same listing ends in "\n"
    // alone.
    EXPECT_NE(r.out.find(out + "\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(CheckComplete(out), "");
  }
}

TEST_F(TerminalTest, ChooseACompressorInTheTerminal) {
  if (!CodecInstalled("MJPG")) GTEST_SKIP() << "MJPG is not installed";
  const std::string out = File("chosen.avi");
  PtyRun run;
  ASSERT_TRUE(run.Start({"record", "--pattern", "--choose", "--size", "320x240", "--duration", "1", out}, Env()));
  ASSERT_TRUE(run.ReadUntil([](const std::string& s) { return s.find("Motion JPEG") != std::string::npos; }))
      << run.shown();
  // Pick Motion JPEG by its number in the list, take it, then confirm its settings.
  const std::string& shown = run.shown();
  // Points at the full stop after the number. The number is read off the screen because the place
  // of Motion JPEG in the list is not something the test fixes.
  const size_t name = shown.find(". Motion JPEG");
  ASSERT_NE(name, std::string::npos) << shown;
  size_t digits = name;
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(shown[digits - 1]))) --digits;
  // At least one digit must stand before the full stop. For "12. Motion JPEG" the walk back ends
  // on the 1, and "12" is what gets typed.
  ASSERT_LT(digits, name) << shown;
  run.Send(shown.substr(digits, name - digits));
  run.Send("\r");
  // The colon matters: the name alone is already on the screen from the list, so waiting for it
  // would end at once and the second Enter could come too early.
  ASSERT_TRUE(run.ReadUntil([](const std::string& s) { return s.find("Motion JPEG:") != std::string::npos; }))
      << run.shown();
  run.Send("\r");
  const Result r = run.Wait();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Cooked(run.Modes()));
  EXPECT_EQ(CheckComplete(out), "");
  EXPECT_EQ(ProbeStream(out).at("codec_name"), "mjpeg");
}

// Escape or q in the terminal's chooser: avirec says the choice was
// cancelled (there was a terminal to choose in), and writes nothing.
TEST_F(TerminalTest, CancellingTheChooserSaysSo) {
  const struct {
    const char* description;
    const char* key;
  } cases[] = {{"Escape", "\x1b"}, {"q", "q"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    PtyRun run;
    ASSERT_TRUE(run.Start({"record", "--pattern", "--choose", "--duration", "1", File("cancelled.avi")}, Env()));
    // The word is awaited in the chooser's own text, so the key is pressed only once the chooser
    // is on the screen.
    ASSERT_TRUE(run.ReadUntil([](const std::string& s) { return s.find("cancel") != std::string::npos; }))
        << run.shown();
    run.Send(c.key);
    const Result r = run.Wait();
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("avirec: no compressor was chosen: the choice was cancelled\r\n"), std::string::npos) << r.out;
    EXPECT_TRUE(Cooked(run.Modes()));
    // An empty folder means that not even an empty file under the requested name stays behind, and
    // also that the first case left nothing for the second.
    EXPECT_EQ(ListFolder(Dir()), std::vector<std::string>{});
  }
}

// --delay: the status line counts down, then the recording starts, and the
// wait is not on the time line; q during the wait cancels, and nothing is
// left (not even the claimed name).
TEST_F(TerminalTest, DelayCountsDownAndQCancelsIt) {
  {
    SCOPED_TRACE("counted down, then recorded");
    const std::string out = File("delayed.avi");
    PtyRun run;
    ASSERT_TRUE(run.Start({"record", "--pattern", "--codec", "DIB", "--size", "160x120", "--fps", "10", "--delay", "2",
                           "--duration", "1", out},
                          Env()));
    // Nothing needs to be typed here, so the test simply waits for the end and then searches the
    // whole output for the order of the countdown.
    const Result r = run.Wait();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const size_t two = r.out.find("WAIT   starting in 2 s  [q: cancel]");
    const size_t one = r.out.find("WAIT   starting in 1 s");
    const size_t rec = r.out.find("REC    ");
    EXPECT_NE(two, std::string::npos) << r.out;
    EXPECT_NE(one, std::string::npos) << r.out;
    EXPECT_LT(two, one);
    EXPECT_LT(one, rec) << r.out;
    EXPECT_EQ(CheckComplete(out, 5), "");
    AviInfo avi;
    ASSERT_EQ(ReadAvi(out, &avi), "");
    // One second at 10 fps; the two seconds of waiting would make it 30.
    EXPECT_LT(avi.index.size(), 20u);
  }
  {
    SCOPED_TRACE("q during the wait");
    const std::string out = File("never.avi");
    PtyRun run;
    // The wait of 60 seconds is far longer than the test needs to press q, so the recording cannot
    // start first.
    ASSERT_TRUE(run.Start({"record", "--pattern", "--delay", "60", out}, Env()));
    ASSERT_TRUE(run.ReadUntil([](const std::string& s) { return s.find("starting in") != std::string::npos; }))
        << run.shown();
    run.Send("q");
    const Result r = run.Wait();
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("avirec: cancelled before the recording started; nothing was written"), std::string::npos)
        << r.out;
    EXPECT_TRUE(Cooked(run.Modes()));
    // A size of -1 stands for a file that does not exist; an empty file left behind would give 0
    // and fail.
    EXPECT_EQ(FileSize(out), -1) << "the name it claimed is given back";
  }
}

// --quiet on a terminal shows nothing but the file being written; --verbose
// off a terminal says what it records and sums up at the end.
TEST_F(TerminalTest, QuietAndVerbose) {
  {
    SCOPED_TRACE("--quiet on a terminal");
    const std::string out = File("quiet.avi");
    PtyRun run;
    ASSERT_TRUE(run.Start({"record", "--pattern", "--size", "160x120", "--duration", "1", "--quiet", out}, Env()));
    const Result r = run.Wait();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // Both output streams of avirec go to the one terminal, so this covers messages on stderr as
    // well.
    EXPECT_EQ(r.out, "") << "no status line, summary or list of files";
    EXPECT_EQ(CheckComplete(out, 5), "");
  }
  {
    SCOPED_TRACE("--verbose off a terminal");
    const std::string out = File("verbose.avi");
    const Result r = RunAvirec({"record", "--pattern", "--codec", "DIB", "--size", "160x120", "--fps", "10",
                                "--duration", "1", "--verbose", out},
                               Env());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, out + "\n");
    const std::vector<std::string> lines = Lines(r.err);
    // Exactly two lines, the opening one and the summary: a status line written off a terminal
    // would add to them.
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], "avirec: recording the test pattern at 160x120, 10 fps, 24 bits, uncompressed (DIB), into " +
                            out + " (a new file past 1850 MiB)");
    EXPECT_EQ(lines[1].rfind("avirec: recorded 0:00:01: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" 1 file, "), std::string::npos) << lines[1];
  }
}

}  // namespace
}  // namespace Vartel::Testing::Cli
