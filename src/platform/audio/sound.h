// Sound capture on Linux through PipeWire: what the platform library and the
// sound module (vartel-sound.so) share, and the platform library's two calls.
//
// The module holds everything that needs PipeWire; the platform library loads
// it the first time sound is asked for (module.cc), so that hosts that never
// record sound never load PipeWire. Both are built from this tree with the
// same compiler, so C++ types cross between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vartel/platform/types.h>

namespace Vartel::Platform::Sound {

// 16-bit signed PCM in the machine's byte order, channels interleaved. A field
// of 0 in a wanted format means "the source's own".
struct Format {
  uint32_t rate = 0;
  uint16_t channels = 0;
};

// The rates and channel counts a capture delivers.
inline constexpr uint32_t kMinRate = 8000;
inline constexpr uint32_t kMaxRate = 96000;
inline constexpr uint16_t kMaxChannels = 2;

// Called on the capture's own delivery thread (never PipeWire's), once per
// block, in capture order; ageUs is how long before the call the block's first
// sample was captured.
using Sink = std::function<void(const int16_t* samples, size_t frames, uint32_t ageUs)>;

// An opened capture stream. Start and Stop from one thread at a time.
class Capture {
 public:
  virtual ~Capture() = default;
  // The format of delivered blocks.
  virtual Format format() const = 0;
  // Connects the stream and starts delivering to sink; false with a one-line
  // reason in *error when it cannot (sink is then never called). At most once.
  virtual bool Start(Sink sink, std::string* error) = 0;
  // Disconnects and ends the delivery thread: once it returns, sink is not
  // running and is not called again. Blocks not yet delivered are dropped.
  // Idempotent; the destructor stops too.
  virtual void Stop() = 0;
};

struct NodeInfo {
  std::string name;         // what Open takes
  std::string description;  // what PipeWire shows users
  Format format;            // the node's own format, held to the delivered ranges
  bool monitor = false;     // a sink: recording it records what it plays
};

// The module's entry points.
struct ModuleApi {
  int version;  // kModuleVersion
  std::unique_ptr<Capture> (*open)(const std::string& name, const Format& wanted, std::string* error);
  bool (*list)(std::vector<NodeInfo>* nodes, std::string* error);
};

inline constexpr int kModuleVersion = 1;

// The name of the module's one exported function, which returns its ModuleApi.
inline constexpr const char* kModuleEntry = "VartelSoundModule";

// Opens "default" (the default input), "desktop" (the default output's
// monitor) or a node by its name (a sink's name, or the name with ".monitor"
// after it, records what the sink plays; a source's name records the source),
// delivering the wanted format, which PipeWire converts to. Null with a
// one-line reason in *error when PipeWire cannot be reached, no such node
// exists, or the format is out of range. Any thread may call.
VARTEL_PLATFORM_API std::unique_ptr<Capture> OpenCapture(const std::string& name, const Format& wanted,
                                                         std::string* error);

// "default" and "desktop", then every input and every output (monitor set)
// PipeWire has now, in its order. False with a reason in *error when PipeWire
// cannot be reached.
VARTEL_PLATFORM_API bool ListCaptureNodes(std::vector<NodeInfo>* nodes, std::string* error);

}  // namespace Vartel::Platform::Sound
