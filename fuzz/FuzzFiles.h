// A folder of scratch files for fuzz targets that work on files: on tmpfs
// where there is one, made once per process and emptied for every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Fuzz {

// The folder, without a trailing '/'.
const std::string& ScratchDir();
// Writes the bytes to a file of the folder and returns its path.
std::string WriteScratch(const std::string& name, const uint8_t* data, size_t size);
// Removes every file of the folder.
void ClearScratch();

}  // namespace Fuzz
