/*
 * Stands between the code under test and the real Env so that a test can count, fail, delay and
 * script what the platform does. Platform operations are reported to OnCall, and files opened here
 * come back wrapped in a FaultFile that asks OnFileCall before it reads, writes, truncates or
 * syncs. Both look up a countdown under m_mutex, while the counters and clocks are atomics read
 * without it. The second half answers screen and window questions from a scripted window list,
 * which Windows() hands out in place of the real window system once UseScriptedScreen has set it.
 */
#include "support/FaultEnv.h"

#include <cerrno>
#include <thread>

namespace Vartel::Testing {
namespace {

using Vartel::Platform::ConstBuffer;
using Vartel::Platform::RandomAccessFile;
using Vartel::Platform::RandomRWFile;
using Vartel::Platform::WritableFile;

// A file of the real Env whose every operation asks the FaultEnv first. It
// holds the file opened for writing, for reading, or for both; an operation
// the file was not opened for fails with EBADF, as the system's would.
class FaultFile final : public RandomRWFile {
 public:
  // env is kept as a plain pointer, so the FaultEnv must outlive the files it opened.
  FaultFile(FaultEnv* env, std::string path, std::unique_ptr<WritableFile> file)
      : m_env(env), m_path(std::move(path)), m_writable(std::move(file)) {
    m_writer = m_writable.get();
  }
  FaultFile(FaultEnv* env, std::string path, std::unique_ptr<RandomAccessFile> file)
      : m_env(env), m_path(std::move(path)), m_readable(std::move(file)) {
    m_reader = m_readable.get();
  }
  // One object serves both directions here, so both pointers lead to it.
  FaultFile(FaultEnv* env, std::string path, std::unique_ptr<RandomRWFile> file)
      : m_env(env), m_path(std::move(path)), m_both(std::move(file)) {
    m_writer = m_both.get();
    m_reader = m_both.get();
  }

  int WriteAt(uint64_t offset, const ConstBuffer* parts, size_t count) override {
    // The fault is asked for before the mode check, so a write to a read-only file still counts
    // and can use up a scripted fault.
    if (const int err = m_env->OnFileCall(FileOp::Write, m_path); err != 0) return err;
    return m_writer != nullptr ? m_writer->WriteAt(offset, parts, count) : EBADF;
  }
  int Truncate(uint64_t length) override {
    if (const int err = m_env->OnFileCall(FileOp::Truncate, m_path); err != 0) return err;
    return m_writer != nullptr ? m_writer->Truncate(length) : EBADF;
  }
  int Sync() override {
    if (const int err = m_env->OnFileCall(FileOp::Sync, m_path); err != 0) return err;
    return m_writer != nullptr ? m_writer->Sync() : EBADF;
  }
  // The byte count is cleared first, so a scripted failure reports nothing read.
  int ReadAt(uint64_t offset, void* out, size_t n, size_t* got) override {
    *got = 0;
    if (const int err = m_env->OnFileCall(FileOp::Read, m_path); err != 0) return err;
    return m_reader != nullptr ? m_reader->ReadAt(offset, out, n, got) : EBADF;
  }
  // There is no FileOp for this, so it is neither counted nor made to fail.
  int GetSize(uint64_t* size, bool* isRegular) override {
    return m_reader != nullptr ? m_reader->GetSize(size, isRegular) : EBADF;
  }

 private:
  FaultEnv* m_env;
  std::string m_path;
  std::unique_ptr<WritableFile> m_writable;
  std::unique_ptr<RandomAccessFile> m_readable;
  std::unique_ptr<RandomRWFile> m_both;
  // These point into whichever owner above is set; null means the file was not opened for that
  // direction.
  WritableFile* m_writer = nullptr;
  RandomAccessFile* m_reader = nullptr;
};

}  // namespace

FaultEnv::FaultEnv() : EnvWrapper(Vartel::Platform::Env::Default()) {}

// Pending faults keep their countdowns, which run from the FailNth call and not from the counts.
void FaultEnv::ResetCounts() {
  for (auto& c : m_calls) c = 0;
  for (auto& c : m_fileCalls) c = 0;
  std::lock_guard lock(m_mutex);
  m_log.clear();
}

std::vector<Op> FaultEnv::Log() const {
  std::lock_guard lock(m_mutex);
  return m_log;
}

void FaultEnv::FailNth(Op op, int n, HRESULT code) {
  std::lock_guard lock(m_mutex);
  // One fault is held per operation, so a second call replaces the first. With n = 3 the countdown
  // goes 3, 2, 1, 0 and the third call fails.
  m_faults[op] = Fault{n, code};
}

void FaultEnv::FailAlways(Op op, HRESULT code) {
  std::lock_guard lock(m_mutex);
  m_faults[op] = Fault{-1, code};
}

// The file hook and the scripted sizes stay in place.
void FaultEnv::ClearFaults() {
  std::lock_guard lock(m_mutex);
  m_faults.clear();
  m_fileFaults.clear();
}

void FaultEnv::FailFileNth(FileOp op, int n, int err) {
  std::lock_guard lock(m_mutex);
  m_fileFaults[op] = Fault{n, err};
}

void FaultEnv::SetFileHook(std::function<void(FileOp, const std::string&)> hook) {
  std::lock_guard lock(m_mutex);
  m_fileHook = std::move(hook);
}

int FaultEnv::OnFileCall(FileOp op, const std::string& path) {
  ++m_fileCalls[static_cast<int>(op)];
  std::function<void(FileOp, const std::string&)> hook;
  {
    std::lock_guard lock(m_mutex);
    // The hook is copied out and run without m_mutex, so it may itself call methods that lock it,
    // such as FailFileNth. Faults are looked up afterwards, so one set by the hook with n = 1 can
    // hit this same operation.
    hook = m_fileHook;
  }
  if (hook) hook(op, path);
  std::lock_guard lock(m_mutex);
  auto it = m_fileFaults.find(op);
  if (it == m_fileFaults.end() || --it->second.countdown != 0) return 0;
  const int err = it->second.code;
  // A file fault fires once; the next call of the operation goes through to the file.
  m_fileFaults.erase(it);
  return err;
}

int FaultEnv::NewWritableFile(const std::string& path, std::unique_ptr<WritableFile>* file) {
  std::unique_ptr<WritableFile> real;
  // A failed open returns the real error and leaves *file untouched.
  if (const int err = EnvWrapper::NewWritableFile(path, &real); err != 0) return err;
  *file = std::make_unique<FaultFile>(this, path, std::move(real));
  return 0;
}

int FaultEnv::CreateWritableFile(const std::string& path, bool mustBeNew, std::unique_ptr<WritableFile>* file) {
  std::unique_ptr<WritableFile> real;
  if (const int err = EnvWrapper::CreateWritableFile(path, mustBeNew, &real); err != 0) return err;
  *file = std::make_unique<FaultFile>(this, path, std::move(real));
  return 0;
}

int FaultEnv::NewRandomAccessFile(const std::string& path, std::unique_ptr<RandomAccessFile>* file) {
  std::unique_ptr<RandomAccessFile> real;
  if (const int err = EnvWrapper::NewRandomAccessFile(path, &real); err != 0) return err;
  *file = std::make_unique<FaultFile>(this, path, std::move(real));
  return 0;
}

int FaultEnv::NewRandomRWFile(const std::string& path, std::unique_ptr<RandomRWFile>* file) {
  std::unique_ptr<RandomRWFile> real;
  if (const int err = EnvWrapper::NewRandomRWFile(path, &real); err != 0) return err;
  *file = std::make_unique<FaultFile>(this, path, std::move(real));
  return 0;
}

void FaultEnv::UseManualClocks(uint32_t counterMs, int32_t pacingMs, int64_t calendarSeconds) {
  m_counter = counterMs;
  m_pacing = pacingMs;
  m_calendar = calendarSeconds;
  // Set last, so a thread that sees manual clocks also sees the values stored above.
  m_manual = true;
}

// The calendar stays where it is.
void FaultEnv::AdvanceMs(uint32_t ms) {
  m_counter.fetch_add(ms);
  // The pacing clock is a signed 32-bit count that wraps like the real one.
  int32_t current = m_pacing.load();
  // Adding as unsigned avoids signed overflow: 2147483647 plus 1 becomes -2147483648. A failed
  // exchange reloads current, so concurrent advances are not lost.
  while (!m_pacing.compare_exchange_weak(current, static_cast<int32_t>(static_cast<uint32_t>(current) + ms))) {
  }
}

void FaultEnv::ScriptFileSize(const std::string& path, uint64_t size) {
  std::lock_guard lock(m_mutex);
  m_sizes[path] = size;
}

void FaultEnv::ClearScriptedSizes() {
  std::lock_guard lock(m_mutex);
  m_sizes.clear();
}

uint32_t FaultEnv::MillisecondCounter() { return m_manual ? m_counter.load() : EnvWrapper::MillisecondCounter(); }
int32_t FaultEnv::PacingClock() { return m_manual ? m_pacing.load() : EnvWrapper::PacingClock(); }
int64_t FaultEnv::CalendarTime() { return m_manual ? m_calendar.load() : EnvWrapper::CalendarTime(); }

// With manual clocks but without m_sleepAdvances, the sleep is passed on to the wrapped Env and
// the manual clocks stand still.
void FaultEnv::SleepFor(uint32_t ms) {
  ++m_sleeps;
  if (m_manual && m_sleepAdvances) {
    std::this_thread::yield();
    AdvanceMs(ms);
    return;
  }
  EnvWrapper::SleepFor(ms);
}

int FaultEnv::GetFileSize(const std::string& path, uint64_t* size, bool* isFolder) {
  {
    std::lock_guard lock(m_mutex);
    // The path must match the scripted string exactly. The lock ends with this block, before the
    // real Env is asked.
    auto it = m_sizes.find(path);
    if (it != m_sizes.end()) {
      *size = it->second;
      *isFolder = false;
      return 0;
    }
  }
  return EnvWrapper::GetFileSize(path, size, isFolder);
}

HRESULT FaultEnv::OnCall(Op op) {
  ++m_calls[static_cast<int>(op)];
  std::lock_guard lock(m_mutex);
  // Calls that are about to fail are logged too.
  m_log.push_back(op);
  auto it = m_faults.find(op);
  if (it == m_faults.end()) return 0;
  Fault& f = it->second;
  // A negative countdown is never used up, so the fault stays until it is cleared or replaced.
  if (f.countdown < 0) return f.code;
  if (--f.countdown == 0) {
    HRESULT code = f.code;
    m_faults.erase(it);
    return code;
  }
  return 0;
}

}  // namespace Vartel::Testing

// ---- The scripted screen ----------------------------------------------------

namespace Vartel::Testing {
namespace {

using Vartel::Platform::Window::Status;
namespace Display = Vartel::Platform::Display;

// A connection to a scripted screen, as a display context holds one.
class ScriptedScreenConnection final : public Display::Screen {
 public:
  explicit ScriptedScreenConnection(std::shared_ptr<ScriptedScreen> screen) : m_screen(std::move(screen)) {}

  // The shared pointer keeps the scripted screen alive for as long as a connection to it exists.
  bool Size(int* width, int* height) override { return m_screen->ScreenSize(false, width, height) == Status::Ok; }

  bool Grab(int x, int y, int width, int height, Display::ImageView* image) override {
    // The returned view points into m_pixels, so it holds only until the next Grab on this
    // connection.
    std::lock_guard lock(m_mutex);
    if (!m_screen->Grab(x, y, width, height, &m_pixels)) return false;
    *image = Display::ImageView{reinterpret_cast<const uint8_t*>(m_pixels.data()), static_cast<size_t>(width) * 4,
                                width, height, Display::PixelFormat{32, 0xFF0000, 0xFF00, 0xFF}};
    return true;
  }

 private:
  std::shared_ptr<ScriptedScreen> m_screen;
  std::mutex m_mutex;
  std::vector<uint32_t> m_pixels;  // of the last grab; guarded by m_mutex
};

}  // namespace

void ScriptedScreen::SetSize(int width, int height) {
  std::lock_guard lock(m_mutex);
  m_width = width;
  m_height = height;
}

void ScriptedScreen::SetWindow(uint64_t id, const Window& window) {
  std::lock_guard lock(m_mutex);
  for (auto& [key, value] : m_windows) {
    if (key == id) {
      // Replaced in place to keep its position in the stack. A window that was removed and set
      // again goes on top.
      value = window;
      return;
    }
  }
  m_windows.emplace_back(id, window);
}

void ScriptedScreen::RemoveWindow(uint64_t id) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_windows, [id](const auto& entry) { return entry.first == id; });
}

// The pointer is good only while m_mutex is held, since adding or removing a window can move the
// entries.
const ScriptedScreen::Window* ScriptedScreen::FindLocked(uint64_t id) const {
  for (const auto& [key, value] : m_windows) {
    if (key == id) return &value;
  }
  return nullptr;
}

uint32_t ScriptedScreen::PixelLocked(int x, int y) const {
  if (x < 0 || y < 0 || x >= m_width || y >= m_height) return 0;
  // Searched from the back, so the topmost window covering the point wins. Right and bottom edges
  // are exclusive.
  for (auto it = m_windows.rbegin(); it != m_windows.rend(); ++it) {
    const RECT& r = it->second.rect;
    if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) continue;
    // Doubling avoids rounding the middle. In a window 5 wide, offset 2 gives 4 < 5 and is left,
    // offset 3 gives 6 and is right.
    const bool right = 2 * (x - r.left) >= r.right - r.left;
    const bool bottom = 2 * (y - r.top) >= r.bottom - r.top;
    // The index adds 2 for the bottom half and 1 for the right, so bottom right is 3.
    return it->second.quadrants[(bottom ? 2 : 0) + (right ? 1 : 0)];
  }
  return 0;
}

uint32_t ScriptedScreen::Pixel(int x, int y) const {
  std::lock_guard lock(m_mutex);
  return PixelLocked(x, y);
}

std::unique_ptr<Display::Screen> ScriptedScreen::OpenScreen() {
  if (!Reachable()) return nullptr;
  // shared_from_this needs the ScriptedScreen to be owned by a shared_ptr already; one on the
  // stack would throw here.
  return std::make_unique<ScriptedScreenConnection>(shared_from_this());
}

Status ScriptedScreen::WindowRect(uint64_t id, RECT* rect) {
  // Checked before the lookup, so an unreachable server hides whether the window exists.
  if (!Reachable()) return Status::NoServer;
  std::lock_guard lock(m_mutex);
  const Window* w = FindLocked(id);
  if (w == nullptr) return Status::NoWindow;
  *rect = w->rect;
  return Status::Ok;
}

Status ScriptedScreen::WindowFrameBounds(uint64_t id, RECT* bounds) {
  if (!Reachable()) return Status::NoServer;
  std::lock_guard lock(m_mutex);
  const Window* w = FindLocked(id);
  if (w == nullptr) return Status::NoWindow;
  *bounds = w->frameBounds.value_or(w->rect);
  return Status::Ok;
}

Status ScriptedScreen::WindowMaximized(uint64_t id, bool* maximized) {
  if (!Reachable()) return Status::NoServer;
  std::lock_guard lock(m_mutex);
  const Window* w = FindLocked(id);
  if (w == nullptr) return Status::NoWindow;
  *maximized = w->maximized;
  return Status::Ok;
}

// The flag is ignored: the virtual screen and the primary one have the same size.
Status ScriptedScreen::ScreenSize(bool, int* width, int* height) {
  if (!Reachable()) return Status::NoServer;
  std::lock_guard lock(m_mutex);
  *width = m_width;
  *height = m_height;
  return Status::Ok;
}

bool ScriptedScreen::Grab(int x, int y, int width, int height, std::vector<uint32_t>* pixels) {
  if (!Reachable() || m_grabsRefused) return false;
  std::lock_guard lock(m_mutex);
  // A rectangle may touch the edge but not cross it: on a screen 100 wide, x = 90 takes a width of
  // 10 and refuses 11.
  if (width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > m_width || y + height > m_height) return false;
  pixels->resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  // The lock is held for the whole copy, so a window changed by another thread cannot appear half
  // old and half new.
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      (*pixels)[static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(col)] =
          PixelLocked(x + col, y + row);
    }
  }
  // Refused grabs return earlier and are not counted.
  ++m_grabs;
  return true;
}

void FaultEnv::UseScriptedScreen(std::shared_ptr<ScriptedScreen> screen) {
  std::lock_guard lock(m_mutex);
  // The raw pointer is taken before the move below empties screen. m_screens keeps earlier screens
  // alive, because Windows() hands out pointers that carry no ownership.
  m_screen = screen.get();
  if (screen != nullptr) m_screens.push_back(std::move(screen));
}

Vartel::Platform::Window::WindowSystem* FaultEnv::Windows() {
  // Loaded once, so the pointer tested is the one returned even if another thread switches
  // screens.
  if (ScriptedScreen* screen = m_screen.load()) return screen;
  return EnvWrapper::Windows();
}

}  // namespace Vartel::Testing
