#include "Source.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "Codecs.h"
#include "Results.h"
#include "StateFolder.h"
#include "capture/CaptureRect.h"

namespace Avirec {
namespace {

constexpr Size kPatternSize{1280, 720};

// The size of the area the recorder grabs for the window: its visible frame
// bounds, or else its rectangle, held to the screen by the recorder's own
// clamp. False when the platform cannot tell.
bool CaptureSize(HWND hWnd, int* width, int* height) {
  RECT rc{};
  PFN_DwmGetWindowAttribute query = nullptr;
  HMODULE dwm = LoadLibraryW(L"dwmapi.dll");
  if (dwm != nullptr) {
    query = reinterpret_cast<PFN_DwmGetWindowAttribute>(
        reinterpret_cast<void (*)()>(GetProcAddress(dwm, "DwmGetWindowAttribute")));
  }
  const bool have = Vartel::Multimedia::Video::WindowCaptureRect(hWnd, query, &rc);
  if (dwm != nullptr) FreeLibrary(dwm);
  if (!have || rc.right - rc.left < 1 || rc.bottom - rc.top < 1) return false;
  *width = rc.right - rc.left;
  *height = rc.bottom - rc.top;
  return true;
}

// A monitor named by its number or its name; *error says why none is.
const Monitor* FindMonitor(const std::vector<Monitor>& monitors, const std::string& text, std::string* error) {
  for (const Monitor& m : monitors) {
    if (m.name == text || std::to_string(m.index) == text) return &m;
  }
  std::string list;
  for (const Monitor& m : monitors) {
    list += (list.empty() ? "" : ", ") + std::to_string(m.index) + " " + m.name;
  }
  *error = monitors.empty() ? "the X server lists no monitors (it lacks RandR 1.5): use --region instead"
                            : "there is no monitor " + Quote(text) + " (the monitors are " + list + ")";
  return nullptr;
}

// Makes the tool's window over an area of the screen, which the recorder then
// grabs as it grabs any window's area.
int UseArea(const Area& area, Source* source) {
  int width = 0, height = 0;
  if (!source->x->ScreenSize(&width, &height)) return Fail(kExitFailure, "cannot read the size of the screen");
  if (std::string problem = CheckInsideScreen(area, width, height); !problem.empty()) {
    return Fail(kExitBadArguments, problem);
  }
  source->window = source->x->CreateAreaWindow(area.x, area.y, area.width, area.height);
  if (source->window == 0) return Fail(kExitFailure, "the X server refused a window over the area to record");
  source->isArea = true;
  return 0;
}

// What the user chose with the pointer, --pick or --select, said as a failure.
int PointerFailure(XWindows::PointerResult result, const char* what) {
  if (result == XWindows::PointerResult::kCancelled) {
    return Fail(kExitFailure, std::string("no ") + what + " was chosen: the choice was cancelled");
  }
  if (result == XWindows::PointerResult::kBusy) {
    return Fail(kExitFailure, std::string("another program holds the mouse pointer, so no ") + what +
                                  " can be chosen with it; name it instead (avirec windows lists them)");
  }
  return Fail(kExitFailure, "the X server went away while the " + std::string(what) + " was chosen");
}

// --pick: the window clicked; --select: the area dragged over, which is
// recorded as a region is.
int ChooseWithPointer(const RecordRequest& request, Source* source) {
  XWindows& x = *source->x;
  if (request.pick) {
    if (!request.quiet) std::fprintf(stderr, "avirec: click the window to record (another button cancels)\n");
    uint32_t window = 0;
    if (auto result = x.PickWindow(&window); result != XWindows::PointerResult::kChosen) {
      return PointerFailure(result, "window");
    }
    source->window = window;
    source->isRoot = window == x.Root();
    return 0;
  }
  if (!request.quiet) std::fprintf(stderr, "avirec: drag over the area to record (another button cancels)\n");
  Area area;
  if (auto result = x.SelectArea(&area.x, &area.y, &area.width, &area.height);
      result != XWindows::PointerResult::kChosen) {
    return PointerFailure(result, "area");
  }
  if (area.width < 2 || area.height < 2) {
    return Fail(kExitBadArguments, "the area dragged over is " + std::to_string(area.width) + "x" +
                                       std::to_string(area.height) +
                                       ": too small to record (press, drag to the other corner, release)");
  }
  return UseArea(area, source);
}

int WindowFound(const RecordRequest& request, Source* source);

// Resolves the window options. Returns the exit code on failure, 0 on success.
int ResolveWindow(const RecordRequest& request, Source* source) {
  Area area;
  if (!request.region.empty()) {
    // Checked before connecting, so that a mistyped region says so first.
    if (std::string problem = ParseRegion(request.region, &area); !problem.empty()) {
      return Fail(kExitBadArguments, problem);
    }
  }
  if (InWaylandSession() && !HaveXDisplay()) {
    const std::string option = request.root               ? "--root"
                               : !request.region.empty()  ? "--region"
                               : !request.monitor.empty() ? "--monitor"
                               : request.pick             ? "--pick"
                               : request.select           ? "--select"
                               : request.byName           ? "--window-name"
                                                          : "--window";
    return Fail(kExitFailure, option + " records " + kOnlyX11 + "; " + WaylandInstead());
  }
  std::string error;
  source->x = XWindows::Connect(&error);
  if (!source->x) return Fail(kExitFailure, error);
  XWindows& x = *source->x;
  if (request.root) {
    source->window = x.Root();
    source->isRoot = true;
  } else if (!request.region.empty()) {
    if (int code = UseArea(area, source); code != 0) return code;
  } else if (!request.monitor.empty()) {
    const std::vector<Monitor> monitors = x.Monitors();
    const Monitor* monitor = FindMonitor(monitors, request.monitor, &error);
    if (monitor == nullptr) return Fail(kExitBadArguments, error);
    if (int code = UseArea(Area{monitor->x, monitor->y, monitor->width, monitor->height}, source); code != 0) {
      return code;
    }
  } else if (IsPointer(request)) {
    // Chosen by ChoosePointerSource, once the rest of the request has been
    // checked: the user does not choose for a recording that could not go ahead.
    return 0;
  } else if (!request.byName) {
    if (!ParseWindowId(request.window, &source->window)) {
      return Fail(kExitBadArguments, "the window id " + Quote(request.window) + " is not a number (decimal or 0x hex)");
    }
    int w = 0, h = 0;
    if (!x.Size(source->window, &w, &h)) {
      return Fail(kExitBadArguments,
                  "there is no window " + WindowIdText(source->window) + " on the display " + x.display());
    }
  } else {
    if (request.windowName.empty()) return Fail(kExitBadArguments, "the window title to look for is empty");
    const std::vector<TitledWindow> matches = XWindows::Match(x.TitledWindows(), request.windowName);
    if (matches.empty()) {
      return Fail(kExitBadArguments, "no window is titled " + Quote(request.windowName) +
                                         " (avirec windows lists the windows and their titles)");
    }
    if (matches.size() > 1) {
      std::string list;
      for (const TitledWindow& w : matches) {
        list += (list.empty() ? "" : ", ") + WindowIdText(w.id) + " " + Quote(w.title);
      }
      return Fail(kExitBadArguments, std::to_string(matches.size()) + " windows match " + Quote(request.windowName) +
                                         ": " + list + "; choose one with --window ID");
    }
    source->window = matches.front().id;
  }
  return WindowFound(request, source);
}

// The window is known: a note when it is minimised, and the frame size.
int WindowFound(const RecordRequest& request, Source* source) {
  XWindows& x = *source->x;
  if (!request.quiet && !source->isRoot && !source->isArea && x.Minimised(source->window)) {
    // Not an error: the window may be restored while it is recorded.
    std::fprintf(stderr,
                 "avirec: the window %s is minimised: until it is restored the recording shows what is on the "
                 "screen in its place\n",
                 WindowIdText(source->window).c_str());
  }
  Size size;
  if (!DefaultFrameSize(x, source->window, &size)) {
    return Fail(kExitFailure, "cannot read the size of the window " + WindowIdText(source->window));
  }
  // A size given is the frame's (ResolveSource reads it).
  if (request.size.empty()) source->size = size;
  return 0;
}

}  // namespace

bool RecordedArea(const XWindows& x, uint32_t window, int* width, int* height) {
  const HWND hWnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
  return CaptureSize(hWnd, width, height) || x.Size(window, width, height);
}

bool DefaultFrameSize(const XWindows& x, uint32_t window, Size* size) {
  // The size of the area the recorder grabs, even on both sides (which every
  // compressor takes).
  int w = 0, h = 0;
  if (!RecordedArea(x, window, &w, &h)) return false;
  *size = EvenSize(w, h);
  return true;
}

bool IsPointer(const RecordRequest& request) { return request.pick || request.select; }

int ChoosePointerSource(const RecordRequest& request, Source* source) {
  if (int code = ChooseWithPointer(request, source); code != 0) return code;
  return WindowFound(request, source);
}

bool IsCast(const RecordRequest& request) { return !request.portal.empty() || request.wlr || request.waylandDefault; }

// What to record, and the frame size. Returns the exit code on failure, 0 on success.
int ResolveSource(const RecordRequest& request, Source* source) {
  if (request.pattern) {
    source->size = kPatternSize;
  } else if (IsCast(request)) {
    // The cast starts once the rest of the request has been checked: its
    // dialog is not shown for a recording that could not go ahead.
  } else if (int code = ResolveWindow(request, source); code != 0) {
    return code;
  }
  if (!request.size.empty()) {
    if (std::string problem = ParseSize(request.size, &source->size); !problem.empty()) {
      return Fail(kExitBadArguments, problem);
    }
  }
  return 0;
}

int StartSourceCast(const RecordRequest& request, const AVICOMPRESSOPTIONS& options, Source* source) {
  CastRequest cast;
  cast.kind = request.wlr                   ? CastKind::WlrOutput
              : request.portal == "window"  ? CastKind::PortalWindow
              : request.portal == "monitor" ? CastKind::PortalMonitor
                                            : CastKind::Default;
  cast.output = request.wlrOutput;
  cast.cursor = request.cursor;
  cast.ask = request.ask;
  if (int code = StartCast(cast, TokenStore(StateFolder()), &source->cast); code != 0) return code;
  if (!request.size.empty()) return 0;
  int width = 0, height = 0;
  if (!CaptureSize(source->cast->handle(), &width, &height)) {
    return Fail(kExitFailure, "cannot read the size of " + source->cast->what());
  }
  const int step = SizeStep(options);
  source->size = Size{std::max(step, width - width % step), std::max(step, height - height % step)};
  return 0;
}

}  // namespace Avirec
