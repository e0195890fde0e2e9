#include "Windows.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Cast.h"
#include "Results.h"
#include "Source.h"
#include "XWindows.h"

namespace Avirec {

int RunWindows() {
  // A Wayland session offers casts, with XWayland's windows or without.
  const bool wayland = InWaylandSession();
  if (wayland && !HaveXDisplay()) {
    // What can be recorded here is what Wayland offers: that is the answer,
    // not a failure.
    PrintWaylandSources();
    std::printf(
        "\n(no X11 windows: this Wayland session has no DISPLAY; windows of XWayland are listed when it is "
        "set)\n");
    return kExitOk;
  }
  std::string error;
  std::unique_ptr<XWindows> x = XWindows::Connect(&error);
  if (!x) return Fail(kExitFailure, error);
  std::vector<TitledWindow> windows = x->TitledWindows();
  std::printf("%-10s  %-9s  %s\n", "ID", "SIZE", "TITLE");
  int width = 0, height = 0;
  const std::string rootSize =
      x->ScreenSize(&width, &height) ? std::to_string(width) + "x" + std::to_string(height) : "";
  std::printf("%-10s  %-9s  %s\n", WindowIdText(x->Root()).c_str(), rootSize.c_str(), "(the whole screen: --root)");
  for (const TitledWindow& w : windows) {
    // The size a recording of it grabs (frame included); a window too small
    // to record (a window manager's 1x1 helper) is left out.
    int areaWidth = w.width, areaHeight = w.height;
    if (!w.minimised && !RecordedArea(*x, w.id, &areaWidth, &areaHeight)) continue;
    if (areaWidth < 2 || areaHeight < 2) continue;
    const std::string size = std::to_string(areaWidth) + "x" + std::to_string(areaHeight);
    std::printf("%-10s  %-9s  %s%s\n", WindowIdText(w.id).c_str(), size.c_str(), w.title.c_str(),
                w.minimised ? "  (minimised)" : "");
  }
  // The monitors, for --monitor: by number or name.
  const std::vector<Monitor> monitors = x->Monitors();
  if (!monitors.empty()) {
    std::printf("\n%-10s  %-9s  %-9s  %s\n", "MONITOR", "SIZE", "AT", "NAME");
    for (const Monitor& m : monitors) {
      const std::string size = std::to_string(m.width) + "x" + std::to_string(m.height);
      const std::string at = std::to_string(m.x) + "," + std::to_string(m.y);
      std::printf("%-10d  %-9s  %-9s  %s%s\n", m.index, size.c_str(), at.c_str(), m.name.c_str(),
                  m.primary ? "  (primary)" : "");
    }
  }
  if (wayland) {
    std::printf("\n");
    PrintWaylandSources();
  }
  return kExitOk;
}

}  // namespace Avirec
