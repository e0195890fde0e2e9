// Screen casts for `avirec record` on Wayland: the desktop's screen-cast
// portal (a monitor or a window the user picks in its dialog) or an output of
// a wlroots compositor (screencopy), started through <vartel/platform/
// screencast.h> and recorded as a window. The portal's restore token is kept
// in the user's state folder, so that the next recording of the same kind
// shares the same monitor or window without asking.
#pragma once

#include <memory>
#include <string>

#include <vartel/platform/types.h>

#include "StateFolder.h"

namespace Avirec {

// True in a Wayland session: WAYLAND_DISPLAY is set, or XDG_SESSION_TYPE is
// "wayland".
bool InWaylandSession();

// True when DISPLAY names an X display.
bool HaveXDisplay();

enum class CastKind {
  PortalMonitor,  // --portal monitor
  PortalWindow,   // --portal window
  WlrOutput,      // --wlr-output NAME
  // Nothing asked for in a Wayland session without DISPLAY: the portal's
  // monitor; where the session has no portal that casts monitors, the first
  // output of the compositor through screencopy, when it offers that.
  Default,
};

struct CastRequest {
  CastKind kind = CastKind::Default;
  std::string output;  // WlrOutput: the output's name
  bool cursor = true;  // the pointer drawn into the pictures, where the source can
  bool ask = false;    // show the portal's dialog even when a token is kept
};

// A started cast, stopped when the object goes. It must outlive every
// recorder that records it.
class ScreenCast {
 public:
  ScreenCast(HWND handle, std::string what) : m_handle(handle), m_what(std::move(what)) {}
  ~ScreenCast();
  ScreenCast(const ScreenCast&) = delete;
  ScreenCast& operator=(const ScreenCast&) = delete;

  // The window handle the recorder is given.
  HWND handle() const { return m_handle; }
  // What is cast, for messages: "the portal's monitor", "the output DP-1".
  const std::string& what() const { return m_what; }
  // VARTEL_SCREENCAST_OK while the cast runs; once it has ended, why
  // (VARTEL_SCREENCAST_ENDED, VARTEL_SCREENCAST_LOST).
  LONG Status() const;

 private:
  HWND m_handle;
  std::string m_what;
};

// Starts the cast asked for: the portal's with the token kept in tokens
// (unless request.ask), asking again without it when the portal refuses it,
// and keeping the token the portal gives for next time. The calling thread
// waits for the user's answer in the portal's dialog. On failure prints one
// line saying why and returns the exit code (kExitBadArguments for an output
// that does not exist, else kExitFailure); on success 0 and *cast.
int StartCast(const CastRequest& request, const TokenStore& tokens, std::unique_ptr<ScreenCast>* cast);

// The line that says a cast ended during the recording, with why, without
// "avirec: " and the line end.
std::string DescribeCastEnd(LONG status);

// What a request that needs X11 (a window, a region, --root, ...) can do
// instead in a Wayland session without DISPLAY, to follow its error message.
std::string WaylandInstead();

// Prints, for `avirec windows`, which Wayland sources this session offers
// (--portal monitor, --portal window, --wlr-output), each with whether it is
// available here or why not. Asks without starting a cast or showing a dialog.
void PrintWaylandSources();

}  // namespace Avirec
