#include "Cast.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <vartel/platform/screencast.h>

#include "Options.h"
#include "Record.h"
#include "Results.h"

namespace Avirec {
namespace {

// Restore tokens, one for each kind of portal source: a token restores the
// kind of source it was given for.
constexpr const char* kMonitorToken = "portal-monitor.token";
constexpr const char* kWindowToken = "portal-window.token";

std::string ResultText(LONG result) { return WideToUtf8(VartelScreenCastResultText(result)); }

std::string EnvOr(const char* name, const std::string& otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : otherwise;
}

// The token the cast was given, or empty; one avirec would not hand back is
// taken as none.
std::string RestoreToken(HWND cast) {
  wchar_t token[300];
  const DWORD length = VartelGetScreenCastRestoreToken(cast, token, sizeof token / sizeof token[0]);
  if (length == 0 || length > sizeof token / sizeof token[0]) return "";
  const std::string narrow = WideToUtf8(token);
  return PlausibleToken(narrow) ? narrow : "";
}

LONG Start(DWORD source, DWORD cursor, DWORD persist, const std::string& token, const std::wstring& output,
           HWND* cast) {
  const std::wstring wideToken(token.begin(), token.end());  // a plausible token is ASCII
  VARTEL_SCREENCAST_OPTIONS options{};
  options.cbSize = sizeof options;
  options.dwSource = source;
  options.dwCursor = cursor;
  options.dwPersist = persist;
  options.pszRestoreToken = token.empty() ? nullptr : wideToken.c_str();
  options.pszOutput = output.empty() ? nullptr : output.c_str();
  return VartelStartScreenCast(&options, cast);
}

// A portal cast of a monitor or a window, with the token kept for it.
LONG StartPortal(CastKind kind, const CastRequest& request, const TokenStore& tokens, HWND* cast) {
  const char* name = kind == CastKind::PortalWindow ? kWindowToken : kMonitorToken;
  const DWORD source =
      kind == CastKind::PortalWindow ? VARTEL_SCREENCAST_SOURCE_WINDOW : VARTEL_SCREENCAST_SOURCE_MONITOR;
  const DWORD cursor = request.cursor ? VARTEL_SCREENCAST_CURSOR_EMBEDDED : VARTEL_SCREENCAST_CURSOR_HIDDEN;
  // Only a token the portal keeps until the user revokes it serves a later
  // run; without a folder to keep it in, the portal is asked to keep nothing.
  const DWORD persist = tokens.folder().empty() ? VARTEL_SCREENCAST_PERSIST_NONE : VARTEL_SCREENCAST_PERSIST_ALWAYS;
  const std::string kept = request.ask ? "" : tokens.Load(name);
  LONG result = Start(source, cursor, persist, kept, L"", cast);
  if (result == VARTEL_SCREENCAST_DENIED && !kept.empty()) {
    // A token the portal no longer honours is dropped, and the user asked.
    // (One it does not know at all, it ignores by itself: it shows the dialog.)
    std::fprintf(stderr, "avirec: the portal refused the permission kept from an earlier recording; asking again\n");
    tokens.Remove(name);
    result = Start(source, cursor, persist, "", L"", cast);
  }
  if (result != VARTEL_SCREENCAST_OK || persist == VARTEL_SCREENCAST_PERSIST_NONE) return result;
  // A token is good for one start: keep the new one, or none.
  const std::string fresh = RestoreToken(*cast);
  if (fresh.empty()) {
    tokens.Remove(name);
  } else if (std::string problem = tokens.Save(name, fresh); !problem.empty()) {
    std::fprintf(stderr, "avirec: cannot keep the portal's permission (%s); the next recording asks again\n",
                 problem.c_str());
  }
  return result;
}

// What a portal that could not cast says, with what to do about it.
std::string PortalFailure(LONG result) {
  std::string line = ResultText(result);
  if (result == VARTEL_SCREENCAST_NO_PORTAL) {
    line +=
        "; the desktop's portal is needed (xdg-desktop-portal with its -gnome, -kde or -wlr backend), or --wlr-output "
        "on a wlroots desktop";
  } else if (result == VARTEL_SCREENCAST_DENIED) {
    // The portal's backend says no for its own reasons as often as for the
    // user's: xdg-desktop-portal-wlr without a chooser program or a GPU.
    line =
        "the screen-cast portal failed to share the screen (its backend refused or failed: xdg-desktop-portal-wlr "
        "needs a chooser, slurp, wofi or bemenu, and a GPU); on a wlroots desktop, --wlr-output NAME records an "
        "output without the portal";
  } else if (result == VARTEL_SCREENCAST_UNSUPPORTED) {
    line += " (the portal's source types: try the other of --portal monitor and --portal window)";
  }
  return line;
}

std::string CompositorFailure(LONG result, const std::string& output) {
  switch (result) {
    case VARTEL_SCREENCAST_NO_COMPOSITOR: {
      const std::string display = EnvOr("WAYLAND_DISPLAY", "");
      return "no Wayland compositor is reachable " +
             (display.empty() ? std::string("(WAYLAND_DISPLAY is not set)") : "at WAYLAND_DISPLAY=" + display);
    }
    case VARTEL_SCREENCAST_UNSUPPORTED:
      return "the compositor does not offer screencopy (zwlr_screencopy_manager_v1)";
    case VARTEL_SCREENCAST_NO_OUTPUT:
      return "the compositor has no output named \"" + output + "\" (swaymsg -t get_outputs or wlr-randr lists them)";
    default:
      return ResultText(result);
  }
}

}  // namespace

bool InWaylandSession() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && wayland[0] != '\0') return true;
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type != nullptr && std::strcmp(type, "wayland") == 0;
}

bool HaveXDisplay() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && display[0] != '\0';
}

ScreenCast::~ScreenCast() {
  if (m_handle != nullptr) VartelStopScreenCast(m_handle);
}

LONG ScreenCast::Status() const { return VartelGetScreenCastStatus(m_handle); }

int StartCast(const CastRequest& request, const TokenStore& tokens, std::unique_ptr<ScreenCast>* cast) {
  HWND handle = nullptr;
  if (request.kind == CastKind::WlrOutput) {
    std::wstring output;
    if (!Utf8ToWide(request.output, &output)) {
      return Fail(kExitBadArguments, "the output name \"" + request.output + "\" is not UTF-8");
    }
    const LONG result = Start(VARTEL_SCREENCAST_SOURCE_OUTPUT, VARTEL_SCREENCAST_CURSOR_HIDDEN,
                              VARTEL_SCREENCAST_PERSIST_NONE, "", output, &handle);
    if (result != VARTEL_SCREENCAST_OK) {
      return Fail(result == VARTEL_SCREENCAST_NO_OUTPUT ? kExitBadArguments : kExitFailure,
                  "cannot record the output " + request.output + ": " + CompositorFailure(result, request.output) +
                      (result == VARTEL_SCREENCAST_UNSUPPORTED ? "; use --portal" : ""));
    }
    *cast = std::make_unique<ScreenCast>(handle, "the output " + request.output);
    return 0;
  }
  const CastKind kind = request.kind == CastKind::Default ? CastKind::PortalMonitor : request.kind;
  const LONG result = StartPortal(kind, request, tokens, &handle);
  if (result == VARTEL_SCREENCAST_OK) {
    *cast = std::make_unique<ScreenCast>(
        handle, kind == CastKind::PortalWindow ? "the portal's window" : "the portal's monitor");
    return 0;
  }
  const std::string what = kind == CastKind::PortalWindow ? "a window" : "the screen";
  const bool noPortal = result == VARTEL_SCREENCAST_NO_PORTAL || result == VARTEL_SCREENCAST_UNSUPPORTED;
  if (request.kind != CastKind::Default || !noPortal) {
    return Fail(kExitFailure, "cannot record " + what + " through the screen-cast portal: " + PortalFailure(result));
  }
  // The default, where no portal casts monitors: a wlroots compositor's own
  // screencopy, which needs no dialog. Never after a refusal or a cancel: the
  // user's answer stands.
  const LONG wlr = VartelProbeScreenCast(VARTEL_SCREENCAST_SOURCE_OUTPUT);
  if (wlr != VARTEL_SCREENCAST_OK) {
    return Fail(kExitFailure, "cannot record the screen: " + ResultText(result) + ", and for screencopy " +
                                  CompositorFailure(wlr, ""));
  }
  const LONG copied = Start(VARTEL_SCREENCAST_SOURCE_OUTPUT, VARTEL_SCREENCAST_CURSOR_HIDDEN,
                            VARTEL_SCREENCAST_PERSIST_NONE, "", L"", &handle);
  if (copied != VARTEL_SCREENCAST_OK) {
    return Fail(kExitFailure, "cannot record the compositor's first output: " + CompositorFailure(copied, ""));
  }
  std::fprintf(stderr,
               "avirec: no screen-cast portal of this session casts a monitor; recording the compositor's first "
               "output through screencopy (--wlr-output NAME chooses another)\n");
  *cast = std::make_unique<ScreenCast>(handle, "the compositor's first output");
  return 0;
}

std::string DescribeCastEnd(LONG status) {
  if (status == VARTEL_SCREENCAST_ENDED) {
    return "the screen cast ended (the window was closed, or the sharing was stopped); the recording ends";
  }
  return "the screen cast ended: " + ResultText(status) + "; the recording ends";
}

std::string WaylandInstead() {
  return "on Wayland, record the screen with --portal monitor, a window with --portal window, or a wlroots "
         "output with --wlr-output NAME";
}

void PrintWaylandSources() {
  struct Row {
    const char* option;
    const char* what;
    DWORD source;
  };
  static constexpr Row kRows[] = {
      {"--portal monitor", "a monitor, chosen in the desktop's dialog", VARTEL_SCREENCAST_SOURCE_MONITOR},
      {"--portal window", "a window, chosen in the desktop's dialog", VARTEL_SCREENCAST_SOURCE_WINDOW},
      {"--wlr-output NAME", "an output of a wlroots compositor, by name", VARTEL_SCREENCAST_SOURCE_OUTPUT},
  };
  std::printf("%-17s  %-43s  %s\n", "WAYLAND", "RECORDS", "HERE");
  for (const Row& row : kRows) {
    const LONG result = VartelProbeScreenCast(row.source);
    const std::string here = result == VARTEL_SCREENCAST_OK ? "available" : ResultText(result);
    std::printf("%-17s  %-43s  %s\n", row.option, row.what, here.c_str());
  }
  // The names --wlr-output takes, where there is a compositor to ask.
  wchar_t names[4096];
  if (VartelListScreenCastOutputs(names, sizeof names / sizeof names[0]) == VARTEL_SCREENCAST_OK && names[0] != L'\0') {
    std::string list;
    for (const wchar_t* at = names; *at != L'\0';) {
      const wchar_t* end = std::wcschr(at, L'\n');
      if (end == nullptr) break;
      list += (list.empty() ? "" : ", ") + WideToUtf8(std::wstring(at, end));
      at = end + 1;
    }
    std::printf("\n--wlr-output takes: %s\n", list.c_str());
  }
  std::fflush(stdout);
}

}  // namespace Avirec
