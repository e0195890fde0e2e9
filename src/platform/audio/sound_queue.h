// Between PipeWire's thread and a capture's sink: a queue of sample blocks of
// a fixed size, filled by the stream's process callback on PipeWire's data
// thread and emptied by a delivery thread of the capture's own, so that a sink
// that blocks (while a frame compresses) never holds PipeWire's thread, and
// loses nothing while it blocks for less than the queue holds. Push never
// allocates and holds the lock only for a copy.
#pragma once

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/sound.h"

namespace Vartel::Platform::Sound {

// CLOCK_MONOTONIC in nanoseconds: PipeWire's own clock for stream times.
inline int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class SoundQueue {
 public:
  // Holds up to capacityFrames frames of channels interleaved samples, in up
  // to maxBlocks blocks.
  SoundQueue(size_t capacityFrames, uint16_t channels, size_t maxBlocks = 1024)
      : m_channels(channels), m_samples(capacityFrames * channels), m_blocks(maxBlocks) {}
  ~SoundQueue() { Stop(); }
  SoundQueue(const SoundQueue&) = delete;
  SoundQueue& operator=(const SoundQueue&) = delete;

  // Starts the delivery thread, which hands each block to sink with its age
  // at the call (now less its capture time). REQUIRES: not started.
  void Start(Sink sink) {
    m_sink = std::move(sink);
    m_thread = std::thread([this] { Deliver(); });
  }

  // Ends the delivery thread once the sink returns from the block it is in;
  // what is queued is dropped. Idempotent.
  void Stop() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  // Queues frames captured at captureNs (MonotonicNs's clock). Never blocks
  // beyond a copy; false (the block dropped whole) when it does not fit, so
  // that the blocks that are delivered keep their own capture times.
  bool Push(const int16_t* samples, size_t frames, int64_t captureNs) {
    const size_t count = frames * m_channels;
    if (count == 0) return true;
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping || count > m_samples.size() - m_used || m_blockCount == m_blocks.size()) {
        ++m_dropped;
        return false;
      }
      // The block may wrap around the end of the ring.
      const size_t first = std::min(count, m_samples.size() - m_tail);
      std::memcpy(&m_samples[m_tail], samples, first * sizeof(int16_t));
      std::memcpy(&m_samples[0], samples + first, (count - first) * sizeof(int16_t));
      m_blocks[(m_firstBlock + m_blockCount++) % m_blocks.size()] = Block{m_tail, frames, captureNs};
      m_tail = (m_tail + count) % m_samples.size();
      m_used += count;
    }
    m_wake.notify_one();
    return true;
  }

  // Blocks dropped because the queue was full.
  uint64_t dropped() const {
    std::lock_guard lock(m_mutex);
    return m_dropped;
  }

 private:
  struct Block {
    size_t start;  // sample index in the ring
    size_t frames;
    int64_t captureNs;
  };

  void Deliver() {
    std::vector<int16_t> out;
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] { return m_stopping || m_blockCount > 0; });
      if (m_stopping) return;
      const Block b = m_blocks[m_firstBlock];
      m_firstBlock = (m_firstBlock + 1) % m_blocks.size();
      --m_blockCount;
      const size_t count = b.frames * m_channels;
      out.resize(count);
      const size_t first = std::min(count, m_samples.size() - b.start);
      std::memcpy(out.data(), &m_samples[b.start], first * sizeof(int16_t));
      std::memcpy(out.data() + first, &m_samples[0], (count - first) * sizeof(int16_t));
      m_used -= count;
      lock.unlock();
      const int64_t ageNs = std::max<int64_t>(0, MonotonicNs() - b.captureNs);
      m_sink(out.data(), b.frames, static_cast<uint32_t>(std::min<int64_t>(ageNs / 1000, UINT32_MAX)));
      lock.lock();
    }
  }

  const uint16_t m_channels;
  Sink m_sink;  // set before the thread starts, then used by it alone
  std::thread m_thread;

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::vector<int16_t> m_samples;  // the ring of samples; sizes fixed at construction
  std::vector<Block> m_blocks;     // the ring of blocks
  size_t m_firstBlock = 0;         // guarded by m_mutex, as everything below
  size_t m_blockCount = 0;
  size_t m_tail = 0;  // where the next block's samples go
  size_t m_used = 0;  // samples queued
  uint64_t m_dropped = 0;
  bool m_stopping = false;
};

}  // namespace Vartel::Platform::Sound
