// The real Env: POSIX files, monotonic clocks and real sleeping. Every system
// call on a file goes through RetryOnSignal, the one place that deals with
// calls a signal interrupted.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "platform/env.h"

namespace Vartel::Platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Taken when the library is loaded, so that the pacing clock counts from
// (about) the start of the process.
const SteadyClock::time_point g_processStart = SteadyClock::now();

// Runs a system call again for as long as a signal interrupts it, and returns
// what it returned in the end (-1 with errno set on a failure).
template <typename Call>
auto RetryOnSignal(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

int OpenFile(const std::string& path, int flags) {
  return RetryOnSignal([&] { return ::open(path.c_str(), flags | O_CLOEXEC, 0666); });
}

// Opens path with flags without blocking (an open of a pipe waits for its
// other end, for ever if no one comes), refuses what is no regular file, and
// with exclusive takes the lock that keeps every other holder out, in this
// process and in others: a lock of the open file, so that a second open of the
// same file in this process is refused as another process's is. Nothing is
// changed before the lock is held (the caller truncates after). Sets *fd, or
// returns an errno value with nothing left open.
int OpenRegularFile(const std::string& path, int flags, bool exclusive, int* fd) {
  const int opened = OpenFile(path, flags | O_NONBLOCK);
  if (opened < 0) return errno;
  int err = 0;
  struct stat st;
  if (::fstat(opened, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else if (exclusive && RetryOnSignal([&] { return ::flock(opened, LOCK_EX | LOCK_NB); }) != 0) {
    err = errno == EWOULDBLOCK ? EBUSY : errno;
  } else if (const int mode = ::fcntl(opened, F_GETFL); mode < 0 || ::fcntl(opened, F_SETFL, mode & ~O_NONBLOCK) != 0) {
    err = errno;
  }
  if (err != 0) {
    ::close(opened);
    return err;
  }
  *fd = opened;
  return 0;
}

// One open file descriptor, closed with the object; every file the Env opens
// is one of these, seen through the interfaces its mode allows.
class PosixFile final : public RandomRWFile {
 public:
  explicit PosixFile(int fd) : m_fd(fd) {}
  ~PosixFile() override { ::close(m_fd); }

  int WriteAt(uint64_t offset, const ConstBuffer* parts, size_t count) override {
    // Gathers the parts into pwritev calls and goes on after short writes:
    // `first` is the part being written and `skip` the bytes of it already out.
    constexpr size_t kMaxParts = 16;
    size_t first = 0;
    size_t skip = 0;
    auto remaining = [&](size_t i) { return parts[i].size - (i == first ? skip : 0); };
    while (first < count) {
      iovec iov[kMaxParts];
      int n = 0;
      size_t total = 0;
      for (size_t i = first; i < count && n < static_cast<int>(kMaxParts); ++i, ++n) {
        size_t from = i == first ? skip : 0;
        iov[n].iov_base = const_cast<uint8_t*>(static_cast<const uint8_t*>(parts[i].data) + from);
        iov[n].iov_len = parts[i].size - from;
        total += iov[n].iov_len;
      }
      ssize_t written = 0;
      if (total > 0) {
        written = RetryOnSignal([&] { return ::pwritev(m_fd, iov, n, static_cast<off_t>(offset)); });
        if (written < 0) return errno;
        if (written == 0) return EIO;
      }
      offset += static_cast<uint64_t>(written);
      size_t done = static_cast<size_t>(written);
      while (first < count && done >= remaining(first)) {
        done -= remaining(first);
        ++first;
        skip = 0;
      }
      skip += done;
    }
    return 0;
  }

  int Truncate(uint64_t length) override {
    return RetryOnSignal([&] { return ::ftruncate(m_fd, static_cast<off_t>(length)); }) == 0 ? 0 : errno;
  }

  int Sync() override {
    return RetryOnSignal([&] { return ::fdatasync(m_fd); }) == 0 ? 0 : errno;
  }

  int ReadAt(uint64_t offset, void* out, size_t n, size_t* got) override {
    auto* to = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < n) {
      const ssize_t r =
          RetryOnSignal([&] { return ::pread(m_fd, to + done, n - done, static_cast<off_t>(offset + done)); });
      if (r < 0) {
        *got = done;
        return errno;
      }
      if (r == 0) break;  // the end of the file
      done += static_cast<size_t>(r);
    }
    *got = done;
    return 0;
  }

  int GetSize(uint64_t* size, bool* isRegular) override {
    struct stat st;
    if (::fstat(m_fd, &st) != 0) return errno;
    *size = static_cast<uint64_t>(st.st_size);
    *isRegular = S_ISREG(st.st_mode);
    return 0;
  }

 private:
  int m_fd;
};

class PosixEnv final : public Env {
 public:
  uint32_t MillisecondCounter() override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
  }

  int32_t PacingClock() override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - g_processStart).count();
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ms)));
  }

  int64_t CalendarTime() override { return static_cast<int64_t>(::time(nullptr)); }

  void SleepFor(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  int NewWritableFile(const std::string& path, std::unique_ptr<WritableFile>* file) override {
    int fd = -1;
    if (const int err = OpenRegularFile(path, O_WRONLY | O_CREAT, true, &fd); err != 0) return err;
    auto opened = std::make_unique<PosixFile>(fd);
    if (const int err = opened->Truncate(0); err != 0) return err;
    *file = std::move(opened);
    return 0;
  }

  int CreateWritableFile(const std::string& path, bool mustBeNew, std::unique_ptr<WritableFile>* file) override {
    const int fd = OpenFile(path, O_WRONLY | O_CREAT | (mustBeNew ? O_EXCL : O_TRUNC));
    if (fd < 0) return errno;
    *file = std::make_unique<PosixFile>(fd);
    return 0;
  }

  int NewRandomAccessFile(const std::string& path, std::unique_ptr<RandomAccessFile>* file) override {
    const int fd = OpenFile(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return errno;
    *file = std::make_unique<PosixFile>(fd);
    return 0;
  }

  int NewRandomRWFile(const std::string& path, std::unique_ptr<RandomRWFile>* file) override {
    int fd = -1;
    if (const int err = OpenRegularFile(path, O_RDWR, true, &fd); err != 0) return err;
    *file = std::make_unique<PosixFile>(fd);
    return 0;
  }

  int RemoveFile(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

  int RenameFile(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int GetFileIdentity(const std::string& path, FileIdentity* identity) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno;
    identity->device = static_cast<uint64_t>(st.st_dev);
    identity->inode = static_cast<uint64_t>(st.st_ino);
    identity->isRegular = S_ISREG(st.st_mode);
    return 0;
  }

  int GetFileSize(const std::string& path, uint64_t* size, bool* isFolder) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno;
    *size = static_cast<uint64_t>(st.st_size);
    *isFolder = S_ISDIR(st.st_mode);
    return 0;
  }
};

std::atomic<Env*> g_current{nullptr};

}  // namespace

WritableFile::~WritableFile() = default;
RandomAccessFile::~RandomAccessFile() = default;
Env::~Env() = default;
HRESULT Env::OnCall(Op) { return 0; }

Env* Env::Default() {
  static PosixEnv* env = new PosixEnv;  // never destroyed: threads may outlive static destruction
  return env;
}

Env* CurrentEnv() {
  Env* env = g_current.load(std::memory_order_acquire);
  return env != nullptr ? env : Env::Default();
}

ScopedEnv::ScopedEnv(Env* env) : m_previous(g_current.exchange(env, std::memory_order_acq_rel)) {}
ScopedEnv::~ScopedEnv() { g_current.store(m_previous, std::memory_order_release); }

const char* OpName(Op op) {
  switch (op) {
    case Op::AVIFileInit:
      return "AVIFileInit";
    case Op::AVIFileOpen:
      return "AVIFileOpenW";
    case Op::AVIFileCreateStream:
      return "AVIFileCreateStreamW";
    case Op::AVIMakeCompressedStream:
      return "AVIMakeCompressedStream";
    case Op::AVIStreamSetFormat:
      return "AVIStreamSetFormat";
    case Op::AVIStreamWrite:
      return "AVIStreamWrite";
    case Op::AVIStreamRelease:
      return "AVIStreamRelease";
    case Op::AVIFileRelease:
      return "AVIFileRelease";
    case Op::AVIFileExit:
      return "AVIFileExit";
    case Op::CreateThread:
      return "CreateThread";
    case Op::RunThread:
      return "the thread's start";
    case Op::GetFileAttributes:
      return "GetFileAttributesExW";
    case Op::LoadLibrary:
      return "LoadLibraryW";
    case Op::CreateFile:
      return "CreateFileW";
    case Op::DeleteFile:
      return "DeleteFileW";
    case Op::Count:
      break;
  }
  return "?";
}

}  // namespace Vartel::Platform
