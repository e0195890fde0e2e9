#include "Session.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include <vartel/platform/screencast.h>

#include "Cast.h"
#include "Pattern.h"
#include "Results.h"

namespace Avirec {
namespace {

using Clock = std::chrono::steady_clock;
using Vartel::Multimedia::Video::Avi;

constexpr auto kStatusEvery = std::chrono::milliseconds(250);
constexpr auto kWindowCheckEvery = std::chrono::seconds(1);
constexpr int kLongestWaitMs = 50;
// Frame intervals after the start by which the recorder has grabbed its first picture.
constexpr double kFirstGrabIntervals = 1.5;

}  // namespace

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

std::vector<std::string> OwnWritten(const OutputTarget& target, const Snapshot& before, const WriteWatch& watch) {
  std::vector<std::string> names = Written(target, before);
  if (!watch.active()) return names;
  const std::set<std::string> own = watch.Files();
  names.erase(std::remove_if(names.begin(), names.end(), [&](const std::string& n) { return own.count(n) == 0; }),
              names.end());
  return names;
}

std::set<std::string> WriteWatch::Files() const {
  std::lock_guard lock(m_mutex);
  return m_files;
}

WriteWatch::WriteWatch() {
  m_cookie = VartelSubscribeAviWrites(VARTEL_AVI_WRITE_FAILURES | VARTEL_AVI_WRITE_SAMPLES, OnWrite, this);
}

WriteWatch::~WriteWatch() {
  if (m_cookie != 0) VartelUnsubscribeAviWrites(m_cookie);
}

void WriteWatch::FirstFailure(std::string* file, HRESULT* hr, DWORD* kind) const {
  std::lock_guard lock(m_mutex);
  *file = m_failedFile;
  *hr = m_failedCode;
  *kind = m_failedKind;
}

void WriteWatch::OnWrite(const VARTEL_AVI_WRITE* w, void* context) {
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
  if (w->szFile != nullptr) {
    // Names are kept without their folder, as the folder's listing gives them.
    std::string name = WideToUtf8(w->szFile);
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    std::lock_guard lock(self->m_mutex);
    self->m_files.insert(std::move(name));
  }
  // Positions run on across the files of a rollover: those between the last
  // one written and this one repeat the previous picture, as does an empty sample.
  const int64_t position = w->lPosition;
  const int64_t last = self->m_lastPosition.load();
  if (position <= last) return;  // the latest position's picture replaced
  self->m_repeated.fetch_add(static_cast<uint64_t>(position - last - 1) + (w->cbSample == 0 ? 1 : 0));
  if (w->cbSample > 0) self->m_pictures.fetch_add(1);
  self->m_lastPosition.store(position);
}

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

Session::Session(Avi* recorder, const RecordRequest& request, const Source& source, const OutputTarget& target,
                 const Snapshot& before, const WriteWatch& watch)
    : m_recorder(recorder),
      m_request(request),
      m_source(source),
      m_target(target),
      m_before(before),
      m_watch(watch),
      m_status(!request.quiet) {}

bool Session::Countdown() {
  const auto end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_request.delay));
  auto nextStatus = Clock::now();
  while (StopSignal() == 0) {
    const auto now = Clock::now();
    if (now >= end) return true;
    if (m_status.active() && now >= nextStatus) {
      const auto left = static_cast<int>(std::ceil(Seconds(end - now)));
      const std::string keys = m_keys.active() ? "  [q: cancel]" : "  [Ctrl-C: cancel]";
      m_status.Show("WAIT   starting in " + std::to_string(left) + " s" + keys);
      nextStatus = now + kStatusEvery;
    }
    const auto until = std::min(end, m_status.active() ? nextStatus : end);
    const int waitMs = std::clamp(static_cast<int>(std::ceil(Seconds(until - now) * 1000.0)), 1, kLongestWaitMs);
    const int key = m_keys.Read(waitMs);
    if (key == 'q' || key == 'Q') break;
  }
  m_status.Clear();
  return false;
}

HRESULT Session::Run() {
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

void Session::PrintSummary() {
  const std::string summary = "avirec: " + FormatSummary(Info(Seconds(Clock::now() - m_start)));
  if (m_status.active()) {
    m_status.Print(summary);
  } else if (m_request.verbose) {
    std::fprintf(stderr, "%s\n", summary.c_str());
  }
}

// When the frame of a position is handed in: the first at once, the others
// half an interval after their position begins, so that each lands in the
// position meant whatever the phase between the tool's and the recorder's clocks.
double Session::Due(uint64_t position) const {
  return position == 0 ? 0.0 : (static_cast<double>(position) + 0.5) / m_request.fps;
}

void Session::StopFor(const std::string& failure, double elapsed) {
  m_failure = failure;
  if (m_status.active()) ShowStatus(elapsed);
}

// Host frames, one per position: the pattern's frame for the position now,
// when it is due. Returns the code of a frame that failed, or AVIERR_OK.
HRESULT Session::HandInPattern(int stride, double elapsed) {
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
bool Session::WindowStillThere(Clock::time_point now) {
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
    std::fprintf(stderr, "avirec: the window %s is gone; the recording ends\n", WindowIdText(m_source.window).c_str());
    return false;
  }
  m_nextWindowCheck = now + kWindowCheckEvery;
  return true;
}

// The X server went away (it ended, or its connection broke): no picture
// can come any more, so the recording stops as failed, and the files are
// completed with what was grabbed before. Returns false, for WindowStillThere.
bool Session::DisplayWentAway() {
  m_displayGone = true;
  m_failure = "the display went away";
  m_status.Clear();
  std::fprintf(stderr, "avirec: the display %s went away; the recording stops\n", m_source.x->display().c_str());
  return false;
}

// Waits for a key until the next thing is due, and answers it: Space pauses
// or resumes, q stops. False when the recording is to stop.
bool Session::AnswerKeys(Clock::time_point now, double elapsed) {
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
void Session::WaitForFirstGrab() const {
  if (m_source.IsPattern() || !m_failure.empty()) return;
  const auto first = m_start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(kFirstGrabIntervals / m_request.fps));
  std::this_thread::sleep_until(first);
}

void Session::TogglePause() {
  const auto now = Clock::now();
  if (m_paused) {
    m_pausedFor += now - m_pausedAt;
  } else {
    m_pausedAt = now;
  }
  m_paused = !m_paused;
}

void Session::ShowStatus(double elapsed) {
  const StatusInfo info = Info(elapsed);
  const int width = m_status.Width();
  m_status.Show(FormatStatus(info, width > 1 ? width - 1 : 0));
}

StatusInfo Session::Info(double elapsed) const {
  StatusInfo info;
  info.failure = m_failure;
  info.pictures = m_watch.active() ? m_watch.pictures() : -1;
  info.repeated = m_watch.repeated();
  info.failedWrites = m_watch.failures();
  info.paused = m_paused;
  info.elapsed = elapsed;
  info.positions = static_cast<uint64_t>(std::floor(elapsed * m_request.fps));
  if (m_paused && m_watch.active()) {
    // The positions that passed while paused will repeat the last picture
    // once the recording goes on; they are counted as they pass.
    const int64_t pending = static_cast<int64_t>(info.positions) - m_watch.lastPosition() - 1;
    if (pending > 0) info.repeated += static_cast<uint64_t>(pending);
  }
  info.framesIn = m_source.IsPattern() ? m_framesIn : -1;
  auto paused = m_pausedFor;
  if (m_paused) paused += Clock::now() - m_pausedAt;
  info.activeSeconds = elapsed - Seconds(paused);
  info.keys = m_keys.active();
  const std::vector<std::string> files = OwnWritten(m_target, m_before, m_watch);
  info.files = static_cast<int>(files.size());
  for (const std::string& name : files) info.totalBytes += FileBytes(m_target.folder + name);
  if (!files.empty()) {
    info.file = files.back();
    info.fileBytes = FileBytes(m_target.folder + files.back());
  }
  return info;
}

}  // namespace Avirec
