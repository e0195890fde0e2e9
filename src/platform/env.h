// The platform layer's one door to the operating system.
//
// Every service the layer takes from the system (clocks, files, the thread
// that can or cannot be made, sleeping, and the window system with the
// screen and its windows) goes through the process-wide Env: the AVI writer's
// files and those the repair reads and writes included. Env::Default() is the
// real one; tests install a fake or a wrapper with a ScopedEnv, which can step
// the clocks, script file sizes, hand out a scripted screen whose windows
// move, resize or disappear, and make any counted operation fail. One Env is
// current for the whole process at a time, and with it one window system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <vartel/platform/types.h>

#define VARTEL_ENV_API __attribute__((visibility("default")))

namespace Vartel::Platform {

namespace Window {
class WindowSystem;  // platform/window/window_system.h
}

// Operations that an Env can count and make fail (see Env::OnCall).
enum class Op : int {
  AVIFileInit,
  AVIFileOpen,
  AVIFileCreateStream,
  AVIMakeCompressedStream,
  AVIStreamSetFormat,
  AVIStreamWrite,
  AVIStreamRelease,
  AVIFileRelease,
  AVIFileExit,
  CreateThread,
  RunThread,  // a made thread's start: failing it ends the thread before its routine runs
  GetFileAttributes,
  LoadLibrary,
  CreateFile,
  DeleteFile,
  Count,
};
VARTEL_ENV_API const char* OpName(Op op);

struct ConstBuffer {
  const void* data;
  size_t size;
};

// A file open for writing at any offset. Calls may come from several threads
// (a write on one while another syncs), never two writes at once.
class VARTEL_ENV_API WritableFile {
 public:
  virtual ~WritableFile();
  // Writes the parts one after another starting at offset. Returns 0, or an
  // errno value (nothing is known of how much was written then).
  virtual int WriteAt(uint64_t offset, const ConstBuffer* parts, size_t count) = 0;
  // Sets the file's length. Returns 0 or an errno value.
  virtual int Truncate(uint64_t length) = 0;
  // Flushes the file's data to the disk. Returns 0 or an errno value.
  virtual int Sync() = 0;
};

// A file open for reading at any offset.
class VARTEL_ENV_API RandomAccessFile {
 public:
  virtual ~RandomAccessFile();
  // Reads up to n bytes at offset into out and sets *got to the number read,
  // which is below n only where the file ends. Returns 0, or an errno value
  // (*got then counts the bytes read before the failure).
  virtual int ReadAt(uint64_t offset, void* out, size_t n, size_t* got) = 0;
  // The file's length now, and whether it is a regular file (not a folder, a
  // device or a pipe). Returns 0 or an errno value.
  virtual int GetSize(uint64_t* size, bool* isRegular) = 0;
};

// A file open for reading and writing in place.
class VARTEL_ENV_API RandomRWFile : public RandomAccessFile, public WritableFile {};

// Which file a name leads to: the device and the file's number on it.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool isRegular = false;  // not a folder, a device or a pipe

  bool SameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

class VARTEL_ENV_API Env {
 public:
  virtual ~Env();

  // The real one: POSIX files, monotonic clocks, real sleeping.
  static Env* Default();

  // Milliseconds since an arbitrary origin, taken modulo 2^32 (timeGetTime).
  virtual uint32_t MillisecondCounter() = 0;
  // Wall-clock milliseconds since the process started, as a signed 32-bit count.
  virtual int32_t PacingClock() = 0;
  // Seconds since 1970-01-01 00:00 UTC.
  virtual int64_t CalendarTime() = 0;
  // Blocks the calling thread for at least ms milliseconds.
  virtual void SleepFor(uint32_t ms) = 0;

  // Creates the file at path, or opens the existing one, for writing by this
  // holder alone, and empties it. Never blocks: a name that is no regular file
  // (a folder, a pipe, a device) is refused with EINVAL (or the open's own
  // error, ENXIO for a pipe that no one reads) and left alone, and a file that
  // another holder (NewWritableFile or NewRandomRWFile, of this process or
  // another) has open is refused with EBUSY and not changed. Returns 0 or an
  // errno value.
  virtual int NewWritableFile(const std::string& path, std::unique_ptr<WritableFile>* file) = 0;
  // Opens the file at path for writing: with mustBeNew only when no file of
  // that name exists (atomically: EEXIST otherwise), else creating or
  // truncating it. Returns 0 or an errno value.
  virtual int CreateWritableFile(const std::string& path, bool mustBeNew, std::unique_ptr<WritableFile>* file) = 0;
  // Opens the existing file at path for reading, without blocking (a pipe
  // opens at once; GetSize then says it is no regular file). Returns 0 or an
  // errno value.
  virtual int NewRandomAccessFile(const std::string& path, std::unique_ptr<RandomAccessFile>* file) = 0;
  // Opens the existing file at path for reading and writing, as it is (not
  // truncated), by this holder alone, as NewWritableFile does: EINVAL (EISDIR
  // for a folder) for what is no regular file, EBUSY while another holder has
  // it open. Returns 0 or an errno value.
  virtual int NewRandomRWFile(const std::string& path, std::unique_ptr<RandomRWFile>* file) = 0;
  // The size of the file at path and whether it is a folder. Returns 0 or an errno value.
  virtual int GetFileSize(const std::string& path, uint64_t* size, bool* isFolder) = 0;
  // Removes the file at path (not a folder). Returns 0 or an errno value.
  virtual int RemoveFile(const std::string& path) = 0;
  // Gives the file at from the name to, replacing (atomically) whatever file
  // had that name. Returns 0 or an errno value.
  virtual int RenameFile(const std::string& from, const std::string& to) = 0;
  // Which file path leads to (through symbolic links): two names of one file
  // give the same identity. Returns 0 or an errno value (ENOENT for none).
  virtual int GetFileIdentity(const std::string& path, FileIdentity* identity) = 0;

  // Called first by each counted operation. A non-zero result makes that call
  // fail: AVI operations return it as their code; CreateThread returns null,
  // a made thread ends before its routine runs (RunThread, asked by
  // CreateThread once it has made the thread) and GetFileAttributesExW
  // returns FALSE. The real Env returns 0.
  virtual HRESULT OnCall(Op op);

  // The window system: the screen and its windows, as a window recording's
  // capture cycle sees them (see platform/window/window_system.h). The real
  // Env's is Window::DefaultWindowSystem(), the screen casts over the X server
  // of $DISPLAY. What it returns stays valid as long as this Env does.
  virtual Window::WindowSystem* Windows();
};

// Forwards every call to another Env, so that a test Env overrides only what it needs.
class VARTEL_ENV_API EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : m_target(target) {}
  Env* target() const { return m_target; }

  uint32_t MillisecondCounter() override { return m_target->MillisecondCounter(); }
  int32_t PacingClock() override { return m_target->PacingClock(); }
  int64_t CalendarTime() override { return m_target->CalendarTime(); }
  void SleepFor(uint32_t ms) override { m_target->SleepFor(ms); }
  int NewWritableFile(const std::string& path, std::unique_ptr<WritableFile>* file) override {
    return m_target->NewWritableFile(path, file);
  }
  int CreateWritableFile(const std::string& path, bool mustBeNew, std::unique_ptr<WritableFile>* file) override {
    return m_target->CreateWritableFile(path, mustBeNew, file);
  }
  int NewRandomAccessFile(const std::string& path, std::unique_ptr<RandomAccessFile>* file) override {
    return m_target->NewRandomAccessFile(path, file);
  }
  int NewRandomRWFile(const std::string& path, std::unique_ptr<RandomRWFile>* file) override {
    return m_target->NewRandomRWFile(path, file);
  }
  int GetFileSize(const std::string& path, uint64_t* size, bool* isFolder) override {
    return m_target->GetFileSize(path, size, isFolder);
  }
  int RemoveFile(const std::string& path) override { return m_target->RemoveFile(path); }
  int RenameFile(const std::string& from, const std::string& to) override { return m_target->RenameFile(from, to); }
  int GetFileIdentity(const std::string& path, FileIdentity* identity) override {
    return m_target->GetFileIdentity(path, identity);
  }
  HRESULT OnCall(Op op) override { return m_target->OnCall(op); }
  Window::WindowSystem* Windows() override { return m_target->Windows(); }

 private:
  Env* m_target;
};

// The Env in force for the process (Env::Default() unless a test installed one).
VARTEL_ENV_API Env* CurrentEnv();

// Installs env for the process while it lives and restores the previous one.
// REQUIRES: no platform operation is running on another thread while an Env is
// installed or restored, and guards are destroyed in reverse order.
class VARTEL_ENV_API ScopedEnv {
 public:
  explicit ScopedEnv(Env* env);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* m_previous;
};

}  // namespace Vartel::Platform
