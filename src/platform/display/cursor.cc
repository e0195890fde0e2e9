// The process-wide setting of <vartel/platform/cursor.h>.
#include <vartel/platform/cursor.h>

#include <atomic>

#include "platform/display/display.h"

namespace Vartel::Platform::Display {
namespace {

// Off until a host turns it on; atomic because different threads may set and read it.
std::atomic<bool> g_drawCursor{false};

}  // namespace

bool CursorWanted() { return g_drawCursor.load(std::memory_order_relaxed); }

}  // namespace Vartel::Platform::Display

extern "C" {

BOOL VartelSetScreenCursor(BOOL bDraw) {
  // The exchange stores the new value and fetches the previous one in a single step, for any
  // nonzero bDraw.
  return Vartel::Platform::Display::g_drawCursor.exchange(bDraw != FALSE) ? TRUE : FALSE;
}

BOOL VartelGetScreenCursor() { return Vartel::Platform::Display::CursorWanted() ? TRUE : FALSE; }

}  // extern "C"
