// `avirec demo`: a few seconds of the test pattern, handed in as host frames.
#pragma once

#include <string>

namespace Avirec {

// Records `seconds` of the moving test pattern as host frames into a
// timestamped file in folder, then prints what the file holds. Returns the
// process exit code.
int RunDemo(const std::string& folder, double seconds);

}  // namespace Avirec
