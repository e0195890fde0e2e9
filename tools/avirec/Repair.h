// `avirec repair`: completes a file that was never completed.
#pragma once

#include <string>

namespace Avirec {

// Rebuilds the index of a file that was never completed, in place or into
// out (an existing out only with overwrite), then prints what it holds.
// Returns the exit code: 2 for a file that is no AVI file or an out that
// exists, 1 when the repair fails.
int RunRepair(const std::string& path, const std::string& out, bool overwrite);

}  // namespace Avirec
