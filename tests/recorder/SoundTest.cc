// Sound beside the picture: sound handed in (or delivered by a source) lands
// on the pictures' time line by wall time, in a sound stream of every file of
// the recording, and readers other than ours read it.
//
// Most sound here is a clock: every sample holds the wall time it was
// captured at (milliseconds, modulo kCodeSpan, plus one so that silence
// stands out), so that whatever a file holds at a sample position says how
// far that position is from where the sound was captured.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RecorderTestUtil.h"
#include "recorder/SoundSource.h"
#include "support/Frames.h"
#include "support/RiffReader.h"
#include "support/Tools.h"

namespace Vartel::Testing {
namespace {

using Vartel::Multimedia::Video::SoundFormat;
using Vartel::Multimedia::Video::SoundSource;

constexpr int kWidth = 16, kHeight = 16, kBits = 24;
constexpr int kFrameRate = 25;
constexpr double kFrameMs = 1000.0 / kFrameRate;
constexpr int kCodeSpan = 30000;

int16_t Code(double wallMs) { return static_cast<int16_t>(1 + std::llround(wallMs) % kCodeSpan); }

// How far the wall time coded in value lies from wallMs, in milliseconds
// (the code wraps: the nearer way round).
double CodeDistance(int16_t value, double wallMs) {
  const double coded = value - 1;
  double d = std::fmod(std::fabs(coded - std::fmod(wallMs, kCodeSpan)), kCodeSpan);
  return std::min(d, kCodeSpan - d);
}

// The sound a file holds, read from its 01wb chunks in file order.
std::vector<int16_t> FileSound(const std::string& path, const AviInfo& info) {
  std::ifstream in(path, std::ios::binary);
  std::vector<int16_t> sound;
  for (const AviChunk& c : info.chunks) {
    if (c.id != mmioFOURCC('0', '1', 'w', 'b')) continue;
    const size_t at = sound.size();
    sound.resize(at + c.size / 2);
    in.seekg(static_cast<std::streamoff>(c.offset + 8));
    in.read(reinterpret_cast<char*>(sound.data() + at), c.size);
  }
  return sound;
}

// A source whose clock runs at (1 + drift) times the wall clock's: block k of
// frames samples was captured from wall time origin + k * frames / (rate *
// (1 + drift)), and holds the wall time of each of its samples, the same in
// every channel.
struct DriftingSource {
  uint32_t rate;
  double drift;
  size_t frames;
  double originMs;
  uint16_t channels = 1;

  double StartMs(int64_t k) const { return originMs + 1000.0 * k * frames / (rate * (1 + drift)); }
  std::vector<int16_t> Block(int64_t k) const {
    std::vector<int16_t> block(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
      for (size_t c = 0; c < channels; ++c)
        block[i * channels + c] = Code(StartMs(k) + 1000.0 * i / (rate * (1 + drift)));
    }
    return block;
  }
};

// Where a recording on the stepped clocks stands: the next position to get a
// frame and the next block of the source.
struct Session {
  DriftingSource source;
  double startMs;     // the wall time of position 0 of the time line
  int64_t frame = 1;  // position 0's frame comes with the start
  int64_t block = 0;
  int burstEvery = 0, burst = 0;
};

class SoundTest : public RecorderTest {
 protected:
  void Init(Avi& rec, const std::string& name, int maxMB = 500, int width = kWidth, int height = kHeight) {
    m_width = width;
    m_height = height;
    ASSERT_EQ(
        rec.InitAvi(dir.WFile(name).c_str(), kFrameRate, width, height, kBits, nullptr, nullptr, maxMB, true, false),
        AVIERR_OK);
  }
  // Hands in a frame for the position of now.
  void Frame(Avi& rec, int seed = 1) {
    std::vector<uint8_t> frame = MakeFrame(m_width, m_height, kBits, seed);
    ASSERT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
  }
  // Reads and checks the file; the sound it holds.
  std::vector<int16_t> Read(const std::string& name, AviInfo* info) {
    const std::string error = ReadAvi(dir.File(name), info);
    EXPECT_EQ(error, "") << name;
    EXPECT_TRUE(info->hasAudio) << name;
    return FileSound(dir.File(name), *info);
  }
  double NowMs() { return static_cast<double>(timeGetTime()); }

  // Starts recording now, with position 0's frame: a session for a source
  // whose clock started with the recording.
  Session Start(Avi& rec, uint32_t rate, double drift = 0, uint16_t channels = 1, const std::wstring& name = L"") {
    EXPECT_EQ(rec.StartRec(name), AVIERR_OK);
    Frame(rec, 0);
    return Session{DriftingSource{rate, drift, rate / 50, NowMs(), channels}, NowMs()};
  }

  // Records until untilMs on the stepped clocks: a frame at the start of
  // every position, and the source's blocks handed in 3 ms after their last
  // sample, except that every burstEvery blocks, burst blocks are held back
  // and handed in together (each with its own capture time).
  void Record(Avi& rec, Session& session, double untilMs) {
    const DriftingSource& source = session.source;
    auto deliveryMs = [&](int64_t block) {
      int64_t due = block;
      if (session.burstEvery > 0 && block % session.burstEvery < session.burst) {
        due = block - block % session.burstEvery + session.burst;
      }
      return std::ceil(source.StartMs(due + 1)) + 3;
    };
    for (;;) {
      const double frameMs = session.startMs + std::ceil(session.frame * kFrameMs);
      const double blockMs = deliveryMs(session.block);
      const double next = std::min(frameMs, blockMs);
      if (next >= untilMs) break;
      const double now = NowMs();
      if (next > now) env->AdvanceMs(static_cast<uint32_t>(next - now));
      if (frameMs <= blockMs) {
        Frame(rec, static_cast<int>(session.frame));
        ++session.frame;
      } else {
        std::vector<int16_t> block = source.Block(session.block);
        ASSERT_EQ(rec.AddSound(block.data(), static_cast<int>(source.frames), source.StartMs(session.block)),
                  AVIERR_OK);
        ++session.block;
      }
    }
    const double now = NowMs();
    if (untilMs > now) env->AdvanceMs(static_cast<uint32_t>(untilMs - now));
  }

  int m_width = kWidth, m_height = kHeight;
};

TEST_F(SoundTest, ASourceOffTheWallClockStaysWithinOneFrameOfThePicturesForAnHour) {
  struct Case {
    const char* what;
    double drift;
    int burstEvery, burst;
  };
  const Case cases[] = {
      {"a source 0.5 % fast", 0.005, 0, 0},
      {"a source 0.5 % slow", -0.005, 0, 0},
      {"a source 0.5 % fast whose blocks come in bursts of a quarter second", 0.005, 400, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("hour") + std::to_string(&c - cases) + ".avi";
    constexpr uint32_t kRate = 8000;
    constexpr double kSeconds = 3600;
    double originMs = 0;
    {
      Avi rec;
      Init(rec, name);
      ASSERT_EQ(rec.SetSoundFormat(kRate, 1), AVIERR_OK);
      Session session = Start(rec, kRate, c.drift);
      session.burstEvery = c.burstEvery;
      session.burst = c.burst;
      originMs = session.startMs;
      Record(rec, session, originMs + 1000 * kSeconds);
      Avi::SoundStatus status;
      ASSERT_EQ(rec.GetSoundStatus(&status), AVIERR_OK);
      // The correction shows: samples dropped for a fast source, repeated for a slow one.
      EXPECT_NEAR(status.dDriftPpm, c.drift * 1e6, 1000);
      EXPECT_GT(c.drift > 0 ? status.nDropped : status.nInserted, 0);
      EXPECT_EQ(c.drift > 0 ? status.nInserted : status.nDropped, 0);
      ASSERT_EQ(rec.StopRec(), AVIERR_OK);
    }
    AviInfo info;
    const std::vector<int16_t> sound = Read(name, &info);
    EXPECT_EQ(info.audioStart, 0u);
    EXPECT_EQ(info.length, static_cast<uint32_t>(kSeconds * kFrameRate));
    // The sound spans the recording, within a frame.
    EXPECT_NEAR(static_cast<double>(sound.size()), kSeconds * kRate, kRate / kFrameRate);
    ASSERT_EQ(sound.size(), info.audioLength);
    // At every second, the sound there was captured at that second of the
    // recording, as the picture there was, within one frame interval.
    double worst = 0;
    for (int s = 1; s < kSeconds; ++s) {
      const size_t n = static_cast<size_t>(s) * kRate;
      ASSERT_LT(n, sound.size());
      const double off = CodeDistance(sound[n], originMs + 1000.0 * s);
      worst = std::max(worst, off);
      ASSERT_LE(off, kFrameMs) << "at second " << s;
    }
    RecordProperty(std::string("worst_ms_") + std::to_string(&c - cases), std::to_string(worst));
  }
}

TEST_F(SoundTest, APausedSpanHoldsSilenceAndTheSoundAfterItStaysWithThePictures) {
  constexpr uint32_t kRate = 16000;
  double originMs = 0;
  {
    Avi rec;
    Init(rec, "pause.avi");
    ASSERT_EQ(rec.SetSoundFormat(kRate, 1), AVIERR_OK);
    Session session = Start(rec, kRate, 0.002);
    originMs = session.startMs;
    Record(rec, session, originMs + 2000);
    ASSERT_EQ(rec.PauseRec(), AVIERR_OK);
    Record(rec, session, originMs + 3000);
    ASSERT_EQ(rec.PauseRec(), AVIERR_OK);
    Record(rec, session, originMs + 5000);
    ASSERT_EQ(rec.StopRec(), AVIERR_OK);
  }
  AviInfo info;
  const std::vector<int16_t> sound = Read("pause.avi", &info);
  ASSERT_NEAR(static_cast<double>(sound.size()), 5.0 * kRate, kRate / kFrameRate);
  // Paused from 2 s to 3 s: silence there, give or take the block that straddles each edge.
  const size_t margin = kRate / 25;
  for (size_t n = 2 * kRate + margin; n < 3 * kRate - margin; ++n) ASSERT_EQ(sound[n], 0) << "sample " << n;
  for (int ms = 100; ms < 5000; ms += 100) {
    if (ms > 1950 && ms < 3050) continue;
    const size_t n = static_cast<size_t>(ms) * kRate / 1000;
    ASSERT_LE(CodeDistance(sound[n], originMs + ms), kFrameMs) << "at " << ms << " ms";
  }
}

TEST_F(SoundTest, StartRecWithANewNameStartsTheNewFilesSoundWithItsTimeLine) {
  constexpr uint32_t kRate = 22050;
  double secondMs = 0;
  {
    Avi rec;
    Init(rec, "first.avi");
    ASSERT_EQ(rec.SetSoundFormat(kRate, 2), AVIERR_OK);
    Session session = Start(rec, kRate, 0.001, 2);
    Record(rec, session, session.startMs + 2000);
    // The source goes on across the switch; the new file's time line starts now.
    Session next = Start(rec, kRate, 0, 2, dir.WFile("second.avi"));
    next.source = session.source;
    next.block = session.block;
    secondMs = next.startMs;
    Record(rec, next, secondMs + 3000);
    ASSERT_EQ(rec.StopRec(), AVIERR_OK);
  }
  AviInfo first, second;
  const std::vector<int16_t> a = Read("first.avi", &first);
  const std::vector<int16_t> b = Read("second.avi", &second);
  EXPECT_NEAR(static_cast<double>(a.size()) / 2, 2.0 * kRate, kRate / kFrameRate);
  EXPECT_NEAR(static_cast<double>(b.size()) / 2, 3.0 * kRate, kRate / kFrameRate);
  EXPECT_EQ(second.audioStart, 0u);
  EXPECT_EQ(second.start, 0u);
  for (int ms = 100; ms < 3000; ms += 100) {
    const size_t n = 2 * (static_cast<size_t>(ms) * kRate / 1000);
    ASSERT_LE(CodeDistance(b[n], secondMs + ms), kFrameMs) << "at " << ms << " ms of the second file";
    ASSERT_EQ(b[n], b[n + 1]) << "the channels stay apart and in order";
  }
}

TEST_F(SoundTest, ARolloverSplitsTheSoundAtAVideoPositionAndTheChainHoldsEverySampleOnce) {
  constexpr uint32_t kRate = 16000;
  constexpr int kSide = 64;  // 12 KiB frames: a 1 MiB file holds about 3 s
  double originMs = 0;
  {
    Avi rec;
    Init(rec, "roll.avi", 1, kSide, kSide);
    ASSERT_EQ(rec.SetSoundFormat(kRate, 2), AVIERR_OK);
    Session session = Start(rec, kRate, -0.003, 2);
    originMs = session.startMs;
    Record(rec, session, originMs + 12000);
    ASSERT_EQ(rec.StopRec(), AVIERR_OK);
  }
  std::vector<std::string> names = {"roll.avi"};
  for (int i = 1; std::filesystem::exists(dir.File("roll(" + std::to_string(i) + ").avi")); ++i) {
    names.push_back("roll(" + std::to_string(i) + ").avi");
  }
  ASSERT_GE(names.size(), 3u);
  int64_t next = 0;  // the chain's next sample
  int64_t silent = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    AviInfo info;
    const std::vector<int16_t> sound = Read(name, &info);
    // Each file's sound starts where the one before ended, with its first picture.
    ASSERT_EQ(info.audioStart, next);
    EXPECT_EQ(info.audioStart, (uint64_t{info.start} * kRate + kFrameRate - 1) / kFrameRate);
    for (size_t i = 0; i < sound.size(); i += 2) {
      const int64_t n = info.audioStart + static_cast<int64_t>(i / 2);
      if (sound[i] == 0) {
        ++silent;
      } else if (n % (kRate / 10) == 0) {
        ASSERT_LE(CodeDistance(sound[i], originMs + 1000.0 * n / kRate), kFrameMs) << "sample " << n;
      }
    }
    next += info.audioLength;
  }
  // The chain spans the recording; what a split pads with silence (the
  // sound still on its way when the file ended) is at most a block and its delay each.
  EXPECT_NEAR(static_cast<double>(next), 12.0 * kRate, kRate / kFrameRate);
  EXPECT_LE(silent, static_cast<int64_t>(names.size() - 1) * (kRate / 50 + kRate / 100));
}

TEST_F(SoundTest, AHostThatNeverAsksForSoundGetsTheFileItGotBefore) {
  // The same pictures on the same clocks, once by a recorder that never
  // heard of sound and once by one whose sound was turned on and off again
  // before setup, with sound handed in that has nowhere to go.
  auto record = [&](const std::string& name, bool touchSound) {
    env->UseManualClocks(1000, 0, kJan2026);
    Avi rec;
    if (touchSound) {
      ASSERT_EQ(rec.SetSoundFormat(48000, 2), AVIERR_OK);
      ASSERT_EQ(rec.SetSoundFormat(0, 0), AVIERR_OK);
    }
    Init(rec, name);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    const int16_t block[96] = {};
    for (int i = 0; i < 300; ++i) {
      Frame(rec, i);
      if (touchSound) {
        ASSERT_EQ(rec.AddSound(block, 48), AVIERR_ERROR);
      }
      env->AdvanceMs(37);
    }
    ASSERT_EQ(rec.StopRec(), AVIERR_OK);
  };
  record("plain.avi", false);
  record("touched.avi", true);
  AviInfo info;
  ASSERT_EQ(ReadAvi(dir.File("plain.avi"), &info), "");
  EXPECT_FALSE(info.hasAudio);
  EXPECT_EQ(info.streams, 1u);
  const CommandResult same = RunCommand({"cmp", dir.File("plain.avi"), dir.File("touched.avi")});
  EXPECT_EQ(same.exitCode, 0) << same.out << same.err;
}

TEST_F(SoundTest, CallsOutsideTheirContractAreRefused) {
  Avi rec;
  const int16_t block[8] = {};
  Avi::SoundStatus status;
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT expected;
  };
  const Case before[] = {
      {"sound before any format", [&] { return rec.AddSound(block, 4); }, AVIERR_ERROR},
      {"a rate below 8000", [&] { return rec.SetSoundFormat(7999, 1); }, AVIERR_BADPARAM},
      {"a rate above 96000", [&] { return rec.SetSoundFormat(96001, 1); }, AVIERR_BADPARAM},
      {"no channels", [&] { return rec.SetSoundFormat(48000, 0); }, AVIERR_BADPARAM},
      {"three channels", [&] { return rec.SetSoundFormat(48000, 3); }, AVIERR_BADPARAM},
      {"no status record", [&] { return rec.GetSoundStatus(nullptr); }, AVIERR_BADPARAM},
      {"a format before setup", [&] { return rec.SetSoundFormat(48000, 2); }, AVIERR_OK},
      {"sound with no file open", [&] { return rec.AddSound(block, 4); }, AVIERR_ERROR},
  };
  for (const Case& c : before) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
  }
  Init(rec, "contract.avi");
  ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
  const Case recording[] = {
      {"a negative count", [&] { return rec.AddSound(block, -1); }, AVIERR_BADPARAM},
      {"no samples for a count", [&] { return rec.AddSound(nullptr, 4); }, AVIERR_BADPARAM},
      {"a capture time that is no number", [&] { return rec.AddSound(block, 4, std::nan("")); }, AVIERR_BADPARAM},
      {"the same format again", [&] { return rec.SetSoundFormat(48000, 2); }, AVIERR_OK},
      {"another format while recording", [&] { return rec.SetSoundFormat(44100, 2); }, AVIERR_ERROR},
      {"sound off while recording", [&] { return rec.SetSoundFormat(0, 0); }, AVIERR_ERROR},
      {"a block", [&] { return rec.AddSound(block, 4); }, AVIERR_OK},
      {"the status", [&] { return rec.GetSoundStatus(&status); }, AVIERR_OK},
  };
  for (const Case& c : recording) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
  }
  EXPECT_TRUE(status.bEnabled);
  EXPECT_EQ(status.nSamplesPerSec, 48000u);
  EXPECT_EQ(status.nChannels, 2);
  ASSERT_EQ(rec.StopRec(), AVIERR_OK);
  EXPECT_EQ(rec.AddSound(block, 4), AVIERR_ERROR) << "after StopRec no file is open";
}

TEST_F(SoundTest, OtherReadersDecodeBothStreams) {
  constexpr uint32_t kRate = 48000;
  {
    Avi rec;
    Init(rec, "readers.avi");
    ASSERT_EQ(rec.SetSoundFormat(kRate, 2), AVIERR_OK);
    Session session = Start(rec, kRate, 0.004, 2);
    Record(rec, session, session.startMs + 3000);
    ASSERT_EQ(rec.StopRec(), AVIERR_OK);
  }
  const std::string path = dir.File("readers.avi");
  AviInfo info;
  const std::vector<int16_t> sound = Read("readers.avi", &info);
  ASSERT_FALSE(sound.empty());

  // FFmpeg: the streams as written, every sample decoded as it lies in the file.
  const CommandResult probe =
      RunCommand({"ffprobe", "-v", "error", "-show_entries",
                  "stream=codec_type,codec_name,sample_rate,channels,width,height", "-of", "csv=p=0", path});
  ASSERT_EQ(probe.exitCode, 0) << probe.err;
  EXPECT_EQ(probe.out, "rawvideo,video,16,16\npcm_s16le,audio,48000,2\n");
  const std::string raw = dir.File("decoded.raw");
  const CommandResult decode =
      RunCommand({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-map", "0:a", "-f", "s16le", "-y", raw});
  ASSERT_EQ(decode.exitCode, 0) << decode.err;
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), sound.size() * 2);
  EXPECT_EQ(std::memcmp(bytes.data(), sound.data(), bytes.size()), 0);
  std::vector<uint8_t> pictures;
  ASSERT_TRUE(DecodeFrames(path, "bgr24", &pictures));
  EXPECT_EQ(pictures.size(), static_cast<size_t>(kWidth * kHeight * 3) * info.length);

  struct Reader {
    const char* what;
    std::vector<std::string> argv;
    std::string expectInOutput;
  };
  const Reader readers[] = {
      {"GStreamer demuxes and converts both streams",
       {"gst-launch-1.0",
        "-q",
        "filesrc",
        "location=" + path,
        "!",
        "avidemux",
        "name=d",
        "d.audio_0",
        "!",
        "queue",
        "!",
        "audioconvert",
        "!",
        "fakesink",
        "d.video_0",
        "!",
        "queue",
        "!",
        "videoconvert",
        "!",
        "fakesink"},
       ""},
      {"mpv plays both streams",
       {"mpv", "--no-config", "--vo=null", "--ao=null", "--untimed", "--msg-level=all=info", path},
       "pcm_s16le"},
      {"mediainfo describes the sound",
       {"mediainfo", "--Inform=Audio;%Format% %SamplingRate% %Channels%", path},
       "PCM 48000 2"},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.what);
    if (!HaveProgram(r.argv[0])) continue;  // a reader this machine does not have
    const CommandResult result = RunCommand(r.argv);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find(r.expectInOutput), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("rror"), std::string::npos) << result.err;
  }
}

// A source a test runs: delivers the blocks it is given on a thread of its
// own, each with its age, as the sound system's sources do.
class FakeSource : public SoundSource {
 public:
  explicit FakeSource(SoundFormat format, bool starts = true) : m_format(format), m_starts(starts) {}
  ~FakeSource() override { Stop(); }

  SoundFormat Format() const override { return m_format; }
  bool Start(Sink sink, std::string* pError) override {
    if (!m_starts) {
      *pError = "the device is busy";
      return false;
    }
    m_sink = std::move(sink);
    m_thread = std::thread([this] { Run(); });
    return true;
  }
  void Stop() override {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  // Delivers one block from the source's thread and waits until the sink has taken it.
  void Deliver(std::vector<int16_t> block, DWORD ageUs) {
    std::unique_lock lock(m_mutex);
    m_block = std::move(block);
    m_ageUs = ageUs;
    m_due = true;
    m_wake.notify_all();
    m_wake.wait(lock, [&] { return !m_due; });
  }
  bool SinkRanOnItsThread() const { return m_sinkThread == m_thread.get_id(); }
  bool Stopped() {
    std::lock_guard lock(m_mutex);
    return m_stop && !m_thread.joinable();
  }

 private:
  void Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] { return m_due || m_stop; });
      if (m_stop) return;
      m_sinkThread = std::this_thread::get_id();
      m_sink(m_block.data(), m_block.size() / m_format.nChannels, m_ageUs);
      m_due = false;
      m_wake.notify_all();
    }
  }

  SoundFormat m_format;
  bool m_starts;
  Sink m_sink;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::vector<int16_t> m_block;
  DWORD m_ageUs = 0;
  bool m_due = false, m_stop = false;
  std::thread::id m_sinkThread;
};

// What the opener below hands out, and what it was asked for.
SoundSource* g_nextSource = nullptr;
std::string g_openedName;
SoundFormat g_wanted;

std::unique_ptr<SoundSource> OpenFake(const std::string& name, const SoundFormat& wanted, std::string* pError) {
  g_openedName = name;
  g_wanted = wanted;
  if (g_nextSource == nullptr) {
    *pError = "no such source: " + name;
    return nullptr;
  }
  return std::unique_ptr<SoundSource>(std::exchange(g_nextSource, nullptr));
}

TEST_F(SoundTest, ACapturedSourceFeedsTheFileByTheAgeItGivesEachBlock) {
  constexpr uint32_t kRate = 32000;
  double originMs = 0;
  FakeSource* source = nullptr;
  {
    Avi rec;
    AviInspector(rec).SetSoundSourceOpener(&OpenFake);
    Init(rec, "captured.avi");

    struct Refusal {
      const char* what;
      FakeSource* next;
      std::wstring reason;
    };
    const Refusal refusals[] = {
        {"a source that cannot be opened", nullptr, L"no such source: desk\u00f6p"},
        {"a source that cannot start", new FakeSource({kRate, 1}, false), L"the device is busy"},
    };
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.what);
      g_nextSource = r.next;
      std::wstring reason;
      EXPECT_EQ(rec.CaptureSound(L"desk\u00f6p", 0, 0, &reason), AVIERR_ERROR);
      EXPECT_EQ(reason, r.reason);
      EXPECT_EQ(g_openedName, "desk\xc3\xb6p") << "the name goes to the sound system as UTF-8";
    }

    source = new FakeSource({kRate, 1});
    g_nextSource = source;
    ASSERT_EQ(rec.CaptureSound(L"default", kRate, 0), AVIERR_OK);
    EXPECT_EQ(g_wanted.nSamplesPerSec, kRate);
    EXPECT_EQ(g_wanted.nChannels, 0);
    Avi::SoundStatus status;
    ASSERT_EQ(rec.GetSoundStatus(&status), AVIERR_OK);
    EXPECT_TRUE(status.bCapturing);
    EXPECT_EQ(status.nSamplesPerSec, kRate) << "the source's format is the recording's";
    EXPECT_EQ(status.nChannels, 1);

    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    originMs = NowMs();
    Frame(rec, 0);
    // Blocks of 10 ms, each handed over 25 ms after it was captured, 7 ms
    // into a frame interval; the frames come at the start of theirs.
    constexpr size_t kBlock = kRate / 100;
    for (int k = 0; k < 200; ++k) {
      const double capturedMs = originMs + 10.0 * k;
      while (NowMs() < capturedMs + 35) {
        env->AdvanceMs(1);
        if (std::fmod(NowMs() - originMs, kFrameMs) < 1) Frame(rec, k);
      }
      std::vector<int16_t> block(kBlock);
      for (size_t i = 0; i < kBlock; ++i) block[i] = Code(capturedMs + 1000.0 * i / kRate);
      source->Deliver(std::move(block), static_cast<DWORD>((NowMs() - capturedMs) * 1000));
    }
    EXPECT_TRUE(source->SinkRanOnItsThread());
    ASSERT_EQ(rec.CaptureSound(L"", 0, 0), AVIERR_OK);
    ASSERT_EQ(rec.GetSoundStatus(&status), AVIERR_OK);
    EXPECT_FALSE(status.bCapturing);
    EXPECT_GT(status.dRms, 0.0);
    ASSERT_EQ(rec.StopRec(), AVIERR_OK);
  }
  AviInfo info;
  const std::vector<int16_t> sound = Read("captured.avi", &info);
  EXPECT_NEAR(static_cast<double>(sound.size()), 2.0 * kRate, kRate / 100);
  for (int ms = 50; ms < 1950; ms += 50) {
    const size_t n = static_cast<size_t>(ms) * kRate / 1000;
    ASSERT_LE(CodeDistance(sound[n], originMs + ms), 2) << "at " << ms << " ms";
  }
}

// A source as the sound system's are: blocks captured while its sink is busy
// wait in a buffer of its own that holds capacity blocks; a block that finds
// it full is lost.
class BufferingSource : public SoundSource {
 public:
  BufferingSource(SoundFormat format, size_t capacity) : m_format(format), m_capacity(capacity) {}
  ~BufferingSource() override { Stop(); }

  SoundFormat Format() const override { return m_format; }
  bool Start(Sink sink, std::string*) override {
    m_sink = std::move(sink);
    m_thread = std::thread([this] { Run(); });
    return true;
  }
  void Stop() override {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  // A block captured at capturedMs of the (stepped) wall clock, as the
  // sound system's thread hands it over: it never waits for the sink.
  void Capture(std::vector<int16_t> block, double capturedMs) {
    {
      std::lock_guard lock(m_mutex);
      if (m_blocks.size() == m_capacity) {
        ++m_lost;
        return;
      }
      m_blocks.push_back({std::move(block), capturedMs});
    }
    m_wake.notify_all();
  }
  // Waits until the sink has taken every block captured (false when it has
  // not within timeout: the sink is stuck).
  bool WaitTaken(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_wake.wait_for(lock, timeout, [&] { return m_blocks.empty() && !m_inSink; });
  }
  int Lost() {
    std::lock_guard lock(m_mutex);
    return m_lost;
  }

 private:
  void Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] { return !m_blocks.empty() || m_stop; });
      if (m_stop) return;
      const std::pair<std::vector<int16_t>, double> block = std::move(m_blocks.front());
      m_blocks.pop_front();
      m_inSink = true;
      lock.unlock();
      const auto ageUs = static_cast<DWORD>((static_cast<double>(timeGetTime()) - block.second) * 1000);
      m_sink(block.first.data(), block.first.size() / m_format.nChannels, ageUs);
      lock.lock();
      m_inSink = false;
      m_wake.notify_all();
    }
  }

  SoundFormat m_format;
  size_t m_capacity;
  Sink m_sink;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::pair<std::vector<int16_t>, double>> m_blocks;
  bool m_inSink = false, m_stop = false;
  int m_lost = 0;
};

// A picture that compresses for longer than the source can buffer (the
// frame's write is held on its thread, under the recorder's lock) while the
// source goes on capturing, and the recording stopped as soon as that
// picture is in: every block keeps its place and none is lost, up to the
// stop.
TEST_F(SoundTest, SoundCapturedWhileAPictureIsSlowIsKeptWhole) {
  constexpr uint32_t kRate = 32000;
  constexpr size_t kBlock = kRate / 100;  // 10 ms
  constexpr int kBuffered = 20;           // what the source holds: 200 ms
  constexpr int kHeldBlocks = 100;        // the picture takes 1 s
  auto* source = new BufferingSource({kRate, 1}, kBuffered);
  double originMs = 0, lastMs = 0;
  {
    Avi rec;
    AviInspector(rec).SetSoundSourceOpener(&OpenFake);
    Init(rec, "slow.avi");
    g_nextSource = source;
    ASSERT_EQ(rec.CaptureSound(L"default", 0, 0), AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    originMs = NowMs();
    Frame(rec, 0);
    int k = 0;
    auto capture = [&] {
      lastMs = originMs + 10.0 * k;
      std::vector<int16_t> block(kBlock);
      for (size_t i = 0; i < kBlock; ++i) block[i] = Code(lastMs + 1000.0 * i / kRate);
      ++k;
      env->AdvanceMs(10);
      source->Capture(std::move(block), lastMs);
    };
    // Half a second of sound beside its pictures.
    for (; k < 50;) {
      if (std::fmod(NowMs() - originMs, kFrameMs) < 10) Frame(rec, k);
      capture();
      ASSERT_TRUE(source->WaitTaken(std::chrono::seconds(30)));
    }

    // The picture of the next position: its write waits on its thread until
    // the source has captured a second more.
    env->AdvanceMs(static_cast<uint32_t>(kFrameMs));
    std::mutex mutex;
    std::condition_variable released;
    bool release = false, held = false;
    std::thread::id pictureThread;
    env->SetFileHook([&](FileOp op, const std::string&) {
      if (op != FileOp::Write || std::this_thread::get_id() != pictureThread) return;
      std::unique_lock lock(mutex);
      held = true;
      released.notify_all();
      released.wait(lock, [&] { return release; });
    });
    std::thread picture([&] {
      {
        std::lock_guard lock(mutex);
        pictureThread = std::this_thread::get_id();
      }
      Frame(rec, k);
      EXPECT_EQ(rec.StopRec(), AVIERR_OK);
    });
    {
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return held; });
    }
    // A sink stuck on the recorder's lock is waited for once: the source's
    // buffer then fills, as it does on a real machine.
    bool sinkRuns = true;
    for (int n = 0; n < kHeldBlocks; ++n) {
      capture();
      if (sinkRuns) sinkRuns = source->WaitTaken(std::chrono::seconds(10));
    }
    EXPECT_TRUE(sinkRuns) << "the sink waited while the picture compressed";
    EXPECT_EQ(source->Lost(), 0) << "blocks the source could not hold";
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    released.notify_all();
    picture.join();
    env->SetFileHook(nullptr);
    ASSERT_EQ(rec.CaptureSound(L"", 0, 0), AVIERR_OK);
  }
  AviInfo info;
  const std::vector<int16_t> sound = Read("slow.avi", &info);
  // Every sample up to the last block's end, at the place it was captured.
  const double spanMs = lastMs + 10 - originMs;
  EXPECT_NEAR(static_cast<double>(sound.size()), spanMs * kRate / 1000, kBlock);
  for (int ms = 5; ms < spanMs; ms += 10) {
    const auto n = static_cast<size_t>(ms) * kRate / 1000;
    ASSERT_LT(n, sound.size()) << "the sound ends before " << ms << " ms";
    ASSERT_LE(CodeDistance(sound[n], originMs + ms), 2) << "at " << ms << " ms";
  }
}

// The recorder's own capture thread and host threads at once, on the real
// clocks: frames, sound and status queries from three threads, then the file
// is whole and holds both streams.
TEST(SoundThreadsTest, HostThreadsFeedSoundWhileTheCaptureThreadRuns) {
  ScopedFaultEnv env;
  TempDir dir;
  constexpr uint32_t kRate = 44100;
  const std::string path = dir.File("threads.avi");
  const DWORD startMs = timeGetTime();
  {
    Avi rec;
    ASSERT_EQ(rec.SetSoundFormat(kRate, 2), AVIERR_OK);
    ASSERT_EQ(rec.InitAvi(dir.WFile("threads.avi").c_str(), kFrameRate, kWidth, kHeight, kBits, nullptr, nullptr, 500,
                          true, false),
              AVIERR_OK);
    ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
    std::atomic<bool> done{false};
    std::thread sound([&] {
      std::vector<int16_t> block(2 * kRate / 100, 1000);
      for (int i = 0; i < 150; ++i) {
        EXPECT_EQ(rec.AddSound(block.data(), kRate / 100), AVIERR_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    std::thread frames([&] {
      std::vector<uint8_t> frame = MakeFrame(kWidth, kHeight, kBits, 3);
      while (!done) {
        EXPECT_EQ(rec.AddBitmap(static_cast<int>(frame.size()), frame.data()), AVIERR_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(70));
      }
    });
    std::thread status([&] {
      Avi::SoundStatus s;
      while (!done) {
        EXPECT_EQ(rec.GetSoundStatus(&s), AVIERR_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    sound.join();
    done = true;
    frames.join();
    status.join();
    ASSERT_EQ(rec.StopRec(), AVIERR_OK);
  }
  const double elapsedS = (timeGetTime() - startMs) / 1000.0;
  AviInfo info;
  ASSERT_EQ(ReadAvi(path, &info), "");
  ASSERT_TRUE(info.hasAudio);
  EXPECT_GT(info.audioLength, 0u);
  // Sound lands by wall time: the file holds no more of it than the time recorded.
  EXPECT_LE(info.audioLength, (elapsedS + 0.1) * kRate);
  const CommandResult decode = RunCommand({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"});
  EXPECT_EQ(decode.exitCode, 0) << decode.err;
}

}  // namespace
}  // namespace Vartel::Testing
