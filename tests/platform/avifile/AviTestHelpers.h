// Pieces shared by the checkpoint and repair tests: a recording chain over the
// public operations, files as bytes, and OpenCV's own MJPEG reader.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <vartel/platform/vfw.h>

#include "platform/byte_order.h"
#include "platform/env.h"
#include "support/AviChain.h"
#include "support/FaultEnv.h"
#include "support/Files.h"
#include "support/Frames.h"
#include "support/Tools.h"

namespace Vartel::Testing {

// The little-endian word at offset at of a file's bytes.
inline uint32_t LoadLe32(const std::vector<uint8_t>& b, size_t at) { return Vartel::Platform::LoadLe32(&b[at]); }

// The chain the checkpoint and repair tests record on: frames of
// kRecordingWidth x kRecordingHeight at 24 bits, 25 per second, through the
// handler's compressor.
inline constexpr int kRecordingWidth = 32, kRecordingHeight = 16;
inline ChainSetup RecordingChain(FOURCC handler) {
  ChainSetup setup;
  setup.options.fccHandler = handler;
  setup.info = VideoInfo(25, RECT{0, 0, kRecordingWidth, kRecordingHeight});
  setup.format = RgbFormat(kRecordingWidth, kRecordingHeight);
  return setup;
}

// A frame whose pixels depend on n, written at position.
inline HRESULT WriteFrame(AviChain& chain, LONG position, int n) {
  return chain.Write(position, MakeFrame(kRecordingWidth, kRecordingHeight, 24, n));
}

// Files whose writes fail on a plan (the disk is full from the nth write of
// chunks, for a number of them; or for every index), optionally after writing
// the first half of their bytes as a full disk does; counts flushes. Writes of
// headers, which overwrite bytes already on the disk, never fail.
class DiskFaultEnv : public FaultEnv {
 public:
  int failFrom = 0;      // the first failing chunk write, counted over all files (0: none)
  int failCount = 1;     // consecutive failing chunk writes from there (-1: all)
  bool partial = false;  // a failing write leaves half its bytes behind
  bool failTruncate = false;
  bool failIndexWrites = false;  // every write of an index fails
  std::atomic<int> syncs{0};
  int writes = 0;  // chunk writes so far, over all files

  int NewWritableFile(const std::string& path, std::unique_ptr<Vartel::Platform::WritableFile>* file) override {
    std::unique_ptr<Vartel::Platform::WritableFile> real;
    if (int err = FaultEnv::NewWritableFile(path, &real); err != 0) return err;
    *file = std::make_unique<File>(this, std::move(real));
    return 0;
  }

 private:
  using ConstBuffer = Vartel::Platform::ConstBuffer;
  class File : public Vartel::Platform::WritableFile {
   public:
    File(DiskFaultEnv* env, std::unique_ptr<WritableFile> real) : m_env(env), m_real(std::move(real)) {}
    int WriteAt(uint64_t offset, const ConstBuffer* parts, size_t count) override {
      auto startsWith = [&](const char* id) {
        return count > 0 && parts[0].size >= 4 && std::memcmp(parts[0].data, id, 4) == 0;
      };
      const bool index = startsWith("idx1");
      const bool chunk = startsWith("00db") || startsWith("00dc");
      const int n = chunk ? ++m_env->writes : 0;
      const bool fails =
          (m_env->failIndexWrites && index) || (chunk && m_env->failFrom > 0 && n >= m_env->failFrom &&
                                                (m_env->failCount < 0 || n < m_env->failFrom + m_env->failCount));
      if (!fails) return m_real->WriteAt(offset, parts, count);
      if (m_env->partial) {
        size_t total = 0;
        for (size_t i = 0; i < count; ++i) total += parts[i].size;
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < count && joined.size() < total / 2; ++i) {
          const auto* p = static_cast<const uint8_t*>(parts[i].data);
          joined.insert(joined.end(), p, p + std::min(parts[i].size, total / 2 - joined.size()));
        }
        ConstBuffer half{joined.data(), joined.size()};
        m_real->WriteAt(offset, &half, 1);
      }
      return ENOSPC;
    }
    int Truncate(uint64_t length) override { return m_env->failTruncate ? EIO : m_real->Truncate(length); }
    int Sync() override {
      ++m_env->syncs;
      return m_real->Sync();
    }

   private:
    DiskFaultEnv* m_env;
    std::unique_ptr<WritableFile> m_real;
  };
};

}  // namespace Vartel::Testing
