// A recording onto a small filesystem that fills up: the recorder returns the
// AVI library's error and goes on, and the completed file holds every frame
// that was written whole. Needs a tmpfs of our own; skipped where mounting is
// not allowed (the writer's behaviour on failing writes is also tested through
// the Env in the AVI file library's tests).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <vartel/multimedia/video/Avi.h>
#include <vartel/platform/repair.h>

#include "stress/StressSupport.h"
#include "support/FaultEnv.h"
#include "support/Frames.h"
#include "support/RiffReader.h"
#include "support/TempDir.h"

namespace Vartel::Testing {
namespace {

using Vartel::Multimedia::Video::Avi;

// A tmpfs of the given size over a folder, unmounted when it goes.
class SmallDisk {
 public:
  SmallDisk(const std::string& at, const std::string& size) : m_at(at) {
    m_mounted = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (m_mounted) ::umount2(m_at.c_str(), MNT_DETACH);
  }
  bool mounted() const { return m_mounted; }

 private:
  std::string m_at;
  bool m_mounted;
};

TEST(StressDiskFullTest, TheRecorderReportsAFullDiskAndTheFileKeepsEveryWholeFrame) {
  TempDir dir;
  const std::string mountAt = dir.File("disk");
  ASSERT_EQ(::mkdir(mountAt.c_str(), 0755), 0);
  SmallDisk disk(mountAt, "64k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";

  ScopedFaultEnv env;
  env->UseManualClocks(1000, 0);
  env->FailAlways(Op::RunThread, 1);
  const std::string path = mountAt + "/full.avi";
  constexpr int kWidth = 40, kHeight = 30;  // 3600 bytes a frame
  std::vector<uint32_t> written;
  std::vector<HRESULT> failures;
  HRESULT stopped = AVIERR_OK;
  {
    Avi rec;
    ASSERT_EQ(rec.InitAvi(Widen(path).c_str(), 25, kWidth, kHeight, 24, nullptr, nullptr, 100, true, false), 0);
    ASSERT_EQ(rec.StartRec(L""), 0);
    env->AdvanceMs(20);
    for (uint32_t position = 0; position < 40; ++position, env->AdvanceMs(40)) {
      std::vector<uint8_t> frame = MakeFrame(kWidth, kHeight, 24, static_cast<int>(position));
      const HRESULT hr = rec.AddBitmap(static_cast<int>(frame.size()), frame.data());
      if (hr == AVIERR_OK) {
        written.push_back(position);
      } else {
        failures.push_back(hr);
      }
    }
    stopped = rec.StopRec();
  }
  ASSERT_FALSE(failures.empty()) << "the disk did not fill";
  for (HRESULT hr : failures) EXPECT_EQ(hr, AVIERR_FILEWRITE);
  ASSERT_GT(written.size(), 5u);

  // The index may not have found room: then the file is repairable elsewhere.
  AviInfo info;
  std::string complete = path;
  const std::string error = ReadAvi(path, &info);
  // StopRec says whether the file could be completed.
  EXPECT_EQ(stopped, error.empty() ? AVIERR_OK : AVIERR_FILEWRITE);
  if (!error.empty()) {
    EXPECT_EQ(error, "missing idx1");
    complete = dir.File("repaired.avi");
    ASSERT_EQ(AVIFileRepairW(Widen(path).c_str(), Widen(complete).c_str()), AVIERR_OK);
  }
  ASSERT_EQ(ReadAvi(complete, &info), "");
  const std::vector<uint8_t> bytes = ReadFileBytes(complete);
  std::vector<uint32_t> pictures;
  for (size_t i = 0; i < info.index.size(); ++i) {
    if (info.index[i].size == 0) continue;
    pictures.push_back(info.start + static_cast<uint32_t>(i));
    EXPECT_TRUE(ChunkBody(bytes, info.chunks[i].offset, info.chunks[i].size) ==
                MakeFrame(kWidth, kHeight, 24, static_cast<int>(pictures.back())));
  }
  EXPECT_EQ(pictures, written);
  if (HaveProgram("ffprobe")) {
    EXPECT_EQ(PictureTimes(complete), std::vector<int64_t>(written.begin(), written.end()));
  }
}

// Setup on a disk that is full from the start: the file cannot even take its
// headers. Setup fails with the AVI library's code and leaves no file behind,
// under a given name or a name made from the date and time.
TEST(StressDiskFullTest, SetupOnAFullDiskLeavesNoFile) {
  TempDir dir;
  const std::string mountAt = dir.File("disk");
  ASSERT_EQ(::mkdir(mountAt.c_str(), 0755), 0);
  SmallDisk disk(mountAt, "64k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  {
    // Fill the disk.
    std::ofstream filler(mountAt + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ScopedFaultEnv env;
  env->FailAlways(Op::RunThread, 1);
  struct Case {
    const char* description;
    std::string name;
    bool givenName;
  };
  const Case cases[] = {
      {"given name", mountAt + "/given.avi", true},
      {"timestamped", mountAt + "/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Avi rec;
    EXPECT_EQ(rec.InitAvi(Widen(c.name).c_str(), 10, 40, 30, 24, nullptr, nullptr, 100, c.givenName, false),
              AVIERR_FILEWRITE);
    EXPECT_EQ(rec.StartRec(L""), AVIERR_ERROR);
    rec.StopRec();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(mountAt)) {
      if (entry.path().filename() != "filler") left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

}  // namespace
}  // namespace Vartel::Testing
