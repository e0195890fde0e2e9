// The queue between PipeWire's thread and a capture's sink, on real threads:
// a sink that blocks loses nothing the queue can hold, a full queue drops
// whole blocks and the rest keep their own capture times, and Stop ends the
// delivery once the sink returns.
#include "platform/audio/sound_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace Vartel::Platform::Sound {
namespace {

using namespace std::chrono_literals;

// Collects what the sink is handed; the first call can be held until Release.
class Collector {
 public:
  explicit Collector(bool holdFirst) : m_hold(holdFirst) {}

  Sink sink() {
    return [this](const int16_t* samples, size_t frames, uint32_t ageUs) {
      std::unique_lock lock(m_mutex);
      m_released.wait(lock, [&] { return !m_hold; });
      m_samples.insert(m_samples.end(), samples, samples + frames * 2);
      m_ages.push_back(ageUs);
      m_frames.push_back(frames);
      m_changed.notify_all();
    };
  }

  void Release() {
    std::lock_guard lock(m_mutex);
    m_hold = false;
    m_released.notify_all();
  }

  // Waits (20 s at most) until count blocks have come.
  bool WaitForBlocks(size_t count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, 20s, [&] { return m_ages.size() >= count; });
  }

  std::vector<int16_t> samples() {
    std::lock_guard lock(m_mutex);
    return m_samples;
  }
  std::vector<uint32_t> ages() {
    std::lock_guard lock(m_mutex);
    return m_ages;
  }
  std::vector<size_t> frames() {
    std::lock_guard lock(m_mutex);
    return m_frames;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_released;
  std::condition_variable m_changed;
  bool m_hold;
  std::vector<int16_t> m_samples;
  std::vector<uint32_t> m_ages;
  std::vector<size_t> m_frames;
};

// Stereo blocks of a running count, so that a lost, repeated or reordered
// sample shows.
std::vector<int16_t> CountingBlock(size_t frames, int* next) {
  std::vector<int16_t> block(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    block[2 * i] = static_cast<int16_t>(*next);
    block[2 * i + 1] = static_cast<int16_t>(-*next);
    ++*next;
  }
  return block;
}

TEST(SoundQueueTest, ASinkThatBlocksLosesNothingTheQueueHolds) {
  // 1.7 s of 48 kHz stereo in blocks of 441 frames, which do not divide the
  // ring, so that blocks wrap around its end; the sink is held for the first
  // 1.5 s pushed from another thread.
  SoundQueue queue(48000 * 17 / 10, 2);
  Collector collector(/*holdFirst=*/true);
  queue.Start(collector.sink());
  constexpr size_t kBlock = 441;
  const size_t blocks = 48000 * 3 / 2 / kBlock;
  std::atomic<size_t> pushed{0};
  std::thread producer([&] {
    int next = 0;
    for (size_t i = 0; i < blocks; ++i) {
      const std::vector<int16_t> block = CountingBlock(kBlock, &next);
      if (queue.Push(block.data(), kBlock, MonotonicNs())) ++pushed;
    }
  });
  producer.join();
  EXPECT_EQ(pushed.load(), blocks);
  collector.Release();
  ASSERT_TRUE(collector.WaitForBlocks(blocks));
  // Once delivered, the ring has its space back: 1.4 s more, wrapping again.
  int next = static_cast<int>(blocks * kBlock);
  for (int i = 0; i < 150; ++i) {
    const std::vector<int16_t> block = CountingBlock(kBlock, &next);
    ASSERT_TRUE(queue.Push(block.data(), kBlock, MonotonicNs()));
  }
  ASSERT_TRUE(collector.WaitForBlocks(blocks + 150));
  queue.Stop();
  const std::vector<int16_t> samples = collector.samples();
  ASSERT_EQ(samples.size(), (blocks + 150) * kBlock * 2);
  for (size_t i = 0; i < samples.size() / 2; ++i) {
    ASSERT_EQ(samples[2 * i], static_cast<int16_t>(i)) << "frame " << i;
    ASSERT_EQ(samples[2 * i + 1], static_cast<int16_t>(-static_cast<int>(i))) << "frame " << i;
  }
  EXPECT_EQ(queue.dropped(), 0u);
}

TEST(SoundQueueTest, AFullQueueDropsWholeBlocksAndTheOthersKeepTheirCaptureTimes) {
  SoundQueue queue(100, 2);
  Collector collector(/*holdFirst=*/true);
  const int64_t now = MonotonicNs();
  int next = 0;
  // Queued before the delivery starts, as a capture queues what comes before
  // its Start returns: 40 + 40 frames fit, the third block does not, the
  // fourth (20 frames) does.
  const std::vector<int16_t> a = CountingBlock(40, &next), b = CountingBlock(40, &next), c = CountingBlock(40, &next),
                             d = CountingBlock(20, &next);
  EXPECT_TRUE(queue.Push(a.data(), 40, now - 3'000'000'000));
  EXPECT_TRUE(queue.Push(b.data(), 40, now - 2'000'000'000));
  EXPECT_FALSE(queue.Push(c.data(), 40, now - 1'000'000'000));
  EXPECT_TRUE(queue.Push(d.data(), 20, now));
  EXPECT_EQ(queue.dropped(), 1u);
  queue.Start(collector.sink());
  collector.Release();
  ASSERT_TRUE(collector.WaitForBlocks(3));
  queue.Stop();
  EXPECT_EQ(collector.frames(), (std::vector<size_t>{40, 40, 20}));
  const std::vector<int16_t> samples = collector.samples();
  EXPECT_EQ(samples[0], 0);
  EXPECT_EQ(samples[80], 40);
  EXPECT_EQ(samples[160], 120) << "the block after the dropped one is itself, not shifted";
  // Each age is its own block's: a second apart, whatever the delivery took.
  const std::vector<uint32_t> ages = collector.ages();
  ASSERT_EQ(ages.size(), 3u);
  EXPECT_GE(ages[0], 3'000'000u);
  EXPECT_NEAR(static_cast<double>(ages[0]) - ages[1], 1e6, 2e5);
  EXPECT_NEAR(static_cast<double>(ages[1]) - ages[2], 2e6, 2e5);
}

TEST(SoundQueueTest, StopWaitsForTheSinkAndNothingIsDeliveredAfterIt) {
  SoundQueue queue(48000, 2);
  std::atomic<bool> stopped{false};
  std::atomic<int> calls{0}, late{0};
  queue.Start([&](const int16_t*, size_t, uint32_t) {
    ++calls;
    std::this_thread::sleep_for(50ms);  // a frame compressing
    if (stopped) ++late;
  });
  std::atomic<bool> done{false};
  std::thread producer([&] {
    int next = 0;
    while (!done) {
      const std::vector<int16_t> block = CountingBlock(480, &next);
      queue.Push(block.data(), 480, MonotonicNs());
      std::this_thread::sleep_for(5ms);
    }
  });
  while (calls < 3) std::this_thread::sleep_for(5ms);
  queue.Stop();
  stopped = true;
  const int after = calls;
  std::this_thread::sleep_for(200ms);
  done = true;
  producer.join();
  EXPECT_EQ(calls.load(), after);
  EXPECT_EQ(late.load(), 0) << "a sink call was still running when Stop returned";
}

}  // namespace
}  // namespace Vartel::Platform::Sound
