// The casts of this process: their handles, the selected one, and the calls of
// <vartel/platform/screencast.h>. The sources themselves live in the Wayland
// module (module.h); this table only holds them.
#include <vartel/platform/screencast.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/display/wayland/casts.h"
#include "platform/display/wayland/module.h"
#include "platform/system/path.h"

namespace Cast = Vartel::Platform::Cast;

namespace {

// Handles are this bit plus the serial. Serials stay below the bit, so OR-ing it in and
// subtracting it again are exact inverses: serial 5 becomes 0x40000005, and the largest handle is
// 0x7FFFFFFF.
constexpr uint64_t kHandleBase = uint64_t{1} << 30;
constexpr uint32_t kMaxSerial = (uint32_t{1} << 30) - 1;

// Holds one reference to each running source. Outside the lock, selected is either 0 or a key of
// casts: starting sets it to a fresh key, stopping clears it if it named the erased cast, and
// selecting checks the key first.
struct Table {
  std::mutex mutex;
  std::map<uint32_t, std::shared_ptr<Cast::Source>> casts;  // by serial, guarded by mutex
  // Starts at 1 because 0 means "no cast", and only ever grows, so the handle of a stopped cast
  // never comes to name a newer one.
  uint32_t nextSerial = 1;                                  // guarded by mutex
  uint32_t selected = 0;                                    // 0: none; guarded by mutex
};

Table& Casts() {
  static auto* table = new Table;  // never destroyed: display contexts may outlive static destructors
  return *table;
}

HWND HandleOf(uint32_t serial) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(kHandleBase | serial)); }

// The serial of a cast handle, or 0.
uint32_t SerialOf(HWND hWnd) {
  const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hWnd));
  if (!Cast::IsCastHandle(value)) return 0;
  return static_cast<uint32_t>(value - kHandleBase);
}

// Returns a shared reference rather than a raw pointer, so the source stays alive for the caller
// after the lock is released, even if another thread stops the cast and erases its entry
// meanwhile.
std::shared_ptr<Cast::Source> Find(uint32_t serial) {
  if (serial == 0) return nullptr;
  Table& t = Casts();
  std::lock_guard lock(t.mutex);
  auto it = t.casts.find(serial);
  return it != t.casts.end() ? it->second : nullptr;
}

std::wstring Widen(const std::string& utf8) {
  // Tokens and output names are ASCII in practice; anything else is decoded
  // as UTF-8 with the C library's help.
  std::wstring out;
  std::mbstate_t state{};
  const char* p = utf8.c_str();
  const char* end = p + utf8.size();
  while (p < end) {
    wchar_t c = 0;
    const size_t n = std::mbrtowc(&c, p, static_cast<size_t>(end - p), &state);
    // mbrtowc reports an invalid or truncated sequence as (size_t)-1 or -2, both larger than the
    // bytes left, and an embedded NUL as 0. In these cases one byte is taken as it is, so the loop
    // always advances, and the state is reset because it is unspecified after an error.
    if (n == 0 || n > static_cast<size_t>(end - p)) {
      c = static_cast<wchar_t>(static_cast<unsigned char>(*p));
      ++p;
      state = {};
    } else {
      p += n;
    }
    out += c;
  }
  return out;
}

}  // namespace

namespace Vartel::Platform::Cast {

bool CastSize(uint64_t window, int* width, int* height) {
  const auto source = Find(static_cast<uint32_t>(window - kHandleBase));
  return source != nullptr && source->Size(width, height);
}

// Takes the largest width and the largest height separately, so the result need not match a single
// cast: 1920x1080 and 1080x1920 give 1920x1920. With no cast that knows its size, it returns false
// and leaves the outputs untouched.
bool CastExtent(int* width, int* height) {
  std::vector<std::shared_ptr<Source>> sources;
  {
    Table& t = Casts();
    std::lock_guard lock(t.mutex);
    // Only the references are copied under the lock; the Size calls below run without it, so a
    // slow source does not block the table.
    for (const auto& [serial, source] : t.casts) sources.push_back(source);
  }
  bool any = false;
  int w = 0, h = 0;
  for (const auto& source : sources) {
    int sw = 0, sh = 0;
    if (!source->Size(&sw, &sh)) continue;
    any = true;
    w = std::max(w, sw);
    h = std::max(h, sh);
  }
  if (any) *width = w, *height = h;
  return any;
}

std::unique_ptr<Display::Screen> OpenSelectedCastScreen() {
  std::shared_ptr<Source> source;
  {
    Table& t = Casts();
    std::lock_guard lock(t.mutex);
    // The selection and its source are read under one lock, so both belong to the same moment. The
    // screen is opened after the lock is released, with the local reference keeping the source
    // alive.
    if (t.selected == 0) return nullptr;
    auto it = t.casts.find(t.selected);
    if (it == t.casts.end()) return nullptr;
    source = it->second;
  }
  return source->OpenScreen();
}

}  // namespace Vartel::Platform::Cast

extern "C" {

LONG VartelStartScreenCast(const VARTEL_SCREENCAST_OPTIONS* pOptions, HWND* phWnd) {
  // Cleared before any check, so a failed start leaves the caller with a null handle rather than
  // an old value.
  if (phWnd != nullptr) *phWnd = nullptr;
  // A larger cbSize is accepted and the extra bytes ignored; a smaller one is refused before any
  // later field is read.
  if (pOptions == nullptr || phWnd == nullptr || pOptions->cbSize < sizeof(VARTEL_SCREENCAST_OPTIONS)) {
    return VARTEL_SCREENCAST_BADPARAM;
  }
  Cast::StartOptions options;
  switch (pOptions->dwSource) {
    case VARTEL_SCREENCAST_SOURCE_MONITOR:
      options.kind = Cast::Kind::PortalMonitor;
      break;
    case VARTEL_SCREENCAST_SOURCE_WINDOW:
      options.kind = Cast::Kind::PortalWindow;
      break;
    case VARTEL_SCREENCAST_SOURCE_OUTPUT:
      options.kind = Cast::Kind::WlrOutput;
      break;
    default:
      return VARTEL_SCREENCAST_BADPARAM;
  }
  if (pOptions->dwCursor != VARTEL_SCREENCAST_CURSOR_HIDDEN &&
      pOptions->dwCursor != VARTEL_SCREENCAST_CURSOR_EMBEDDED) {
    return VARTEL_SCREENCAST_BADPARAM;
  }
  if (pOptions->dwPersist > VARTEL_SCREENCAST_PERSIST_ALWAYS) return VARTEL_SCREENCAST_BADPARAM;
  options.cursor = pOptions->dwCursor == VARTEL_SCREENCAST_CURSOR_EMBEDDED;
  options.persist = pOptions->dwPersist;
  if (pOptions->pszRestoreToken != nullptr) options.restoreToken = Vartel::Platform::ToUtf8(pOptions->pszRestoreToken);
  if (pOptions->pszOutput != nullptr) options.output = Vartel::Platform::ToUtf8(pOptions->pszOutput);
  // Zero keeps the default timeout of StartOptions.
  if (pOptions->dwTimeoutMs != 0) options.dialogTimeout = std::chrono::milliseconds(pOptions->dwTimeoutMs);

  try {
    const Cast::ModuleApi* module = Cast::Module();
    if (module == nullptr) return VARTEL_SCREENCAST_FAILED;
    std::shared_ptr<Cast::Source> source;
    std::string detail;
    // Runs before the table's lock is taken, so other casts stay usable while this one starts.
    const Cast::Result result = module->start(options, &source, &detail);
    if (result != Cast::Result::Ok) return static_cast<LONG>(result);
    if (source == nullptr) return VARTEL_SCREENCAST_FAILED;
    Table& t = Casts();
    std::lock_guard lock(t.mutex);
    // After the last serial is handed out, nextSerial stays above the limit and every further
    // start fails. Wrapping round could hand out a handle that is still in use.
    if (t.nextSerial > kMaxSerial) {
      source->Stop();
      return VARTEL_SCREENCAST_FAILED;
    }
    const uint32_t serial = t.nextSerial++;
    t.casts.emplace(serial, std::move(source));
    // The newest cast becomes the selected one. The one selected before keeps running and can be
    // selected again by its handle.
    t.selected = serial;
    *phWnd = HandleOf(serial);
    return VARTEL_SCREENCAST_OK;
  } catch (...) {
    return VARTEL_SCREENCAST_FAILED;
  }
}

LONG VartelStopScreenCast(HWND hWnd) {
  const uint32_t serial = SerialOf(hWnd);
  std::shared_ptr<Cast::Source> source;
  {
    Table& t = Casts();
    std::lock_guard lock(t.mutex);
    auto it = t.casts.find(serial);
    if (serial == 0 || it == t.casts.end()) return VARTEL_SCREENCAST_BADPARAM;
    // Moving the reference out before the erase keeps the source alive for the Stop call below.
    // With the entry gone, a second stop of the same handle gives BADPARAM.
    source = std::move(it->second);
    t.casts.erase(it);
    // Selection falls back to none, not to an earlier cast.
    if (t.selected == serial) t.selected = 0;
  }
  // Outside the table's lock: closing the portal's session talks to the bus.
  source->Stop();
  return VARTEL_SCREENCAST_OK;
}

LONG VartelGetScreenCastStatus(HWND hWnd) {
  const auto source = Find(SerialOf(hWnd));
  if (source == nullptr) return VARTEL_SCREENCAST_BADPARAM;
  return static_cast<LONG>(source->Status());
}

// Returns the size needed in characters, terminator included, whether or not anything was copied.
// For the token "abc" that is 4: a null buffer or one of 3 stays untouched, so a caller can ask
// first and then allocate. 0 means an unknown handle, no token or a failure.
DWORD VartelGetScreenCastRestoreToken(HWND hWnd, LPWSTR pszToken, DWORD cchToken) {
  const auto source = Find(SerialOf(hWnd));
  if (source == nullptr) return 0;
  try {
    const std::wstring token = Widen(source->RestoreToken());
    if (token.empty()) return 0;
    const auto needed = static_cast<DWORD>(token.size() + 1);
    if (pszToken != nullptr && cchToken >= needed) std::wmemcpy(pszToken, token.c_str(), needed);
    return needed;
  } catch (...) {
    return 0;
  }
}

HWND VartelSelectScreenCast(HWND hWnd) {
  const uint32_t serial = SerialOf(hWnd);
  Table& t = Casts();
  std::lock_guard lock(t.mutex);
  // Checked under the same lock as the change below, so the cast cannot be erased in between. An
  // unknown handle leaves the selection as it was; a null handle clears it. A null result can
  // therefore also mean that nothing was selected before.
  if (hWnd != nullptr && (serial == 0 || t.casts.find(serial) == t.casts.end())) return nullptr;
  const uint32_t previous = t.selected;
  t.selected = hWnd != nullptr ? serial : 0;
  return previous != 0 ? HandleOf(previous) : nullptr;
}

// Uses the same source mapping as VartelStartScreenCast, but adds nothing to the table and leaves
// the selection alone.
LONG VartelProbeScreenCast(DWORD dwSource) {
  Cast::Kind kind;
  switch (dwSource) {
    case VARTEL_SCREENCAST_SOURCE_MONITOR:
      kind = Cast::Kind::PortalMonitor;
      break;
    case VARTEL_SCREENCAST_SOURCE_WINDOW:
      kind = Cast::Kind::PortalWindow;
      break;
    case VARTEL_SCREENCAST_SOURCE_OUTPUT:
      kind = Cast::Kind::WlrOutput;
      break;
    default:
      return VARTEL_SCREENCAST_BADPARAM;
  }
  try {
    const Cast::ModuleApi* module = Cast::Module();
    if (module == nullptr) return VARTEL_SCREENCAST_FAILED;
    return static_cast<LONG>(module->probe(kind));
  } catch (...) {
    return VARTEL_SCREENCAST_FAILED;
  }
}

LONG VartelListScreenCastOutputs(LPWSTR buffer, DWORD cchBuffer) {
  if (buffer == nullptr || cchBuffer == 0) return VARTEL_SCREENCAST_BADPARAM;
  buffer[0] = L'\0';
  try {
    const Cast::ModuleApi* module = Cast::Module();
    if (module == nullptr) return VARTEL_SCREENCAST_FAILED;
    std::vector<std::string> names;
    const Cast::Result result = module->outputs(&names);
    if (result != Cast::Result::Ok) return static_cast<LONG>(result);
    std::wstring all;
    // Each name is followed by a newline, the last one too: "DP-1" and "HDMI-A-1" make 14
    // characters and need a buffer of 15. The cast through unsigned char keeps bytes above 0x7F
    // from being sign-extended where char is signed.
    for (const std::string& name : names) {
      // Output names are ASCII in practice; other bytes are passed through one by one.
      for (char c : name) all += static_cast<wchar_t>(static_cast<unsigned char>(c));
      all += L'\n';
    }
    // A list that does not fit is not cut short: the buffer keeps the empty string set at the
    // start, and the needed size is not reported.
    if (all.size() + 1 > cchBuffer) return VARTEL_SCREENCAST_BADPARAM;
    std::wmemcpy(buffer, all.c_str(), all.size() + 1);
    return VARTEL_SCREENCAST_OK;
  } catch (...) {
    return VARTEL_SCREENCAST_FAILED;
  }
}

// Returns string literals, which the caller must not free. Unknown codes get a text too, so the
// result is never null.
LPCWSTR VartelScreenCastResultText(LONG result) {
  switch (result) {
    case VARTEL_SCREENCAST_OK:
      return L"the screen cast runs";
    case VARTEL_SCREENCAST_BADPARAM:
      return L"bad screen-cast options or handle";
    case VARTEL_SCREENCAST_NO_PORTAL:
      return L"no screen-cast portal is available (org.freedesktop.portal.ScreenCast on the session bus)";
    case VARTEL_SCREENCAST_CANCELLED:
      return L"the screen-cast dialog was cancelled";
    case VARTEL_SCREENCAST_DENIED:
      return L"the screen-cast portal refused to share the screen";
    case VARTEL_SCREENCAST_TIMED_OUT:
      return L"the screen-cast portal did not answer in time";
    case VARTEL_SCREENCAST_NO_PIPEWIRE:
      return L"PipeWire could not be reached through the screen-cast portal";
    case VARTEL_SCREENCAST_NO_STREAM:
      return L"the screen-cast stream gave no picture in time";
    case VARTEL_SCREENCAST_NO_COMPOSITOR:
      return L"no Wayland compositor is reachable (WAYLAND_DISPLAY)";
    case VARTEL_SCREENCAST_UNSUPPORTED:
      return L"the desktop does not offer this kind of screen cast";
    case VARTEL_SCREENCAST_NO_OUTPUT:
      return L"the compositor has no output of that name";
    case VARTEL_SCREENCAST_ENDED:
      return L"the screen cast's source ended";
    case VARTEL_SCREENCAST_LOST:
      return L"PipeWire or the compositor went away during the screen cast";
    case VARTEL_SCREENCAST_STOPPED:
      return L"the screen cast was stopped";
    case VARTEL_SCREENCAST_FAILED:
      return L"the screen cast failed (is vartel-wayland.so installed?)";
    default:
      return L"unknown screen-cast result";
  }
}

}  // extern "C"
