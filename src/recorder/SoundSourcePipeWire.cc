// The sound sources on Linux: PipeWire's, through the platform library's
// sound capture (platform/audio), which loads PipeWire only when it is first
// asked for.
#include "platform/audio/sound.h"
#include "recorder/SoundSource.h"

namespace Vartel::Multimedia::Video {
namespace {

namespace Sound = Platform::Sound;

SoundFormat FromPlatform(const Sound::Format& f) { return SoundFormat{f.rate, f.channels}; }

// Adapts the platform library's capture object to SoundSource. It owns the capture and keeps no
// state of its own, so format, starting and stopping are answered by m_capture directly.
class PipeWireSource final : public SoundSource {
 public:
  explicit PipeWireSource(std::unique_ptr<Sound::Capture> capture) : m_capture(std::move(capture)) {}

  SoundFormat Format() const override { return FromPlatform(m_capture->format()); }

  bool Start(Sink sink, std::string* pError) override {
    // The sink moves into the wrapper, which then lives as long as the capture keeps it. The
    // wrapper only bridges the age's parameter type; samples, frame count and age pass through
    // unchanged.
    return m_capture->Start([sink = std::move(sink)](const int16_t* pSamples, size_t nFrames,
                                                     uint32_t ageUs) { sink(pSamples, nFrames, ageUs); },
                            pError);
  }

  void Stop() override { m_capture->Stop(); }

 private:
  std::unique_ptr<Sound::Capture> m_capture;
};

}  // namespace

std::unique_ptr<SoundSource> OpenSoundSource(const std::string& strName, const SoundFormat& wanted,
                                             std::string* pError) {
  // A 0 in wanted is handed on as it is, not replaced by a default here.
  std::unique_ptr<Sound::Capture> capture =
      Sound::OpenCapture(strName, Sound::Format{wanted.nSamplesPerSec, wanted.nChannels}, pError);
  if (capture == nullptr) return nullptr;
  return std::make_unique<PipeWireSource>(std::move(capture));
}

bool ListSoundSources(std::vector<SoundSourceInfo>* pSources, std::string* pError) {
  std::vector<Sound::NodeInfo> nodes;
  // Nodes are gathered in a local list first, so a failure leaves *pSources as the caller had it.
  if (!Sound::ListCaptureNodes(&nodes, pError)) return false;
  pSources->clear();
  for (const Sound::NodeInfo& n : nodes) {
    pSources->push_back(SoundSourceInfo{n.name, n.description, FromPlatform(n.format), n.monitor});
  }
  return true;
}

}  // namespace Vartel::Multimedia::Video
