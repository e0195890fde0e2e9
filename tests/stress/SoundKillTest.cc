// A recording with sound killed at random moments (SIGKILL, seeded): after
// AVIFileRepairW both streams are whole, every sample of sound lies at the
// position of the time it was captured at, and FFmpeg decodes both streams.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <thread>

#include <vartel/platform/repair.h>
#include <vartel/platform/vfw.h>

#include "support/RiffReader.h"
#include "support/TempDir.h"
#include "support/Tools.h"

extern char** environ;

namespace Vartel::Testing {
namespace {

constexpr int kRuns = 6;
constexpr uint32_t kRate = 8000;

// Runs the child for delayMs and kills it; false when it ended by itself.
bool RunAndKill(const std::vector<std::string>& args, int delayMs) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(StressSoundKillTest, AKilledRecordingWithSoundRepairsToBothStreams) {
  std::mt19937 random(20270102);
  TempDir dir;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string path = dir.File("kill" + std::to_string(run) + ".avi");
    const std::string repaired = dir.File("repaired" + std::to_string(run) + ".avi");
    const int delayMs = 300 + static_cast<int>(random() % 900);
    ASSERT_TRUE(RunAndKill({VARTEL_RECORD_CHILD, path, "sound", std::to_string(random()), dir.File("log")}, delayMs))
        << "the child ended by itself";
    ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), Widen(repaired).c_str()), AVIERR_OK);

    AviInfo info;
    ASSERT_EQ(ReadAvi(repaired, &info), "");
    ASSERT_TRUE(info.hasAudio);
    // Sound goes into the file beside the pictures, at most a few frames behind them.
    const double pictureSeconds = info.length / 25.0;
    const double soundSeconds = static_cast<double>(info.audioLength) / kRate;
    EXPECT_GT(info.audioLength, 0u);
    EXPECT_LE(soundSeconds, pictureSeconds + 0.1);
    EXPECT_GE(soundSeconds, pictureSeconds - 0.6) << "held sound is at most half a second and a frame";

    // Every sample lies at the time it was captured at.
    std::ifstream in(repaired, std::ios::binary);
    uint64_t n = 0;
    for (const AviChunk& c : info.chunks) {
      if (c.id != mmioFOURCC('0', '1', 'w', 'b')) continue;
      std::vector<int16_t> samples(c.size / 2);
      in.seekg(static_cast<std::streamoff>(c.offset + 8));
      in.read(reinterpret_cast<char*>(samples.data()), c.size);
      for (int16_t v : samples) {
        const auto ms = static_cast<int64_t>(n * 1000 / kRate);
        ASSERT_EQ(v, 1 + ms % 30000) << "sample " << n;
        ++n;
      }
    }
    if (HaveProgram("ffmpeg")) {
      const CommandResult decode = RunCommand({"ffmpeg", "-v", "error", "-xerror", "-i", repaired, "-f", "null", "-"});
      EXPECT_EQ(decode.exitCode, 0) << decode.err;
    }
  }
}

}  // namespace
}  // namespace Vartel::Testing
