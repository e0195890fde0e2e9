// Wide platform names turned into paths of this system.
#pragma once

#include <string>
#include <string_view>

namespace Vartel::Platform {

// UTF-8 of a wide string; characters that are not valid code points become U+FFFD.
std::string ToUtf8(std::wstring_view text);

// A file name as the platform gives it, as a path here: UTF-8, with '\' as a
// folder separator like '/'.
std::string NativePath(std::wstring_view name);

// The folder of the platform library as the dynamic loader found it (links
// resolved), where the programs and modules it starts lie beside it; empty
// when it cannot be told.
std::string LibraryFolder();

}  // namespace Vartel::Platform
