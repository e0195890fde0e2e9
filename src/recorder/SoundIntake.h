// Where a captured source's blocks wait for the recorder's lock: its sink
// leaves each block here with its capture time and returns, so that it never
// waits while the lock is held for a frame's compression (which would fill
// the source's own buffer and lose what comes after), and whoever holds the
// lock next places what waits here, in the order it came.
//
// Thread-safe: the source's thread puts, the holder of the recorder's lock
// takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace Vartel::Multimedia::Video {

class SoundIntake {
 public:
  struct Block {
    std::vector<int16_t> samples;  // channels interleaved
    int frames = 0;
    double captureTimeMs = 0;  // timeGetTime's clock
  };

  // Keeps a copy of frames samples of channels interleaved channels whose
  // first one was captured at captureTimeMs.
  void Put(const int16_t* samples, int frames, uint16_t channels, double captureTimeMs) {
    Block block;
    block.samples.assign(samples, samples + static_cast<size_t>(frames) * channels);
    block.frames = frames;
    block.captureTimeMs = captureTimeMs;
    std::lock_guard lock(m_mutex);
    m_blocks.push_back(std::move(block));
  }

  // Everything put and not yet taken, oldest first.
  std::vector<Block> TakeAll() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_blocks, {});
  }

 private:
  std::mutex m_mutex;
  std::vector<Block> m_blocks;  // guarded by m_mutex
};

}  // namespace Vartel::Multimedia::Video
