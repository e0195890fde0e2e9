#pragma once

#include <string>

namespace Avirec {

// Records `seconds` of the moving test pattern as host frames into a
// timestamped file in folder, then prints what the file holds. Returns the
// process exit code.
int RunDemo(const std::string& folder, double seconds);

// Prints a file's stream and checks its structure. Returns the exit code.
int RunInfo(const std::string& path);

// Rebuilds the index of a file that was never completed, in place or into
// out, then prints what it holds. Returns the exit code.
int RunRepair(const std::string& path, const std::string& out);

// The AVI error code in words.
std::string DescribeResult(long hr);

}  // namespace Avirec
