// A source of sound that the recorder opens itself: the default input, what
// the default output plays, or a node by name. The recorder places what it
// delivers on the picture's time line; the source only says how old each block
// is, so that its own clock never has to match the recorder's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vartel/platform/win32.h>

namespace Vartel::Multimedia::Video {

// 16-bit signed little-endian PCM, channels interleaved. A field of 0 in a
// wanted format means "the source's own".
struct SoundFormat {
  DWORD nSamplesPerSec = 0;
  WORD nChannels = 0;
};

class SoundSource {
 public:
  // Called on a thread of the source's own (never a real-time one), once per
  // block, in capture order. dwAgeUs is how long before the call the block's
  // first sample was captured (the source's timestamp and the latency it
  // reports). The sink may block for as long as a frame's compression takes;
  // the source buffers meanwhile and loses nothing.
  using Sink = std::function<void(const int16_t* pSamples, size_t nFrames, DWORD dwAgeUs)>;

  virtual ~SoundSource() = default;

  // The format delivered blocks have.
  virtual SoundFormat Format() const = 0;

  // Starts delivering to sink. False when the source cannot run (the reason
  // in *pError); sink is then never called.
  virtual bool Start(Sink sink, std::string* pError) = 0;

  // Stops; once it returns, sink is not running and is not called again.
  virtual void Stop() = 0;
};

// Opens "default" (the default input), "desktop" (what the default output
// plays) or a node by name (a sink's name records what it plays), delivering
// the wanted format (converted by the sound system where it differs). Null,
// with a one-line reason in *pError, when it cannot be opened.
std::unique_ptr<SoundSource> OpenSoundSource(const std::string& strName, const SoundFormat& wanted,
                                             std::string* pError);

struct SoundSourceInfo {
  std::string strName;         // what OpenSoundSource takes
  std::string strDescription;  // what the sound system shows users
  SoundFormat format;          // the source's own format
  bool bMonitor = false;       // records what an output plays
};

// The sources OpenSoundSource can open; false with a reason in *pError when
// the sound system cannot be reached.
bool ListSoundSources(std::vector<SoundSourceInfo>* pSources, std::string* pError);

}  // namespace Vartel::Multimedia::Video
