// The window chooser's side in the host: finding the dialog program,
// starting it safely, and the conversation of protocol.h.
//
// The program is started with posix_spawn by an absolute path (no PATH, no
// shell), with the host's environment, its socket as descriptor 3, /dev/null as
// 0, 1 and 2, every other descriptor closed, and default signal dispositions
// and an empty signal mask whatever the host set. The socket is written with
// MSG_NOSIGNAL, so a program that is gone cannot raise SIGPIPE in the host.
#include "platform/dialog/window_chooser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/dialog/protocol.h"
#include "platform/system/path.h"

extern char** environ;

// The install's libexec folder for the program, relative to the folder of the
// installed platform library (set by the build).
#ifndef VARTEL_DIALOG_LIBEXEC_FROM_LIB
#define VARTEL_DIALOG_LIBEXEC_FROM_LIB "../libexec/vartel"
#endif

namespace Vartel::Platform::Dialog {
namespace {

namespace P = Protocol;

// How long the program may take to exit after its answer or after its socket
// closed before it is killed. Only a bound against a program that hangs.
constexpr auto kExitDeadline = std::chrono::seconds(5);

class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  void Reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd;
};

// The spawned program; the destructor waits for it, killing it when it does
// not exit by itself within kExitDeadline, so that no zombie stays.
class Child {
 public:
  explicit Child(pid_t pid) : m_pid(pid) {}
  ~Child() { Reap(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  // True once the child is reaped (or was reaped by a host that ignores
  // SIGCHLD or reaps every child itself).
  bool Reaped(int options) {
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(m_pid, &status, options);
      if (r == m_pid) return true;
      if (r < 0 && errno == EINTR) continue;
      return r < 0;  // ECHILD: no such child any more
    }
  }

  void Reap() {
    const auto deadline = std::chrono::steady_clock::now() + kExitDeadline;
    auto pause = std::chrono::milliseconds(1);
    while (!Reaped(WNOHANG)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(m_pid, SIGKILL);
        Reaped(0);
        return;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }

  pid_t m_pid;
};

bool Executable(const std::string& path) {
  struct stat st {};
  return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool SendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads the next line from the program; false at the end of the stream, on an
// error or for a line that is too long.
bool ReadLine(int fd, P::LineBuffer* buffer, std::string* line) {
  while (!buffer->Next(line)) {
    if (buffer->overflowed()) return false;
    char data[4096];
    const ssize_t n = ::recv(fd, data, sizeof data, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer->Append(data, static_cast<size_t>(n));
  }
  return true;
}

// The settings each compressor shows: indexes into its SettingInfo list.
std::vector<size_t> Shown(const Codecs::CompressorInfo& info) {
  std::vector<size_t> shown;
  for (size_t i = 0; i < info.settings.size(); ++i) {
    if (info.settings[i].chooser) shown.push_back(i);
  }
  return shown;
}

std::string FourccText(FOURCC fcc) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((fcc >> (8 * i)) & 0xFF);
    text += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return text;
}

P::Request MakeRequest(const Choice& choice) {
  P::Request request;
  request.title = choice.title;
  request.selected = choice.index;
  for (const Selection& sel : choice.selections) {
    const Codecs::CompressorInfo& info = *sel.info;
    P::Compressor c;
    c.fourcc = FourccText(info.handler);
    c.name = info.name;
    c.description = info.description;
    c.quality = info.quality;
    c.qualityValue = sel.quality;
    c.qualityChosen = sel.qualityChosen;
    c.qualityText = DescribeQuality(sel);
    for (size_t i : Shown(info)) {
      const Codecs::SettingInfo& s = info.settings[i];
      c.settings.push_back(P::Setting{s.name, s.minValue, s.maxValue, s.step, sel.settings[i],
                                      std::vector<std::string>(s.labels.begin(), s.labels.end())});
    }
    c.keyFrames = info.keyFrames;
    c.keyFrameEvery = sel.keyFrameEvery;
    c.maxKeyFrameEvery = kMaxKeyFrameEvery;
    request.compressors.push_back(std::move(c));
  }
  return request;
}

// The selection the program's values stand for, checked against what was
// offered. False for values that were never offered.
bool Apply(const P::Values& values, bool withKeyFrames, const Choice& choice, Selection* out) {
  if (values.index >= choice.selections.size()) return false;
  Selection sel = choice.selections[values.index];
  const Codecs::CompressorInfo& info = *sel.info;
  const std::vector<size_t> shown = Shown(info);
  if (values.settings.size() != shown.size()) return false;
  for (size_t i = 0; i < shown.size(); ++i) {
    const Codecs::SettingInfo& s = info.settings[shown[i]];
    if (values.settings[i] < s.minValue || values.settings[i] > s.maxValue) return false;
    sel.settings[shown[i]] = values.settings[i];
  }
  if (values.quality.has_value() && !info.quality) return false;
  sel.qualityChosen = values.quality.has_value();
  sel.quality = values.quality.value_or(Codecs::EffectiveQuality(info, ICQUALITY_DEFAULT));
  if (withKeyFrames) {
    if (values.keyFrameEvery > kMaxKeyFrameEvery || (!info.keyFrames && values.keyFrameEvery != 0)) return false;
    sel.keyFrameEvery = values.keyFrameEvery;
  }
  *out = std::move(sel);
  return true;
}

// Talks with the program until it answers or goes away.
Outcome Converse(int fd, Choice* choice) {
  if (!SendAll(fd, P::EncodeRequest(MakeRequest(*choice)))) return Outcome::Unavailable;
  P::LineBuffer buffer;
  std::string line;
  P::Fields fields;
  while (ReadLine(fd, &buffer, &line)) {
    if (!P::Split(line, &fields)) return Outcome::Cancelled;
    const std::string& what = fields[0];
    P::Values values;
    if (what == "describe") {
      uint32_t id = 0;
      Selection sel;
      if (!P::ParseDescribe(fields, &id, &values) || !Apply(values, false, *choice, &sel)) return Outcome::Cancelled;
      if (!SendAll(fd, P::Line({"description", std::to_string(id), DescribeQuality(sel)}))) {
        return Outcome::Cancelled;
      }
    } else if (what == "chosen") {
      Selection sel;
      if (!P::ParseChosen(fields, &values) || !Apply(values, true, *choice, &sel)) return Outcome::Cancelled;
      choice->index = values.index;
      choice->selections[values.index] = std::move(sel);
      return Outcome::Chosen;
    } else if (what == "cancel" && fields.size() == 1) {
      return Outcome::Cancelled;
    } else if (what == "unavailable") {
      return Outcome::Unavailable;
    } else {
      return Outcome::Cancelled;
    }
  }
  return Outcome::Cancelled;  // the program ended without an answer
}

// Spawn's descriptor actions and attributes, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool made = false;  // both initialised
  bool ok = false;    // and filled in

  explicit SpawnSetup(int programFd) {
    if (::posix_spawn_file_actions_init(&actions) != 0) return;
    if (::posix_spawnattr_init(&attributes) != 0) {
      ::posix_spawn_file_actions_destroy(&actions);
      return;
    }
    made = true;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ok = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
         ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
         ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
         // dup2 onto another number clears close-on-exec on the copy only.
         ::posix_spawn_file_actions_adddup2(&actions, programFd, P::kProgramFd) == 0 &&
         ::posix_spawn_file_actions_addclosefrom_np(&actions, P::kProgramFd + 1) == 0 &&
         ::posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
         ::posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
         ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnSetup() {
    if (!made) return;
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

bool DisplayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

std::string DialogProgramPath() {
  if (const char* named = ::secure_getenv("VARTEL_COMPRESSOR_DIALOG"); named != nullptr && named[0] != '\0') {
    return Executable(named) ? named : "";
  }
  const std::string folder = LibraryFolder();
  if (folder.empty()) return "";
  const std::string beside = folder + "/" + kProgramName;
  if (Executable(beside)) return beside;
  char resolved[PATH_MAX];
  const std::string installed = folder + "/" VARTEL_DIALOG_LIBEXEC_FROM_LIB "/" + kProgramName;
  if (::realpath(installed.c_str(), resolved) != nullptr && Executable(resolved)) return resolved;
  return "";
}

Outcome ChooseInWindow(const std::string& path, Choice* choice) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Outcome::Unavailable;
  Fd ours(pair[0]);
  // The program's end is moved above the standard descriptors and above 3 so
  // that the spawn's own actions cannot overwrite it before it is copied.
  Fd theirs(::fcntl(pair[1], F_DUPFD_CLOEXEC, 10));
  ::close(pair[1]);
  if (theirs.get() < 0) return Outcome::Unavailable;

  pid_t pid = -1;
  {
    SpawnSetup setup(theirs.get());
    if (!setup.ok) return Outcome::Unavailable;
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv, environ) != 0) {
      return Outcome::Unavailable;
    }
  }
  theirs.Reset();
  Child child(pid);
  const Outcome outcome = Converse(ours.get(), choice);
  // Closing the socket tells the program to go if it has not yet; the Child
  // then reaps it.
  ours.Reset();
  return outcome;
}

}  // namespace Vartel::Platform::Dialog
