/*
 * Builds the bad-input tables for the recorder, the AVI library, the drawing calls and the system
 * calls, runs them and words their answers. Each class sets up the files, handles and option
 * records its inputs need, and its Rows() wraps single calls in closures paired with a Linux and a
 * Windows answer. RunRows then makes the calls and compares. The closures hold pointers and
 * references into the object that made them, so that object must outlive its rows. Bitmaps and
 * contexts are given up through DeleteBitmaps and Release after the rows have run, while the AVI
 * chain goes with its object.
 */
#include "support/BadInputTable.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>

namespace Vartel::Testing {
namespace {

using Vartel::Multimedia::Video::Avi;

// Stands in a row's Linux or Windows column where that platform must not make the call. It
// converts to an empty optional, which RunRows skips and which keeps Differs() false.
constexpr std::nullopt_t kNotRun = std::nullopt;

// The platform's "class not registered", which Windows gives for a handler
// or class id that no one registered.
constexpr long long kClassNotRegistered = static_cast<HRESULT>(0x80040154u);

// Reduces a handle to 1 or 0, because its actual value changes from run to run and a table can
// only hold a fixed answer. It compares with null and does not follow the pointer, so a handle
// that was just deleted may still be passed.
long long Ptr(const void* p) { return p == nullptr ? 0 : 1; }

}  // namespace

// Goes through the rows in the order given, since a call may depend on the state or the last error
// that the row before it left behind.
void RunRows(const std::vector<BadInputRow>& rows, BadInputPlatform platform) {
  for (const BadInputRow& row : rows) {
    const std::optional<long long>& expected = row.On(platform);
    // The skip comes before the call is made, not after: a made-up pointer in such a row may end
    // the process if it reaches the platform.
    if (!expected) continue;
    // The trace lasts for one turn of the loop, so a failure names just its own row.
    SCOPED_TRACE(row.description);
    // An EXPECT, not an ASSERT: after a wrong answer the remaining rows still run, so one run
    // reports each mismatch.
    EXPECT_EQ(row.call(), *expected);
  }
}

// Picks the wording by kind first, then by value. The same 0 reads "null" as a handle, "0" as a
// number, "AVIERR_OK" as a code and "S_OK" as a result.
std::string ShowAnswer(long long value, Shown shown) {
  // The names are matched against the signed, widened value that a row's call returns. An error
  // code has its top bit set and so arrives here as a negative number; the same 32 bits passed as
  // a positive number would match no entry and fall through to the hex form.
  const struct {
    long long value;
    const char* name;
  } codes[] = {
      {AVIERR_BADPARAM, "AVIERR_BADPARAM"},
      {AVIERR_UNSUPPORTED, "AVIERR_UNSUPPORTED"},
      {AVIERR_BADFORMAT, "AVIERR_BADFORMAT"},
      {AVIERR_NOCOMPRESSOR, "AVIERR_NOCOMPRESSOR"},
      {AVIERR_FILEOPEN, "AVIERR_FILEOPEN"},
      {AVIERR_FILEWRITE, "AVIERR_FILEWRITE"},
      {AVIERR_ERROR, "AVIERR_ERROR"},
      {kClassNotRegistered, "REGDB_E_CLASSNOTREG"},
      {static_cast<HRESULT>(E_INVALIDARG), "E_INVALIDARG"},
  };
  switch (shown) {
    case Shown::kHandle:
      return value != 0 ? "a handle" : "null";
    case Shown::kNumber:
      return std::to_string(value);
    case Shown::kCode:
    case Shown::kResult:
      // Success is settled before the search because it is the one value whose name depends on the
      // kind; the error names below serve both kinds.
      if (value == 0) return shown == Shown::kCode ? "AVIERR_OK" : "S_OK";
      for (const auto& c : codes) {
        if (c.value == value) return c.name;
      }
      std::ostringstream hex;
      // Cutting the value to 32 bits drops the sign extension of the wider type: -1 prints as
      // 0xffffffff and not as sixteen digits. Nothing is padded, so 1 prints as 0x1.
      hex << "0x" << std::hex << static_cast<uint32_t>(value);
      return hex.str();
  }
  // Reached only for a value outside the enumerators, as each case above returns.
  return {};
}

// Prepares inputs that are each wrong in one respect against the 32 by 16, 24-bit recording that
// Rows() sets up. The pixel buffer is one whole frame of it: 32 pixels of 3 bytes make a 96-byte
// line, already a multiple of 4, and 16 lines make 1536 bytes.
RecorderBadInputs::RecorderBadInputs(const BadInputs& in) : m_in(in), m_pixels(32 * 16 * 3, 7) {
  BITMAPINFO bmi{};
  bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), 8, 8, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  // A real DIB section with the recording's depth but 8 by 8 pixels, so its size is the only thing
  // to refuse. The platform owns the pixels that bits points to, and they go when the bitmap is
  // deleted.
  m_wrongSize = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
  // The opposite case: the recording's size and depth, but made by CreateBitmap and so without a
  // DIB section's memory behind it.
  m_device = CreateBitmap(32, 16, 1, 24, nullptr);
  m_unknown.fccType = ICTYPE_VIDEO;
  m_unknown.fccHandler = mmioFOURCC('N', 'O', 'N', 'E');
  m_badBlock.fccHandler = mmioFOURCC('M', 'J', 'P', 'G');
  // Borrows the first 16 bytes of the pixel buffer as the compressor's state. The options keep the
  // bare pointer, so m_pixels must not be resized while a row can still use them.
  m_badBlock.lpParms = m_pixels.data();
  m_badBlock.cbParms = 16;
}

// Leaves the two bitmaps alone: they are plain handles, and DeleteBitmaps is what gives them up.
RecorderBadInputs::~RecorderBadInputs() = default;

// Call it once the rows have run, since they carry their own copies of these handles and would go
// on using them.
bool RecorderBadInputs::DeleteBitmaps() {
  const bool deleted = DeleteObject(m_wrongSize) == TRUE && DeleteObject(m_device) == TRUE;
  // With both handles null, ready() turns false, and a second call returns false because deleting
  // a null object is refused.
  m_wrongSize = m_device = nullptr;
  return deleted;
}

// Takes two recorders through the table: idle is never given a setup, while rec gets the refused
// setups first, then the good one, and after it the start, frame, pause and stop rows. Rows taken
// from this list cannot be shuffled or run singly, as the frame rows need the good InitAvi before
// them and the last one needs StopRec.
std::vector<BadInputRow> RecorderBadInputs::Rows() {
  // The closures capture this name by value and call c_str() when they run, so the text is still
  // there after Rows() has returned.
  const std::wstring name = m_in.file("rec.avi");
  // Both names lie in a folder "no" inside the test's own folder. The rows count on nothing having
  // made that folder, so that opening the file is what fails.
  const std::wstring missingFolder = m_in.file("no\\x.avi");
  const std::wstring otherMissingFolder = m_in.file("no\\y.avi");
  void* pixels = m_pixels.data();
  const int size = static_cast<int>(m_pixels.size());
  // The closures capture these references by reference, which binds them to the member recorders
  // and not to the local names, so they stay good after this method returns.
  Avi& idle = m_idle;
  Avi& rec = m_rec;
  HBITMAP bogus = m_in.madeUpBitmap, wrongSize = m_wrongSize, device = m_device;
  AVICOMPRESSOPTIONS* unknown = &m_unknown;
  AVICOMPRESSOPTIONS* badBlock = &m_badBlock;
  // Where a row calls PauseRec or StopRec twice it adds the two answers: 0 + 0 is AVIERR_OK, and a
  // single failure shows as that failure's code. StartRec is run on Linux only, yet the frame rows
  // after it expect the same answers on both platforms, so they must hold for a recorder that was
  // set up and not started.
  return {
      {"StartRec before any setup", [&idle] { return idle.StartRec(L""); }, AVIERR_ERROR, AVIERR_ERROR},
      {"AddBitmap before any setup", [&idle, pixels] { return idle.AddBitmap(10, pixels); }, AVIERR_ERROR,
       AVIERR_ERROR},
      {"AddRLEBitmap before any setup", [&idle, pixels] { return idle.AddRLEBitmap(10, pixels); }, AVIERR_ERROR,
       AVIERR_ERROR},
      {"PauseRec when idle", [&idle] { return idle.PauseRec(); }, AVIERR_OK, AVIERR_OK},
      {"StopRec when idle", [&idle] { return idle.StopRec(); }, AVIERR_OK, AVIERR_OK},
      {"ChooseCompression with no options", [&idle] { return idle.ChooseCompression(nullptr) ? 1 : 0; }, 0, 0,
       Shown::kNumber},
      {"InitAvi with no name",
       [&rec] { return rec.InitAvi(nullptr, 10, 32, 16, 24, nullptr, nullptr, 10, true, false); }, AVIERR_BADPARAM,
       AVIERR_BADPARAM},
      {"InitAvi at 0 frames per second",
       [&rec, name] { return rec.InitAvi(name.c_str(), 0, 32, 16, 24, nullptr, nullptr, 10, true, false); },
       AVIERR_BADPARAM, AVIERR_BADPARAM},
      {"InitAvi 0 wide",
       [&rec, name] { return rec.InitAvi(name.c_str(), 10, 0, 16, 24, nullptr, nullptr, 10, true, false); },
       AVIERR_BADPARAM, AVIERR_BADPARAM},
      {"InitAvi -1 high",
       [&rec, name] { return rec.InitAvi(name.c_str(), 10, 32, -1, 24, nullptr, nullptr, 10, true, false); },
       AVIERR_BADPARAM, AVIERR_BADPARAM},
      {"InitAvi at 8 bits",
       [&rec, name] { return rec.InitAvi(name.c_str(), 10, 32, 16, 8, nullptr, nullptr, 10, true, false); },
       AVIERR_BADPARAM, AVIERR_BADPARAM},
      {"InitAvi in a missing folder",
       [&rec, missingFolder] {
         // The arguments match those of the good setup further down except for the folder, so a
         // refusal can come only from the path.
         return rec.InitAvi(missingFolder.c_str(), 10, 32, 16, 24, nullptr, nullptr, 10, true, false);
       },
       AVIERR_FILEOPEN, AVIERR_FILEOPEN},
      {"InitAvi with a compressor that is not installed",
       [&rec, name, unknown] { return rec.InitAvi(name.c_str(), 10, 32, 16, 24, nullptr, unknown, 10, true, false); },
       AVIERR_NOCOMPRESSOR, AVIERR_NOCOMPRESSOR},
      {"InitAvi with a state block that is not MJPG's, for MJPG",
       [&rec, name, badBlock] { return rec.InitAvi(name.c_str(), 10, 32, 16, 24, nullptr, badBlock, 10, true, false); },
       AVIERR_BADPARAM, AVIERR_NOCOMPRESSOR},
      {"StartRec in a missing folder", [&rec, otherMissingFolder] { return rec.StartRec(otherMissingFolder); },
       AVIERR_ERROR, AVIERR_ERROR},
      {"InitAvi as it should be",
       [&rec, name] { return rec.InitAvi(name.c_str(), 10, 32, 16, 24, nullptr, nullptr, 10, true, false); }, AVIERR_OK,
       AVIERR_OK},
      {"StartRec", [&rec] { return rec.StartRec(L""); }, AVIERR_OK, kNotRun},
      {"AddBitmap of a negative size", [&rec, pixels] { return rec.AddBitmap(-1, pixels); }, AVIERR_BADPARAM,
       AVIERR_BADPARAM},
      {"AddBitmap of no bytes with a size", [&rec] { return rec.AddBitmap(10, nullptr); }, AVIERR_BADPARAM,
       AVIERR_BADPARAM},
      {"AddBitmap of no bytes and size 0: an empty sample", [&rec] { return rec.AddBitmap(0, nullptr); }, AVIERR_OK,
       AVIERR_OK},
      {"AddBitmap of a null bitmap", [&rec] { return rec.AddBitmap(static_cast<HBITMAP>(nullptr)); }, AVIERR_BADPARAM,
       AVIERR_BADPARAM},
      {"AddBitmap of a made-up bitmap", [&rec, bogus] { return rec.AddBitmap(bogus); }, AVIERR_BADPARAM,
       AVIERR_BADPARAM},
      {"AddBitmap of a DIB section of another size", [&rec, wrongSize] { return rec.AddBitmap(wrongSize); },
       AVIERR_BADPARAM, AVIERR_BADPARAM},
      {"AddBitmap of a bitmap that is not a DIB section", [&rec, device] { return rec.AddBitmap(device); },
       AVIERR_BADPARAM, AVIERR_BADPARAM},
      {"AddRLEBitmap of a negative size", [&rec, pixels] { return rec.AddRLEBitmap(-5, pixels); }, AVIERR_BADPARAM,
       AVIERR_BADPARAM},
      {"AddRLEBitmap of no bytes with a size", [&rec] { return rec.AddRLEBitmap(5, nullptr); }, AVIERR_BADPARAM,
       AVIERR_BADPARAM},
      {"AddBitmap as it should be", [&rec, size, pixels] { return rec.AddBitmap(size, pixels); }, AVIERR_OK, AVIERR_OK},
      {"PauseRec twice", [&rec] { return rec.PauseRec() + rec.PauseRec(); }, AVIERR_OK, AVIERR_OK},
      {"StopRec twice", [&rec] { return rec.StopRec() + rec.StopRec(); }, AVIERR_OK, AVIERR_OK},
      {"AddBitmap after StopRec", [&rec, pixels] { return rec.AddBitmap(10, pixels); }, AVIERR_ERROR, AVIERR_ERROR},
  };
}

// Builds a real chain, file then stream then compressing stream, for the rows to misuse. Each step
// needs the one before, so a failure returns early and leaves the later pointers null; ready()
// therefore needs to look at the last one only.
AviLibraryBadInputs::AviLibraryBadInputs(const BadInputs& in) : m_in(in), m_name(in.file("lib.avi")), m_bytes(64, 1) {
  // Comes before the other AVI calls and is matched by AVIFileExit in the destructor, which also
  // runs when the constructor returns early.
  AVIFileInit();
  m_info.fccType = streamtypeVIDEO;
  m_info.dwScale = 1;
  // The rate is dwRate over dwScale, here 10 / 1 = 10 frames a second. The audio description is
  // copied from this one afterwards, so it differs in its type alone.
  m_info.dwRate = 10;
  m_audio = m_info;
  m_audio.fccType = mmioFOURCC('a', 'u', 'd', 's');
  m_dib.fccHandler = comptypeDIB;
  m_unknown.fccHandler = mmioFOURCC('N', 'O', 'N', 'E');
  // A frame of this format has 4 lines of 4 * 3 = 12 bytes, 48 in all. That is the size the write
  // rows pass, and it fits in the 64 bytes of m_bytes.
  m_bih = {sizeof(BITMAPINFOHEADER), 4, 4, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  if (AVIFileOpenW(&m_file, m_name.c_str(), OF_WRITE | OF_CREATE, nullptr) != AVIERR_OK) return;
  if (AVIFileCreateStreamW(m_file, &m_stream, &m_info) != AVIERR_OK) return;
  AVIMakeCompressedStream(&m_compressed, m_stream, &m_dib, nullptr);
}

// Goes from the last made to the first, and ends the library's use only when nothing of it is held
// any more. The checks cover a chain that stopped partway. m_out is not released here: the rows
// that expect a stream on one platform release it themselves.
AviLibraryBadInputs::~AviLibraryBadInputs() {
  if (m_compressed != nullptr) AVIStreamRelease(m_compressed);
  if (m_stream != nullptr) AVIStreamRelease(m_stream);
  if (m_file != nullptr) AVIFileRelease(m_file);
  AVIFileExit();
}

// The format and write rows form a sequence that leaves the platforms in different states. Linux
// refuses the 20-byte format, so the write after it has no format to go by and fails, and the
// whole format is then accepted. Windows takes the short format and the write, so the whole format
// comes after a frame and is refused. Moving one of these rows changes the answers of the others.
std::vector<BadInputRow> AviLibraryBadInputs::Rows() {
  // Refers to the member, not to the constructor's argument, so closures that capture it by
  // reference stay good as long as this object does.
  const BadInputs& in = m_in;
  // Releases what a call that should have failed made after all.
  auto release = [this] {
    if (m_out != nullptr) AVIStreamRelease(m_out);
    // Cleared so that the next row starts with an empty out pointer and leftOver() shows only a
    // stream that no row released.
    m_out = nullptr;
  };
  std::vector<BadInputRow> rows = {
      {"open without an out pointer",
       [this] { return AVIFileOpenW(nullptr, m_name.c_str(), OF_WRITE | OF_CREATE, nullptr); }, AVIERR_BADPARAM,
       AVIERR_BADPARAM},
      {"open with a handler that is not registered",
       [&in] {
         PAVIFILE other = nullptr;
         // Opens a file of its own, so that the chain's file is not disturbed. The cast is there
         // because the function takes a pointer to a non-const class id.
         const HRESULT hr = AVIFileOpenW(&other, in.file("handler.avi").c_str(), OF_WRITE | OF_CREATE,
                                         const_cast<CLSID*>(in.unregisteredClass));
         // A handler that was accepted after all would leave a file open here; releasing it keeps
         // a wrong answer from affecting later rows.
         if (other != nullptr) AVIFileRelease(other);
         return hr;
       },
       AVIERR_BADPARAM, kClassNotRegistered},
      {"open an empty name",
       [] {
         PAVIFILE other = nullptr;
         return AVIFileOpenW(&other, L"", OF_WRITE | OF_CREATE, nullptr);
       },
       AVIERR_FILEOPEN, AVIERR_FILEOPEN},
      {"open a missing file without OF_CREATE",
       [&in] {
         PAVIFILE other = nullptr;
         return AVIFileOpenW(&other, in.file("missing.avi").c_str(), OF_WRITE, nullptr);
       },
       AVIERR_UNSUPPORTED, AVIERR_FILEOPEN},
      {"a stream of a made-up file", [this, &in] { return AVIFileCreateStreamW(in.madeUpFile, &m_out, &m_info); },
       AVIERR_BADPARAM, kNotRun},
      {"a stream without an out pointer", [this] { return AVIFileCreateStreamW(m_file, nullptr, &m_info); },
       AVIERR_BADPARAM, AVIERR_BADPARAM},
      {"a stream without a description", [this] { return AVIFileCreateStreamW(m_file, &m_out, nullptr); },
       AVIERR_BADPARAM, AVIERR_BADPARAM},
      {"an audio stream",
       [this, &in, release] {
         // The audio stream goes into a separate file, which leaves the chain's file with its
         // video stream only, whichever way the platform answers.
         PAVIFILE other = nullptr;
         AVIFileOpenW(&other, in.file("audio.avi").c_str(), OF_WRITE | OF_CREATE, nullptr);
         const HRESULT hr = AVIFileCreateStreamW(other, &m_out, &m_audio);
         // Windows is expected to make the stream, so it is released here, before its file. On
         // Linux the call fails and this does nothing.
         release();
         AVIFileRelease(other);
         return hr;
       },
       AVIERR_UNSUPPORTED, AVIERR_OK},
      {"compressing with a class id that is not registered",
       [this, &in] {
         return AVIMakeCompressedStream(&m_out, m_stream, &m_dib, const_cast<CLSID*>(in.unregisteredClass));
       },
       AVIERR_BADPARAM, kClassNotRegistered},
      {"compressing without an out pointer",
       [this] { return AVIMakeCompressedStream(nullptr, m_stream, &m_dib, nullptr); }, AVIERR_BADPARAM,
       AVIERR_BADPARAM},
      {"compressing with no such compressor",
       [this] { return AVIMakeCompressedStream(&m_out, m_stream, &m_unknown, nullptr); }, AVIERR_NOCOMPRESSOR,
       AVIERR_NOCOMPRESSOR},
      {"compressing a compressing stream",
       [this, release] {
         // Windows allows this and Linux does not, so the answer is kept first and then a stream
         // that was made is released.
         const HRESULT hr = AVIMakeCompressedStream(&m_out, m_compressed, &m_dib, nullptr);
         release();
         return hr;
       },
       AVIERR_UNSUPPORTED, AVIERR_OK},
      {"a format for a made-up stream",
       [this, &in] { return AVIStreamSetFormat(in.madeUpStream, 0, &m_bih, sizeof m_bih); }, AVIERR_BADPARAM, kNotRun},
      {"no format", [this] { return AVIStreamSetFormat(m_compressed, 0, nullptr, sizeof m_bih); }, AVIERR_BADPARAM,
       AVIERR_BADPARAM},
      {"a format of size 0", [this] { return AVIStreamSetFormat(m_compressed, 0, &m_bih, 0); }, AVIERR_BADPARAM,
       AVIERR_BADPARAM},
      {"a format shorter than its header", [this] { return AVIStreamSetFormat(m_compressed, 0, &m_bih, 20); },
       AVIERR_BADFORMAT, AVIERR_OK},
      {"a write after that short format (on Linux, before any format)",
       [this] { return AVIStreamWrite(m_compressed, 0, 1, m_bytes.data(), 48, 0, nullptr, nullptr); }, AVIERR_BADFORMAT,
       AVIERR_OK},
      {"the whole format (on Windows, after a frame)",
       [this] { return AVIStreamSetFormat(m_compressed, 0, &m_bih, sizeof m_bih); }, AVIERR_OK, AVIERR_UNSUPPORTED},
      {"a write of no samples",
       [this] { return AVIStreamWrite(m_compressed, 1, 0, m_bytes.data(), 48, 0, nullptr, nullptr); }, AVIERR_BADPARAM,
       AVIERR_OK},
      {"a write far past what a file can hold",
       [this] {
         // On Linux the earlier writes are expected to be refused, so this puts the first frame in
         // the file. Its answer is dropped; the row is judged by the next write alone, at the
         // highest position a LONG can hold.
         AVIStreamWrite(m_compressed, 0, 1, m_bytes.data(), 48, 0, nullptr, nullptr);
         return AVIStreamWrite(m_compressed, 0x7FFFFFFF, 1, m_bytes.data(), 48, 0, nullptr, nullptr);
       },
       AVIERR_FILEWRITE, kNotRun},
      {"releasing a made-up stream", [&in] { return static_cast<long long>(AVIStreamRelease(in.madeUpStream)); }, 0,
       kNotRun, Shown::kNumber},
      {"releasing a made-up file", [&in] { return static_cast<long long>(AVIFileRelease(in.madeUpFile)); }, 0, kNotRun,
       Shown::kNumber},
      {"releasing no stream", [] { return static_cast<long long>(AVIStreamRelease(nullptr)); }, kNotRun, 0,
       Shown::kNumber},
      {"releasing no file", [] { return static_cast<long long>(AVIFileRelease(nullptr)); }, kNotRun, 0, Shown::kNumber},
      {"the chooser without its record",
       [] { return ICCompressorChoose(nullptr, 0, nullptr, nullptr, nullptr, nullptr); }, FALSE, FALSE, Shown::kNumber},
      {"the chooser with a record of the wrong size",
       [this] {
         // The record's first field must hold the record's own size, so 3 is wrong on any
         // platform. It is set when the row runs, not in the constructor.
         m_cv.cbSize = 3;
         return ICCompressorChoose(nullptr, 0, nullptr, nullptr, &m_cv, nullptr);
       },
       FALSE, FALSE, Shown::kNumber},
      {"freeing no chooser record",
       [] {
         ICCompressorFree(nullptr);
         // The function returns nothing, so the row passes when the call comes back at all.
         return 0;
       },
       0, 0, Shown::kNumber},
  };
#if !defined(_WIN32)
  // The repair routine is the platform layer's own.
  rows.push_back({"repairing no file", [] { return AVIFileRepairW(nullptr, nullptr); }, AVIERR_BADPARAM, kNotRun});
  // The source is the file the chain still holds open, so this row has to run before the object is
  // destroyed. The repaired copy goes to another name.
  rows.push_back({"repairing the file being written",
                  [this, &in] { return AVIFileRepairW(m_name.c_str(), in.file("copy.avi").c_str()); }, AVIERR_OK,
                  kNotRun});
#endif
  return rows;
}

// Sets up a memory context with a 4 by 4 DIB section selected in it. SelectObject returns the
// object that was selected before, and null when it fails, so m_wasSelected doubles as the sign
// that the selection worked. It is tried only when both handles exist.
GdiBadInputs::GdiBadInputs(const BadInputs& in) : m_in(in) {
  m_mem = CreateCompatibleDC(nullptr);
  m_good.bmiHeader = {sizeof(BITMAPINFOHEADER), 4, 4, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  m_selected = CreateDIBSection(nullptr, &m_good, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (m_mem != nullptr && m_selected != nullptr) m_wasSelected = SelectObject(m_mem, m_selected);
}

GdiBadInputs::~GdiBadInputs() = default;

// The order matters: the DIB section has to leave the context before it can be deleted, which is
// what the "deleting a selected bitmap" row shows on Linux. The three results are kept apart and
// joined at the end, so a step that fails does not keep the later ones from being tried.
bool GdiBadInputs::Release() {
  const bool freed = SelectObject(m_mem, CreateBitmap(1, 1, 1, 1, nullptr)) != nullptr;  // the DIB section goes free
  const bool deleted = DeleteObject(m_selected) == TRUE;
  const bool dcDeleted = DeleteDC(m_mem) == TRUE;
  m_selected = nullptr;
  m_mem = nullptr;
  return freed && deleted && dcDeleted;
}

// The rows copy the handles as they are now, so ask for them while the setup stands and run them
// before Release. They also depend on the DIB section staying selected: refused selections and
// deletions must leave it in place for the rows that come later.
std::vector<BadInputRow> GdiBadInputs::Rows() {
  HDC mem = m_mem, bogusDc = m_in.madeUpDc;
  HBITMAP selected = m_selected, bogusBitmap = m_in.otherMadeUpBitmap;
  BITMAPINFO* good = &m_good;
  DIBSECTION* ds = &m_ds;
  // Whether a DIB section of the shape can be made (it is deleted at once).
  auto dib = [](LONG width, LONG height, WORD bits) {
    BITMAPINFO bmi{};
    // The extreme shapes test the size arithmetic. INT32_MIN asks for a top-down image whose
    // height, 2147483648, does not fit in 32 signed bits. INT32_MAX both ways at 4 bytes a pixel
    // comes to 2^64 - 2^34 + 4 bytes, more than a signed 64-bit number holds.
    bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), width, height, 1, bits, BI_RGB, 0, 0, 0, 0, 0};
    void* p = nullptr;
    HBITMAP h = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &p, nullptr, 0);
    // Needed because some shapes are accepted on one platform only: 8 bits gives a bitmap on
    // Windows and null on Linux.
    if (h != nullptr) DeleteObject(h);
    return Ptr(h);
  };
  const Shown handle = Shown::kHandle, number = Shown::kNumber;
  return {
      {"a display context with no driver", [] { return Ptr(CreateDCW(nullptr, nullptr, nullptr, nullptr)); }, 0, 0,
       handle},
      {"a printer context", [] { return Ptr(CreateDCW(L"PRINTER", nullptr, nullptr, nullptr)); }, 0, kNotRun, handle},
      {"the display without a screen", [] { return Ptr(CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr)); }, 0, kNotRun,
       handle},
      {"a memory context like a made-up one", [bogusDc] { return Ptr(CreateCompatibleDC(bogusDc)); }, 0, 0, handle},
      {"deleting no context", [] { return static_cast<long long>(DeleteDC(nullptr)); }, FALSE, FALSE, number},
      {"deleting a made-up context", [bogusDc] { return static_cast<long long>(DeleteDC(bogusDc)); }, FALSE, FALSE,
       number},
      {"a DIB section without its header",
       [] {
         void* p = nullptr;
         return Ptr(CreateDIBSection(nullptr, nullptr, DIB_RGB_COLORS, &p, nullptr, 0));
       },
       0, 0, handle},
      {"a DIB section of 8 bits", [dib] { return dib(4, 4, 8); }, 0, 1, handle},
      {"a DIB section of width 0", [dib] { return dib(0, 4, 24); }, 0, 0, handle},
      {"a DIB section of height 0", [dib] { return dib(4, 0, 24); }, 0, 0, handle},
      {"a DIB section of the lowest height", [dib] { return dib(4, INT32_MIN, 24); }, 0, 0, handle},
      {"a DIB section of 2^31 x 2^31 pixels", [dib] { return dib(INT32_MAX, INT32_MAX, 32); }, 0, 0, handle},
      {"a DIB section in a file mapping",
       [good, bogusDc] {
         void* p = nullptr;
         // The made-up context merely serves as a non-null value for the file mapping argument;
         // the format itself is good.
         return Ptr(CreateDIBSection(nullptr, good, DIB_RGB_COLORS, &p, bogusDc, 0));
       },
       0, kNotRun, handle},
      {"a DIB section with palette colours",
       [good] {
         void* p = nullptr;
         // The header is the same good one as elsewhere, so the palette usage is the only thing
         // left to refuse.
         return Ptr(CreateDIBSection(nullptr, good, DIB_PAL_COLORS, &p, nullptr, 0));
       },
       0, kNotRun, handle},
      {"a DIB section for a made-up context",
       [good, bogusDc] {
         void* p = nullptr;
         return Ptr(CreateDIBSection(bogusDc, good, DIB_RGB_COLORS, &p, nullptr, 0));
       },
       0, kNotRun, handle},
      {"a compatible bitmap for no context", [bogusDc] { return Ptr(CreateCompatibleBitmap(bogusDc, 4, 4)); }, 0,
       kNotRun, handle},
      {"a bitmap of negative width",
       [] {
         HBITMAP h = CreateBitmap(-1, 4, 1, 32, nullptr);
         // Windows is expected to make this bitmap in spite of the negative width, so it has to be
         // deleted. Afterwards h is only compared with null.
         if (h != nullptr) DeleteObject(h);
         return Ptr(h);
       },
       0, 1, handle},
      {"a bitmap of two planes", [] { return Ptr(CreateBitmap(4, 4, 2, 32, nullptr)); }, 0, kNotRun, handle},
      {"a bitmap of 7 bits", [] { return Ptr(CreateBitmap(4, 4, 1, 7, nullptr)); }, 0, kNotRun, handle},
      {"selecting into no context", [selected] { return Ptr(SelectObject(nullptr, selected)); }, 0, 0, handle},
      {"selecting a made-up bitmap", [mem, bogusBitmap] { return Ptr(SelectObject(mem, bogusBitmap)); }, 0, 0, handle},
      {"deleting no object", [] { return static_cast<long long>(DeleteObject(nullptr)); }, FALSE, FALSE, number},
      {"deleting a made-up object", [bogusBitmap] { return static_cast<long long>(DeleteObject(bogusBitmap)); }, FALSE,
       FALSE, number},
      {"deleting a selected bitmap", [selected] { return static_cast<long long>(DeleteObject(selected)); }, FALSE,
       kNotRun, number},
      {"describing no object", [ds] { return static_cast<long long>(GetObjectW(nullptr, sizeof *ds, ds)); }, 0, 0,
       number},
      {"describing into 4 bytes", [selected, ds] { return static_cast<long long>(GetObjectW(selected, 4, ds)); }, 0,
       kNotRun, number},
      {"describing a made-up object",
       [bogusBitmap, ds] { return static_cast<long long>(GetObjectW(bogusBitmap, sizeof *ds, ds)); }, 0, 0, number},
      {"describing a DIB section",
       [selected, ds] { return static_cast<long long>(GetObjectW(selected, sizeof *ds, ds)); }, kNotRun,
       static_cast<long long>(sizeof(DIBSECTION)), number},
      {"stretching between no contexts",
       [] { return static_cast<long long>(StretchBlt(nullptr, 0, 0, 4, 4, nullptr, 0, 0, 4, 4, SRCCOPY)); }, FALSE,
       FALSE, number},
      {"stretching from a made-up context",
       [mem, bogusDc] { return static_cast<long long>(StretchBlt(mem, 0, 0, 4, 4, bogusDc, 0, 0, 4, 4, SRCCOPY)); },
       FALSE, FALSE, number},
      {"stretching to a zero size",
       [mem] { return static_cast<long long>(StretchBlt(mem, 0, 0, 0, 4, mem, 0, 0, 4, 4, SRCCOPY)); }, FALSE, kNotRun,
       number},
      {"stretching from a negative size",
       [mem] { return static_cast<long long>(StretchBlt(mem, 0, 0, 4, 4, mem, 0, 0, -4, 4, SRCCOPY)); }, FALSE, kNotRun,
       number},
      {"a copy between no contexts",
       [] { return static_cast<long long>(BitBlt(nullptr, 0, 0, 4, 4, nullptr, 0, 0, SRCCOPY)); }, FALSE, FALSE,
       number},
      {"a stretching mode for no context", [] { return static_cast<long long>(SetStretchBltMode(nullptr, HALFTONE)); },
       0, 0, number},
      {"a stretching mode out of range", [mem] { return static_cast<long long>(SetStretchBltMode(mem, 99)); }, 0,
       kNotRun, number},
  };
}

SystemBadInputs::SystemBadInputs(const BadInputs& in) : m_in(in) {}

// Rows whose description starts with "..." look at what the call just before them left behind, in
// the rectangle or in the thread's last error. Nothing that could change either may be put between
// such a pair.
std::vector<BadInputRow> SystemBadInputs::Rows() {
  const BadInputs& in = m_in;
  // Starts as 1, 2, 3, 4. The row after the refused GetWindowRect calls adds the four sides and
  // expects 10, which shows that a failed call did not write to the record.
  RECT* r = &m_rect;
  WIN32_FILE_ATTRIBUTE_DATA* data = &m_data;
  // One made-up value is used as a thread, as a plain handle and as a module. The wait on it has
  // no time limit, so that row ends only because the handle is refused at once.
  HANDLE bogus = in.madeUpHandle;
  const Shown handle = Shown::kHandle, number = Shown::kNumber;
  std::vector<BadInputRow> rows = {
      {"SetRect of no rectangle", [] { return static_cast<long long>(SetRect(nullptr, 0, 0, 1, 1)); }, FALSE, FALSE,
       number},
      {"the rectangle of no window", [r] { return static_cast<long long>(GetWindowRect(nullptr, r)); }, FALSE, FALSE,
       number},
      {"the rectangle of a made-up window (on Linux, without a screen)",
       [r, &in] { return static_cast<long long>(GetWindowRect(in.madeUpWindow, r)); }, FALSE, FALSE, number},
      {"... which stays as it was", [r] { return static_cast<long long>(r->left + r->top + r->right + r->bottom); }, 10,
       10, number},
      {"the rectangle into no record",
       [&in] { return static_cast<long long>(GetWindowRect(in.madeUpWindow, nullptr)); }, FALSE, kNotRun, number},
      {"maximised, no window", [] { return static_cast<long long>(IsZoomed(nullptr)); }, FALSE, FALSE, number},
      {"an unknown metric", [] { return static_cast<long long>(GetSystemMetrics(-1)); }, 0, 0, number},
      {"the screen's width without a screen",
       [] { return static_cast<long long>(GetSystemMetrics(SM_CXVIRTUALSCREEN)); }, 0, kNotRun, number},
      {"a thread with no code", [] { return Ptr(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr)); }, 0, kNotRun,
       handle},
      {"... sets its last error", [] { return static_cast<long long>(GetLastError()); }, ERROR_INVALID_PARAMETER,
       kNotRun, number},
      {"resuming no thread", [] { return static_cast<long long>(ResumeThread(nullptr)); }, static_cast<DWORD>(-1),
       static_cast<DWORD>(-1), number},
      {"resuming a made-up thread", [bogus] { return static_cast<long long>(ResumeThread(bogus)); },
       static_cast<DWORD>(-1), static_cast<DWORD>(-1), number},
      {"waiting for no thread", [] { return static_cast<long long>(WaitForSingleObject(nullptr, 0)); }, WAIT_FAILED,
       WAIT_FAILED, number},
      {"waiting for a made-up thread", [bogus] { return static_cast<long long>(WaitForSingleObject(bogus, INFINITE)); },
       WAIT_FAILED, WAIT_FAILED, number},
      {"closing no handle", [] { return static_cast<long long>(CloseHandle(nullptr)); }, FALSE, FALSE, number},
      {"closing a made-up handle", [bogus] { return static_cast<long long>(CloseHandle(bogus)); }, FALSE, FALSE,
       number},
      {"attributes of no file",
       [data] { return static_cast<long long>(GetFileAttributesExW(nullptr, GetFileExInfoStandard, data)); }, FALSE,
       FALSE, number},
      {"attributes into no record",
       [&in] {
         // An empty name gives the test's own folder, which exists, so the missing record is the
         // only fault in the call.
         return static_cast<long long>(GetFileAttributesExW(in.file("").c_str(), GetFileExInfoStandard, nullptr));
       },
       FALSE, kNotRun, number},
      {"attributes of an unknown level",
       [&in, data] {
         // This value marks the end of the list of levels and is not a level itself; the path and
         // the record are both good.
         return static_cast<long long>(GetFileAttributesExW(in.file("").c_str(), GetFileExMaxInfoLevel, data));
       },
       FALSE, FALSE, number},
      {"attributes of a missing file",
       [&in, data] {
         // The row after this one reads the error code this failure sets, so the folder must exist
         // and only the file be missing.
         return static_cast<long long>(GetFileAttributesExW(in.file("missing").c_str(), GetFileExInfoStandard, data));
       },
       FALSE, FALSE, number},
      {"... sets its last error", [] { return static_cast<long long>(GetLastError()); }, ERROR_FILE_NOT_FOUND,
       ERROR_FILE_NOT_FOUND, number},
      {"loading no module", [] { return Ptr(LoadLibraryW(nullptr)); }, 0, 0, handle},
  };
#if !defined(_WIN32)
  // Only the built-in modules load on Linux: a real library on the disk does not.
  rows.push_back({"loading a module from disk", [] { return Ptr(LoadLibraryW(L"/lib/x86_64-linux-gnu/libc.so.6")); }, 0,
                  kNotRun, handle});
  // Added straight after the load it belongs to, because the last error holds only until another
  // call sets it.
  rows.push_back({"... sets its last error", [] { return static_cast<long long>(GetLastError()); }, ERROR_MOD_NOT_FOUND,
                  kNotRun, number});
#endif
  // A second list, so that the Linux-only rows above can sit between the two halves. Appending it
  // keeps the order: each load that fails is still followed by the row that reads its error.
  const std::vector<BadInputRow> more = {
      {"loading a module that is not there", [] { return Ptr(LoadLibraryW(L"no-such-module.dll")); }, kNotRun, 0,
       handle},
      {"... sets its last error", [] { return static_cast<long long>(GetLastError()); }, kNotRun, ERROR_MOD_NOT_FOUND,
       number},
      {"dwmapi.dll (on Linux, without a screen)", [] { return Ptr(LoadLibraryW(L"dwmapi.dll")); }, 0, 1, handle},
      {"an entry of no module", [] { return Ptr(reinterpret_cast<void*>(GetProcAddress(nullptr, "x"))); }, 0, kNotRun,
       handle},
      {"an entry of a made-up module",
       [bogus] { return Ptr(reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(bogus), "x"))); }, 0, 0,
       handle},
      {"freeing no module", [] { return static_cast<long long>(FreeLibrary(nullptr)); }, FALSE, FALSE, number},
      {"COM with a reserved pointer",
       [this] { return static_cast<long long>(CoInitializeEx(&m_reserved, COINIT_MULTITHREADED)); }, E_INVALIDARG, S_OK,
       Shown::kResult},
  };
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

}  // namespace Vartel::Testing
