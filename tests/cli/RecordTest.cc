// `avirec record` of the test pattern (no X server), run as a user would:
// each compressor, key frames and quality, signals, rollover, file names,
// bad input, and the other commands' basics.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "cli/CliTest.h"
#include "support/RiffReader.h"
#include "support/Tools.h"

namespace Vartel::Testing::Cli {
namespace {

// A small picture, so that a second of frames is cheap to write and decode.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
// Bytes of one uncompressed 24-bit frame: 320 * 240 * 3 = 230400. A row is 960 bytes, already a
// multiple of 4, so bitmap row padding adds nothing. The tests that reason by file size or by
// frames per file depend on this number.
constexpr long long kFrameBytes = kWidth * kHeight * 3;

// Adds nothing to CliTest; a type of its own gives these tests their own suite name.
class RecordTest : public CliTest {};

// True for "YYYYMMDD-HHMMSS.avi" and "YYYYMMDD-HHMMSS(n).avi".
bool IsStamped(const std::string& name) {
  // Here 'd' stands for any digit and '-' for itself, 15 characters in all.
  const std::string form = "dddddddd-dddddd";
  // The length is tested first, so that name.size() - 4 cannot wrap below zero and the loop below
  // cannot index past the end. The shortest name let through has 15 + 4 = 19 characters.
  if (name.size() < form.size() + 4 || name.compare(name.size() - 4, 4, ".avi") != 0) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    // isdigit is undefined for negative values, which a plain char may hold for bytes past 127;
    // hence the cast.
    if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != form[i]) return false;
  }
  // What stands between the stamp and ".avi". For "20240102-030405(2).avi", 22 characters long,
  // this takes 22 - 4 - 15 = 3 characters from position 15: "(2)".
  const std::string number = name.substr(form.size(), name.size() - 4 - form.size());
  if (number.empty()) return true;
  // Three is the least that holds both brackets and one digit. "()" has to be turned away here,
  // because the loop below would find nothing in it to reject.
  if (number.size() < 3 || number.front() != '(' || number.back() != ')') return false;
  for (size_t i = 1; i + 1 < number.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(number[i]))) return false;
  }
  return true;
}

// The pattern's colour bars fill the top half: bar k of 7 has these colours.
struct Bar {
  // Position from the left, 0 to 6; it sets where ExpectBars samples.
  int index;
  int r, g, b;
};
// Bars 3 and 4 are not in the table, so their colours go unchecked; the index is stored because
// the entries are not consecutive.
constexpr Bar kBars[] = {{0, 235, 235, 235}, {1, 235, 235, 16}, {2, 16, 235, 235}, {5, 235, 16, 16}, {6, 16, 16, 235}};

// Samples one pixel in the middle of each listed bar and allows each channel to be off by the
// tolerance. The checks are EXPECTs, so one run reports each bar that is wrong, not just the
// first.
void ExpectBars(const Picture& picture, int tolerance) {
  for (const Bar& bar : kBars) {
    SCOPED_TRACE("bar " + std::to_string(bar.index));
    // With 7 bars, the middle of bar k lies at (2k + 1) / 14 of the width. At 320 pixels bar 0
    // gives 320 / 14 = 22 and bar 6 gives 13 * 320 / 14 = 297. Multiplying before dividing keeps
    // the rounding below one pixel, and the middle is far from the edges, where lossy compression
    // mixes neighbouring colours.
    const int x = (2 * bar.index + 1) * picture.width / 14;
    int r, g, b;
    // A quarter of the height is the middle of the top half: row 60 of 240.
    picture.At(x, picture.height / 4, &r, &g, &b);
    EXPECT_NEAR(r, bar.r, tolerance);
    EXPECT_NEAR(g, bar.g, tolerance);
    EXPECT_NEAR(b, bar.b, tolerance);
  }
}

// Records a short pattern with each compressor, then checks the result from three sides: the
// file's structure, what ffprobe reports of the stream, and the colours of the first decoded
// picture.
TEST_F(RecordTest, PatternWithEachCompressor) {
  // Without --codec: H264, or MJPG where libavcodec is missing.
  const char* defaultName = CodecInstalled("H264") ? "h264" : "mjpeg";
  // A tolerance of 0 demands the exact colours back, which only lossless storage can give. With 16
  // bits a channel moves in steps of 8, so 235 can come back as 232, for example; 8 covers one
  // such step. The lossy compressors get 24.
  const struct {
    const char* description;
    const char* codec;  // "" for none given
    const char* bits;
    const char* codecName;  // as ffprobe names it
    int tolerance;          // of the decoded colours
  } cases[] = {
      {"the default compressor", "", "24", defaultName, 24},
      {"uncompressed on request", "DIB", "24", "rawvideo", 0},
      {"uncompressed 32-bit", "DIB", "32", "rawvideo", 0},
      {"uncompressed 16-bit (RGB555 keeps 5 bits a channel)", "DIB", "16", "rawvideo", 8},
      {"Motion JPEG", "MJPG", "24", "mjpeg", 24},
      {"H.264", "H264", "24", "h264", 24},
      {"ZMBV, lossless", "ZMBV", "24", "zmbv", 0},
      {"ZMBV of 16-bit frames", "ZMBV", "16", "zmbv", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // The default case has an empty codec and is not skipped: it runs with whichever compressor
    // defaultName was chosen for above.
    if (c.codec[0] != '\0' && !CodecInstalled(c.codec)) {
      std::printf("skipped: %s is not installed\n", c.codec);
      continue;
    }
    // Codec and bits are both in the name, as in pattern-DIB24.avi and pattern-DIB32.avi. Two
    // cases with one name would collide, since avirec refuses an existing file without -y.
    const std::string out = File(std::string("pattern-") + c.codec + c.bits + ".avi");
    std::vector<std::string> args = {"record", "--pattern", "--size", "320x240",    "--fps",
                                     "10",     "--bits",    c.bits,   "--duration", "1.5"};
    if (c.codec[0] != '\0') args.insert(args.end(), {"--codec", c.codec});
    args.push_back(out);
    const Result r = RunAvirec(args, Env());
    // An ASSERT ends the whole test, not just this case; the probing below needs the file that a
    // failed run may not have written.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, out + "\n") << "without a terminal only the files written are printed";
    EXPECT_EQ(CheckComplete(out, 3), "");
    const auto stream = ProbeStream(out);
    EXPECT_EQ(stream.at("codec_name"), c.codecName);
    EXPECT_EQ(stream.at("width"), "320");
    EXPECT_EQ(stream.at("height"), "240");
    // ffprobe gives the rate as a fraction in text, so 10 frames a second reads "10/1".
    EXPECT_EQ(stream.at("r_frame_rate"), "10/1");
    // The recording's length follows the duration asked, within what a busy machine may add.
    const double duration = std::stod(stream.at("duration"));
    EXPECT_GT(duration, 0.5);
    EXPECT_LT(duration, 30.0);
    Picture first;
    ASSERT_TRUE(DecodePicture(out, kWidth, kHeight, 0, &first));
    ExpectBars(first, c.tolerance);
  }
}

// Asks for a key frame every so many frames and checks each picture's key flag against its
// position.
TEST_F(RecordTest, KeyFrameInterval) {
  const struct {
    const char* description;
    const char* codec;
    const char* every;
    // The distance expected between key pictures, which differs from the value asked for MJPG:
    // each JPEG picture stands alone, so asking for 4 still gives 1.
    size_t interval;
  } cases[] = {
      {"H.264 every 5 frames", "H264", "5", 5},
      {"ZMBV every 3 frames", "ZMBV", "3", 3},
      {"Motion JPEG: every frame is a key frame anyway", "MJPG", "4", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    if (!CodecInstalled(c.codec)) continue;
    const std::string out = File(std::string("keys-") + c.codec + ".avi");
    const Result r = RunAvirec({"record", "--pattern", "--size", "320x240", "--codec", c.codec, "--key-every", c.every,
                                "--duration", "2", out},
                               Env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<Packet> pictures;
    for (const Packet& p : ProbePackets(out)) {
      // An empty packet carries no picture; it stands for a frame that repeats the one before.
      // Counting such packets would shift the positions that the check below takes modulo the
      // interval.
      if (p.size > 0) pictures.push_back(p);
    }
    // Enough for two whole intervals. With an interval of 5 this asks for 11 pictures, numbers 0
    // to 10, among them the key frames 0, 5 and 10.
    ASSERT_GE(pictures.size(), 2 * c.interval + 1) << "too few pictures to see the interval";
    for (size_t i = 0; i < pictures.size(); ++i) {
      // Tests both directions: the multiples of the interval must be key pictures, and the ones
      // between must not be. With an interval of 3, picture 3 must be one and picture 4 must not.
      EXPECT_EQ(pictures[i].key, i % c.interval == 0) << "picture " << i;
    }
  }
}

// Records the same pattern at quality 5 and at 95 and compares the sizes of the first pictures.
TEST_F(RecordTest, QualityChangesTheSize) {
  for (const char* codec : {"MJPG", "H264"}) {
    SCOPED_TRACE(codec);
    if (!CodecInstalled(codec)) continue;
    long long firstPicture[2] = {0, 0};
    const char* qualities[2] = {"5", "95"};
    for (int i = 0; i < 2; ++i) {
      // The quality is part of the name because the second run would otherwise be refused: its
      // file would already exist.
      const std::string out = File(std::string("quality-") + codec + qualities[i] + ".avi");
      const Result r = RunAvirec({"record", "--pattern", "--size", "320x240", "--codec", codec, "--quality",
                                  qualities[i], "--duration", "1", out},
                                 Env());
      ASSERT_EQ(r.exitCode, 0) << r.err;
      AviInfo avi;
      ASSERT_EQ(ReadAvi(out, &avi), "");
      ASSERT_FALSE(avi.index.empty());
      // Only the first picture is compared, not the file size: the number of frames caught in a
      // second may differ between the runs, and the first picture is coded whole rather than as a
      // change from another.
      firstPicture[i] = avi.index[0].size;
    }
    EXPECT_LT(firstPicture[0], firstPicture[1]) << "quality 5 should give a smaller first picture than 95";
  }
}

// Stops a running recording with each signal and expects what a normal end gives: exit code 0, the
// file's name printed, and a complete file.
TEST_F(RecordTest, SignalsCompleteTheFile) {
  const struct {
    const char* description;
    int signal;
  } cases[] = {{"Ctrl-C", SIGINT}, {"kill", SIGTERM}, {"the terminal closing", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string out = File("signal" + std::to_string(c.signal) + ".avi");
    Background run;
    // Without --duration only the signal ends this recording. DIB frames have a known size, which
    // lets the wait below judge progress by the file's length: 8192 + 3 * 230400 = 699392 bytes.
    ASSERT_TRUE(run.Start({"record", "--pattern", "--codec", "DIB", "--size", "320x240", "--fps", "10", out}, Env()));
    // Some frames in: the file holds its headers and at least three pictures.
    ASSERT_TRUE(WaitFor([&] { return FileSize(out) > 8192 + 3 * kFrameBytes || !run.Running(); }));
    // The wait above also ends when avirec stops early, so that its error text is shown here at
    // once instead of a timeout.
    ASSERT_TRUE(run.Running()) << run.Wait().err;
    run.Signal(c.signal);
    const Result r = run.Wait();
    // A process killed by the signal would not exit with 0, so this shows that avirec caught it
    // and finished by itself.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, out + "\n");
    EXPECT_EQ(CheckComplete(out, 3), "");
  }
}

// Sets a size limit small enough to be reached several times, then compares the printed paths with
// what is really in the folder.
TEST_F(RecordTest, RolloverWritesSeveralCompleteFiles) {
  const struct {
    const char* description;
    std::string output;
    std::string first;  // the first file's name, "" for a timestamped one
  } cases[] = {
      {"given name", "cam.avi", "cam.avi"},
      {"timestamped names in a folder", "clips/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // The timestamped case gets a folder of its own, because the cam files of the first case still
    // lie in the test's folder and would spoil the listing compared below.
    const std::string folder = c.first.empty() ? File("clips") : Dir();
    if (c.first.empty()) {
      // The folder is made first: record refuses an output folder that does not exist, as
      // BadInputWritesNothing checks.
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    const std::string output = File(c.output);
    // 1 MiB holds four 320x240 frames: two seconds at 10 frames a second make several files.
    const Result r = RunAvirec({"record", "--pattern", "--codec", "DIB", "--size", "320x240", "--fps", "10", "--max-mb",
                                "1", "--duration", "2", output},
                               Env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> printed = Lines(r.out);
    // Four frames take 921600 bytes, and a fifth would pass the 1048576 of 1 MiB. Some 20 frames
    // thus make about five files; asking for only two leaves room for a slow machine that catches
    // fewer frames.
    ASSERT_GE(printed.size(), 2u) << r.out;
    std::vector<std::string> names;
    for (const std::string& path : printed) {
      SCOPED_TRACE(path);
      // rfind with position 0 can only match at the start, which makes it a prefix test. It is an
      // ASSERT because the substr below relies on the prefix being there.
      ASSERT_EQ(path.rfind(folder + "/", 0), 0u) << "printed inside the output's folder";
      names.push_back(path.substr(folder.size() + 1));
      EXPECT_EQ(CheckComplete(path), "");
    }
    // A sorted copy is compared with the listing, while names keeps the printed order for the
    // numbering check. The two orders differ: '(' sorts before '.', so "cam(1).avi" comes ahead of
    // "cam.avi".
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> inFolder = ListFolder(folder);
    if (!c.first.empty()) {
      EXPECT_EQ(names[0], c.first);
      // The file printed at position i carries the number i: cam.avi, then cam(1).avi, cam(2).avi
      // and so on without a gap.
      for (size_t i = 1; i < names.size(); ++i) EXPECT_EQ(names[i], "cam(" + std::to_string(i) + ").avi");
    } else {
      // The exact times are not known beforehand, so only the form is checked. Four frames last
      // 0.4 seconds, so files can share a second; IsStamped therefore also accepts a number in
      // brackets.
      for (const std::string& name : names) EXPECT_TRUE(IsStamped(name)) << name;
    }
    EXPECT_EQ(inFolder, sorted) << "every file in the folder is printed, and nothing else";
  }
}

// The stamp the recorder names a file by, for a time in the given zone.
std::string Stamp(std::time_t t, bool utc) {
  std::tm parts{};
  if (utc) {
    gmtime_r(&t, &parts);
  } else {
    // Uses this process's zone. localtime_r need not read TZ again by itself, so a caller that
    // changes TZ has to call tzset first.
    localtime_r(&t, &parts);
  }
  char text[32];
  // The text is 15 characters and a terminating zero, well within the 32 bytes.
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
  return text;
}

// Takes the time just before and just after each run and expects the stamp in the file's name to
// lie between the two, in the zone asked for.
TEST_F(RecordTest, TimestampedNamesInLocalTimeOrUtc) {
  // A zone ten hours behind UTC makes local and UTC names differ.
  const char* zone = "AVI+10";
  const char* previous = std::getenv("TZ");
  // A copy is kept because setenv may invalidate the text getenv returned; after this, previous is
  // only compared with null.
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("TZ", zone, 1);
  ::tzset();
  const struct {
    const char* description;
    bool utc;
  } cases[] = {{"local time", false}, {"UTC", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string folder = File(c.utc ? "utc" : "local");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    EnvChanges env = Env();
    // avirec gets the zone this process was given above, so that its local time and the one Stamp
    // computes agree.
    env["TZ"] = zone;
    std::vector<std::string> args = {"record", "--pattern", "--size", "64x48", "--duration", "0.5", folder};
    // Inserted right after "record", which leaves the folder as the last argument.
    if (c.utc) args.insert(args.begin() + 1, "--utc");
    const std::time_t before = std::time(nullptr);
    const Result r = RunAvirec(args, env);
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> names = ListFolder(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(r.out, folder + "/" + names[0] + "\n");
    // 15 characters of stamp and 4 of ".avi": the folder was empty, so no number in brackets is
    // needed.
    ASSERT_EQ(names[0].size(), 19u) << names[0];
    const std::string stamp = names[0].substr(0, 15);
    // Stamps have a fixed width and run from the year down to the second, so comparing them as
    // text compares the times: "20240102-030405" is less than "20240102-030406". A stamp in the
    // wrong zone would be ten hours off and fall outside the range.
    EXPECT_GE(stamp, Stamp(before, c.utc));
    EXPECT_LE(stamp, Stamp(after, c.utc));
  }
  // TZ belongs to the whole process and would carry over into later tests. An unset variable is
  // unset again instead of being left empty, since the two do not mean the same.
  if (previous != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Runs the same recording twice over an existing file: without -y it must be refused and the file
// kept, with -y it must replace it.
TEST_F(RecordTest, AnExistingFileIsReplacedOnlyWhenAsked) {
  const std::string out = File("keep.avi");
  {
    // The inner block closes the stream, so the text is on disk before avirec looks at the file.
    std::ofstream f(out);
    f << "precious";
  }
  Result r = RunAvirec({"record", "--pattern", "--size", "64x48", "--duration", "0.5", out}, Env());
  // Exit code 2 is what these tests expect for a request that is refused; a recording that fails
  // for reasons outside the arguments, such as a file in use or no display, gives 1.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("exists"), std::string::npos) << r.err;
  // The length of "precious".
  EXPECT_EQ(FileSize(out), 8) << "left as it was";
  r = RunAvirec({"record", "--pattern", "--size", "64x48", "--duration", "0.5", "-y", out}, Env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(CheckComplete(out), "");
}

// Recordings started together into one name: exactly one of them gets the
// file, and the others say that it exists, exactly as for a file that existed
// before, and leave it to the one recording into it.
TEST_F(RecordTest, RecordingsStartedTogetherIntoOneNameDoNotShareIt) {
  constexpr int kRuns = 3;
  // Who comes first depends on timing, so the race is run twice, each time for a new name.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string out = File("same" + std::to_string(round) + ".avi");
    Background runs[kRuns];
    // All are started before any is waited for; waiting inside this loop would run them one after
    // another, and nothing would compete.
    for (Background& run : runs) {
      ASSERT_TRUE(run.Start(
          {"record", "--pattern", "--codec", "DIB", "--size", "320x240", "--fps", "10", "--duration", "1", out},
          Env()));
    }
    // Any of the three may win, so the winners are counted instead of expecting a particular one.
    int recorded = 0;
    for (Background& run : runs) {
      const Result r = run.Wait();
      if (r.exitCode == 0) {
        ++recorded;
        EXPECT_EQ(r.out, out + "\n");
      } else {
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.err, "avirec: " + out + " exists; add -y (--overwrite) to replace it\n");
        EXPECT_EQ(r.out, "");
      }
    }
    EXPECT_EQ(recorded, 1);
    // One second of one recording, whole.
    EXPECT_EQ(CheckComplete(out, 5), "");
    // The file of the earlier round stays in the folder: one file after round 0, two after round
    // 1.
    EXPECT_EQ(ListFolder(Dir()).size(), static_cast<size_t>(round + 1)) << "no other file is left";
  }
}

// Recordings started together into one folder name their files by the same
// second, and each lists only the file it wrote itself.
TEST_F(RecordTest, RecordingsIntoOneFolderEachListTheirOwnFiles) {
  constexpr int kRuns = 3;
  Background runs[kRuns];
  for (Background& run : runs) {
    ASSERT_TRUE(run.Start(
        {"record", "--pattern", "--codec", "DIB", "--size", "160x120", "--fps", "10", "--duration", "1", Dir() + "/"},
        Env()));
  }
  std::vector<std::string> printed;
  for (Background& run : runs) {
    const Result r = run.Wait();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << "its own file only:\n" << r.out;
    // Cut down to the bare name, which is what ListFolder returns.
    printed.push_back(lines[0].substr(lines[0].rfind('/') + 1));
    EXPECT_EQ(CheckComplete(lines[0], 5), "");
  }
  std::sort(printed.begin(), printed.end());
  // Comparing the sorted lists also catches two recordings claiming one file: the name would
  // appear twice here and once in the folder.
  EXPECT_EQ(printed, ListFolder(Dir())) << "every file listed once, by the recording that wrote it";
}

// -y over a name that an earlier recording rolled over into several files:
// the old chain's numbered files are removed (and named), so that what is
// left is the new recording alone.
TEST_F(RecordTest, OverwritingARolledOverNameRemovesTheOldChain) {
  const std::string out = File("roll.avi");
  // 1 MiB holds four 320x240 frames: two seconds make several files.
  Result r = RunAvirec({"record", "--pattern", "--codec", "DIB", "--size", "320x240", "--fps", "10", "--max-mb", "1",
                        "--duration", "2", out},
                       Env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> chain = ListFolder(Dir());
  // roll.avi and at least roll(1).avi and roll(2).avi, the two that the message checked below has
  // to name.
  ASSERT_GE(chain.size(), 3u);
  // No --max-mb this time: about five frames, 5 * 230400 = 1152000 bytes, would pass the old limit
  // of 1 MiB and start a new chain.
  r = RunAvirec(
      {"record", "--pattern", "--codec", "DIB", "--size", "320x240", "--fps", "10", "--duration", "0.5", "-y", out},
      Env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, out + "\n");
  EXPECT_EQ(ListFolder(Dir()), std::vector<std::string>{"roll.avi"});
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  // Only the start is compared, since the number of files removed depends on how many frames the
  // first recording caught; the end of the line is looked for separately below.
  EXPECT_EQ(lines[0].rfind("avirec: removed roll(1).avi, roll(2).avi", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("by an earlier recording of roll.avi (-y)"), std::string::npos) << lines[0];
  EXPECT_EQ(CheckComplete(out, 3), "");
}

// A file that another program is writing, held as the AVI library holds the
// files it writes, is not replaced even with -y: avirec says so, fails, and
// leaves it as it was. Once the writer lets go, -y replaces it.
TEST_F(RecordTest, AFileBeingWrittenIsNotReplacedEvenWithOverwrite) {
  const std::string out = File("busy.avi");
  {
    std::ofstream f(out);
    f << "being written";
  }
  // Opened without O_TRUNC, so the text stays. O_CLOEXEC keeps the descriptor out of avirec: a
  // flock lock belongs to the open file, and an inherited copy would hold it too.
  const int writer = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // LOCK_NB makes a lock that cannot be had fail the test at once instead of blocking it.
  ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
  const std::vector<std::string> args = {"record", "--pattern", "--size", "64x48", "--duration", "0.5", "-y", out};
  Result r = RunAvirec(args, Env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "avirec: " + out + " is being written by another program; it was left alone\n");
  EXPECT_EQ(r.out, "");
  // The length of "being written".
  EXPECT_EQ(FileSize(out), 13) << "left as it was";
  ::close(writer);
  // Closing the only descriptor released the lock, so the very same arguments succeed now.
  r = RunAvirec(args, Env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(CheckComplete(out), "");
}

// Runs each faulty command line and expects the same from all: exit code 2, nothing on standard
// output, one line naming the problem, and no file left anywhere.
TEST_F(RecordTest, BadInputWritesNothing) {
  // Shared by most cases. None may create it, or the folder listing would differ and later cases
  // could be told that the file exists.
  const std::string o = File("o.avi");
  struct Case {
    const char* description;
    std::vector<std::string> args;
    // A part of the error line, enough to tell this problem from the others.
    std::string message;
  };
  // Some cases fix which of two problems is reported: an unknown codec with an existing output
  // must name the codec. In the case of one frame above the limit, 1280 * 720 * 3 = 2764800 bytes
  // are 2.6 MiB, so 3 is the smallest whole limit that fits. The files that cases refer to are
  // made after the table, before the loop. The list is not const because one more case may be
  // added below.
  std::vector<Case> cases = {
      {"no command", {}, "subcommand"},
      {"an unknown command", {"recrod"}, "unknown command \"recrod\""},
      {"an unknown option", {"record", "--pattern", "--bogus", o}, "--bogus"},
      {"nothing to record", {"record", o}, "say what to record"},
      {"two things to record", {"record", "--pattern", "--root", o}, "one of"},
      {"no output", {"record", "--pattern"}, "OUTPUT"},
      {"two outputs", {"record", "--pattern", o, File("p.avi")}, "p.avi"},
      {"a frame rate of 0", {"record", "--pattern", "--fps", "0", o}, "--fps"},
      {"a frame rate above 60", {"record", "--pattern", "--fps", "61", o}, "--fps"},
      {"a frame rate that is not a number", {"record", "--pattern", "--fps", "ten", o}, "--fps"},
      {"a width of 0", {"record", "--pattern", "--size", "0x240", o}, "side of 0"},
      {"a height of 0", {"record", "--pattern", "--size", "320x0", o}, "side of 0"},
      {"a size without a height", {"record", "--pattern", "--size", "320", o}, "WIDTHxHEIGHT"},
      {"a size too large", {"record", "--pattern", "--size", "9000x100", o}, "larger than"},
      {"an odd width for H.264 in 4:2:0", {"record", "--pattern", "--codec", "H264", "--size", "321x240", o}, "even"},
      {"an odd height for H.264 in 4:2:0", {"record", "--pattern", "--codec", "h264", "--size", "320x239", o}, "even"},
      {"8 bits a pixel", {"record", "--pattern", "--bits", "8", o}, "--bits"},
      {"an unknown codec", {"record", "--pattern", "--codec", "XVID", o}, "not installed"},
      {"a codec name too long", {"record", "--pattern", "--codec", "MJPEG", o}, "four-character"},
      {"a quality above 100", {"record", "--pattern", "--codec", "MJPG", "--quality", "101", o}, "--quality"},
      {"a quality for uncompressed frames",
       {"record", "--pattern", "--codec", "DIB", "--quality", "50", o},
       "does not apply"},
      {"key frames every 0 frames", {"record", "--pattern", "--codec", "H264", "--key-every", "0", o}, "--key-every"},
      {"--choose with --codec", {"record", "--pattern", "--choose", "--codec", "MJPG", o}, "give one"},
      {"a size limit of 0", {"record", "--pattern", "--max-mb", "0", o}, "--max-mb"},
      {"a size limit past 1850 MiB", {"record", "--pattern", "--max-mb", "2000", o}, "--max-mb"},
      {"a duration of 0", {"record", "--pattern", "--duration", "0", o}, "--duration: must be more than 0 seconds"},
      {"a negative duration",
       {"record", "--pattern", "--duration", "-1", o},
       "--duration: must be more than 0 seconds"},
      {"a duration that is no number", {"record", "--pattern", "--duration", "soon", o}, "not a number of seconds"},
      {"a CRF past 51", {"record", "--pattern", "--crf", "52", o}, "--crf: 52 is not 0 to 51"},
      {"a QP below 0", {"record", "--pattern", "--qp=-1", o}, "--qp: -1 is not 0 to 51"},
      {"a CRF for MJPG", {"record", "--pattern", "--codec", "MJPG", "--crf", "20", o}, "--crf is a setting of H264"},
      {"a preset for uncompressed frames",
       {"record", "--pattern", "--codec", "DIB", "--preset", "fast", o},
       "--preset is a setting of H264, and the codec is DIB"},
      {"lossless H264 asked of ZMBV",
       {"record", "--pattern", "--codec", "ZMBV", "--lossless", o},
       "--lossless is a setting of H264"},
      {"a CRF and a QP", {"record", "--pattern", "--crf", "20", "--qp", "20", o}, "give one"},
      {"a bit rate and lossless", {"record", "--pattern", "--bitrate", "8M", "--lossless", o}, "give one"},
      {"a quality and a CRF",
       {"record", "--pattern", "--quality", "50", "--crf", "20", o},
       "--quality and --crf both set the quality"},
      {"a bit rate that is no rate", {"record", "--pattern", "--bitrate", "fast", o}, "is not 1 to 1000000 kbit/s"},
      {"a bit rate of 0", {"record", "--pattern", "--bitrate", "0", o}, "is not 1 to 1000000 kbit/s"},
      {"an unknown preset", {"record", "--pattern", "--preset", "quick", o}, "not one of H264's: ultrafast"},
      {"a chroma subsampling MJPG lacks",
       {"record", "--pattern", "--codec", "MJPG", "--chroma", "411", o},
       "not 420, 422 or 444"},
      {"a chroma subsampling for H264",
       {"record", "--pattern", "--codec", "H264", "--chroma", "444", o},
       "--chroma is a setting of MJPG"},
      {"a zlib level past 9",
       {"record", "--pattern", "--codec", "ZMBV", "--zlib-level", "10", o},
       "--zlib-level: 10 is not 0 to 9"},
      {"a zlib level for MJPG",
       {"record", "--pattern", "--codec", "MJPG", "--zlib-level", "5", o},
       "--zlib-level is a setting of ZMBV"},
      {"--choose with a setting", {"record", "--pattern", "--choose", "--crf", "20", o}, "give one"},
      {"the pattern and a region", {"record", "--pattern", "--region", "0,0,10,10", o}, "one of"},
      {"a region that is not X,Y,W,H", {"record", "--region", "0,0,10", o}, "is not X,Y,WIDTH,HEIGHT"},
      {"a region of width 0", {"record", "--region", "0,0,0,10", o}, "has a side of 0"},
      {"a region left of the screen", {"record", "--region=-5,0,10,10", o}, "starts left of or above the screen"},
      {"an empty monitor", {"record", "--monitor", "", o}, "the monitor to record is empty"},
      {"numbered files a rollover would replace",
       {"record", "--pattern", File("numbered.avi")},
       "numbered(1).avi exists, which a rollover would replace; add -y"},
      {"repair of a file that is no AVI file", {"repair", File("plain.txt")}, "is not an AVI file"},
      {"repair into a file that exists", {"repair", File("stub.avi"), File("plain.txt")}, "plain.txt exists; add -y"},
      {"a folder that does not exist", {"record", "--pattern", File("missing/")}, "does not exist"},
      {"a file in a folder that does not exist", {"record", "--pattern", File("missing/o.avi")}, "does not exist"},
      {"a folder that is a file", {"record", "--pattern", File("plain.txt/")}, "cannot reach"},
      {"a folder nobody can write", {"record", "--pattern", "/proc/"}, "cannot write"},
      {"a file that is not .avi", {"record", "--pattern", File("o.mp4")}, "must end in .avi"},
      {"a name with a backslash", {"record", "--pattern", File("a\\b.avi")}, "backslash"},
      {"info of a file that does not exist", {"info", File("none.avi")}, "none.avi"},
      {"demo without a folder", {"demo"}, "FOLDER"},
      {"demo into a folder that does not exist",
       {"demo", File("missing/")},
       "the folder " + File("missing/") + " does not exist"},
      {"demo into a file", {"demo", File("plain.txt")}, "plain.txt is not a folder"},
      {"the whole screen and the pattern",
       {"record", "--root", "--pattern", o},
       "record only one of --root and --pattern at a time"},
      {"the pointer's window and area", {"record", "--pick", "--select", o}, "only one of --pick and --select"},
      {"an empty codec", {"record", "--pattern", "--codec", "", o}, "--codec is empty"},
      {"an unknown codec into a file that exists",
       {"record", "--pattern", "--codec", "XVID", File("plain.avi")},
       "the codec XVID is not installed"},
      {"a size limit smaller than one frame",
       {"record", "--pattern", "--codec", "DIB", "--size", "1280x720", "--max-mb", "1", o},
       "--max-mb 1 is smaller than one frame: 1280x720 at 24 bits is 2.6 MiB before compression, and a file holds "
       "whole frames; give --max-mb 3 or more"},
      {"quiet and verbose", {"record", "--pattern", "-q", "-v", o}, "--quiet and --verbose say opposite things"},
      {"a negative delay", {"record", "--pattern", "--delay=-1", o}, "--delay: must be 0 or more seconds"},
      {"a delay that is no number", {"record", "--pattern", "--delay", "soon", o}, "not a number of seconds"},
  };
  {
    // Closing these streams at the end of the block puts the contents on disk before the first
    // run.
    std::ofstream plain(File("plain.txt"));
    plain << "not a folder";
    std::ofstream plainAvi(File("plain.avi"));
    plainAvi << "an existing file";
    // Only the numbered file is made, not numbered.avi, so the refusal must come from looking
    // ahead to the names a rollover would use.
    std::ofstream numbered(File("numbered(1).avi"));
    numbered << "left from an earlier recording";
    // The start of an AVI file: a RIFF header, and nothing after it.
    std::ofstream stub(File("stub.avi"), std::ios::binary);
    // The length is given because the text holds zero bytes, at which a plain string would end.
    // The four bytes after RIFF are the little-endian size 16, more than the file really has.
    stub.write("RIFF\x10\0\0\0AVI ", 12);
  }
  // Permissions hold only for users other than root.
  const std::string readOnly = File("readonly");
  // Made for root as well, though root gets no case for it, because the loop lists this folder
  // after each run.
  ASSERT_EQ(::mkdir(readOnly.c_str(), 0555), 0);
  if (::geteuid() != 0) {
    cases.push_back({"a folder without write permission", {"record", "--pattern", readOnly + "/"}, "cannot write"});
  }
  // Taken after all the files above exist, so that any difference later comes from avirec.
  const std::vector<std::string> before = ListFolder(Dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const Result r = RunAvirec(c.args, Env());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = Lines(r.err);
    // An ASSERT, because the checks below read lines[0].
    ASSERT_EQ(lines.size(), 1u) << "one line naming the problem:\n" << r.err;
    EXPECT_EQ(lines[0].rfind("avirec: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
    EXPECT_EQ(ListFolder(Dir()), before) << "no file left behind";
    EXPECT_EQ(ListFolder(readOnly), std::vector<std::string>{});
    EXPECT_EQ(ListFolder(TmpDir()), std::vector<std::string>{}) << "no temporary file left behind";
  }
}

// Asks for X11 windows with no usable display and expects one line that says why, exit code 1, and
// no file.
TEST_F(RecordTest, WindowsNeedAnX11Display) {
  const struct {
    const char* description;
    // nullopt stands for a variable that is not set at all.
    std::optional<std::string> display, wayland;
    std::vector<std::string> args;
    // Each of these parts must appear in the error text.
    std::vector<std::string> says;
  } cases[] = {
      {"a Wayland session without DISPLAY", std::nullopt, "wayland-0", {"record", "--root"}, {"only X11", "XWayland"}},
      {"no display at all",
       std::nullopt,
       std::nullopt,
       {"record", "--window", "0x400001"},
       {"DISPLAY is not set", "recorded on X11; --pattern needs no display"}},
      {"a display nobody serves", ":4093", std::nullopt, {"record", "--window-name", "x"}, {"cannot connect", ":4093"}},
  };
  const std::vector<std::string> before = ListFolder(Dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EnvChanges env = Env();
    env["DISPLAY"] = c.display;
    env["WAYLAND_DISPLAY"] = c.wayland;
    std::vector<std::string> args = c.args;
    if (args[0] == "record") args.push_back(File("w.avi"));
    const Result r = RunAvirec(args, env);
    // The arguments are in order and only the surroundings are lacking, hence 1 and not the 2 of
    // refused input.
    EXPECT_EQ(r.exitCode, 1);
    for (const std::string& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(ListFolder(Dir()), before);
  }
}

// In a Wayland session without DISPLAY, what can be recorded is what Wayland
// offers: `avirec windows` lists it and succeeds.
TEST_F(RecordTest, TheWindowListOfAWaylandSessionListsItsCasts) {
  EnvChanges env = Env();
  env["WAYLAND_DISPLAY"] = "wayland-none";
  const Result r = RunAvirec({"windows"}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // These are literal texts, NAME included, so the result does not depend on which outputs a
  // machine has.
  for (const char* part : {"--portal monitor", "--portal window", "--wlr-output NAME", "(no X11 windows"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << r.out << " lacks " << part;
  }
}

// With --choose the compressor is asked for, and here nobody can answer: the run must fail instead
// of falling back to a default, and must not leave a file.
TEST_F(RecordTest, ChoosingWithoutATerminalFails) {
  const Result r = RunAvirec({"record", "--pattern", "--choose", File("c.avi")}, Env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no compressor was chosen"), std::string::npos) << r.err;
  EXPECT_EQ(ListFolder(Dir()), std::vector<std::string>{});
}

// Checks the list of compressors line by line, and MJPG's settings where it is installed.
TEST_F(RecordTest, CodecsListsTheKnownCompressors) {
  const Result r = RunAvirec({"codecs"}, Env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> all = Lines(r.out);
  // One line per compressor after the heading; an installed one's settings follow it, indented.
  std::vector<std::string> lines;
  for (const std::string& line : all) {
    // Settings are indented, so a first character other than a space marks the heading or a
    // compressor.
    if (!line.empty() && line[0] != ' ') lines.push_back(line);
  }
  // The heading and the five compressors looked for below.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0].rfind("CODEC", 0), 0u);
  if (CodecInstalled("MJPG")) {
    // MJPG's own settings, between its line and the next compressor's.
    const size_t from = r.out.find("\nMJPG ");
    ASSERT_NE(from, std::string::npos) << r.out;
    // Cuts out the text from MJPG's line up to H264's, so that a setting of the same name under
    // another compressor cannot satisfy the checks. This relies on H264 being listed after MJPG.
    const std::string mjpg = r.out.substr(from, r.out.find("\nH264 ", from) - from);
    EXPECT_NE(mjpg.find("Chroma subsampling: 4:2:0 (default)"), std::string::npos) << r.out;
    EXPECT_NE(mjpg.find("Threads (0 = automatic): 0..64 (default 0)"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(CodecInstalled("DIB")) << "uncompressed frames are always there";
  for (const char* code : {"DIB", "MJPG", "H264", "ZMBV", "FFV1"}) {
    SCOPED_TRACE(code);
    bool listed = false;
    for (const std::string& line : lines) {
      // The space after the code makes the whole word match, not just the start of a longer one.
      if (line.rfind(std::string(code) + " ", 0) == 0) {
        listed = true;
        // Either state will do, since what is installed depends on the machine; only DIB is
        // required, above.
        EXPECT_TRUE(line.find(" installed ") != std::string::npos || line.find(" not installed ") != std::string::npos)
            << line;
      }
    }
    EXPECT_TRUE(listed);
  }
  EXPECT_EQ(ListFolder(TmpDir()), std::vector<std::string>{}) << "the probes leave nothing behind";
}

// Asks each command for --help and looks for its usage line and one word that belongs to it.
TEST_F(RecordTest, EveryCommandHasHelp) {
  const struct {
    const char* command;
    const char* mentions;
  } cases[] = {
      {"", "record"},   {"record", "--window-name"}, {"codecs", "codecs"},      {"windows", "windows"},
      {"info", "FILE"}, {"demo", "FOLDER"},          {"repair", "--overwrite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<std::string> args;
    if (c.command[0] != '\0') args.push_back(c.command);
    args.push_back("--help");
    const Result r = RunAvirec(args, Env());
    EXPECT_EQ(r.exitCode, 0);
    // The space is added only when there is a command: "Usage: avirec record", but "Usage: avirec"
    // for the program itself.
    EXPECT_NE(r.out.find(std::string("Usage: avirec") + (c.command[0] != '\0' ? " " : "") + c.command),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(c.mentions), std::string::npos);
  }
  const Result version = RunAvirec({"--version"}, Env());
  EXPECT_EQ(version.exitCode, 0);
  // Only the program's name is compared, so a new version number does not break the test.
  EXPECT_EQ(version.out.rfind("avirec ", 0), 0u) << version.out;
}

// Runs the demo for one second into the empty test folder and expects a single complete file, with
// its name and format in the printed report.
TEST_F(RecordTest, DemoRecordsIntoAFolder) {
  const Result r = RunAvirec({"demo", Dir(), "--seconds", "1"}, Env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> names = ListFolder(Dir());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(r.out.find(names[0]), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1280x720, 24 bits, RGB, 10 fps"), std::string::npos) << r.out;
  EXPECT_EQ(CheckComplete(File(names[0]), 5), "");
}

}  // namespace
}  // namespace Vartel::Testing::Cli
