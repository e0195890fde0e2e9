// One table of bad inputs for the Linux suites and the Windows suite: every
// public operation of the recorder given what it must refuse, and the
// platform operations a host or the recorder calls, given the same inputs on
// both platforms. Each row holds what the platform layer answers on Linux and
// what the real platform answers on Windows; a row that one platform cannot
// take (a made-up pointer passed as a COM object ends the process on Windows,
// as it may there) or whose call exists on one only is not run on the other.
// The rows that both run and answer differently are the README's table of
// differences, which a test compares with them.
//
// Rows run in order, and some rely on the ones before (a setup, a format):
// run a section's rows in one go, on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <vartel/multimedia/video/Avi.h>
#include <vartel/platform/win32.h>

namespace Vartel::Testing {

enum class BadInputPlatform { kLinux, kWindows };

// How the README shows a row's answers.
enum class Shown {
  kCode,    // an AVI error code by its name (0 is AVIERR_OK)
  kResult,  // a COM result by its name (0 is S_OK)
  kHandle,  // "a handle" or "null"
  kNumber,
};

struct BadInputRow {
  std::string description;
  std::function<long long()> call;
  std::optional<long long> onLinux;    // nullopt: not run on Linux
  std::optional<long long> onWindows;  // nullopt: not run on Windows
  Shown shown = Shown::kCode;

  const std::optional<long long>& On(BadInputPlatform p) const {
    return p == BadInputPlatform::kLinux ? onLinux : onWindows;
  }
  // Run on both, with different answers: a row of the README's table.
  bool Differs() const { return onLinux && onWindows && *onLinux != *onWindows; }
};

// Runs the rows the platform runs, each traced by its description, and
// expects each answer.
void RunRows(const std::vector<BadInputRow>& rows, BadInputPlatform platform);

// An answer as the README's table shows it.
std::string ShowAnswer(long long value, Shown shown);

// What each suite hands the tables: its files and handles that were never made.
struct BadInputs {
  // A file in the test's own folder; "" names the folder itself. Folders
  // inside it are separated by '\', which both platforms take.
  std::function<std::wstring(const std::string&)> file;
  HBITMAP madeUpBitmap = nullptr;
  HBITMAP otherMadeUpBitmap = nullptr;
  HDC madeUpDc = nullptr;
  HANDLE madeUpHandle = nullptr;
  HWND madeUpWindow = nullptr;
  PAVIFILE madeUpFile = nullptr;      // Linux only
  PAVISTREAM madeUpStream = nullptr;  // Linux only
  const CLSID* unregisteredClass = nullptr;
};

// The recorder's operations, on an Avi that was never set up and one that
// is set up, started, paused and stopped; and what a suite checks after.
class RecorderBadInputs {
 public:
  explicit RecorderBadInputs(const BadInputs& in);
  ~RecorderBadInputs();
  RecorderBadInputs(const RecorderBadInputs&) = delete;
  RecorderBadInputs& operator=(const RecorderBadInputs&) = delete;

  // The bitmaps the rows need were made.
  bool ready() const { return m_wrongSize != nullptr && m_device != nullptr; }
  std::vector<BadInputRow> Rows();
  // Deletes the bitmaps the rows used: TRUE for each.
  bool DeleteBitmaps();

 private:
  BadInputs m_in;
  std::vector<uint8_t> m_pixels;
  HBITMAP m_wrongSize = nullptr;
  HBITMAP m_device = nullptr;
  AVICOMPRESSOPTIONS m_unknown{};
  AVICOMPRESSOPTIONS m_badBlock{};
  Vartel::Multimedia::Video::Avi m_idle;
  Vartel::Multimedia::Video::Avi m_rec;
};

// The AVI library's operations on a file that is being written.
class AviLibraryBadInputs {
 public:
  explicit AviLibraryBadInputs(const BadInputs& in);
  // Releases the chain and ends the library's use.
  ~AviLibraryBadInputs();
  AviLibraryBadInputs(const AviLibraryBadInputs&) = delete;
  AviLibraryBadInputs& operator=(const AviLibraryBadInputs&) = delete;

  // The file, its stream and the compressing stream were made.
  bool ready() const { return m_compressed != nullptr; }
  std::vector<BadInputRow> Rows();
  // What a call that must fail left in its out pointer: null.
  PAVISTREAM leftOver() const { return m_out; }

 private:
  BadInputs m_in;
  std::wstring m_name;
  PAVIFILE m_file = nullptr;
  PAVISTREAM m_stream = nullptr;
  PAVISTREAM m_compressed = nullptr;
  PAVISTREAM m_out = nullptr;
  AVISTREAMINFOW m_info{};
  AVISTREAMINFOW m_audio{};
  AVICOMPRESSOPTIONS m_dib{};
  AVICOMPRESSOPTIONS m_unknown{};
  BITMAPINFOHEADER m_bih{};
  COMPVARS m_cv{};
  std::vector<uint8_t> m_bytes;
};

// Bitmaps, DIB sections and device contexts, with a memory context that has
// a DIB section selected.
class GdiBadInputs {
 public:
  explicit GdiBadInputs(const BadInputs& in);
  ~GdiBadInputs();
  GdiBadInputs(const GdiBadInputs&) = delete;
  GdiBadInputs& operator=(const GdiBadInputs&) = delete;

  bool ready() const { return m_mem != nullptr && m_selected != nullptr && m_wasSelected != nullptr; }
  std::vector<BadInputRow> Rows();
  // Selects another bitmap, so that the DIB section goes free, and deletes
  // both and the context: true when each step succeeds.
  bool Release();

 private:
  BadInputs m_in;
  HDC m_mem = nullptr;
  HBITMAP m_selected = nullptr;
  HGDIOBJ m_wasSelected = nullptr;
  BITMAPINFO m_good{};
  DIBSECTION m_ds{};
};

// Windows, threads, file attributes, modules and COM.
class SystemBadInputs {
 public:
  explicit SystemBadInputs(const BadInputs& in);

  std::vector<BadInputRow> Rows();

 private:
  BadInputs m_in;
  RECT m_rect{1, 2, 3, 4};
  WIN32_FILE_ATTRIBUTE_DATA m_data{};
  int m_reserved = 0;
};

}  // namespace Vartel::Testing
