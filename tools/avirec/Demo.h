#pragma once

#include <string>

namespace Avirec {

// Records `seconds` of the moving test pattern as host frames into a
// timestamped file in folder, then prints what the file holds. Returns the
// process exit code.
int RunDemo(const std::string& folder, double seconds);

// Prints a file's stream and checks its structure; a file cut off or never
// completed is named with the advice to repair it. Returns the exit code.
int RunInfo(const std::string& path);

// Rebuilds the index of a file that was never completed, in place or into
// out (an existing out only with overwrite), then prints what it holds.
// Returns the exit code: 2 for a file that is no AVI file or an out that
// exists, 1 when the repair fails.
int RunRepair(const std::string& path, const std::string& out, bool overwrite);

// The AVI error code in words.
std::string DescribeResult(long hr);

}  // namespace Avirec
