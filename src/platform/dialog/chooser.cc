// The compressor chooser, shown in the controlling terminal.
//
// The first screen lists the installed compressors, "Full Frames
// (Uncompressed)" first; Up/Down or a number moves the choice and Enter takes
// it. A compressor with a quality or settings of its own then shows them:
// Up/Down moves between them, Left/Right changes one, Enter confirms and
// Backspace goes back to the list. Escape, q, Ctrl-C, Ctrl-D and the end of
// input cancel anywhere.
//
// The terminal is /dev/tty, or the device named by VARTEL_CHOOSER_TTY when that
// is set (tests drive the chooser through a pseudo-terminal that way). Without
// a terminal the chooser returns FALSE at once. It runs in raw mode on the
// alternate screen, and the terminal's modes and screen are restored on every
// way out.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <vartel/platform/vfw.h>

#include "platform/codecs/registry.h"

namespace Codecs = Vartel::Platform::Codecs;

namespace {

// State blocks handed out by the chooser, so that ICCompressorFree frees only
// what the chooser allocated.
std::mutex g_blocksMutex;
std::set<void*> g_blocks;  // guarded by g_blocksMutex

void* NewBlock(const std::vector<uint8_t>& bytes) {
  void* block = std::malloc(bytes.size());
  if (block == nullptr) return nullptr;
  std::memcpy(block, bytes.data(), bytes.size());
  std::lock_guard lock(g_blocksMutex);
  g_blocks.insert(block);
  return block;
}

// Frees a block the chooser handed out; false for any other pointer.
bool FreeBlock(void* block) {
  if (block == nullptr) return false;
  std::lock_guard lock(g_blocksMutex);
  if (g_blocks.erase(block) == 0) return false;
  std::free(block);
  return true;
}

enum Key : int {
  kEnd = -1,  // end of input, or the terminal went away
  kUp = 0x100,
  kDown,
  kLeft,
  kRight,
  kEnter,
  kBack,
  kCancel,
  kIgnored,
};

// The terminal in raw mode on the alternate screen; the destructor restores
// the modes and the screen.
class Terminal {
 public:
  Terminal() = default;
  ~Terminal() {
    if (m_raw) {
      Write("\x1b[0m\x1b[?25h\x1b[?1049l");
      ::tcsetattr(m_fd, TCSANOW, &m_saved);
    }
    if (m_fd >= 0) ::close(m_fd);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool Open() {
    const char* override = std::getenv("VARTEL_CHOOSER_TTY");
    const char* path = override != nullptr && override[0] != '\0' ? override : "/dev/tty";
    m_fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_fd < 0) return false;
    if (::tcgetattr(m_fd, &m_saved) != 0) return false;  // not a terminal
    termios raw = m_saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | IXON);
    // Without ISIG, Ctrl-C arrives as a key: the chooser cancels and restores
    // the terminal instead of the host being stopped with the terminal raw.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(m_fd, TCSANOW, &raw) != 0) return false;
    m_raw = true;
    return Write("\x1b[?1049h\x1b[?25l");
  }

  bool Write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  int ReadKey() {
    const int c = ReadByte(-1);
    switch (c) {
      case -1:
      case 0x04:  // Ctrl-D
        return kEnd;
      case 0x03:  // Ctrl-C
      case 'q':
      case 'Q':
        return kCancel;
      case '\r':
      case '\n':
        return kEnter;
      case 0x7F:
      case 0x08:
        return kBack;
      case 0x1B:
        return ReadEscape();
      default:
        return c;
    }
  }

 private:
  // One byte, waiting at most timeoutMs (-1: as long as it takes). -1 at the
  // end of input or on a timeout; -2 only for the timeout.
  int ReadByte(int timeoutMs) {
    for (;;) {
      if (timeoutMs >= 0) {
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return -2;
        if (ready < 0) return -1;
      }
      unsigned char b;
      const ssize_t n = ::read(m_fd, &b, 1);
      if (n == 1) return b;
      if (n < 0 && errno == EINTR) continue;
      return -1;  // 0: end of input; EIO: the other side of the terminal closed
    }
  }

  // After Escape: an arrow key's sequence follows at once, or the Escape key
  // was pressed alone. Bytes of one sequence arrive together, so a short wait
  // tells the two apart.
  int ReadEscape() {
    const int next = ReadByte(100);
    if (next == -2) return kCancel;
    if (next == -1) return kEnd;
    if (next != '[' && next != 'O') return kCancel;
    int final = ReadByte(100);
    // Parameters and intermediates until the final byte of the sequence.
    while (final >= 0x20 && final < 0x40) final = ReadByte(100);
    switch (final) {
      case 'A':
        return kUp;
      case 'B':
        return kDown;
      case 'C':
        return kRight;
      case 'D':
        return kLeft;
      case -1:
        return kEnd;
      default:
        return kIgnored;
    }
  }

  int m_fd = -1;
  termios m_saved{};
  bool m_raw = false;
};

// What the user is choosing.
struct Selection {
  const Codecs::CompressorInfo* info = nullptr;
  uint32_t quality = 0;        // 0..10000
  bool qualityChosen = false;  // false: ICQUALITY_DEFAULT goes back
  std::vector<uint32_t> settings;
};

constexpr uint32_t kQualityStep = 500;

bool HasSettingsScreen(const Codecs::CompressorInfo& info) {
  if (info.quality) return true;
  return std::any_of(info.settings.begin(), info.settings.end(),
                     [](const Codecs::SettingInfo& s) { return s.chooser; });
}

std::string Line(bool selected, const std::string& text) {
  return (selected ? "\x1b[7m > " : "   ") + text + (selected ? " \x1b[0m" : "") + "\x1b[K\r\n";
}

std::string SettingText(const Codecs::SettingInfo& s, uint32_t value) {
  if (!s.labels.empty() && value >= s.minValue && value - s.minValue < s.labels.size()) {
    return s.labels[value - s.minValue];
  }
  return std::to_string(value);
}

enum class Outcome { Confirm, Back, Cancel };

// The list of compressors. Returns Confirm with *selected set, or Cancel.
Outcome RunList(Terminal& term, const std::string& title, const std::vector<Codecs::CompressorInfo>& list,
                size_t* selected) {
  for (;;) {
    std::string screen = "\x1b[H\x1b[2J" + title + "\r\n\r\nCompressor:\r\n";
    for (size_t i = 0; i < list.size(); ++i) {
      screen += Line(i == *selected, std::to_string(i + 1) + ". " + list[i].name + " - " + list[i].description);
    }
    screen += "\r\nUp/Down or 1-" + std::to_string(list.size()) + ": choose   Enter: take   Esc or q: cancel\r\n";
    if (!term.Write(screen)) return Outcome::Cancel;
    const int key = term.ReadKey();
    if (key == kEnd || key == kCancel) return Outcome::Cancel;
    if (key == kEnter) return Outcome::Confirm;
    if (key == kUp && *selected > 0) --*selected;
    if (key == kDown && *selected + 1 < list.size()) ++*selected;
    if (key >= '1' && key <= '9' && static_cast<size_t>(key - '1') < list.size())
      *selected = static_cast<size_t>(key - '1');
  }
}

// The quality and settings of one compressor.
Outcome RunSettings(Terminal& term, const std::string& title, Selection* sel) {
  const Codecs::CompressorInfo& info = *sel->info;
  // Rows: the quality (if it applies), each setting the chooser offers, OK.
  std::vector<int> rows;  // -1: quality, -2: OK, else the setting's index
  if (info.quality) rows.push_back(-1);
  for (size_t i = 0; i < info.settings.size(); ++i) {
    if (info.settings[i].chooser) rows.push_back(static_cast<int>(i));
  }
  rows.push_back(-2);
  size_t row = 0;
  for (;;) {
    std::string screen = "\x1b[H\x1b[2J" + title + "\r\n\r\n" + info.name + ":\r\n";
    for (size_t r = 0; r < rows.size(); ++r) {
      std::string text;
      if (rows[r] == -1) {
        text = "Quality: " + std::to_string(sel->quality / 100) + " (" +
               info.describeQuality(sel->quality, sel->settings) + (sel->qualityChosen ? ")" : ", default)");
      } else if (rows[r] == -2) {
        text = "[ OK ]";
      } else {
        const Codecs::SettingInfo& s = info.settings[static_cast<size_t>(rows[r])];
        text = std::string(s.name) + ": " + SettingText(s, sel->settings[static_cast<size_t>(rows[r])]);
      }
      screen += Line(r == row, text);
    }
    screen += "\r\nUp/Down: move   Left/Right: change   Enter: confirm   Backspace: back   Esc or q: cancel\r\n";
    if (!term.Write(screen)) return Outcome::Cancel;
    const int key = term.ReadKey();
    if (key == kEnd || key == kCancel) return Outcome::Cancel;
    if (key == kEnter) return Outcome::Confirm;
    if (key == kBack) return Outcome::Back;
    if (key == kUp && row > 0) --row;
    if (key == kDown && row + 1 < rows.size()) ++row;
    if (key != kLeft && key != kRight) continue;
    const bool up = key == kRight;
    if (rows[row] == -1) {
      sel->quality = up ? std::min<uint32_t>(sel->quality + kQualityStep, ICQUALITY_HIGH)
                        : (sel->quality > kQualityStep ? sel->quality - kQualityStep : 0);
      sel->qualityChosen = true;
    } else if (rows[row] >= 0) {
      const Codecs::SettingInfo& s = info.settings[static_cast<size_t>(rows[row])];
      uint32_t& v = sel->settings[static_cast<size_t>(rows[row])];
      v = up ? (s.maxValue - v > s.step ? v + s.step : s.maxValue)
             : (v - s.minValue > s.step ? v - s.step : s.minValue);
    }
  }
}

// Where the chooser starts: the caller's previous choice when pc holds one.
void StartFrom(const COMPVARS& pc, const std::vector<Codecs::CompressorInfo>& list, size_t* index,
               std::vector<Selection>* selections) {
  for (size_t i = 0; i < list.size(); ++i) {
    Selection& s = (*selections)[i];
    s.info = &list[i];
    s.quality = Codecs::EffectiveQuality(list[i], ICQUALITY_DEFAULT);
    s.settings = Codecs::DefaultSettings(list[i]);
  }
  if ((pc.dwFlags & ICMF_COMPVARS_VALID) == 0) return;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].handler != (pc.fccHandler == 0 ? comptypeDIB : pc.fccHandler)) continue;
    *index = i;
    Selection& s = (*selections)[i];
    if (pc.lQ != static_cast<LONG>(ICQUALITY_DEFAULT) && pc.lQ >= 0) {
      s.quality = Codecs::EffectiveQuality(list[i], static_cast<uint32_t>(pc.lQ));
      s.qualityChosen = true;
    }
    std::vector<uint32_t> previous;
    if (pc.lpState != nullptr && pc.cbState > 0 &&
        Codecs::ParseSettings(list[i], pc.lpState, static_cast<size_t>(pc.cbState), &previous) == AVIERR_OK &&
        previous.size() == s.settings.size()) {
      s.settings = previous;
    }
  }
}

BOOL Choose(PCOMPVARS pc, LPCSTR lpszTitle) {
  if (pc == nullptr || pc->cbSize != static_cast<LONG>(sizeof(COMPVARS))) return FALSE;
  const std::vector<Codecs::CompressorInfo>& list = Codecs::InstalledCompressors();
  if (list.empty()) return FALSE;
  size_t index = 0;
  std::vector<Selection> selections(list.size());
  StartFrom(*pc, list, &index, &selections);

  Terminal term;
  if (!term.Open()) return FALSE;
  const std::string title = lpszTitle != nullptr && lpszTitle[0] != '\0' ? lpszTitle : "Video Compression";
  for (;;) {
    if (RunList(term, title, list, &index) == Outcome::Cancel) return FALSE;
    Selection& sel = selections[index];
    if (!HasSettingsScreen(*sel.info)) break;
    const Outcome outcome = RunSettings(term, title, &sel);
    if (outcome == Outcome::Cancel) return FALSE;
    if (outcome == Outcome::Confirm) break;
  }

  const Selection& sel = selections[index];
  void* block = nullptr;
  const std::vector<uint8_t> bytes = Codecs::EncodeSettings(*sel.info, sel.settings);
  if (!bytes.empty()) {
    block = NewBlock(bytes);
    if (block == nullptr) return FALSE;
  }
  FreeBlock(pc->lpState);
  pc->dwFlags |= ICMF_COMPVARS_VALID;
  pc->fccType = ICTYPE_VIDEO;
  pc->fccHandler = sel.info->handler;
  pc->lQ =
      sel.info->quality && sel.qualityChosen ? static_cast<LONG>(sel.quality) : static_cast<LONG>(ICQUALITY_DEFAULT);
  pc->lpState = block;
  pc->cbState = static_cast<LONG>(bytes.size());
  return TRUE;
}

}  // namespace

extern "C" {

BOOL ICCompressorChoose(HWND, UINT, LPVOID, LPVOID, PCOMPVARS pc, LPCSTR lpszTitle) {
  try {
    return Choose(pc, lpszTitle);
  } catch (...) {
    return FALSE;
  }
}

void ICCompressorFree(PCOMPVARS pc) {
  if (pc == nullptr) return;
  // A block the caller put there itself stays as it is.
  if (FreeBlock(pc->lpState)) {
    pc->lpState = nullptr;
    pc->cbState = 0;
  }
}

}  // extern "C"
