// The compressor chooser, shown in the controlling terminal.
//
// The first screen lists the installed compressors, "Full Frames
// (Uncompressed)" first; Up/Down or a number moves the choice and Enter takes
// it. A compressor with a quality, a key-frame interval or settings of its own
// then shows them: Up/Down moves between them, Left/Right changes one, Enter
// confirms and Backspace goes back to the list. Escape, q, Ctrl-C, Ctrl-D and
// the end of input cancel anywhere.
//
// Without a terminal the chooser is unavailable at once. It runs in raw mode
// on the alternate screen, and the terminal's modes and screen are restored on
// every way out.
#include "platform/dialog/terminal_chooser.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace Vartel::Platform::Dialog {
namespace {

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

std::string Line(bool selected, const std::string& text) {
  return (selected ? "\x1b[7m > " : "   ") + text + (selected ? " \x1b[0m" : "") + "\x1b[K\r\n";
}

std::string SettingText(const Codecs::SettingInfo& s, uint32_t value) {
  if (!s.labels.empty() && value >= s.minValue && value - s.minValue < s.labels.size()) {
    return s.labels[value - s.minValue];
  }
  return std::to_string(value);
}

std::string KeyFrameText(uint32_t every) {
  return every == 0 ? "0 (the compressor's own)" : std::to_string(every) + " frames";
}

// One step of a value within min..max.
uint32_t Step(uint32_t v, uint32_t minValue, uint32_t maxValue, uint32_t step, bool up) {
  return up ? (maxValue - v > step ? v + step : maxValue) : (v - minValue > step ? v - step : minValue);
}

enum class Screen { Confirm, Back, Cancel };

// The list of compressors. Returns Confirm with choice->index set, or Cancel.
Screen RunList(Terminal& term, Choice* choice) {
  const std::vector<Selection>& list = choice->selections;
  for (;;) {
    std::string screen = "\x1b[H\x1b[2J" + choice->title + "\r\n\r\nCompressor:\r\n";
    for (size_t i = 0; i < list.size(); ++i) {
      screen += Line(i == choice->index,
                     std::to_string(i + 1) + ". " + list[i].info->name + " - " + list[i].info->description);
    }
    screen += "\r\nUp/Down or 1-" + std::to_string(list.size()) + ": choose   Enter: take   Esc or q: cancel\r\n";
    if (!term.Write(screen)) return Screen::Cancel;
    const int key = term.ReadKey();
    if (key == kEnd || key == kCancel) return Screen::Cancel;
    if (key == kEnter) return Screen::Confirm;
    if (key == kUp && choice->index > 0) --choice->index;
    if (key == kDown && choice->index + 1 < list.size()) ++choice->index;
    if (key >= '1' && key <= '9' && static_cast<size_t>(key - '1') < list.size())
      choice->index = static_cast<size_t>(key - '1');
  }
}

// The quality, settings and key-frame interval of one compressor.
Screen RunSettings(Terminal& term, const std::string& title, Selection* sel) {
  const Codecs::CompressorInfo& info = *sel->info;
  // Rows: the quality (if it applies), each setting the chooser offers, the
  // key-frame interval (if it applies), OK.
  constexpr int kQuality = -1, kOk = -2, kKeyFrames = -3;
  std::vector<int> rows;  // else the setting's index
  if (info.quality) rows.push_back(kQuality);
  for (size_t i = 0; i < info.settings.size(); ++i) {
    if (info.settings[i].chooser) rows.push_back(static_cast<int>(i));
  }
  if (info.keyFrames) rows.push_back(kKeyFrames);
  rows.push_back(kOk);
  size_t row = 0;
  for (;;) {
    std::string screen = "\x1b[H\x1b[2J" + title + "\r\n\r\n" + info.name + ":\r\n";
    for (size_t r = 0; r < rows.size(); ++r) {
      std::string text;
      if (rows[r] == kQuality) {
        text = "Quality: " + std::to_string(sel->quality / 100) + " (" + DescribeQuality(*sel) + ")";
      } else if (rows[r] == kKeyFrames) {
        text = "Key frame every: " + KeyFrameText(sel->keyFrameEvery);
      } else if (rows[r] == kOk) {
        text = "[ OK ]";
      } else {
        const Codecs::SettingInfo& s = info.settings[static_cast<size_t>(rows[r])];
        text = std::string(s.name) + ": " + SettingText(s, sel->settings[static_cast<size_t>(rows[r])]);
      }
      screen += Line(r == row, text);
    }
    screen += "\r\nUp/Down: move   Left/Right: change   Enter: confirm   Backspace: back   Esc or q: cancel\r\n";
    if (!term.Write(screen)) return Screen::Cancel;
    const int key = term.ReadKey();
    if (key == kEnd || key == kCancel) return Screen::Cancel;
    if (key == kEnter) return Screen::Confirm;
    if (key == kBack) return Screen::Back;
    if (key == kUp && row > 0) --row;
    if (key == kDown && row + 1 < rows.size()) ++row;
    if (key != kLeft && key != kRight) continue;
    const bool up = key == kRight;
    if (rows[row] == kQuality) {
      sel->quality = Step(sel->quality, ICQUALITY_LOW, ICQUALITY_HIGH, kQualityStep, up);
      sel->qualityChosen = true;
    } else if (rows[row] == kKeyFrames) {
      sel->keyFrameEvery = Step(sel->keyFrameEvery, 0, kMaxKeyFrameEvery, kKeyFrameStep, up);
    } else if (rows[row] >= 0) {
      const Codecs::SettingInfo& s = info.settings[static_cast<size_t>(rows[row])];
      uint32_t& v = sel->settings[static_cast<size_t>(rows[row])];
      v = Step(v, s.minValue, s.maxValue, s.step, up);
    }
  }
}

}  // namespace

Outcome ChooseInTerminal(Choice* choice) {
  Terminal term;
  if (!term.Open()) return Outcome::Unavailable;
  for (;;) {
    if (RunList(term, choice) == Screen::Cancel) return Outcome::Cancelled;
    Selection& sel = choice->selections[choice->index];
    if (!HasSettings(*sel.info)) return Outcome::Chosen;
    const Screen screen = RunSettings(term, choice->title, &sel);
    if (screen == Screen::Cancel) return Outcome::Cancelled;
    if (screen == Screen::Confirm) return Outcome::Chosen;
  }
}

}  // namespace Vartel::Platform::Dialog
