// No screen backend: display device contexts cannot be made.
#include "platform/display/display.h"

namespace Vartel::Platform::Display {

std::unique_ptr<Screen> OpenScreen() { return nullptr; }

}  // namespace Vartel::Platform::Display
