// The AVI file library: files, streams and compressing streams as reference-
// counted objects over AviWriter.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include <vartel/platform/vfw.h>

#include "platform/avifile/avi_writer.h"
#include "platform/codecs/codec.h"
#include "platform/env.h"
#include "platform/system/path.h"

using Vartel::Platform::CurrentEnv;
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
    std::lock_guard lock(m_mutex);
    m_objects[p] = kind;
  }
  void Remove(const void* p) {
    std::lock_guard lock(m_mutex);
    m_objects.erase(p);
  }
  bool Has(const void* p, ObjectKind kind) {
    std::lock_guard lock(m_mutex);
    auto it = m_objects.find(p);
    return it != m_objects.end() && it->second == kind;
  }

 private:
  std::mutex m_mutex;
  std::unordered_map<const void*, ObjectKind> m_objects;  // guarded by m_mutex
};

LiveObjects& Live() {
  static LiveObjects* live = new LiveObjects;  // never destroyed: files may be released during exit
  return *live;
}

}  // namespace

struct IAVIFile {
  IAVIFile() { Live().Add(this, ObjectKind::File); }
  ~IAVIFile() { Live().Remove(this); }

  std::atomic<ULONG> refs{1};
  std::mutex mutex;  // guards writer, hasStream and failure
  std::unique_ptr<AviWriter> writer;
  bool hasStream = false;
  HRESULT failure = AVIERR_OK;  // the first failure met while the file was being completed

  void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
  void NoteFailure(HRESULT hr) {
    std::lock_guard lock(mutex);
    if (failure == AVIERR_OK) failure = hr;
  }
  // Releases one reference; the last one completes the file, and *completed
  // (when given) then says whether that worked: AVIERR_OK or the first failure.
  ULONG Release(HRESULT* completed = nullptr) {
    ULONG left = refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      NoteFailure(writer->Finish());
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
    std::lock_guard lock(m_file->mutex);
    return m_file->writer->SetFormat(format, size, handler, compressed);
  }
  HRESULT WriteSample(uint32_t position, const void* data, size_t size, bool keyFrame) override {
    std::lock_guard lock(m_file->mutex);
    return m_file->writer->Write(position, data, size, keyFrame);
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
    std::lock_guard lock(m_mutex);
    if (m_hasFormat) return AVIERR_UNSUPPORTED;
    HRESULT hr = m_compressor->SetFormat(format, size, m_sink);
    if (hr == AVIERR_OK) m_hasFormat = true;
    return hr;
  }
  HRESULT Write(uint32_t position, const void* data, size_t size, DWORD) override {
    std::lock_guard lock(m_mutex);
    if (!m_hasFormat) return AVIERR_BADFORMAT;
    return m_compressor->Write(position, data, size, m_sink);
  }
  void Close() override {
    std::lock_guard lock(m_mutex);
    if (!m_hasFormat) return;
    if (HRESULT hr = m_compressor->Flush(m_sink); hr != AVIERR_OK) m_sink->NoteFailure(hr);
  }

 private:
  IAVIStream* m_source;
  FileStream* m_sink;
  std::mutex m_mutex;  // guards the compressor and m_hasFormat
  std::unique_ptr<Codecs::Compressor> m_compressor;
  bool m_hasFormat = false;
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
  std::unique_ptr<AviWriter> writer;
  if (HRESULT hr = AviWriter::Create(Vartel::Platform::NativePath(szFile), &writer); hr != AVIERR_OK) return hr;
  auto* file = new (std::nothrow) IAVIFile;
  if (file == nullptr) return AVIERR_MEMORY;
  file->writer = std::move(writer);
  *ppfile = file;
  return AVIERR_OK;
}

HRESULT AVIFileCreateStreamW(PAVIFILE pfile, PAVISTREAM* ppavi, AVISTREAMINFOW* psi) {
  if (HRESULT hr = CurrentEnv()->OnCall(Op::AVIFileCreateStream); hr != 0) return hr;
  if (ppavi == nullptr) return AVIERR_BADPARAM;
  *ppavi = nullptr;
  IAVIFile* file = ToFile(pfile);
  if (file == nullptr || psi == nullptr) return AVIERR_BADPARAM;
  if (psi->fccType != streamtypeVIDEO) return AVIERR_UNSUPPORTED;
  if (psi->dwScale == 0 || psi->dwRate == 0) return AVIERR_BADPARAM;
  std::lock_guard lock(file->mutex);
  if (file->hasStream) return AVIERR_UNSUPPORTED;  // one stream per file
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
  if (stream == nullptr || lStart < 0 || lSamples != 1 || cbBuffer < 0) return AVIERR_BADPARAM;
  if (lpBuffer == nullptr && cbBuffer > 0) return AVIERR_BADPARAM;
  HRESULT hr = stream->Write(static_cast<uint32_t>(lStart), lpBuffer, static_cast<size_t>(cbBuffer), dwFlags);
  if (hr == AVIERR_OK) {
    if (plSampWritten != nullptr) *plSampWritten = 1;
    if (plBytesWritten != nullptr) *plBytesWritten = cbBuffer;
  }
  return hr;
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
