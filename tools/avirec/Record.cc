#include "Record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <vartel/multimedia/video/Avi.h>
#include <vartel/platform/avi_writes.h>
#include <vartel/platform/cursor.h>

#include "Codecs.h"
#include "Options.h"
#include "Results.h"
#include "Session.h"
#include "Source.h"
#include "Terminal.h"

namespace Avirec {
namespace {

using Vartel::Multimedia::Video::Avi;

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

// The compressor a recording uses, with the settings blocks its options point
// at. It outlives the recorder, which borrows the blocks.
struct Compression {
  AVICOMPRESSOPTIONS options{};
  bool compressed = true;     // anything but "DIB "
  bool defaultCodec = false;  // chosen by the tool, not asked for
  ChosenSettings chosen;      // the chooser's block, given back at the end
  std::vector<uint8_t> settingsBlock;
};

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

// True when the compressor chooser has somewhere to show itself: a display
// named (its window), or a controlling terminal.
bool ChooserAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return false;
  ::close(tty);
  return true;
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
    } else if (!CompressorInstalled(codec.handler)) {
      return Fail(kExitBadArguments,
                  "the codec " + FourccName(codec.handler) + " is not installed (avirec codecs lists those that are)");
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
      return Fail(kExitFailure, ChooserAvailable()
                                    ? "no compressor was chosen: the choice was cancelled"
                                    : "no compressor was chosen: --choose needs a display or a terminal, and there "
                                      "is neither");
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

// What a recording that started ended with.
struct Outcome {
  HRESULT frameResult = AVIERR_OK;  // a frame the tool handed in that could not be written
  HRESULT stopResult = AVIERR_OK;   // completing the last file
  bool displayGone = false;         // the X server went away (already said)
};

// A number as %g prints it: 2, 0.5.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// What is recorded, how and where, in one line for --verbose.
std::string DescribeRecording(const RecordRequest& request, const Source& source, const Compression& c) {
  std::string what = source.cast                ? source.cast->what()
                     : source.IsPattern()       ? "the test pattern"
                     : source.isRoot            ? "the whole screen"
                     : !request.region.empty()  ? "the area " + request.region + " of the screen"
                     : !request.monitor.empty() ? "the monitor " + request.monitor
                     : request.select           ? "the area dragged over"
                                                : "the window " + WindowIdText(source.window);
  const std::string codec = !c.compressed ? "uncompressed (DIB)" : FourccName(c.options.fccHandler);
  return "recording " + what + " at " + std::to_string(source.size.width) + "x" + std::to_string(source.size.height) +
         ", " + std::to_string(request.fps) + " fps, " + std::to_string(request.bits) + " bits, " + codec +
         (c.defaultCodec   ? " (the default)"
          : request.choose ? " (chosen)"
                           : "") +
         ", into " + request.output + " (a new file past " + std::to_string(request.maxMb) + " MiB)" +
         (request.delay > 0 ? ", after " + Number(request.delay) + " s" : "");
}

// A size limit that cannot hold one frame would make a file of every frame,
// or none: the recorder refuses it, and avirec says why. Returns the exit
// code on failure, 0 on success.
int CheckSizeLimit(const RecordRequest& request, const Source& source) {
  const uint64_t stride =
      (static_cast<uint64_t>(source.size.width) * static_cast<uint64_t>(request.bits) + 31) / 32 * 4;
  const uint64_t frameBytes = stride * static_cast<uint64_t>(source.size.height);
  constexpr uint64_t kMiB = 1u << 20;
  if (frameBytes <= static_cast<uint64_t>(request.maxMb) * kMiB) return 0;
  char size[32];
  std::snprintf(size, sizeof size, "%.1f MiB", static_cast<double>(frameBytes) / static_cast<double>(kMiB));
  return Fail(kExitBadArguments, "--max-mb " + std::to_string(request.maxMb) + " is smaller than one frame: " +
                                     std::to_string(source.size.width) + "x" + std::to_string(source.size.height) +
                                     " at " + std::to_string(request.bits) + " bits is " + size +
                                     " before compression, and a file holds whole frames; give --max-mb " +
                                     std::to_string((frameBytes + kMiB - 1) / kMiB) + " or more");
}

// With -y over a name that an earlier recording rolled over, the numbered
// files of that chain go before the new recording starts: a rollover would
// replace only as many as the new recording reaches, and the rest would read
// as part of it. Their names are said (unless --quiet). A file of the chain
// that another program is writing stops the recording before anything is
// removed. Returns the exit code on failure, 0 on success.
int RemoveOldChain(const RecordRequest& request, const OutputTarget& target) {
  const size_t slash = target.file.rfind('/');
  const std::string given = slash == std::string::npos ? target.file : target.file.substr(slash + 1);
  std::vector<std::string> numbered;
  for (const auto& [name, time] : Scan(target)) {
    if (name != given) numbered.push_back(name);
  }
  if (numbered.empty()) return 0;
  std::sort(numbered.begin(), numbered.end(), WrittenBefore);
  for (const std::string& name : numbered) {
    if (BeingWritten(target.folder + name)) return Fail(kExitFailure, BeingWrittenMessage(target.folder + name));
  }
  std::string removed;
  for (size_t i = 0; i < numbered.size(); ++i) {
    const std::string path = target.folder + numbered[i];
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(kExitFailure, "cannot remove " + path + ", left from an earlier recording: " + std::strerror(errno));
    }
    removed += (i == 0 ? "" : i + 1 == numbered.size() ? " and " : ", ") + numbered[i];
  }
  if (!request.quiet) {
    std::fprintf(stderr, "avirec: removed %s, left in %s by an earlier recording of %s (-y)\n", removed.c_str(),
                 target.folder.c_str(), given.c_str());
  }
  return 0;
}

// Records until the end, completes the files and prints them, one a line
// (and on a terminal the summary). Returns the exit code of a recording that
// could not start, else 0 with *outcome.
int Record(const RecordRequest& request, const Source& source, const OutputTarget& target,
           const std::wstring& recorderName, Compression* compression, const WriteWatch& watch, Avi* recorder,
           Outcome* outcome) {
  InstallStopSignals();
  // A cast draws the pointer itself, as it was asked to when it started.
  VartelSetScreenCursor(request.cursor && source.window != 0 ? TRUE : FALSE);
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
  // Taken once the wait is over and an old chain is gone (the session reads it then).
  Snapshot before;
  Session session(recorder, request, source, target, before, watch);
  if (request.verbose) std::fprintf(stderr, "avirec: %s\n", DescribeRecording(request, source, *compression).c_str());
  if (request.delay > 0 && !session.Countdown()) {
    claim.Withdraw();
    return Fail(kExitFailure, "cancelled before the recording started; nothing was written");
  }
  if (request.overwrite && !target.folderMode) {
    if (int code = RemoveOldChain(request, target); code != 0) return code;
  }
  before = Scan(target);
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
  outcome->frameResult = session.Run();
  outcome->displayGone = session.DisplayGone();
  // A file that a rollover opened just before the stop and that got no
  // picture is removed by the recorder.
  outcome->stopResult = recorder->StopRec();
  session.ClearStatus();

  // The files written, one a line, named as the output was given.
  const std::vector<std::string> written = OwnWritten(target, before, watch);
  const std::string prefix = !target.folderMode && request.output.find('/') == std::string::npos ? "" : target.folder;
  if (!request.quiet) {
    for (const std::string& file : written) std::printf("%s%s\n", prefix.c_str(), file.c_str());
  }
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
  // Declared before the recorder, which borrows its settings blocks.
  Compression compression;
  Avi recorder;
  // What the command line says is checked first, then what the disk and the
  // display say; the user is asked last (the chooser, a cast's dialog, the
  // pointer), and only for a recording that can go ahead.
  if (!request.choose) {
    if (int code = ResolveCompression(request, &recorder, &compression); code != 0) return code;
  }
  if (int code = ResolveSource(request, &source); code != 0) return code;
  OutputTarget target;
  std::wstring recorderName;
  if (int code = ResolveOutput(request, &target, &recorderName); code != 0) return code;
  if (request.choose) {
    if (int code = ResolveCompression(request, &recorder, &compression); code != 0) return code;
  }
  // A cast's size is known once it runs, a pointer's once chosen; a size
  // given is checked before either.
  const bool sizeKnown = (!IsCast(request) && !IsPointer(request)) || !request.size.empty();
  if (sizeKnown) {
    if (int code = CheckCompression(request, source, &compression); code != 0) return code;
    if (int code = CheckSizeLimit(request, source); code != 0) return code;
  }
  if (IsCast(request)) {
    if (int code = StartSourceCast(request, compression.options, &source); code != 0) return code;
  } else if (IsPointer(request)) {
    if (int code = ChoosePointerSource(request, &source); code != 0) return code;
  }
  if (!sizeKnown) {
    if (int code = CheckCompression(request, source, &compression); code != 0) return code;
    if (int code = CheckSizeLimit(request, source); code != 0) return code;
  }
  // Every write is watched from here on, the headers' first.
  WriteWatch watch;
  Outcome outcome;
  if (int code = Record(request, source, target, recorderName, &compression, watch, &recorder, &outcome); code != 0) {
    return code;
  }
  return Report(watch, outcome, target.folder);
}

}  // namespace Avirec
