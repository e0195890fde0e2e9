// The real window system, and the Env's door to the one in force.
#include "platform/window/window_system.h"

#include "platform/env.h"
#include "platform/window/cast_window_system.h"
#include "platform/window/x11/window_system_x11.h"

namespace Vartel::Platform {
namespace Window {

WindowSystem::~WindowSystem() = default;

WindowSystem* DefaultWindowSystem() {
  // Never destroyed: questions may run during exit.
  static auto* system = new CastWindowSystem(NewX11WindowSystem());
  return system;
}

}  // namespace Window

Window::WindowSystem* Env::Windows() { return Window::DefaultWindowSystem(); }

}  // namespace Vartel::Platform
