// `avirec info`: what a file holds, and whether its structure is sound.
#pragma once

#include <string>

#include "FileInfo.h"

namespace Avirec {

// Prints a file's stream and checks its structure; a file cut off or never
// completed is named with the advice to repair it. Returns the exit code.
int RunInfo(const std::string& path);

// Prints what the file at path holds, as `avirec info` shows it.
void PrintInfo(const std::string& path, const FileInfo& info);

}  // namespace Avirec
