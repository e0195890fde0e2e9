// Loading one of the platform's own modules: shared libraries built with the
// platform library that hold what needs a large library of the system
// (PipeWire, sd-bus, Wayland), so that hosts that never use it load none of it.
#pragma once

namespace Vartel::Platform {

// Loads the module named fileName and returns what open returns for its
// exported symbol entryName: open casts the symbol to the entry's own type,
// calls it, and returns its result when the module is of this build, else
// null. Null when no module there can be loaded, has that entry or is of
// this build.
//
// The module is looked for beside the platform library (the build tree) and
// in the folder vartel/ beside it (an install: <libdir>/vartel/fileName), by
// the platform library's own location, never on a search path. Its symbols
// stay local to it (RTLD_LOCAL), so that the libraries it links never stand in
// for a host's own copies. A loaded module stays loaded for the life of the
// process, accepted or not (its constructors may have run). Any thread may
// call; callers keep the result once (a function-local static).
const void* LoadOwnModule(const char* fileName, const char* entryName, const void* (*open)(void* entry));

}  // namespace Vartel::Platform
