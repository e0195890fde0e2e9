// ICCompressorChoose: which chooser is shown, and the host's setting for it.
//
// Without a setting, the window is shown when a display is named and the
// dialog program is installed; the terminal when there is one and the window
// could not be shown; otherwise nothing, and FALSE comes back at once.
#include <atomic>
#include <string>
#include <vector>

#include <vartel/platform/chooser.h>
#include <vartel/platform/vfw.h>

#include "platform/dialog/choice.h"
#include "platform/dialog/terminal_chooser.h"
#include "platform/dialog/window_chooser.h"

namespace Dialog = Vartel::Platform::Dialog;

namespace {

std::atomic<DWORD> g_chooser{VARTEL_CHOOSER_AUTO};

Dialog::Outcome Show(Dialog::Choice* choice) {
  const DWORD mode = g_chooser.load();
  if (mode == VARTEL_CHOOSER_NONE) return Dialog::Outcome::Unavailable;
  if (mode == VARTEL_CHOOSER_AUTO || mode == VARTEL_CHOOSER_WINDOW) {
    const std::string program = Dialog::DisplayNamed() ? Dialog::DialogProgramPath() : "";
    if (!program.empty()) {
      const Dialog::Outcome outcome = Dialog::ChooseInWindow(program, choice);
      if (outcome != Dialog::Outcome::Unavailable || mode == VARTEL_CHOOSER_WINDOW) return outcome;
    }
    if (mode == VARTEL_CHOOSER_WINDOW) return Dialog::Outcome::Unavailable;
  }
  return Dialog::ChooseInTerminal(choice);
}

BOOL Choose(PCOMPVARS pc, LPCSTR lpszTitle) {
  if (pc == nullptr || pc->cbSize != static_cast<LONG>(sizeof(COMPVARS))) return FALSE;
  const std::vector<Vartel::Platform::Codecs::CompressorInfo>& list = Vartel::Platform::Codecs::InstalledCompressors();
  if (list.empty()) return FALSE;
  Dialog::Choice choice = Dialog::StartFrom(*pc, list, lpszTitle);
  if (Show(&choice) != Dialog::Outcome::Chosen) return FALSE;
  return Dialog::Answer(choice, pc);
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
  if (Dialog::FreeBlock(pc->lpState)) {
    pc->lpState = nullptr;
    pc->cbState = 0;
  }
}

BOOL VartelSetCompressorChooser(DWORD chooser) {
  if (chooser > VARTEL_CHOOSER_NONE) return FALSE;
  g_chooser.store(chooser);
  return TRUE;
}

DWORD VartelGetCompressorChooser() { return g_chooser.load(); }

DWORD VartelCompressorDialogPath(char* buffer, DWORD size) {
  try {
    const std::string path = Dialog::DialogProgramPath();
    if (path.empty()) return 0;
    if (buffer == nullptr || size <= path.size()) return static_cast<DWORD>(path.size() + 1);
    path.copy(buffer, path.size());
    buffer[path.size()] = '\0';
    return static_cast<DWORD>(path.size());
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
