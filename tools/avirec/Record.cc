#include "Record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <vartel/multimedia/video/Avi.h>
#include <vartel/platform/dwm.h>
#include <vartel/platform/system.h>
#include <vartel/platform/user.h>

#include "Codecs.h"
#include "Demo.h"
#include "Options.h"
#include "Pattern.h"
#include "Status.h"
#include "Terminal.h"
#include "XWindows.h"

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

uint64_t FileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The size of the area the recorder grabs for the window: its visible frame
// bounds, or else its rectangle, within the screen. False when the platform
// cannot tell.
bool CaptureSize(HWND hWnd, int* width, int* height) {
  RECT rc{};
  bool have = false;
  if (HMODULE dwm = LoadLibraryW(L"dwmapi.dll")) {
    auto query = reinterpret_cast<PFN_DwmGetWindowAttribute>(
        reinterpret_cast<void (*)()>(GetProcAddress(dwm, "DwmGetWindowAttribute")));
    have = query != nullptr && query(hWnd, DWMWA_EXTENDED_FRAME_BOUNDS, &rc, sizeof rc) >= 0;
    FreeLibrary(dwm);
  }
  if (!have) have = GetWindowRect(hWnd, &rc) != FALSE;
  if (!have) return false;
  const LONG screenWidth = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const LONG screenHeight = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (screenWidth > 0 && screenHeight > 0) {
    rc.left = std::max<LONG>(rc.left, 0);
    rc.top = std::max<LONG>(rc.top, 0);
    rc.right = std::min(rc.right, screenWidth);
    rc.bottom = std::min(rc.bottom, screenHeight);
  }
  if (rc.right - rc.left < 1 || rc.bottom - rc.top < 1) return false;
  *width = rc.right - rc.left;
  *height = rc.bottom - rc.top;
  return true;
}

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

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
// it) or the pattern, and the frame size.
struct Source {
  std::unique_ptr<XWindows> x;
  uint32_t window = 0;  // 0 for the pattern
  bool isRoot = false;
  Size size;
};

// Resolves the window options. Returns the exit code on failure, 0 on success.
int ResolveWindow(const RecordRequest& request, Source* source) {
  std::string error;
  source->x = XWindows::Connect(&error);
  if (!source->x) return Fail(kExitFailure, error);
  XWindows& x = *source->x;
  if (request.root) {
    source->window = x.Root();
    source->isRoot = true;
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
          const Snapshot& before)
      : m_recorder(recorder), m_request(request), m_source(source), m_target(target), m_before(before) {}

  // Runs until the end; returns the code of a frame that failed, or AVIERR_OK.
  HRESULT Run() {
    const int bits = m_request.bits;
    const int stride = ((m_source.size.width * bits + 31) / 32) * 4;
    if (m_source.window == 0) m_frame.resize(static_cast<size_t>(stride) * static_cast<size_t>(m_source.size.height));
    m_start = Clock::now();
    auto nextStatus = m_start;
    auto nextWindowCheck = m_start + kWindowCheckEvery;
    uint64_t nextPosition = 0;
    const double fps = m_request.fps;

    while (StopSignal() == 0) {
      const auto now = Clock::now();
      const double elapsed = Seconds(now - m_start);
      if (m_request.duration > 0 && elapsed >= m_request.duration) break;

      // Host frames, one per position.
      double nextDue = 0;
      if (m_source.window == 0) {
        nextDue = Due(nextPosition);
        if (elapsed >= nextDue) {
          const auto position = static_cast<uint64_t>(std::floor(elapsed * fps));
          if (!m_paused) {
            // The pattern's frame number is the position it lands in.
            DrawPattern(m_frame.data(), m_source.size.width, m_source.size.height, bits, stride,
                        static_cast<int>(position));
            const HRESULT hr = m_recorder->AddBitmap(static_cast<int>(m_frame.size()), m_frame.data());
            if (hr != AVIERR_OK) return hr;
            ++m_framesIn;
          }
          // After a stall the missed positions are left to the recorder,
          // which repeats the last frame in them.
          nextPosition = position + 1;
          nextDue = Due(nextPosition);
        }
      } else if (!m_source.isRoot && now >= nextWindowCheck) {
        int w = 0, h = 0;
        if (!m_source.x->Size(m_source.window, &w, &h)) {
          m_status.Clear();
          std::fprintf(stderr, "avirec: the window %s is gone; the recording ends\n",
                       WindowIdText(m_source.window).c_str());
          return AVIERR_OK;
        }
        nextWindowCheck = now + kWindowCheckEvery;
      }

      if (m_status.active() && now >= nextStatus) {
        ShowStatus(elapsed);
        nextStatus = now + kStatusEvery;
      }

      double waitSeconds = static_cast<double>(kLongestWaitMs) / 1000.0;
      if (m_source.window == 0) waitSeconds = std::min(waitSeconds, nextDue - elapsed);
      if (m_request.duration > 0) waitSeconds = std::min(waitSeconds, m_request.duration - elapsed);
      if (m_status.active()) waitSeconds = std::min(waitSeconds, Seconds(nextStatus - now));
      const int waitMs = std::max(1, static_cast<int>(std::ceil(waitSeconds * 1000.0)));
      const int key = m_keys.Read(waitMs);
      if (key == ' ') {
        m_recorder->PauseRec();
        TogglePause();
        if (m_status.active()) ShowStatus(Seconds(Clock::now() - m_start));
      } else if (key == 'q' || key == 'Q') {
        break;
      }
    }
    // The recorder grabs its first picture one interval after the start: a
    // recording stopped at once still waits for it, so that no file is empty.
    if (m_source.window != 0) {
      const auto first = m_start + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(kFirstGrabIntervals / fps));
      std::this_thread::sleep_until(first);
    }
    return AVIERR_OK;
  }

  // Removes the status line before the files are listed.
  void ClearStatus() { m_status.Clear(); }

 private:
  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  // When the frame of a position is handed in: the first at once, the others
  // half an interval after their position begins, so that each lands in the
  // position meant whatever the phase between the tool's and the recorder's clocks.
  double Due(uint64_t position) const {
    return position == 0 ? 0.0 : (static_cast<double>(position) + 0.5) / m_request.fps;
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
    StatusInfo info;
    info.paused = m_paused;
    info.elapsed = elapsed;
    info.positions = static_cast<uint64_t>(std::floor(elapsed * m_request.fps));
    info.framesIn = m_source.window == 0 ? m_framesIn : -1;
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
    const int width = m_status.Width();
    m_status.Show(FormatStatus(info, width > 1 ? width - 1 : 0));
  }

  Avi* m_recorder;
  const RecordRequest& m_request;
  const Source& m_source;
  const OutputTarget& m_target;
  const Snapshot& m_before;
  KeyInput m_keys;
  StatusLine m_status;
  std::vector<uint8_t> m_frame;
  Clock::time_point m_start;
  bool m_paused = false;
  Clock::time_point m_pausedAt;
  Clock::duration m_pausedFor{};
  int64_t m_framesIn = 0;
};

}  // namespace

int RunRecord(const RecordRequest& request) {
  // What to record, and the frame size.
  Source source;
  if (request.pattern) {
    source.size = kPatternSize;
  } else if (int code = ResolveWindow(request, &source); code != 0) {
    return code;
  }
  if (!request.size.empty()) {
    if (std::string problem = ParseSize(request.size, &source.size); !problem.empty()) {
      return Fail(kExitBadArguments, problem);
    }
  }

  // Where the files go.
  struct stat st {};
  const bool isFolder = ::stat(request.output.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  OutputTarget target;
  if (std::string problem = ClassifyOutput(request.output, isFolder, &target); !problem.empty()) {
    return Fail(kExitBadArguments, problem);
  }
  if (std::string problem = CheckFolder(target.folder); !problem.empty()) return Fail(kExitBadArguments, problem);
  if (!target.folderMode && !request.overwrite && ::stat(target.file.c_str(), &st) == 0) {
    return Fail(kExitBadArguments, target.file + " exists; add -y (--overwrite) to replace it");
  }
  std::wstring recorderName;
  if (!Utf8ToWide(RecorderName(target), &recorderName)) {
    return Fail(kExitBadArguments, "the output name " + Quote(request.output) + " is not UTF-8");
  }

  // How frames are compressed.
  if ((request.quality >= 0 || request.keyEvery > 0) && request.codec.empty() && !request.choose) {
    return Fail(kExitBadArguments, "--quality and --key-every need --codec (or --choose)");
  }
  // The chooser's settings block outlives the recorder, which borrows it.
  ChosenSettings chosen;
  Avi recorder;
  AVICOMPRESSOPTIONS options{};
  bool compressed = false;
  if (!request.codec.empty()) {
    CodecRequest codec;
    if (std::string problem = ParseFourcc(request.codec, &codec.handler); !problem.empty()) {
      return Fail(kExitBadArguments, problem);
    }
    codec.quality = request.quality;
    codec.keyEvery = request.keyEvery;
    options = MakeCompressOptions(codec);
    compressed = true;
  } else if (request.choose) {
    if (!recorder.ChooseCompression(&options)) {
      return Fail(kExitFailure, "no compressor was chosen (--choose needs a terminal)");
    }
    chosen.block = options.lpParms;
    if (request.quality >= 0) options.dwQuality = static_cast<DWORD>(request.quality) * 100;
    if (request.keyEvery > 0) {
      options.dwKeyFrameEvery = static_cast<DWORD>(request.keyEvery);
      options.dwFlags |= AVICOMPRESSF_KEYFRAMES;
    }
    compressed = true;
  }
  const std::string sizeText = std::to_string(source.size.width) + "x" + std::to_string(source.size.height);
  if (compressed) {
    const std::string name = FourccName(options.fccHandler);
    if (NeedsEvenSize(options) && (source.size.width % 2 != 0 || source.size.height % 2 != 0)) {
      return Fail(kExitBadArguments, name + " (4:2:0) needs an even width and height, and " + sizeText +
                                         " is not; try --size " + std::to_string(source.size.width & ~1) + "x" +
                                         std::to_string(source.size.height & ~1));
    }
    const HRESULT hr = ProbeCompressor(options, source.size.width, source.size.height, request.bits, request.fps);
    if (hr == AVIERR_NOCOMPRESSOR) {
      return Fail(kExitBadArguments, "the codec " + name + " is not installed (avirec codecs lists those that are)");
    }
    if (hr != AVIERR_OK) {
      return Fail(kExitBadArguments, "the codec " + name + " cannot record " + sizeText + " at " +
                                         std::to_string(request.bits) + " bits: " + DescribeResult(hr));
    }
  }

  // Record.
  InstallStopSignals();
  const Snapshot before = Scan(target);
  const HWND hWnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(source.window));
  HRESULT hr = recorder.InitAvi(recorderName.c_str(), request.fps, source.size.width, source.size.height, request.bits,
                                hWnd, compressed ? &options : nullptr, request.maxMb, !target.folderMode, request.utc);
  if (hr == AVIERR_OK) hr = recorder.StartRec(L"");
  if (hr != AVIERR_OK) {
    recorder.StopRec();
    return Fail(kExitFailure, "cannot record into " + request.output + ": " + DescribeResult(hr));
  }
  HRESULT frameResult = AVIERR_OK;
  HRESULT stopResult = AVIERR_OK;
  {
    Session session(&recorder, request, source, target, before);
    frameResult = session.Run();
    // A file that a rollover opened just before the stop and that got no
    // picture is removed by the recorder.
    stopResult = recorder.StopRec();
    session.ClearStatus();
  }

  // The files written, one a line, named as the output was given.
  const std::vector<std::string> written = Written(target, before);
  const std::string prefix = !target.folderMode && request.output.find('/') == std::string::npos ? "" : target.folder;
  for (const std::string& name : written) std::printf("%s%s\n", prefix.c_str(), name.c_str());
  std::fflush(stdout);
  if (frameResult != AVIERR_OK) {
    return Fail(kExitFailure, "a frame could not be written: " + DescribeResult(frameResult));
  }
  if (stopResult != AVIERR_OK) {
    return Fail(kExitFailure,
                "the last file could not be completed (avirec repair mends it): " + DescribeResult(stopResult));
  }
  return kExitOk;
}

int RunWindows() {
  std::string error;
  std::unique_ptr<XWindows> x = XWindows::Connect(&error);
  if (!x) return Fail(kExitFailure, error);
  std::vector<TitledWindow> windows = x->TitledWindows();
  std::printf("%-10s  %-9s  %s\n", "ID", "SIZE", "TITLE");
  std::printf("%-10s  %-9s  %s\n", WindowIdText(x->Root()).c_str(), "", "(the whole screen: --root)");
  for (const TitledWindow& w : windows) {
    const std::string size = std::to_string(w.width) + "x" + std::to_string(w.height);
    std::printf("%-10s  %-9s  %s\n", WindowIdText(w.id).c_str(), size.c_str(), w.title.c_str());
  }
  return kExitOk;
}

}  // namespace Avirec
