// Screen casts on Wayland: a monitor or a window shared through the desktop's
// screen-cast portal and PipeWire, or an output copied through the wlroots
// screencopy protocol, handed to the recorder as a window.
//
// On a Wayland desktop the X11 screen (when there is one, through XWayland)
// holds only XWayland's windows. A screen cast is how a program there records
// the rest: VartelStartScreenCast starts one and returns an HWND for it, which
// a host records as it records any window:
//
//   VARTEL_SCREENCAST_OPTIONS options{};
//   options.cbSize = sizeof options;
//   options.dwSource = VARTEL_SCREENCAST_SOURCE_MONITOR;
//   options.dwCursor = VARTEL_SCREENCAST_CURSOR_EMBEDDED;
//   options.dwPersist = VARTEL_SCREENCAST_PERSIST_ALWAYS;
//   options.pszRestoreToken = savedToken;  // or null: the portal asks the user
//   HWND cast = nullptr;
//   if (VartelStartScreenCast(&options, &cast) == VARTEL_SCREENCAST_OK) {
//     RECT rc{};
//     GetWindowRect(cast, &rc);  // (0, 0, width, height) of the stream
//     recorder.InitAvi(L"/tmp/cast.avi", 25, rc.right & ~1, rc.bottom & ~1, 24, cast, nullptr, 500, true, false);
//     recorder.StartRec(L"");
//     ...
//     recorder.StopRec();
//     wchar_t token[128];
//     if (VartelGetScreenCastRestoreToken(cast, token, 128) > 0) { /* keep it for next time */ }
//     VartelStopScreenCast(cast);
//   }
//
// The handle of a cast, while the cast runs:
//  - GetWindowRect gives (0, 0, width, height) of the newest picture (the
//    stream follows size changes of its source); IsZoomed gives FALSE;
//    DwmGetWindowAttribute(DWMWA_EXTENDED_FRAME_BOUNDS) gives the same
//    rectangle as GetWindowRect.
//  - GetSystemMetrics(SM_CXVIRTUALSCREEN / SM_CYVIRTUALSCREEN) covers every
//    running cast (and the X screen, where one is reachable): each cast is a
//    screen of its own with its origin at (0, 0), so the virtual screen is the
//    largest width and the largest height among them, and the recorder's
//    clamps leave a cast's rectangle whole.
//  - Once the source has ended (the window was closed, the portal or the user
//    ended the session, PipeWire or the compositor went away), these fail as
//    they do for a window that no longer exists, and grabs from its display
//    contexts fail; VartelGetScreenCastStatus says why. The handle stays valid
//    for the calls here until VartelStopScreenCast.
// Handles of casts never collide with X11 window ids (which have 29 bits):
// each has bit 30 set.
//
// Which picture a display context shows: a display context (CreateDCW with
// "DISPLAY", as the recorder makes one in InitAvi) made while a cast is
// selected shows that cast for the whole of its life; made while none is
// selected, it shows the X screen named by DISPLAY, as before. Starting a
// cast selects it; VartelSelectScreenCast selects another, or none, and
// stopping the selected cast selects none. So the usual order (start the
// cast, then InitAvi with its handle) needs nothing more, and a host that
// records an XWayland window while a cast is running selects none first. A
// display context of a cast copies from the newest picture of the stream,
// scaled and converted as copies from the X screen are; it never waits for a
// new picture. Its coordinates are those of the cast's rectangle.
//
// Where the work is done: VartelStartScreenCast talks to the portal (over its
// own private connection to the session bus) or to the compositor on the
// calling thread, and returns once the stream has its first picture or the
// exchange failed; no main loop of the host's is used or needed. A started
// portal cast then runs on one thread of its own, PipeWire's loop for its
// stream, which also watches the portal's session (its Closed signal). A
// screencopy cast has no thread: each grab asks the compositor for a copy of
// the output and waits for it. Every wait is bounded: each call to the portal
// waits 10 s at most for its answer, except the answer to Start, which waits
// for the user's dialog up to dwTimeoutMs (2 minutes by default; when it runs
// out the dialog is closed and the result is VARTEL_SCREENCAST_TIMED_OUT);
// the first picture of a stream is waited for 5 s at most; a screencopy grab
// waits 2 s at most for the compositor.
//
// Everything here is in a module of its own (vartel-wayland.so, beside the
// platform library or in <libdir>/vartel), loaded by the first call that
// needs it, so that hosts that never cast load neither PipeWire nor the D-Bus
// or Wayland client libraries. Without the module every start fails with
// VARTEL_SCREENCAST_FAILED.
#pragma once

#include <vartel/platform/types.h>

// What to cast (VARTEL_SCREENCAST_OPTIONS::dwSource).
inline constexpr DWORD VARTEL_SCREENCAST_SOURCE_MONITOR = 1;  // a monitor, through the portal
inline constexpr DWORD VARTEL_SCREENCAST_SOURCE_WINDOW = 2;   // a window, through the portal
inline constexpr DWORD VARTEL_SCREENCAST_SOURCE_OUTPUT = 3;   // an output, through wlroots screencopy

// Whether the pointer is drawn into the pictures (dwCursor). Where the source
// cannot do what is asked, it casts without the pointer.
inline constexpr DWORD VARTEL_SCREENCAST_CURSOR_HIDDEN = 0;
inline constexpr DWORD VARTEL_SCREENCAST_CURSOR_EMBEDDED = 1;

// Whether the portal may remember the user's choice (dwPersist): not at all,
// while this program runs, or until the user revokes it. With either of the
// latter, a restore token from the cast lets a later start of the same kind
// skip the dialog. Screencopy casts have no dialog and no token.
inline constexpr DWORD VARTEL_SCREENCAST_PERSIST_NONE = 0;
inline constexpr DWORD VARTEL_SCREENCAST_PERSIST_APP = 1;
inline constexpr DWORD VARTEL_SCREENCAST_PERSIST_ALWAYS = 2;

// Results.
inline constexpr LONG VARTEL_SCREENCAST_OK = 0;
inline constexpr LONG VARTEL_SCREENCAST_BADPARAM = 1;       // null or malformed options, an unknown handle
inline constexpr LONG VARTEL_SCREENCAST_NO_PORTAL = 2;      // no session bus, or no screen-cast portal on it
inline constexpr LONG VARTEL_SCREENCAST_CANCELLED = 3;      // the user cancelled the portal's dialog
inline constexpr LONG VARTEL_SCREENCAST_DENIED = 4;         // the portal refused (its policy, or an error of its own)
inline constexpr LONG VARTEL_SCREENCAST_TIMED_OUT = 5;      // the portal did not answer in time
inline constexpr LONG VARTEL_SCREENCAST_NO_PIPEWIRE = 6;    // PipeWire could not be reached through the portal
inline constexpr LONG VARTEL_SCREENCAST_NO_STREAM = 7;      // the stream gave no picture in time
inline constexpr LONG VARTEL_SCREENCAST_NO_COMPOSITOR = 8;  // no Wayland compositor reachable (WAYLAND_DISPLAY)
inline constexpr LONG VARTEL_SCREENCAST_UNSUPPORTED = 9;    // the portal or compositor does not offer this source
inline constexpr LONG VARTEL_SCREENCAST_NO_OUTPUT = 10;     // the compositor has no output of that name
inline constexpr LONG VARTEL_SCREENCAST_ENDED = 11;         // status: the source ended (closed, or the session ended)
inline constexpr LONG VARTEL_SCREENCAST_LOST = 12;          // status: PipeWire or the compositor went away
inline constexpr LONG VARTEL_SCREENCAST_STOPPED = 13;       // status: VartelStopScreenCast was called
inline constexpr LONG VARTEL_SCREENCAST_FAILED = 14;        // anything else (out of memory, the module is missing)

struct VARTEL_SCREENCAST_OPTIONS {
  DWORD cbSize;             // sizeof(VARTEL_SCREENCAST_OPTIONS)
  DWORD dwSource;           // VARTEL_SCREENCAST_SOURCE_*
  DWORD dwCursor;           // VARTEL_SCREENCAST_CURSOR_*
  DWORD dwPersist;          // VARTEL_SCREENCAST_PERSIST_* (portal casts)
  LPCWSTR pszRestoreToken;  // a token of an earlier portal cast, or null
  LPCWSTR pszOutput;        // screencopy: the output's name ("HDMI-A-1"), or null for the first output
  DWORD dwTimeoutMs;        // portal: how long the user may take over the dialog; 0 for 120000
};

extern "C" {

// Starts a cast and sets *phWnd to its handle; on failure *phWnd is null and
// the result says why. The calling thread waits (see the top of the file).
// Any thread may call it.
VARTEL_PLATFORM_API LONG VartelStartScreenCast(const VARTEL_SCREENCAST_OPTIONS* pOptions, HWND* phWnd);

// Ends the cast and releases its handle: its stream and portal session are
// closed, and grabs of display contexts that show it fail from then on.
// Returns VARTEL_SCREENCAST_OK, or VARTEL_SCREENCAST_BADPARAM for a handle
// that is not a cast's.
VARTEL_PLATFORM_API LONG VartelStopScreenCast(HWND hWnd);

// VARTEL_SCREENCAST_OK while the cast runs; once its source has ended, why
// (VARTEL_SCREENCAST_ENDED, VARTEL_SCREENCAST_LOST); VARTEL_SCREENCAST_BADPARAM
// for a handle that is not a running or ended cast's.
VARTEL_PLATFORM_API LONG VartelGetScreenCastStatus(HWND hWnd);

// The restore token the portal gave for this cast (a later start passes it in
// pszRestoreToken to skip the dialog), written NUL-terminated into pszToken
// when cchToken (in characters) is large enough. Returns the token's length
// plus one for the NUL, or 0 when the cast has no token (not asked for, not
// given, a screencopy cast, an unknown handle). The token is a credential of
// sorts: keep it where only the user can read it.
VARTEL_PLATFORM_API DWORD VartelGetScreenCastRestoreToken(HWND hWnd, LPWSTR pszToken, DWORD cchToken);

// Selects the cast that display contexts made from now on show, or none (null:
// they show the X screen). Returns the handle selected before (null for none),
// or null without changing anything for a handle that is not a cast's.
VARTEL_PLATFORM_API HWND VartelSelectScreenCast(HWND hWnd);

// Whether a start of that source could succeed here, without starting one and
// without a dialog: VARTEL_SCREENCAST_OK when the portal offers the source
// type (monitor, window) or the compositor offers screencopy (output), else
// the result a start would fail with (VARTEL_SCREENCAST_NO_PORTAL,
// VARTEL_SCREENCAST_NO_COMPOSITOR, VARTEL_SCREENCAST_UNSUPPORTED, ...).
// Waits as a start does for the portal's or compositor's first answer.
VARTEL_PLATFORM_API LONG VartelProbeScreenCast(DWORD dwSource);

// The names of the outputs of a wlroots compositor that
// VARTEL_SCREENCAST_SOURCE_OUTPUT copies (pszOutput), in the order the
// compositor announces them, written into buffer (cchBuffer characters) one
// after another, each ended by '\n', the whole ended by a null character.
// Returns VARTEL_SCREENCAST_OK, VARTEL_SCREENCAST_BADPARAM for a null buffer
// or one too small for all the names (nothing written but an empty string
// when cchBuffer > 0), or what a start would fail with
// (VARTEL_SCREENCAST_NO_COMPOSITOR, VARTEL_SCREENCAST_UNSUPPORTED, ...).
// Waits as a start does for the compositor's first answer.
VARTEL_PLATFORM_API LONG VartelListScreenCastOutputs(LPWSTR buffer, DWORD cchBuffer);

// A short English description of a result ("the user cancelled the
// screen-cast dialog"), for messages. Never null.
VARTEL_PLATFORM_API LPCWSTR VartelScreenCastResultText(LONG result);

}  // extern "C"
