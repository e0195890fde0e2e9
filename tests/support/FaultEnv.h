// A test Env: counts the platform's operations, fails any of them on its Nth
// call with a chosen code, runs the clocks by hand, scripts file sizes and
// can put a scripted screen with its windows in place of the window system.
// The files it opens are the real Env's, counted and failed the same way,
// read by read and write by write. Everything else goes to the real Env.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/window/window_system.h"

namespace Vartel::Testing {

using Vartel::Platform::Op;

// A screen and its windows that a test scripts, in place of the window
// system's (FaultEnv::UseScriptedScreen): a black screen of a given size with
// windows drawn on it in the order they were first set, the last on top. Each
// window shows four quadrants of its own colours, so that a picture grabbed
// from the wrong place, or scaled wrongly, shows it. Screens opened from it
// grab what it shows at the moment of the grab. Calls may come from any thread.
// It answers every handle as a window of its own (no screen casts); the
// virtual screen is its screen.
class ScriptedScreen : public Vartel::Platform::Window::WindowSystem,
                       public std::enable_shared_from_this<ScriptedScreen> {
 public:
  struct Window {
    RECT rect{};                      // the outer rectangle, in screen coordinates
    uint32_t quadrants[4] = {};       // 0xRRGGBB: top left, top right, bottom left, bottom right
    bool maximized = false;           // what IsZoomed answers
    std::optional<RECT> frameBounds;  // the visible bounds a window manager gives; the rectangle when unset
  };

  ScriptedScreen(int width, int height) : m_width(width), m_height(height) {}

  void SetSize(int width, int height);
  // Adds the window, or changes it where it stands in the stack.
  void SetWindow(uint64_t id, const Window& window);
  // The window is gone: questions about it fail as for a destroyed window.
  void RemoveWindow(uint64_t id);
  // While false no window system answers: no screen opens, the screens opened
  // before fail their calls, and every question fails as with no server.
  void SetReachable(bool reachable) { m_reachable = reachable; }
  // While true the screen refuses every copy, as a server does whose screen
  // changed under the grab, while the windows still answer.
  void SetGrabsRefused(bool refused) { m_grabsRefused = refused; }

  // What the screen shows at (x, y): 0xRRGGBB, black off the screen.
  uint32_t Pixel(int x, int y) const;
  // Grabs answered so far, by every screen opened from this one.
  int Grabs() const { return m_grabs.load(); }

  // The window system's questions (see Vartel::Platform::Window::WindowSystem).
  std::unique_ptr<Vartel::Platform::Display::Screen> OpenScreen() override;
  bool Reachable() override { return m_reachable.load(); }
  Vartel::Platform::Window::Status WindowRect(uint64_t id, RECT* rect) override;
  Vartel::Platform::Window::Status WindowFrameBounds(uint64_t id, RECT* bounds) override;
  Vartel::Platform::Window::Status WindowMaximized(uint64_t id, bool* maximized) override;
  Vartel::Platform::Window::Status ScreenSize(bool virtualScreen, int* width, int* height) override;

  // A grab of a screen opened from this one: the rectangle in 32-bit pixels
  // (masks ff0000, ff00, ff), top row first. False while unreachable or
  // refusing copies, or when the rectangle is empty or reaches off the
  // screen, as an X server refuses it.
  bool Grab(int x, int y, int width, int height, std::vector<uint32_t>* pixels);

 private:
  // REQUIRES: m_mutex held.
  uint32_t PixelLocked(int x, int y) const;
  const Window* FindLocked(uint64_t id) const;

  mutable std::mutex m_mutex;
  int m_width;  // guarded by m_mutex, as is everything below
  int m_height;
  std::vector<std::pair<uint64_t, Window>> m_windows;  // bottom first
  std::atomic<bool> m_reachable{true};
  std::atomic<bool> m_grabsRefused{false};
  std::atomic<int> m_grabs{0};
};

// The operations on the files a FaultEnv opened, which it counts and can make fail.
enum class FileOp : int { Read, Write, Truncate, Sync, Count };

class FaultEnv : public Vartel::Platform::EnvWrapper {
 public:
  FaultEnv();

  // Calls of op since construction (or the last ResetCounts).
  int Calls(Op op) const { return m_calls[static_cast<int>(op)].load(); }
  // Every counted call in order, since construction (or the last ResetCounts).
  std::vector<Op> Log() const;
  void ResetCounts();

  // The nth call of op from now on (1 = the next one) fails with code.
  void FailNth(Op op, int n, HRESULT code);
  // Every call of op fails with code until ClearFaults.
  void FailAlways(Op op, HRESULT code);
  void ClearFaults();

  // Calls of a file operation, over every file this Env opened, since
  // construction (or the last ResetCounts).
  int FileCalls(FileOp op) const { return m_fileCalls[static_cast<int>(op)].load(); }
  // The nth call of op from now on (1 = the next one), on whichever file,
  // fails with the errno value err, having done nothing. ClearFaults clears it.
  void FailFileNth(FileOp op, int n, int err);
  // Runs hook at the start of every operation on a file this Env opened, with
  // the operation and the file's path, on the thread that called it; null
  // runs none. A hook makes a file system slow where it
  // waits, or lets the test act at a chosen moment of a file's life. It must
  // not set a hook itself.
  void SetFileHook(std::function<void(FileOp op, const std::string& path)> hook);

  // Hand-run clocks. Until this is called the real clocks run.
  void UseManualClocks(uint32_t counterMs = 0, int32_t pacingMs = 0, int64_t calendarSeconds = 1767225600);
  void SetMillisecondCounter(uint32_t ms) { m_counter = ms; }
  void SetPacingClock(int32_t ms) { m_pacing = ms; }
  void SetCalendarTime(int64_t seconds) { m_calendar = seconds; }
  // Moves both millisecond clocks on.
  void AdvanceMs(uint32_t ms);
  // With manual clocks, makes Sleep advance both clocks by its duration (after
  // a real yield) instead of waiting, so that a capture thread runs on test time.
  void SetSleepAdvancesClocks(bool on) { m_sleepAdvances = on; }
  // Sleeps seen (their count), so a test can wait for the capture thread to pass.
  int Sleeps() const { return m_sleeps.load(); }

  // The size GetFileAttributesExW reports for the file at path (UTF-8, '/' separators).
  void ScriptFileSize(const std::string& path, uint64_t size);
  void ClearScriptedSizes();

  // Hands out screen as the window system, which then answers every question
  // about the screen and its windows (null: the real window system again).
  // Set before the display contexts that are to grab from it are made. Each
  // screen handed out is kept while this Env lives, so that a question
  // already asked of it may finish.
  void UseScriptedScreen(std::shared_ptr<ScriptedScreen> screen);

  uint32_t MillisecondCounter() override;
  int32_t PacingClock() override;
  int64_t CalendarTime() override;
  void SleepFor(uint32_t ms) override;
  int GetFileSize(const std::string& path, uint64_t* size, bool* isFolder) override;
  HRESULT OnCall(Op op) override;
  Vartel::Platform::Window::WindowSystem* Windows() override;

  int NewWritableFile(const std::string& path, std::unique_ptr<Vartel::Platform::WritableFile>* file) override;
  int CreateWritableFile(const std::string& path, bool mustBeNew,
                         std::unique_ptr<Vartel::Platform::WritableFile>* file) override;
  int NewRandomAccessFile(const std::string& path, std::unique_ptr<Vartel::Platform::RandomAccessFile>* file) override;
  int NewRandomRWFile(const std::string& path, std::unique_ptr<Vartel::Platform::RandomRWFile>* file) override;

  // Called first by each operation on the file at path that this Env opened:
  // counts it, runs the hook, and returns the errno value it is to fail with, or 0.
  int OnFileCall(FileOp op, const std::string& path);

 private:
  struct Fault {
    int countdown = 0;  // fails when it reaches 0; -1 = always
    HRESULT code = 0;
  };
  std::array<std::atomic<int>, static_cast<size_t>(Op::Count)> m_calls{};
  std::array<std::atomic<int>, static_cast<size_t>(FileOp::Count)> m_fileCalls{};
  mutable std::mutex m_mutex;
  std::map<Op, Fault> m_faults;                                // guarded by m_mutex
  std::map<FileOp, Fault> m_fileFaults;                        // guarded by m_mutex; code is an errno value
  std::map<std::string, uint64_t> m_sizes;                     // guarded by m_mutex
  std::function<void(FileOp, const std::string&)> m_fileHook;  // guarded by m_mutex
  std::vector<Op> m_log;                                       // guarded by m_mutex
  std::vector<std::shared_ptr<ScriptedScreen>> m_screens;      // every one handed out; guarded by m_mutex
  std::atomic<ScriptedScreen*> m_screen{nullptr};              // the one handed out now
  std::atomic<bool> m_manual{false};
  std::atomic<bool> m_sleepAdvances{false};
  std::atomic<uint32_t> m_counter{0};
  std::atomic<int32_t> m_pacing{0};
  std::atomic<int64_t> m_calendar{0};
  std::atomic<int> m_sleeps{0};
};

// Installs a FaultEnv for the scope of a test.
class ScopedFaultEnv {
 public:
  ScopedFaultEnv() : m_guard(&m_env) {}
  FaultEnv* operator->() { return &m_env; }
  FaultEnv& env() { return m_env; }

 private:
  FaultEnv m_env;
  Vartel::Platform::ScopedEnv m_guard;
};

}  // namespace Vartel::Testing
