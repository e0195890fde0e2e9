// The real window system, and the Env's door to the one in force.
#include "platform/window/window_system.h"

#include "platform/env.h"
#include "platform/window/cast_window_system.h"
#include "platform/window/x11/window_system_x11.h"

namespace Vartel::Platform {
namespace Window {

WindowSystem::~WindowSystem() = default;

Status WindowSystem::AskPlacement(uint64_t window, bool frameBounds, Placement* placement) {
  Placement p;
  Status status = frameBounds ? WindowFrameBounds(window, &p.rect) : Status::Failed;
  if (status != Status::Ok) status = WindowRect(window, &p.rect);
  if (status != Status::Ok) return status;
  bool maximized = false;
  p.maximized = WindowMaximized(window, &maximized) == Status::Ok && maximized;
  if (ScreenSize(true, &p.screenWidth, &p.screenHeight) != Status::Ok) p.screenWidth = p.screenHeight = 0;
  *placement = p;
  return Status::Ok;
}

WindowSystem* DefaultWindowSystem() {
  // Never destroyed: questions may run during exit.
  static auto* system = new CastWindowSystem(NewX11WindowSystem());
  return system;
}

}  // namespace Window

Window::WindowSystem* Env::Windows() { return Window::DefaultWindowSystem(); }

}  // namespace Vartel::Platform
