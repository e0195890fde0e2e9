/*
 * Encodes wide text as UTF-8 one character at a time, builds native paths on top of that encoding,
 * and separately asks the dynamic loader where this code was loaded from.
 */
#include "platform/system/path.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

namespace Vartel::Platform {

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    auto c = static_cast<uint32_t>(wc);
    // Each wchar_t is taken as a whole code point. Surrogates are not paired up, so a pair gives
    // two U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // U+20AC, for example, gives E2 82 AC: the top 4 bits, then two groups of 6.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string NativePath(std::wstring_view name) {
  std::string path = ToUtf8(name);
  // Replacing single bytes cannot damage a longer sequence, whose bytes are all 0x80 or above.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

std::string LibraryFolder() {
  // Its address lies inside this library, which makes dladdr name the library's file.
  static const char anchor = 0;
  Dl_info info{};
  if (::dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return "";
  char resolved[PATH_MAX];
  if (::realpath(info.dli_fname, resolved) == nullptr) return "";
  std::string path = resolved;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace Vartel::Platform
