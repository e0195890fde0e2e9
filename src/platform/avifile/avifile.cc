// The AVI file library: files, streams and compressing streams as reference-
// counted objects over AviWriter.
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <vartel/platform/avi_compressing.h>
#include <vartel/platform/avi_writes.h>
#include <vartel/platform/vfw.h>

#include "platform/avifile/avi_writer.h"
#include "platform/codecs/codec.h"
#include "platform/env.h"
#include "platform/system/mutex.h"
#include "platform/system/path.h"

using Vartel::Platform::CurrentEnv;
using Vartel::Platform::Mutex;
using Vartel::Platform::MutexLock;
using Vartel::Platform::Op;
using Vartel::Platform::AviFile::AviWriter;
namespace Codecs = Vartel::Platform::Codecs;

namespace {

std::atomic<int> g_initCount{0};

// The objects alive now, so that a stale or made-up pointer is refused before
// anything reads through it.
enum class ObjectKind { File, Stream };

class LiveObjects {
 public:
  void Add(const void* p, ObjectKind kind) {
    MutexLock lock(m_mutex);
    m_objects[p] = kind;
  }
  void Remove(const void* p) {
    MutexLock lock(m_mutex);
    m_objects.erase(p);
  }
  bool Has(const void* p, ObjectKind kind) {
    MutexLock lock(m_mutex);
    auto it = m_objects.find(p);
    return it != m_objects.end() && it->second == kind;
  }

 private:
  Mutex m_mutex;
  std::unordered_map<const void*, ObjectKind> m_objects VARTEL_GUARDED_BY(m_mutex);
};

LiveObjects& Live() {
  static LiveObjects* live = new LiveObjects;  // never destroyed: files may be released during exit
  return *live;
}

// The subscriptions to write reports (avi_writes.h). A report is delivered
// under the one lock, so that reports never overlap and an unsubscription,
// which takes the lock too, waits for a callback that is running.
class WriteSubscribers {
 public:
  DWORD Add(DWORD what, VARTEL_AVI_WRITE_CALLBACK callback, void* context) {
    if (t_delivering) return 0;
    MutexLock lock(m_mutex);
    try {
      if (++m_lastCookie == 0) ++m_lastCookie;
      m_entries.push_back(Entry{m_lastCookie, what, callback, context});
    } catch (const std::bad_alloc&) {
      return 0;
    }
    UpdateWanted();
    return m_lastCookie;
  }

  bool Remove(DWORD cookie) {
    if (t_delivering || cookie == 0) return false;
    MutexLock lock(m_mutex);
    for (size_t i = 0; i < m_entries.size(); ++i) {
      if (m_entries[i].cookie != cookie) continue;
      m_entries.erase(m_entries.begin() + static_cast<ptrdiff_t>(i));
      UpdateWanted();
      return true;
    }
    return false;
  }

  // True when some subscription asks for reports of this kind: without one a
  // write costs one atomic load.
  bool Wants(DWORD what) const { return (m_wanted.load(std::memory_order_acquire) & what) != 0; }

  void Deliver(DWORD what, const VARTEL_AVI_WRITE& write) {
    MutexLock lock(m_mutex);
    t_delivering = true;
    for (const Entry& e : m_entries) {
      if ((e.what & what) != 0) e.callback(&write, e.context);
    }
    t_delivering = false;
  }

 private:
  struct Entry {
    DWORD cookie;
    DWORD what;
    VARTEL_AVI_WRITE_CALLBACK callback;
    void* context;
  };

  void UpdateWanted() VARTEL_REQUIRES(m_mutex) {
    DWORD wanted = 0;
    for (const Entry& e : m_entries) wanted |= e.what;
    m_wanted.store(wanted, std::memory_order_release);
  }

  // A callback that subscribes or unsubscribes would wait for itself.
  static thread_local bool t_delivering;

  Mutex m_mutex;
  std::vector<Entry> m_entries VARTEL_GUARDED_BY(m_mutex);
  DWORD m_lastCookie VARTEL_GUARDED_BY(m_mutex) = 0;
  std::atomic<DWORD> m_wanted{0};
};

thread_local bool WriteSubscribers::t_delivering = false;

WriteSubscribers& Subscribers() {
  static auto* subscribers = new WriteSubscribers;  // never destroyed: files may be released during exit
  return *subscribers;
}

// Only failures on the way to the disk are reported; a call refused for its
// arguments returned its code to the caller.
bool IsWriteFailure(HRESULT hr) { return hr == AVIERR_FILEWRITE || hr == AVIERR_MEMORY; }

// Reports a write of the file named name. Called with no lock of the file held.
void ReportWrite(const std::wstring& name, DWORD kind, HRESULT hr, LONG position, DWORD bytes, DWORD skipped) {
  const DWORD what = hr == AVIERR_OK ? VARTEL_AVI_WRITE_SAMPLES : VARTEL_AVI_WRITE_FAILURES;
  if (!Subscribers().Wants(what) || (hr != AVIERR_OK && !IsWriteFailure(hr))) return;
  const VARTEL_AVI_WRITE write{name.c_str(), kind, hr, position, bytes, skipped};
  Subscribers().Deliver(what, write);
}

}  // namespace

struct IAVIFile {
  IAVIFile() { Live().Add(this, ObjectKind::File); }
  ~IAVIFile() { Live().Remove(this); }

  std::atomic<ULONG> refs{1};
  std::wstring name;  // as given to AVIFileOpenW, for write reports
  Mutex mutex;
  std::unique_ptr<AviWriter> writer VARTEL_GUARDED_BY(mutex);
  bool hasStream VARTEL_GUARDED_BY(mutex) = false;
  bool hasSound VARTEL_GUARDED_BY(mutex) = false;
  // The first failure met while the file was being completed.
  HRESULT failure VARTEL_GUARDED_BY(mutex) = AVIERR_OK;

  void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
  void NoteFailure(HRESULT hr) {
    MutexLock lock(mutex);
    if (failure == AVIERR_OK) failure = hr;
  }
  // Releases one reference; the last one completes the file, and *completed
  // (when given) then says whether that worked: AVIERR_OK or the first failure.
  // The last release may come from another thread than the writes (a
  // recorder's completer): the count's release and acquire order every write
  // made through the streams before Finish, which then has the file alone
  // (so the analysis of the lock, which cannot see that, is left out here).
  ULONG Release(HRESULT* completed = nullptr) VARTEL_NO_THREAD_SAFETY_ANALYSIS {
    ULONG left = refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      const HRESULT finished = writer->Finish();
      NoteFailure(finished);
      if (finished != AVIERR_OK) ReportWrite(name, VARTEL_AVI_WRITE_COMPLETION, finished, -1, 0, 0);
      writer.reset();
      if (completed != nullptr) *completed = failure;
      delete this;
    }
    return left;
  }
};

struct IAVIStream {
  IAVIStream() { Live().Add(this, ObjectKind::Stream); }
  virtual ~IAVIStream() { Live().Remove(this); }

  std::atomic<ULONG> refs{1};
  virtual HRESULT SetFormat(const void* format, size_t size) = 0;
  virtual HRESULT Write(uint32_t position, const void* data, size_t size, DWORD flags) = 0;
  // The last sample again (VartelAVIStreamWriteAgain); only compressing streams can.
  virtual HRESULT WriteAgain(uint32_t /*position*/) { return AVIERR_BADPARAM; }
  virtual uint32_t FramesHeld() { return 0; }
  virtual uint32_t PictureDelay() { return 0; }
  // Called when the last reference goes, before the object is deleted.
  virtual void Close() {}

  ULONG Release() {
    ULONG left = refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      Close();
      delete this;
    }
    return left;
  }
};

namespace {

IAVIFile* ToFile(PAVIFILE p) { return Live().Has(p, ObjectKind::File) ? p : nullptr; }
IAVIStream* ToStream(PAVISTREAM p) { return Live().Has(p, ObjectKind::Stream) ? p : nullptr; }

// The file's own video stream: writes go straight to the writer.
class FileStream final : public IAVIStream, public Codecs::SampleSink {
 public:
  explicit FileStream(IAVIFile* file) : m_file(file) { m_file->AddRef(); }
  ~FileStream() override { m_file->Release(); }

  HRESULT SetFormat(const void* format, size_t size) override { return SetFormat(format, size, comptypeDIB, false); }
  HRESULT Write(uint32_t position, const void* data, size_t size, DWORD flags) override {
    return WriteSample(position, data, size, (flags & AVIIF_KEYFRAME) != 0);
  }

  HRESULT SetFormat(const void* format, size_t size, FOURCC handler, bool compressed) override {
    HRESULT hr;
    {
      MutexLock lock(m_file->mutex);
      hr = m_file->writer->SetFormat(format, size, handler, compressed);
    }
    if (hr != AVIERR_OK) ReportWrite(m_file->name, VARTEL_AVI_WRITE_HEADERS, hr, -1, 0, 0);
    return hr;
  }
  HRESULT WriteSample(uint32_t position, const void* data, size_t size, bool keyFrame) override {
    HRESULT hr;
    uint32_t added = 0;
    bool replaced = false;
    {
      MutexLock lock(m_file->mutex);
      AviWriter& writer = *m_file->writer;
      const uint32_t before = writer.Samples();
      hr = writer.Write(position, data, size, keyFrame);
      added = writer.Samples() - before;
      replaced = hr == AVIERR_OK && added == 0 && size > 0;
    }
    // What reached the file: new samples (the skipped positions before the
    // last as empty ones), or a new picture for the latest position. An empty
    // write that the writer had nothing to do for is not reported.
    if (hr != AVIERR_OK) {
      ReportWrite(m_file->name, VARTEL_AVI_WRITE_SAMPLE, hr, static_cast<LONG>(position), 0, 0);
    } else if (added > 0 || replaced) {
      ReportWrite(m_file->name, VARTEL_AVI_WRITE_SAMPLE, hr, static_cast<LONG>(position), static_cast<DWORD>(size),
                  added > 0 ? added - 1 : 0);
    }
    return hr;
  }
  bool GetRate(uint32_t* scale, uint32_t* rate) override {
    *scale = m_scale;
    *rate = m_rate;
    return true;
  }
  // A failure on the way to completing the file (a compressor's last frames
  // that could not be written), reported when the file is released.
  void NoteFailure(HRESULT hr) { m_file->NoteFailure(hr); }
  void SetRate(uint32_t scale, uint32_t rate) {
    m_scale = scale;
    m_rate = rate;
  }

 private:
  IAVIFile* m_file;
  uint32_t m_scale = 1;
  uint32_t m_rate = 1;
};

// The file's sound stream: samples are appended, held by the writer until
// they go between the pictures.
class SoundStream final : public IAVIStream {
 public:
  SoundStream(IAVIFile* file, const AVISTREAMINFOW& info) : m_file(file), m_info(info) { m_file->AddRef(); }
  ~SoundStream() override { m_file->Release(); }

  HRESULT SetFormat(const void* format, size_t size) override {
    if (size < sizeof(WAVEFORMATEX) - sizeof(WORD)) return AVIERR_BADFORMAT;
    WAVEFORMATEX wave{};
    std::memcpy(&wave, format, std::min(size, sizeof wave));
    MutexLock lock(m_file->mutex);
    const HRESULT hr = m_file->writer->SetAudio(m_info, wave);
    if (hr == AVIERR_OK) m_blockAlign = wave.nBlockAlign;
    return hr;
  }
  HRESULT Write(uint32_t, const void* data, size_t size, DWORD) override {
    MutexLock lock(m_file->mutex);
    return m_file->writer->WriteAudio(data, size);
  }
  // The samples a write of size bytes holds; 0 before the format is declared.
  size_t BlockAlign() {
    MutexLock lock(m_file->mutex);
    return m_blockAlign;
  }

 private:
  IAVIFile* m_file;
  AVISTREAMINFOW m_info;
  size_t m_blockAlign VARTEL_GUARDED_BY(m_file->mutex) = 0;
};

// A stream laid over another that hands every frame to a compressor first.
class CompressedStream final : public IAVIStream {
 public:
  CompressedStream(IAVIStream* source, std::unique_ptr<Codecs::Compressor> compressor)
      : m_source(source), m_sink(dynamic_cast<FileStream*>(source)), m_compressor(std::move(compressor)) {
    m_source->refs.fetch_add(1, std::memory_order_relaxed);
  }
  ~CompressedStream() override { m_source->Release(); }

  bool valid() const { return m_sink != nullptr; }

  HRESULT SetFormat(const void* format, size_t size) override {
    MutexLock lock(m_mutex);
    if (m_hasFormat) return AVIERR_UNSUPPORTED;
    HRESULT hr = m_compressor->SetFormat(format, size, m_sink);
    if (hr == AVIERR_OK) m_hasFormat = true;
    return hr;
  }
  HRESULT Write(uint32_t position, const void* data, size_t size, DWORD) override {
    MutexLock lock(m_mutex);
    if (!m_hasFormat) return AVIERR_BADFORMAT;
    return m_compressor->Write(position, data, size, m_sink);
  }
  uint32_t FramesHeld() override {
    MutexLock lock(m_mutex);
    return m_hasFormat ? m_compressor->FramesHeld() : 0;
  }
  uint32_t PictureDelay() override {
    MutexLock lock(m_mutex);
    return m_hasFormat ? m_compressor->PictureDelay() : 0;
  }
  HRESULT WriteAgain(uint32_t position) override {
    MutexLock lock(m_mutex);
    if (!m_hasFormat) return AVIERR_UNSUPPORTED;
    return m_compressor->WriteAgain(position, m_sink);
  }
  void Close() override {
    MutexLock lock(m_mutex);
    if (!m_hasFormat) return;
    if (HRESULT hr = m_compressor->Flush(m_sink); hr != AVIERR_OK) m_sink->NoteFailure(hr);
  }

 private:
  IAVIStream* m_source;
  FileStream* m_sink;
  Mutex m_mutex;
  std::unique_ptr<Codecs::Compressor> m_compressor VARTEL_GUARDED_BY(m_mutex);
  bool m_hasFormat VARTEL_GUARDED_BY(m_mutex) = false;
};

}  // namespace

extern "C" {

void AVIFileInit() {
  CurrentEnv()->OnCall(Op::AVIFileInit);
  g_initCount.fetch_add(1, std::memory_order_relaxed);
}

void AVIFileExit() {
  CurrentEnv()->OnCall(Op::AVIFileExit);
  g_initCount.fetch_sub(1, std::memory_order_relaxed);
}

HRESULT AVIFileOpenW(PAVIFILE* ppfile, LPCWSTR szFile, UINT uMode, CLSID* lpHandler) {
  if (HRESULT hr = CurrentEnv()->OnCall(Op::AVIFileOpen); hr != 0) return hr;
  if (ppfile == nullptr) return AVIERR_BADPARAM;
  *ppfile = nullptr;
  if (szFile == nullptr || lpHandler != nullptr) return AVIERR_BADPARAM;
  if ((uMode & OF_CREATE) == 0 || (uMode & (OF_WRITE | OF_READWRITE)) == 0) return AVIERR_UNSUPPORTED;
  std::unique_ptr<IAVIFile> file(new (std::nothrow) IAVIFile);
  if (file == nullptr) return AVIERR_MEMORY;
  try {
    file->name = szFile;
  } catch (const std::bad_alloc&) {
    return AVIERR_MEMORY;
  }
  std::unique_ptr<AviWriter> writer;
  if (HRESULT hr = AviWriter::Create(Vartel::Platform::NativePath(szFile), &writer); hr != AVIERR_OK) return hr;
  {
    MutexLock lock(file->mutex);
    file->writer = std::move(writer);
  }
  *ppfile = file.release();
  return AVIERR_OK;
}

HRESULT AVIFileCreateStreamW(PAVIFILE pfile, PAVISTREAM* ppavi, AVISTREAMINFOW* psi) {
  if (HRESULT hr = CurrentEnv()->OnCall(Op::AVIFileCreateStream); hr != 0) return hr;
  if (ppavi == nullptr) return AVIERR_BADPARAM;
  *ppavi = nullptr;
  IAVIFile* file = ToFile(pfile);
  if (file == nullptr || psi == nullptr) return AVIERR_BADPARAM;
  if (psi->fccType != streamtypeVIDEO && psi->fccType != streamtypeAUDIO) return AVIERR_UNSUPPORTED;
  if (psi->dwScale == 0 || psi->dwRate == 0) return AVIERR_BADPARAM;
  MutexLock lock(file->mutex);
  if (psi->fccType == streamtypeAUDIO) {
    if (file->hasSound) return AVIERR_UNSUPPORTED;  // one sound stream per file
    auto* sound = new (std::nothrow) SoundStream(file, *psi);
    if (sound == nullptr) return AVIERR_MEMORY;
    file->hasSound = true;
    *ppavi = sound;
    return AVIERR_OK;
  }
  if (file->hasStream) return AVIERR_UNSUPPORTED;  // one video stream per file
  auto* stream = new (std::nothrow) FileStream(file);
  if (stream == nullptr) return AVIERR_MEMORY;
  file->hasStream = true;
  file->writer->SetStreamInfo(*psi);
  stream->SetRate(psi->dwScale, psi->dwRate);
  *ppavi = stream;
  return AVIERR_OK;
}

HRESULT AVIMakeCompressedStream(PAVISTREAM* ppsCompressed, PAVISTREAM ppsSource, AVICOMPRESSOPTIONS* lpOptions,
                                CLSID* pclsidHandler) {
  if (HRESULT hr = CurrentEnv()->OnCall(Op::AVIMakeCompressedStream); hr != 0) return hr;
  if (ppsCompressed == nullptr) return AVIERR_BADPARAM;
  *ppsCompressed = nullptr;
  IAVIStream* source = ToStream(ppsSource);
  if (source == nullptr || lpOptions == nullptr || pclsidHandler != nullptr) return AVIERR_BADPARAM;
  std::unique_ptr<Codecs::Compressor> compressor;
  if (HRESULT hr = Codecs::MakeCompressor(*lpOptions, &compressor); hr != AVIERR_OK) return hr;
  auto* stream = new (std::nothrow) CompressedStream(source, std::move(compressor));
  if (stream == nullptr) return AVIERR_MEMORY;
  if (!stream->valid()) {
    // Compressing streams are laid over a file's stream, not over each other.
    stream->Release();
    return AVIERR_UNSUPPORTED;
  }
  *ppsCompressed = stream;
  return AVIERR_OK;
}

HRESULT AVIStreamSetFormat(PAVISTREAM pavi, LONG lPos, LPVOID lpFormat, LONG cbFormat) {
  if (HRESULT hr = CurrentEnv()->OnCall(Op::AVIStreamSetFormat); hr != 0) return hr;
  IAVIStream* stream = ToStream(pavi);
  if (stream == nullptr || lpFormat == nullptr || cbFormat <= 0) return AVIERR_BADPARAM;
  if (lPos != 0) return AVIERR_UNSUPPORTED;  // one format per stream, declared at its start
  return stream->SetFormat(lpFormat, static_cast<size_t>(cbFormat));
}

HRESULT AVIStreamWrite(PAVISTREAM pavi, LONG lStart, LONG lSamples, LPVOID lpBuffer, LONG cbBuffer, DWORD dwFlags,
                       LONG* plSampWritten, LONG* plBytesWritten) {
  if (HRESULT hr = CurrentEnv()->OnCall(Op::AVIStreamWrite); hr != 0) return hr;
  if (plSampWritten != nullptr) *plSampWritten = 0;
  if (plBytesWritten != nullptr) *plBytesWritten = 0;
  IAVIStream* stream = ToStream(pavi);
  if (stream == nullptr || lStart < 0 || cbBuffer < 0) return AVIERR_BADPARAM;
  if (lpBuffer == nullptr && cbBuffer > 0) return AVIERR_BADPARAM;
  if (auto* sound = dynamic_cast<SoundStream*>(stream)) {
    const size_t blockAlign = sound->BlockAlign();
    if (blockAlign == 0) return AVIERR_BADFORMAT;
    if (lSamples < 0 || static_cast<uint64_t>(lSamples) * blockAlign != static_cast<uint64_t>(cbBuffer)) {
      return AVIERR_BADPARAM;
    }
  } else if (lSamples != 1) {
    return AVIERR_BADPARAM;
  }
  HRESULT hr = stream->Write(static_cast<uint32_t>(lStart), lpBuffer, static_cast<size_t>(cbBuffer), dwFlags);
  if (hr == AVIERR_OK) {
    if (plSampWritten != nullptr) *plSampWritten = lSamples;
    if (plBytesWritten != nullptr) *plBytesWritten = cbBuffer;
  }
  return hr;
}

HRESULT VartelAVIStreamWriteAgain(PAVISTREAM pavi, LONG lPos) {
  if (HRESULT hr = CurrentEnv()->OnCall(Op::AVIStreamWrite); hr != 0) return hr;
  IAVIStream* stream = ToStream(pavi);
  if (stream == nullptr || lPos < 0) return AVIERR_BADPARAM;
  return stream->WriteAgain(static_cast<uint32_t>(lPos));
}

DWORD VartelAVIStreamFramesHeld(PAVISTREAM pavi) {
  IAVIStream* stream = ToStream(pavi);
  return stream != nullptr ? stream->FramesHeld() : 0;
}

DWORD VartelAVIStreamPictureDelay(PAVISTREAM pavi) {
  IAVIStream* stream = ToStream(pavi);
  return stream != nullptr ? stream->PictureDelay() : 0;
}

ULONG AVIStreamRelease(PAVISTREAM pavi) {
  CurrentEnv()->OnCall(Op::AVIStreamRelease);
  IAVIStream* stream = ToStream(pavi);
  return stream != nullptr ? stream->Release() : 0;
}

ULONG AVIFileRelease(PAVIFILE pfile) {
  CurrentEnv()->OnCall(Op::AVIFileRelease);
  IAVIFile* file = ToFile(pfile);
  return file != nullptr ? file->Release() : 0;
}

DWORD VartelSubscribeAviWrites(DWORD dwWhat, VARTEL_AVI_WRITE_CALLBACK callback, void* context) {
  constexpr DWORD kKnown = VARTEL_AVI_WRITE_FAILURES | VARTEL_AVI_WRITE_SAMPLES;
  if (callback == nullptr || dwWhat == 0 || (dwWhat & ~kKnown) != 0) return 0;
  return Subscribers().Add(dwWhat, callback, context);
}

BOOL VartelUnsubscribeAviWrites(DWORD cookie) { return Subscribers().Remove(cookie) ? TRUE : FALSE; }

}  // extern "C"

namespace Vartel::Platform {

HRESULT ReleaseAviFile(PAVIFILE pfile) {
  CurrentEnv()->OnCall(Op::AVIFileRelease);
  IAVIFile* file = ToFile(pfile);
  if (file == nullptr) return AVIERR_BADHANDLE;
  HRESULT completed = AVIERR_OK;
  file->Release(&completed);
  return completed;
}

}  // namespace Vartel::Platform
