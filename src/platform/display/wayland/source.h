// What the platform library and the Wayland module (vartel-wayland.so) share:
// a started cast is a Source, and the module's one entry starts them.
//
// The module holds everything that needs PipeWire, sd-bus or the Wayland
// client library; the platform library loads it when a cast is first started
// or probed (module.cc) and keeps the handles, the selection and the
// platform's calls (screencast.cc). Both are built from this tree with the
// same compiler, so C++ types cross between them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/display/display.h"

namespace Vartel::Platform::Cast {

// The results of <vartel/platform/screencast.h>, with the same values.
enum class Result : int {
  Ok = 0,
  BadParam = 1,
  NoPortal = 2,
  Cancelled = 3,
  Denied = 4,
  TimedOut = 5,
  NoPipeWire = 6,
  NoStream = 7,
  NoCompositor = 8,
  Unsupported = 9,
  NoOutput = 10,
  Ended = 11,
  Lost = 12,
  Stopped = 13,
  Failed = 14,
};

enum class Kind { PortalMonitor, PortalWindow, WlrOutput };

struct StartOptions {
  Kind kind = Kind::PortalMonitor;
  bool cursor = false;
  uint32_t persist = 0;      // the portal's persist mode: 0 none, 1 while running, 2 until revoked
  std::string restoreToken;  // UTF-8; empty for none
  std::string output;        // screencopy: the output's name; empty for the first
  std::chrono::milliseconds dialogTimeout{120000};
};

// A started cast. Any thread may call; the source serialises its own state.
class Source {
 public:
  virtual ~Source() = default;

  // Result::Ok while the source delivers pictures; once it has ended, why
  // (Ended, Lost, Stopped). Never goes back to Ok.
  virtual Result Status() = 0;

  // The size of the newest picture; false once the source has ended or
  // before it has a picture.
  virtual bool Size(int* width, int* height) = 0;

  // The portal's restore token for this cast; empty when there is none.
  virtual std::string RestoreToken() = 0;

  // A screen that copies from the newest picture, for one display context:
  // its pixels stay valid until its next grab, whatever other screens of the
  // same source do. It fails its calls once the source has ended.
  virtual std::unique_ptr<Display::Screen> OpenScreen() = 0;

  // Ends the cast now: the stream and the portal's session are closed (the
  // status becomes Stopped). Idempotent.
  virtual void Stop() = 0;
};

// The module's entry points.
struct ModuleApi {
  int version;  // kModuleVersion
  // Starts a cast. On success *source is set; detail may say more on failure
  // (for logs and tests), in English.
  Result (*start)(const StartOptions& options, std::shared_ptr<Source>* source, std::string* detail);
  // Whether a start of that kind could succeed (see VartelProbeScreenCast).
  Result (*probe)(Kind kind);
  // The names of the compositor's outputs that screencopy can copy, in the
  // order it announces them (see VartelListScreenCastOutputs).
  Result (*outputs)(std::vector<std::string>* names);
};

inline constexpr int kModuleVersion = 2;

// The name of the module's one exported function, which returns its ModuleApi.
inline constexpr const char* kModuleEntry = "VartelWaylandModule";

}  // namespace Vartel::Platform::Cast
