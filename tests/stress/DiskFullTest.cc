// A recording onto a small filesystem that fills up: the recorder returns the
// AVI library's error and goes on, and the completed file holds every frame
// that was written whole. Needs a tmpfs of our own; skipped where mounting is
// not allowed (the writer's behaviour on failing writes is also tested through
// the Env in the AVI file library's tests).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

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
  env->FailAlways(Op::CreateThread, 1);
  const std::string path = mountAt + "/full.avi";
  constexpr int kWidth = 40, kHeight = 30;  // 3600 bytes a frame
  std::vector<uint32_t> written;
  std::vector<HRESULT> failures;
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
    EXPECT_EQ(rec.StopRec(), 0);
  }
  ASSERT_FALSE(failures.empty()) << "the disk did not fill";
  for (HRESULT hr : failures) EXPECT_EQ(hr, AVIERR_FILEWRITE);
  ASSERT_GT(written.size(), 5u);

  // The index may not have found room: then the file is repairable elsewhere.
  AviInfo info;
  std::string complete = path;
  const std::string error = ReadAvi(path, &info);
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

}  // namespace
}  // namespace Vartel::Testing
