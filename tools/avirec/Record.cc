#include "Record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <vartel/multimedia/video/Avi.h>
#include <vartel/platform/avi_writes.h>
#include <vartel/platform/cursor.h>
#include <vartel/platform/dwm.h>
#include <vartel/platform/screencast.h>
#include <vartel/platform/system.h>
#include <vartel/platform/user.h>

#include "Cast.h"
#include "Codecs.h"
#include "Demo.h"
#include "Options.h"
#include "Pattern.h"
#include "Status.h"
#include "Terminal.h"
#include "XWindows.h"
#include "capture/CaptureRect.h"

namespace Avirec {
namespace {

using Clock = std::chrono::steady_clock;
using Vartel::Multimedia::Video::Avi;

constexpr Size kPatternSize{1280, 720};
constexpr auto kStatusEvery = std::chrono::milliseconds(250);
constexpr auto kWindowCheckEvery = std::chrono::seconds(1);
constexpr int kLongestWaitMs = 50;
// Frame intervals after the start by which the recorder has grabbed its first picture.
constexpr double kFirstGrabIntervals = 1.5;

int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "avirec: %s\n", message.c_str());
  return code;
}

// Says why the folder cannot take the recording's files, or "" when it can.
// Writability is tried, not inferred from the mode bits: a read-only file
// system, an ACL or a root user all answer the same way.
std::string CheckFolder(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return "the folder " + folder + " does not exist";
    return "cannot reach the folder " + folder + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  std::string probe = folder + ".avirec-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return "cannot write into the folder " + folder + ": " + std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return "";
}

// The recording's files in the folder now, by name, with their modification times.
using Snapshot = std::map<std::string, timespec>;

Snapshot Scan(const OutputTarget& target) {
  Snapshot files;
  DIR* dir = ::opendir(target.folder.c_str());
  if (dir == nullptr) return files;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!BelongsToRecording(target, name)) continue;
    struct stat st {};
    if (::stat((target.folder + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) files[name] = st.st_mtim;
  }
  ::closedir(dir);
  return files;
}

// The names of the files the recording wrote: new, or changed since before, in the order they were written.
std::vector<std::string> Written(const OutputTarget& target, const Snapshot& before) {
  std::vector<std::string> names;
  for (const auto& [name, time] : Scan(target)) {
    auto old = before.find(name);
    if (old == before.end() || old->second.tv_sec != time.tv_sec || old->second.tv_nsec != time.tv_nsec) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end(), WrittenBefore);
  return names;
}

// What avirec says of an output file that exists, whether it existed before
// avirec started or another recording claimed the name meanwhile.
std::string ExistsMessage(const std::string& file) { return file + " exists; add -y (--overwrite) to replace it"; }

// The output file, created empty by avirec so that of several recordings
// started with one name exactly one gets it (the recorder then opens and
// fills that file). Which file it was is kept, so that a recording that
// cannot start removes only the file it made.
class OutputClaim {
 public:
  // Creates the file only if none of that name exists. Returns 0, or the
  // errno value: EEXIST when the name is taken.
  int Claim(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      m_file = file;
      m_device = st.st_dev;
      m_inode = st.st_ino;
    }
    // Closed at once: the recorder opens the file itself, and holds it alone while it writes.
    ::close(fd);
    return 0;
  }

  // Removes the claimed file if it is still the empty one avirec made.
  void Withdraw() {
    if (m_file.empty()) return;
    struct stat st {};
    if (::stat(m_file.c_str(), &st) == 0 && st.st_dev == m_device && st.st_ino == m_inode && st.st_size == 0) {
      ::unlink(m_file.c_str());
    }
    m_file.clear();
  }

 private:
  std::string m_file;  // empty: nothing claimed
  dev_t m_device = 0;
  ino_t m_inode = 0;
};

// True when another program is writing the file: the AVI library holds every
// file it writes under an exclusive lock (flock) and refuses to open one that
// another holder has, so a shared lock that cannot be had means a writer.
// The probe holds its lock only for the instant of asking.
bool BeingWritten(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool held = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    int locked = -1;
    do {
      locked = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    held = locked != 0 && errno == EWOULDBLOCK;
  }
  ::close(fd);  // releases the probe's lock, if it got one
  return held;
}

std::string BeingWrittenMessage(const std::string& file) {
  return file + " is being written by another program; it was left alone";
}

uint64_t FileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The size of the area the recorder grabs for the window: its visible frame
// bounds, or else its rectangle, held to the screen by the recorder's own
// clamp. False when the platform cannot tell.
bool CaptureSize(HWND hWnd, int* width, int* height) {
  RECT rc{};
  PFN_DwmGetWindowAttribute query = nullptr;
  HMODULE dwm = LoadLibraryW(L"dwmapi.dll");
  if (dwm != nullptr) {
    query = reinterpret_cast<PFN_DwmGetWindowAttribute>(
        reinterpret_cast<void (*)()>(GetProcAddress(dwm, "DwmGetWindowAttribute")));
  }
  const bool have = Vartel::Multimedia::Video::WindowCaptureRect(hWnd, query, &rc);
  if (dwm != nullptr) FreeLibrary(dwm);
  if (!have || rc.right - rc.left < 1 || rc.bottom - rc.top < 1) return false;
  *width = rc.right - rc.left;
  *height = rc.bottom - rc.top;
  return true;
}

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// Why windows cannot be found or recorded in a Wayland session without DISPLAY.
constexpr const char* kOnlyX11 =
    "only X11 windows and screens, and this Wayland session has no DISPLAY (windows of XWayland can be recorded "
    "when DISPLAY is set)";

// What the recording's writes did, as the AVI library reports them from
// whichever thread wrote (the recorder's capture thread included). The
// callback only counts and keeps the first failure: it may run under the
// recorder's lock, so it calls nothing back.
class WriteWatch {
 public:
  WriteWatch() {
    m_cookie = VartelSubscribeAviWrites(VARTEL_AVI_WRITE_FAILURES | VARTEL_AVI_WRITE_SAMPLES, OnWrite, this);
  }
  ~WriteWatch() {
    if (m_cookie != 0) VartelUnsubscribeAviWrites(m_cookie);
  }
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  bool active() const { return m_cookie != 0; }
  int64_t pictures() const { return m_pictures.load(); }
  uint64_t repeated() const { return m_repeated.load(); }
  uint64_t failures() const { return m_failures.load(); }
  bool failed() const { return m_failures.load() > 0; }

  // The first failure: the file's name (UTF-8), the code and what was being written.
  void FirstFailure(std::string* file, HRESULT* hr, DWORD* kind) const {
    std::lock_guard lock(m_mutex);
    *file = m_failedFile;
    *hr = m_failedCode;
    *kind = m_failedKind;
  }

 private:
  static void OnWrite(const VARTEL_AVI_WRITE* w, void* context) {
    auto* self = static_cast<WriteWatch*>(context);
    if (w->hr != AVIERR_OK) {
      {
        std::lock_guard lock(self->m_mutex);
        if (self->m_failures.load() == 0) {
          self->m_failedFile = w->szFile != nullptr ? WideToUtf8(w->szFile) : "";
          self->m_failedCode = w->hr;
          self->m_failedKind = w->dwKind;
        }
      }
      self->m_failures.fetch_add(1);
      return;
    }
    if (w->dwKind != VARTEL_AVI_WRITE_SAMPLE) return;
    // Positions run on across the files of a rollover: those between the last
    // one written and this one repeat the previous picture, as does an empty sample.
    const int64_t position = w->lPosition;
    const int64_t last = self->m_lastPosition;
    if (position <= last) return;  // the latest position's picture replaced
    self->m_repeated.fetch_add(static_cast<uint64_t>(position - last - 1) + (w->cbSample == 0 ? 1 : 0));
    if (w->cbSample > 0) self->m_pictures.fetch_add(1);
    self->m_lastPosition = position;
  }

  DWORD m_cookie = 0;
  std::atomic<int64_t> m_pictures{0};
  std::atomic<uint64_t> m_repeated{0};
  std::atomic<uint64_t> m_failures{0};
  int64_t m_lastPosition = -1;  // only the callback reads and writes it; callbacks never overlap
  mutable std::mutex m_mutex;
  std::string m_failedFile;  // guarded by m_mutex, as are the two below
  HRESULT m_failedCode = AVIERR_OK;
  DWORD m_failedKind = 0;
};

// The first failed write in words: which file, and why, with what the disk
// holding it has left.
std::string DescribeWriteFailure(const WriteWatch& watch, const std::string& folder) {
  std::string file;
  HRESULT hr = AVIERR_OK;
  DWORD kind = 0;
  watch.FirstFailure(&file, &hr, &kind);
  const char* what = kind == VARTEL_AVI_WRITE_COMPLETION ? "completing "
                     : kind == VARTEL_AVI_WRITE_HEADERS  ? "writing the headers of "
                                                         : "writing ";
  std::string why = DescribeResult(hr);
  struct statvfs disk {};
  if (hr == AVIERR_FILEWRITE && ::statvfs(folder.c_str(), &disk) == 0) {
    const uint64_t free = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
    // Less than a megabyte left: the disk is what refused the write.
    why += free < (1u << 20) ? "; the disk is full" : "; the disk has " + FormatMegabytes(free) + " free";
  }
  return what + file + " failed: " + why;
}

// The settings block the chooser made, given back to it at the end.
struct ChosenSettings {
  ChosenSettings() = default;
  ~ChosenSettings() {
    COMPVARS cv{};
    cv.cbSize = sizeof cv;
    cv.lpState = block;
    ICCompressorFree(&cv);
  }
  ChosenSettings(const ChosenSettings&) = delete;
  ChosenSettings& operator=(const ChosenSettings&) = delete;
  void* block = nullptr;
};

// What to record, once resolved: a window (with the connection that watches
// it), a screen cast, or the pattern, and the frame size.
struct Source {
  std::unique_ptr<XWindows> x;
  std::unique_ptr<ScreenCast> cast;  // outlives the recorder, which is declared after the source
  uint32_t window = 0;               // an X window; 0 for a cast or the pattern
  bool isRoot = false;
  bool isArea = false;  // a region or a monitor: a window of the tool's own over that area
  Size size;

  bool IsPattern() const { return window == 0 && !cast; }
  // The window the recorder grabs, or null for the pattern.
  HWND Handle() const { return cast ? cast->handle() : reinterpret_cast<HWND>(static_cast<uintptr_t>(window)); }
};

bool IsCast(const RecordRequest& request) { return !request.portal.empty() || request.wlr || request.waylandDefault; }

// A monitor named by its number or its name; *error says why none is.
const Monitor* FindMonitor(const std::vector<Monitor>& monitors, const std::string& text, std::string* error) {
  for (const Monitor& m : monitors) {
    if (m.name == text || std::to_string(m.index) == text) return &m;
  }
  std::string list;
  for (const Monitor& m : monitors) {
    list += (list.empty() ? "" : ", ") + std::to_string(m.index) + " " + m.name;
  }
  *error = monitors.empty() ? "the X server lists no monitors (it lacks RandR 1.5): use --region instead"
                            : "there is no monitor " + Quote(text) + " (the monitors are " + list + ")";
  return nullptr;
}

// Makes the tool's window over an area of the screen, which the recorder then
// grabs as it grabs any window's area.
int UseArea(const Area& area, Source* source) {
  int width = 0, height = 0;
  if (!source->x->ScreenSize(&width, &height)) return Fail(kExitFailure, "cannot read the size of the screen");
  if (std::string problem = CheckInsideScreen(area, width, height); !problem.empty()) {
    return Fail(kExitBadArguments, problem);
  }
  source->window = source->x->CreateAreaWindow(area.x, area.y, area.width, area.height);
  if (source->window == 0) return Fail(kExitFailure, "the X server refused a window over the area to record");
  source->isArea = true;
  return 0;
}

// Resolves the window options. Returns the exit code on failure, 0 on success.
int ResolveWindow(const RecordRequest& request, Source* source) {
  Area area;
  if (!request.region.empty()) {
    // Checked before connecting, so that a mistyped region says so first.
    if (std::string problem = ParseRegion(request.region, &area); !problem.empty()) {
      return Fail(kExitBadArguments, problem);
    }
  }
  if (InWaylandSession() && !HaveXDisplay()) {
    const std::string option = request.root               ? "--root"
                               : !request.region.empty()  ? "--region"
                               : !request.monitor.empty() ? "--monitor"
                               : request.byName           ? "--window-name"
                                                          : "--window";
    return Fail(kExitFailure, option + " records " + kOnlyX11 + "; " + WaylandInstead());
  }
  std::string error;
  source->x = XWindows::Connect(&error);
  if (!source->x) return Fail(kExitFailure, error);
  XWindows& x = *source->x;
  if (request.root) {
    source->window = x.Root();
    source->isRoot = true;
  } else if (!request.region.empty()) {
    if (int code = UseArea(area, source); code != 0) return code;
  } else if (!request.monitor.empty()) {
    const std::vector<Monitor> monitors = x.Monitors();
    const Monitor* monitor = FindMonitor(monitors, request.monitor, &error);
    if (monitor == nullptr) return Fail(kExitBadArguments, error);
    if (int code = UseArea(Area{monitor->x, monitor->y, monitor->width, monitor->height}, source); code != 0) {
      return code;
    }
  } else if (!request.byName) {
    if (!ParseWindowId(request.window, &source->window)) {
      return Fail(kExitBadArguments, "the window id " + Quote(request.window) + " is not a number (decimal or 0x hex)");
    }
    int w = 0, h = 0;
    if (!x.Size(source->window, &w, &h)) {
      return Fail(kExitBadArguments,
                  "there is no window " + WindowIdText(source->window) + " on the display " + x.display());
    }
  } else {
    if (request.windowName.empty()) return Fail(kExitBadArguments, "the window title to look for is empty");
    const std::vector<TitledWindow> matches = XWindows::Match(x.TitledWindows(), request.windowName);
    if (matches.empty()) {
      return Fail(kExitBadArguments, "no window is titled " + Quote(request.windowName) +
                                         " (avirec windows lists the windows and their titles)");
    }
    if (matches.size() > 1) {
      std::string list;
      for (const TitledWindow& w : matches) {
        list += (list.empty() ? "" : ", ") + WindowIdText(w.id) + " " + Quote(w.title);
      }
      return Fail(kExitBadArguments, std::to_string(matches.size()) + " windows match " + Quote(request.windowName) +
                                         ": " + list + "; choose one with --window ID");
    }
    source->window = matches.front().id;
  }
  if (!source->isRoot && !source->isArea && x.Minimised(source->window)) {
    // Not an error: the window may be restored while it is recorded.
    std::fprintf(stderr,
                 "avirec: the window %s is minimised: until it is restored the recording shows what is on the "
                 "screen in its place\n",
                 WindowIdText(source->window).c_str());
  }
  // By default the frame is the size of the area the recorder grabs, even on
  // both sides (which every compressor takes).
  int w = 0, h = 0;
  const HWND hWnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(source->window));
  if (!CaptureSize(hWnd, &w, &h) && !x.Size(source->window, &w, &h)) {
    return Fail(kExitFailure, "cannot read the size of the window " + WindowIdText(source->window));
  }
  source->size = EvenSize(w, h);
  return 0;
}

// A recording in progress: the loop that hands in pattern frames, reads keys,
// shows the status and watches the window, until something stops it.
class Session {
 public:
  Session(Avi* recorder, const RecordRequest& request, const Source& source, const OutputTarget& target,
          const Snapshot& before, const WriteWatch& watch)
      : m_recorder(recorder),
        m_request(request),
        m_source(source),
        m_target(target),
        m_before(before),
        m_watch(watch) {}

  // Runs until the end; returns the code of a frame that failed, or AVIERR_OK.
  HRESULT Run() {
    const int stride = ((m_source.size.width * m_request.bits + 31) / 32) * 4;
    if (m_source.IsPattern()) m_frame.resize(static_cast<size_t>(stride) * static_cast<size_t>(m_source.size.height));
    m_start = Clock::now();
    m_nextStatus = m_start;
    m_nextWindowCheck = m_start + kWindowCheckEvery;

    while (StopSignal() == 0) {
      const auto now = Clock::now();
      const double elapsed = Seconds(now - m_start);
      if (m_request.duration > 0 && elapsed >= m_request.duration) break;
      if (m_watch.failed()) {
        // A write failed (the capture thread's too): the recording stops, and
        // the status line says why until the files are completed.
        StopFor("a write failed", elapsed);
        break;
      }
      if (m_source.IsPattern()) {
        if (HRESULT hr = HandInPattern(stride, elapsed); hr != AVIERR_OK) return hr;
      } else if (!WindowStillThere(now)) {
        return AVIERR_OK;
      }
      if (m_status.active() && now >= m_nextStatus) {
        ShowStatus(elapsed);
        m_nextStatus = now + kStatusEvery;
      }
      if (!AnswerKeys(now, elapsed)) break;
    }
    WaitForFirstGrab();
    return AVIERR_OK;
  }

  // Removes the status line before the files are listed.
  void ClearStatus() { m_status.Clear(); }

  // True when the recording stopped because the X server went away.
  bool DisplayGone() const { return m_displayGone; }

  // Prints the closing summary where the status line was, on a terminal only.
  void PrintSummary() {
    if (!m_status.active()) return;
    m_status.Print("avirec: " + FormatSummary(Info(Seconds(Clock::now() - m_start))));
  }

 private:
  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  // When the frame of a position is handed in: the first at once, the others
  // half an interval after their position begins, so that each lands in the
  // position meant whatever the phase between the tool's and the recorder's clocks.
  double Due(uint64_t position) const {
    return position == 0 ? 0.0 : (static_cast<double>(position) + 0.5) / m_request.fps;
  }

  void StopFor(const std::string& failure, double elapsed) {
    m_failure = failure;
    if (m_status.active()) ShowStatus(elapsed);
  }

  // Host frames, one per position: the pattern's frame for the position now,
  // when it is due. Returns the code of a frame that failed, or AVIERR_OK.
  HRESULT HandInPattern(int stride, double elapsed) {
    m_nextDue = Due(m_nextPosition);
    if (elapsed < m_nextDue) return AVIERR_OK;
    const auto position = static_cast<uint64_t>(std::floor(elapsed * m_request.fps));
    if (!m_paused) {
      // The pattern's frame number is the position it lands in.
      DrawPattern(m_frame.data(), m_source.size.width, m_source.size.height, m_request.bits, stride,
                  static_cast<int>(position));
      const HRESULT hr = m_recorder->AddBitmap(static_cast<int>(m_frame.size()), m_frame.data());
      if (hr != AVIERR_OK) {
        StopFor("a frame could not be written", elapsed);
        return hr;
      }
      ++m_framesIn;
    }
    // After a stall the missed positions are left to the recorder, which
    // repeats the last frame in them.
    m_nextPosition = position + 1;
    m_nextDue = Due(m_nextPosition);
    return AVIERR_OK;
  }

  // Checks at every turn that the cast still runs, or that the X server is
  // still there (neither costs a round trip), and now and then that the
  // recorded window still exists (the whole screen always does). False when
  // something is gone, which ends the recording.
  bool WindowStillThere(Clock::time_point now) {
    if (m_source.cast) {
      const LONG status = m_source.cast->Status();
      if (status == VARTEL_SCREENCAST_OK) return true;
      m_status.Clear();
      std::fprintf(stderr, "avirec: %s\n", DescribeCastEnd(status).c_str());
      return false;
    }
    if (!m_source.x->Connected()) return DisplayWentAway();
    if (m_source.isRoot || now < m_nextWindowCheck) return true;
    int w = 0, h = 0;
    if (!m_source.x->Size(m_source.window, &w, &h)) {
      // The question itself may be what found the server gone.
      if (!m_source.x->Connected()) return DisplayWentAway();
      m_status.Clear();
      std::fprintf(stderr, "avirec: the window %s is gone; the recording ends\n",
                   WindowIdText(m_source.window).c_str());
      return false;
    }
    m_nextWindowCheck = now + kWindowCheckEvery;
    return true;
  }

  // The X server went away (it ended, or its connection broke): no picture
  // can come any more, so the recording stops as failed, and the files are
  // completed with what was grabbed before. Returns false, for WindowStillThere.
  bool DisplayWentAway() {
    m_displayGone = true;
    m_failure = "the display went away";
    m_status.Clear();
    std::fprintf(stderr, "avirec: the display %s went away; the recording stops\n", m_source.x->display().c_str());
    return false;
  }

  // Waits for a key until the next thing is due, and answers it: Space pauses
  // or resumes, q stops. False when the recording is to stop.
  bool AnswerKeys(Clock::time_point now, double elapsed) {
    double waitSeconds = static_cast<double>(kLongestWaitMs) / 1000.0;
    if (m_source.IsPattern()) waitSeconds = std::min(waitSeconds, m_nextDue - elapsed);
    if (m_request.duration > 0) waitSeconds = std::min(waitSeconds, m_request.duration - elapsed);
    if (m_status.active()) waitSeconds = std::min(waitSeconds, Seconds(m_nextStatus - now));
    const int waitMs = std::max(1, static_cast<int>(std::ceil(waitSeconds * 1000.0)));
    const int key = m_keys.Read(waitMs);
    if (key == ' ') {
      m_recorder->PauseRec();
      TogglePause();
      if (m_status.active()) ShowStatus(Seconds(Clock::now() - m_start));
    }
    return key != 'q' && key != 'Q';
  }

  // The recorder grabs its first picture one interval after the start: a
  // recording stopped at once still waits for it, so that no file is empty.
  void WaitForFirstGrab() const {
    if (m_source.IsPattern() || !m_failure.empty()) return;
    const auto first = m_start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(kFirstGrabIntervals / m_request.fps));
    std::this_thread::sleep_until(first);
  }

  void TogglePause() {
    const auto now = Clock::now();
    if (m_paused) {
      m_pausedFor += now - m_pausedAt;
    } else {
      m_pausedAt = now;
    }
    m_paused = !m_paused;
  }

  void ShowStatus(double elapsed) {
    const StatusInfo info = Info(elapsed);
    const int width = m_status.Width();
    m_status.Show(FormatStatus(info, width > 1 ? width - 1 : 0));
  }

  StatusInfo Info(double elapsed) const {
    StatusInfo info;
    info.failure = m_failure;
    info.pictures = m_watch.active() ? m_watch.pictures() : -1;
    info.repeated = m_watch.repeated();
    info.failedWrites = m_watch.failures();
    info.paused = m_paused;
    info.elapsed = elapsed;
    info.positions = static_cast<uint64_t>(std::floor(elapsed * m_request.fps));
    info.framesIn = m_source.IsPattern() ? m_framesIn : -1;
    auto paused = m_pausedFor;
    if (m_paused) paused += Clock::now() - m_pausedAt;
    info.activeSeconds = elapsed - Seconds(paused);
    info.keys = m_keys.active();
    const std::vector<std::string> files = Written(m_target, m_before);
    info.files = static_cast<int>(files.size());
    for (const std::string& name : files) info.totalBytes += FileBytes(m_target.folder + name);
    if (!files.empty()) {
      info.file = files.back();
      info.fileBytes = FileBytes(m_target.folder + files.back());
    }
    return info;
  }

  Avi* m_recorder;
  const RecordRequest& m_request;
  const Source& m_source;
  const OutputTarget& m_target;
  const Snapshot& m_before;
  const WriteWatch& m_watch;
  std::string m_failure;  // what stopped the recording, when something failed
  bool m_displayGone = false;
  KeyInput m_keys;
  StatusLine m_status;
  std::vector<uint8_t> m_frame;
  Clock::time_point m_start;
  Clock::time_point m_nextStatus;
  Clock::time_point m_nextWindowCheck;
  uint64_t m_nextPosition = 0;  // of the next pattern frame
  double m_nextDue = 0;         // seconds after the start at which it is due
  bool m_paused = false;
  Clock::time_point m_pausedAt;
  Clock::duration m_pausedFor{};
  int64_t m_framesIn = 0;
};

// The compressor a recording uses, with the settings blocks its options point
// at. It outlives the recorder, which borrows the blocks.
struct Compression {
  AVICOMPRESSOPTIONS options{};
  bool compressed = true;     // anything but "DIB "
  bool defaultCodec = false;  // chosen by the tool, not asked for
  ChosenSettings chosen;      // the chooser's block, given back at the end
  std::vector<uint8_t> settingsBlock;
};

// What to record, and the frame size. Returns the exit code on failure, 0 on success.
int ResolveSource(const RecordRequest& request, Source* source) {
  if (request.pattern) {
    source->size = kPatternSize;
  } else if (IsCast(request)) {
    // The cast starts once the rest of the request has been checked: its
    // dialog is not shown for a recording that could not go ahead.
  } else if (int code = ResolveWindow(request, source); code != 0) {
    return code;
  }
  if (!request.size.empty()) {
    if (std::string problem = ParseSize(request.size, &source->size); !problem.empty()) {
      return Fail(kExitBadArguments, problem);
    }
  }
  return 0;
}

// Where the files go, and the name the recorder is given: an existing file,
// or numbered files a rollover would replace, only with -y. Returns the exit
// code on failure, 0 on success.
int ResolveOutput(const RecordRequest& request, OutputTarget* target, std::wstring* recorderName) {
  struct stat st {};
  const bool isFolder = ::stat(request.output.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (std::string problem = ClassifyOutput(request.output, isFolder, target); !problem.empty()) {
    return Fail(kExitBadArguments, problem);
  }
  if (std::string problem = CheckFolder(target->folder); !problem.empty()) return Fail(kExitBadArguments, problem);
  if (!target->folderMode && !request.overwrite) {
    // Said before anything starts; the name is claimed when the recording opens it.
    if (::stat(target->file.c_str(), &st) == 0) return Fail(kExitBadArguments, ExistsMessage(target->file));
    // The files after a rollover are numbered: ones left from an earlier
    // recording would be replaced as the rollover reaches them.
    const size_t slash = target->file.rfind('/');
    const std::string given = slash == std::string::npos ? target->file : target->file.substr(slash + 1);
    std::vector<std::string> numbered;
    for (const auto& [name, time] : Scan(*target)) {
      if (name != given) numbered.push_back(name);
    }
    if (!numbered.empty()) {
      std::sort(numbered.begin(), numbered.end(), WrittenBefore);
      return Fail(kExitBadArguments, target->folder + numbered.front() +
                                         (numbered.size() > 1 ? " and " + std::to_string(numbered.size() - 1) +
                                                                    " more numbered files exist"
                                                              : " exists") +
                                         ", which a rollover would replace; add -y (--overwrite) to allow it");
    }
  }
  if (!Utf8ToWide(RecorderName(*target), recorderName)) {
    return Fail(kExitBadArguments, "the output name " + Quote(request.output) + " is not UTF-8");
  }
  return 0;
}

// How frames are compressed: the compressor asked for, the one the chooser
// gave, or the default, and whether the settings apply to it. Returns the exit
// code on failure, 0 on success.
int ResolveCompression(const RecordRequest& request, Avi* recorder, Compression* c) {
  const std::vector<std::string> settingsGiven = SettingsGiven(request.settings);
  if (request.choose && !settingsGiven.empty()) {
    return Fail(kExitBadArguments,
                "--choose and " + settingsGiven.front() + " both set the compressor's settings: give one");
  }
  c->defaultCodec = request.codec.empty() && !request.choose;
  if (!request.choose) {
    CodecRequest codec;
    if (c->defaultCodec) {
      codec.handler = DefaultCodec();
    } else if (std::string problem = ParseFourcc(request.codec, &codec.handler); !problem.empty()) {
      return Fail(kExitBadArguments, problem);
    }
    codec.quality = request.quality;
    codec.keyEvery = request.keyEvery;
    if (std::string problem = MakeSettingsBlock(codec.handler, request.settings, request.quality, &c->settingsBlock);
        !problem.empty()) {
      return Fail(kExitBadArguments, problem);
    }
    c->options = MakeCompressOptions(codec);
    if (!c->settingsBlock.empty()) {
      c->options.lpParms = c->settingsBlock.data();
      c->options.cbParms = static_cast<DWORD>(c->settingsBlock.size());
    }
    c->compressed = codec.handler != comptypeDIB;
  } else {
    if (!recorder->ChooseCompression(&c->options)) {
      return Fail(kExitFailure, "no compressor was chosen (--choose needs a display or a terminal)");
    }
    c->chosen.block = c->options.lpParms;
    if (request.quality >= 0) c->options.dwQuality = static_cast<DWORD>(request.quality) * 100;
    if (request.keyEvery > 0) {
      c->options.dwKeyFrameEvery = static_cast<DWORD>(request.keyEvery);
      c->options.dwFlags |= AVICOMPRESSF_KEYFRAMES;
    }
  }
  if (request.quality >= 0 && !request.choose && !HonoursQuality(c->options.fccHandler)) {
    const std::string name = FourccName(c->options.fccHandler);
    return Fail(kExitBadArguments,
                "--quality does not apply to " + name +
                    (c->options.fccHandler == comptypeDIB ? " (uncompressed frames)" : " (lossless)"));
  }
  return 0;
}

// Whether the compressor takes the frame size. Returns the exit code on
// failure, 0 on success.
int CheckCompression(const RecordRequest& request, const Source& source, const Compression* c) {
  const AVICOMPRESSOPTIONS& options = c->options;
  const std::string sizeText = std::to_string(source.size.width) + "x" + std::to_string(source.size.height);
  const std::string name = FourccName(options.fccHandler);
  const int step = SizeStep(options);
  if (source.size.width % step != 0 || source.size.height % step != 0) {
    const std::string multiples =
        step == 2 ? "an even width and height" : "a width and height that are multiples of " + std::to_string(step);
    return Fail(kExitBadArguments, name + (c->defaultCodec ? " (the default compressor)" : "") + " needs " + multiples +
                                       ", and " + sizeText + " is not; try --size " +
                                       std::to_string(source.size.width - source.size.width % step) + "x" +
                                       std::to_string(source.size.height - source.size.height % step) +
                                       (c->defaultCodec ? ", or --codec MJPG" : ""));
  }
  const HRESULT probed = ProbeCompressor(options, source.size.width, source.size.height, request.bits, request.fps);
  if (probed == AVIERR_NOCOMPRESSOR) {
    return Fail(kExitBadArguments, "the codec " + name + " is not installed (avirec codecs lists those that are)");
  }
  if (probed != AVIERR_OK) {
    return Fail(kExitBadArguments, "the codec " + name + " cannot record " + sizeText + " at " +
                                       std::to_string(request.bits) + " bits: " + DescribeResult(probed));
  }
  return 0;
}

// Starts the cast the request names and, without --size, takes its size for
// the frame's, rounded down to what the compressor takes. Returns the exit
// code on failure, 0 on success.
int StartSourceCast(const RecordRequest& request, const Compression& c, Source* source) {
  CastRequest cast;
  cast.kind = request.wlr                   ? CastKind::WlrOutput
              : request.portal == "window"  ? CastKind::PortalWindow
              : request.portal == "monitor" ? CastKind::PortalMonitor
                                            : CastKind::Default;
  cast.output = request.wlrOutput;
  cast.cursor = request.cursor;
  cast.ask = request.ask;
  if (int code = StartCast(cast, TokenStore(StateFolder()), &source->cast); code != 0) return code;
  if (!request.size.empty()) return 0;
  int width = 0, height = 0;
  if (!CaptureSize(source->cast->handle(), &width, &height)) {
    return Fail(kExitFailure, "cannot read the size of " + source->cast->what());
  }
  const int step = SizeStep(c.options);
  source->size = Size{std::max(step, width - width % step), std::max(step, height - height % step)};
  return 0;
}

// What a recording that started ended with.
struct Outcome {
  HRESULT frameResult = AVIERR_OK;  // a frame the tool handed in that could not be written
  HRESULT stopResult = AVIERR_OK;   // completing the last file
  bool displayGone = false;         // the X server went away (already said)
};

// Records until the end, completes the files and prints them, one a line
// (and on a terminal the summary). Returns the exit code of a recording that
// could not start, else 0 with *outcome.
int Record(const RecordRequest& request, const Source& source, const OutputTarget& target,
           const std::wstring& recorderName, Compression* compression, const WriteWatch& watch, Avi* recorder,
           Outcome* outcome) {
  InstallStopSignals();
  // A cast draws the pointer itself, as it was asked to when it started.
  VartelSetScreenCursor(request.cursor && source.window != 0 ? TRUE : FALSE);
  const Snapshot before = Scan(target);
  // A given name is claimed by creating the file, unless it may be replaced;
  // a file that another recording is writing is never replaced. (Timestamped
  // names the recorder claims itself.)
  OutputClaim claim;
  if (!target.folderMode) {
    if (request.overwrite) {
      if (BeingWritten(target.file)) return Fail(kExitFailure, BeingWrittenMessage(target.file));
    } else if (claim.Claim(target.file) == EEXIST) {
      return Fail(kExitBadArguments, ExistsMessage(target.file));
    }
  }
  const HWND hWnd = source.Handle();
  recorder->SetMaxFrameRate(60);  // --fps is 1 to 60
  HRESULT hr = recorder->InitAvi(recorderName.c_str(), request.fps, source.size.width, source.size.height, request.bits,
                                 hWnd, compression->compressed ? &compression->options : nullptr, request.maxMb,
                                 !target.folderMode, request.utc);
  if (hr == AVIERR_OK) hr = recorder->StartRec(L"");
  if (hr != AVIERR_OK) {
    recorder->StopRec();
    claim.Withdraw();
    // The AVI library refuses to open a file that another program is writing.
    if (hr == AVIERR_FILEOPEN && !target.folderMode && BeingWritten(target.file)) {
      return Fail(kExitFailure, BeingWrittenMessage(target.file));
    }
    return Fail(kExitFailure, "cannot record into " + request.output + ": " + DescribeResult(hr));
  }
  Session session(recorder, request, source, target, before, watch);
  outcome->frameResult = session.Run();
  outcome->displayGone = session.DisplayGone();
  // A file that a rollover opened just before the stop and that got no
  // picture is removed by the recorder.
  outcome->stopResult = recorder->StopRec();
  session.ClearStatus();

  // The files written, one a line, named as the output was given.
  const std::vector<std::string> written = Written(target, before);
  const std::string prefix = !target.folderMode && request.output.find('/') == std::string::npos ? "" : target.folder;
  for (const std::string& file : written) std::printf("%s%s\n", prefix.c_str(), file.c_str());
  std::fflush(stdout);
  session.PrintSummary();
  return 0;
}

// The exit code of a recording that ran, with a message for each thing that
// failed: a write (the first one), a frame, the completion of the last file;
// the display that went away has said so already.
int Report(const WriteWatch& watch, const Outcome& outcome, const std::string& folder) {
  int status = kExitOk;
  std::string failedFile;
  HRESULT failedCode = AVIERR_OK;
  DWORD failedKind = 0;
  watch.FirstFailure(&failedFile, &failedCode, &failedKind);
  // A failure of the completion alone is what StopRec reports below.
  if (watch.failed() && failedKind != VARTEL_AVI_WRITE_COMPLETION) {
    status = Fail(kExitFailure, DescribeWriteFailure(watch, folder) +
                                    "; the recording stopped, and the files hold what was written before");
  } else if (outcome.frameResult != AVIERR_OK) {
    status = Fail(kExitFailure, "a frame could not be written: " + DescribeResult(outcome.frameResult));
  } else if (outcome.displayGone) {
    status = kExitFailure;
  }
  if (outcome.stopResult != AVIERR_OK) {
    status = Fail(kExitFailure, "the last file could not be completed (avirec repair mends it): " +
                                    DescribeResult(outcome.stopResult));
  }
  return status;
}

}  // namespace

int RunRecord(const RecordRequest& request) {
  Source source;
  if (int code = ResolveSource(request, &source); code != 0) return code;
  OutputTarget target;
  std::wstring recorderName;
  if (int code = ResolveOutput(request, &target, &recorderName); code != 0) return code;
  // Declared before the recorder, which borrows its settings blocks.
  Compression compression;
  Avi recorder;
  if (int code = ResolveCompression(request, &recorder, &compression); code != 0) return code;
  // A cast's size is known once it runs; a size given is checked before its dialog.
  const bool sizeKnown = !IsCast(request) || !request.size.empty();
  if (sizeKnown) {
    if (int code = CheckCompression(request, source, &compression); code != 0) return code;
  }
  if (IsCast(request)) {
    if (int code = StartSourceCast(request, compression, &source); code != 0) return code;
    if (!sizeKnown) {
      if (int code = CheckCompression(request, source, &compression); code != 0) return code;
    }
  }
  // Every write is watched from here on, the headers' first.
  WriteWatch watch;
  Outcome outcome;
  if (int code = Record(request, source, target, recorderName, &compression, watch, &recorder, &outcome); code != 0) {
    return code;
  }
  return Report(watch, outcome, target.folder);
}

int RunWindows() {
  // A Wayland session offers casts, with XWayland's windows or without.
  const bool wayland = InWaylandSession();
  if (wayland && !HaveXDisplay()) {
    PrintWaylandSources();
    return Fail(kExitFailure, std::string("avirec windows lists ") + kOnlyX11);
  }
  std::string error;
  std::unique_ptr<XWindows> x = XWindows::Connect(&error);
  if (!x) return Fail(kExitFailure, error);
  std::vector<TitledWindow> windows = x->TitledWindows();
  std::printf("%-10s  %-9s  %s\n", "ID", "SIZE", "TITLE");
  int width = 0, height = 0;
  const std::string rootSize =
      x->ScreenSize(&width, &height) ? std::to_string(width) + "x" + std::to_string(height) : "";
  std::printf("%-10s  %-9s  %s\n", WindowIdText(x->Root()).c_str(), rootSize.c_str(), "(the whole screen: --root)");
  for (const TitledWindow& w : windows) {
    const std::string size = std::to_string(w.width) + "x" + std::to_string(w.height);
    std::printf("%-10s  %-9s  %s%s\n", WindowIdText(w.id).c_str(), size.c_str(), w.title.c_str(),
                w.minimised ? "  (minimised)" : "");
  }
  // The monitors, for --monitor: by number or name.
  const std::vector<Monitor> monitors = x->Monitors();
  if (!monitors.empty()) {
    std::printf("\n%-10s  %-9s  %-9s  %s\n", "MONITOR", "SIZE", "AT", "NAME");
    for (const Monitor& m : monitors) {
      const std::string size = std::to_string(m.width) + "x" + std::to_string(m.height);
      const std::string at = std::to_string(m.x) + "," + std::to_string(m.y);
      std::printf("%-10d  %-9s  %-9s  %s%s\n", m.index, size.c_str(), at.c_str(), m.name.c_str(),
                  m.primary ? "  (primary)" : "");
    }
  }
  if (wayland) {
    std::printf("\n");
    PrintWaylandSources();
  }
  return kExitOk;
}

}  // namespace Avirec
