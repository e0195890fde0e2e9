// The few services the recorder takes beyond the platform's own interface.
// On Linux they come from the platform layer, whose clocks and files tests
// can replace; on Windows from the C library and the AVI library themselves.
#pragma once

#include <ctime>

#include <vartel/platform/win32.h>

namespace Vartel::Multimedia::Video::Services {

// The calendar time now, broken down as UTC or as local time.
inline std::tm CalendarTimeNow(bool utc) {
  std::tm parts{};
#if defined(_WIN32)
  const std::time_t now = std::time(nullptr);
  if (utc) {
    gmtime_s(&parts, &now);
  } else {
    localtime_s(&parts, &now);
  }
#else
  const auto now = static_cast<std::time_t>(Vartel::Platform::CalendarTime());
  if (utc) {
    gmtime_r(&now, &parts);
  } else {
    localtime_r(&now, &parts);
  }
#endif
  return parts;
}

// Releases the file, whose streams were released before: the last release
// completes it. May run on another thread than the one that made and wrote
// the file (the recorder's completer, in the multithreaded apartment), once
// that thread is done with it. Returns AVIERR_OK, or the first failure met
// while completing it where the AVI library reports one (the platform's own
// library does not: there the result is always AVIERR_OK).
inline HRESULT CompleteFile(PAVIFILE file) {
#if defined(_WIN32)
  AVIFileRelease(file);
  return AVIERR_OK;
#else
  return Vartel::Platform::ReleaseAviFile(file);
#endif
}

// The position the AVI library is handed for a frame at position of the
// recording's time line, in a file whose first frame was at first. The
// platform layer here keeps the recording's time line in every file (a file
// whose first frame comes later says so in its stream header). The platform's
// own library takes the first write's position as the stream's start but then
// places each later frame at its own position after that start (under Wine 8,
// frames at 40, 41, 42 played at 40, 81, 82), so there a file's positions
// count from its first frame, which every library places right.
inline DWORD StreamPosition(DWORD position, DWORD first) {
#if defined(_WIN32)
  return position - first;
#else
  static_cast<void>(first);
  return position;
#endif
}

}  // namespace Vartel::Multimedia::Video::Services
