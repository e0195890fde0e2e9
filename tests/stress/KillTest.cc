// A recording process killed at random moments (SIGKILL, many runs, seeded):
// before repair FFmpeg plays the file at least up to its last checkpoint, with
// the right timestamps, and the checkpoint is never more than its interval
// behind; after AVIFileRepairW every frame handed in is there, whole, at its
// position, and OpenCV's own MJPEG reader reads the MJPG files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include <vartel/platform/repair.h>
#include <vartel/platform/vfw.h>

#include "stress/StressSupport.h"
#include "support/Frames.h"
#include "support/RiffReader.h"
#include "support/TempDir.h"

extern char** environ;

namespace Vartel::Testing {
namespace {

constexpr int kRuns = 20;
constexpr uint32_t kPositionsPerCheckpoint = 50;  // 2 s at 25 frames per second
constexpr uint32_t kLongestStep = 3;              // positions the child skips at most at once

std::vector<uint32_t> ReadLog(const std::string& path) {
  std::vector<uint32_t> positions;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) positions.push_back(static_cast<uint32_t>(std::stoul(line)));
  }
  return positions;
}

// Starts the child with its output going nowhere. Returns 0, or the error of
// posix_spawn.
int Spawn(const std::vector<std::string>& args, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawn(pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Waits for the child to end, at most limitSeconds (a bound for a hang, not a
// measure of time). Returns its exit code, or -1 when it was killed or did
// not end in time (it is killed then).
int WaitForExit(pid_t pid, int limitSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

// Starts the child, lets it record for delayMs and kills it. False when the
// child ended by itself (exit code in *code).
bool RunAndKill(const std::vector<std::string>& args, int delayMs, int* code) {
  pid_t pid;
  if (const int rc = Spawn(args, &pid); rc != 0) {
    *code = -rc;
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(StressKillTest, AKilledRecordingPlaysToItsCheckpointAndRepairsToEveryFrame) {
  if (!HaveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  std::mt19937 random(20260101);
  TempDir dir;
  int runs = 0, mjpgRuns = 0, torn = 0;
  size_t handedIn = 0, atCheckpoints = 0, recovered = 0;
  bool mjpgMissing = false;
  for (int run = 0; run < kRuns; ++run) {
    const bool mjpg = run % 2 == 1;
    if (mjpg && mjpgMissing) continue;
    SCOPED_TRACE("run " + std::to_string(run) + (mjpg ? " (MJPG)" : " (uncompressed)"));
    const std::string path = dir.File("kill" + std::to_string(run) + ".avi");
    const std::string log = dir.File("kill" + std::to_string(run) + ".log");
    const std::string repaired = dir.File("repaired" + std::to_string(run) + ".avi");
    const int delayMs = 80 + static_cast<int>(random() % 600);
    int code = 0;
    if (!RunAndKill({VARTEL_RECORD_CHILD, path, mjpg ? "mjpg" : "raw", std::to_string(random()), log}, delayMs,
                    &code)) {
      if (code == 3) {
        mjpgMissing = true;  // MJPG is not installed here
        continue;
      }
      FAIL() << "the child ended by itself with " << code;
    }
    ++runs;
    mjpgRuns += mjpg ? 1 : 0;
    const std::vector<uint32_t> logged = ReadLog(log);
    ASSERT_FALSE(logged.empty()) << "killed after " << delayMs << " ms, before its first frame";
    handedIn += logged.size();

    // Before repair: the headers count what the last checkpoint held.
    std::map<std::string, std::string> probe = ProbeStream(path);
    const uint32_t checkpoint = probe["nb_frames"].empty() || probe["nb_frames"] == "N/A"
                                    ? 0
                                    : static_cast<uint32_t>(std::stoul(probe["nb_frames"]));
    EXPECT_GE(checkpoint + kPositionsPerCheckpoint + kLongestStep, logged.back() + 1)
        << "the last checkpoint is more than its interval behind";
    std::vector<int64_t> expected;
    for (uint32_t p : logged) {
      if (p < checkpoint) expected.push_back(p);
    }
    atCheckpoints += expected.size();
    std::vector<int64_t> played = PictureTimes(path);
    ASSERT_GE(played.size(), expected.size());
    played.resize(expected.size());
    EXPECT_EQ(played, expected) << "FFmpeg plays every frame up to the checkpoint at its position";

    // After repair: every frame handed in, and at most the one after it that
    // was written when the child died before it could log it.
    ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), Widen(repaired).c_str()), AVIERR_OK);
    AviInfo info;
    ASSERT_EQ(ReadAvi(repaired, &info), "");
    const uint64_t wholeEnd =
        info.chunks.empty() ? info.moviFourccOffset + 4 : info.chunks.back().offset + 8 + info.chunks.back().size;
    torn += ReadFileBytes(path).size() > wholeEnd + 1 ? 1 : 0;
    EXPECT_EQ(info.start, 0u);
    const std::vector<uint8_t> bytes = ReadFileBytes(repaired);
    std::vector<uint32_t> pictures;
    for (size_t i = 0; i < info.index.size(); ++i) {
      if (info.index[i].size == 0) continue;
      const uint32_t position = info.start + static_cast<uint32_t>(i);
      pictures.push_back(position);
      if (!mjpg) {
        EXPECT_TRUE(ChunkBody(bytes, info.chunks[i].offset, info.chunks[i].size) ==
                    MakeFrame(32, 16, 24, static_cast<int>(position)))
            << "the picture at " << position;
      }
    }
    ASSERT_GE(pictures.size(), logged.size());
    ASSERT_LE(pictures.size(), logged.size() + 1);
    EXPECT_TRUE(std::equal(logged.begin(), logged.end(), pictures.begin()));
    recovered += pictures.size();
    const std::vector<int64_t> times = PictureTimes(repaired);
    EXPECT_EQ(times, std::vector<int64_t>(pictures.begin(), pictures.end()));
    if (mjpg && !PythonWithOpenCv().empty()) {
      EXPECT_EQ(OpenCvMjpegFrames(repaired), static_cast<int>(info.index.size()));
    }
  }
  std::cout << runs << " runs (" << mjpgRuns << " MJPG, " << torn << " with a chunk cut short): " << handedIn
            << " frames handed in, " << atCheckpoints << " of them by the last checkpoints, " << recovered
            << " recovered\n";
  EXPECT_GE(runs, kRuns / 2);
}

// A file that one process records into is refused to every other writer: a
// second recording process fails its setup, this process can neither open the
// file for writing nor repair it in place, and after the recording process is
// killed its file repairs to every frame it handed in.
TEST(StressKillTest, ASecondProcessCannotWriteAFileBeingRecorded) {
  TempDir dir;
  const std::string path = dir.File("shared.avi"), log = dir.File("first.log");
  pid_t first;
  ASSERT_EQ(Spawn({VARTEL_RECORD_CHILD, path, "raw", "7", log}, &first), 0);
  // Until it has handed in some frames (bounded, against a hang).
  for (int i = 0; i < 60000 && ReadLog(log).size() < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const size_t before = ReadFileBytes(path).size();
  if (ReadLog(log).size() < 20) {
    ::kill(first, SIGKILL);
    WaitForExit(first, 60);
    FAIL() << "the recording process handed in no frames";
  }

  pid_t second;
  ASSERT_EQ(Spawn({VARTEL_RECORD_CHILD, path, "raw", "8", dir.File("second.log")}, &second), 0);
  EXPECT_EQ(WaitForExit(second, 60), 1) << "the second recording's setup fails";
  PAVIFILE file = nullptr;
  EXPECT_EQ(AVIFileOpenW(&file, Widen(path).c_str(), OF_WRITE | OF_CREATE | OF_SHARE_DENY_NONE, nullptr),
            AVIERR_FILEOPEN);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(AVIFileRepairW(Widen(path).c_str(), nullptr), AVIERR_FILEOPEN);
  EXPECT_GE(ReadFileBytes(path).size(), before) << "the file being recorded was cut";

  ::kill(first, SIGKILL);
  EXPECT_EQ(WaitForExit(first, 60), -1);
  const std::vector<uint32_t> logged = ReadLog(log);
  const std::string repaired = dir.File("repaired.avi");
  ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), Widen(repaired).c_str()), AVIERR_OK);
  AviInfo info;
  ASSERT_EQ(ReadAvi(repaired, &info), "");
  const std::vector<uint8_t> bytes = ReadFileBytes(repaired);
  std::vector<uint32_t> pictures;
  for (size_t i = 0; i < info.index.size(); ++i) {
    if (info.index[i].size == 0) continue;
    const uint32_t position = info.start + static_cast<uint32_t>(i);
    pictures.push_back(position);
    EXPECT_TRUE(ChunkBody(bytes, info.chunks[i].offset, info.chunks[i].size) ==
                MakeFrame(32, 16, 24, static_cast<int>(position)))
        << "the picture at " << position;
  }
  ASSERT_GE(pictures.size(), logged.size());
  EXPECT_TRUE(std::equal(logged.begin(), logged.end(), pictures.begin()));
  if (HaveProgram("ffprobe")) {
    EXPECT_EQ(PictureTimes(repaired), std::vector<int64_t>(pictures.begin(), pictures.end()));
  }
}

}  // namespace
}  // namespace Vartel::Testing
